// Secret texts: every copy wipes its bytes when it changes or goes, and a process that holds
// them is kept out of core dumps.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>

#include "KV.Common.Secret.h"

namespace {

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// The buffer stays the string's own after clear(), so its bytes can be looked at.
TEST(Secret, WipeOverwritesTheWholeBuffer) {
  for (const size_t length : {size_t(5), size_t(64)}) {  // a short text lives inside the object
    std::string text(length, 'k');
    const char* data = text.data();
    const size_t capacity = text.capacity();
    kv::WipeString(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), data);
    EXPECT_TRUE(AllZero(data, capacity)) << length;
  }
}

TEST(Secret, TakingATextOverWipesTheSourceAndCopiesAreWhole) {
  for (const size_t length : {size_t(6), size_t(80)}) {
    std::string source(length, 's');
    const char* inside = source.data();
    kv::TKVSecret secret(std::move(source));
    EXPECT_EQ(secret.Text(), std::string(length, 's'));
    // What the move left in the source object is gone as well.
    EXPECT_TRUE(source.empty());
    if (inside != secret.Text().data()) {
      EXPECT_TRUE(AllZero(inside, length)) << length;
    }

    kv::TKVSecret copy(secret);
    kv::TKVSecret assigned;
    assigned = secret;
    EXPECT_EQ(copy.Text(), secret.Text());
    EXPECT_EQ(assigned.Text(), secret.Text());
    const char* kept = assigned.Text().data();
    const size_t capacity = assigned.Text().capacity();
    assigned = std::string("other");
    // A short replacement lives inside the object; a long buffer left behind is wiped first.
    if (kept != assigned.Text().data()) {
      EXPECT_TRUE(AllZero(kept, length)) << capacity;
    } else {
      EXPECT_TRUE(AllZero(kept + 6, length - 6)) << capacity;
    }
    EXPECT_EQ(assigned.Text(), "other");
  }
}

TEST(Secret, AProcessThatHoldsSecretsIsNotDumpable) {
  const int before = prctl(PR_GET_DUMPABLE);
  kv::KeepSecretsOutOfDumps();
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
  prctl(PR_SET_DUMPABLE, before);
}
