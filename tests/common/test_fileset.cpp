// Files replaced together: all new, or, when any step fails, all as they were, with no
// temporary or backup left behind. Faults are injected at each backup and replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KV.Common.FileSet.h"

using kv::TAtomicFileSet;
namespace fs = std::filesystem;

namespace {

class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv_fileset_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl + "/";
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root;
};

}  // namespace

TEST_F(FileSetTest, EveryTargetIsReplacedAndNothingElseIsLeft) {
  Write(root + "a", "old a");
  Write(root + "key.pending", "new key");
  TAtomicFileSet set;
  ASSERT_EQ(set.Add(root + "a", "new a", 0644), 0);
  ASSERT_EQ(set.Add(root + "b", "new b", 0600, kv::TNewFileMode::Exact), 0);
  set.AddRename(root + "key.pending", root + "key");
  ASSERT_EQ(set.Commit(), 0);
  EXPECT_EQ(Read(root + "a"), "new a");
  EXPECT_EQ(Read(root + "b"), "new b");
  EXPECT_EQ(Read(root + "key"), "new key");
  EXPECT_EQ(fs::status(root + "b").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Folder(), (std::vector<std::string>{"a", "b", "key"}));
}

// A fault at each step of each target: the old files come back, the new ones go, the file to
// be renamed is still under its own name, and no temporary or backup stays.
TEST_F(FileSetTest, AFaultAtAnyStepLeavesEveryTargetAsItWas) {
  struct Case {
    TAtomicFileSet::TStep step;
    std::string target;
  } cases[] = {
      {TAtomicFileSet::TStep::Backup, "a"},    {TAtomicFileSet::TStep::Backup, "key"},
      {TAtomicFileSet::TStep::Replace, "a"},   {TAtomicFileSet::TStep::Replace, "b"},
      {TAtomicFileSet::TStep::Replace, "key"}, {TAtomicFileSet::TStep::Replace, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.step == TAtomicFileSet::TStep::Backup ? "backup of " : "replace of ") +
        c.target);
    fs::remove_all(root);
    fs::create_directories(root);
    Write(root + "a", "old a");      // replaced
    Write(root + "key", "old key");  // replaced by a rename
    Write(root + "key.pending", "new key");
    // "b" and "c" are new.
    {
      TAtomicFileSet set;
      ASSERT_EQ(set.Add(root + "a", "new a", 0644), 0);
      ASSERT_EQ(set.Add(root + "b", "new b", 0644), 0);
      set.AddRename(root + "key.pending", root + "key");
      ASSERT_EQ(set.Add(root + "c", "new c", 0644), 0);
      set.SetFaultInjector([&](TAtomicFileSet::TStep step, const std::string& target) {
        return step == c.step && target == root + c.target ? ENOSPC : 0;
      });
      EXPECT_EQ(set.Commit(), ENOSPC);
      EXPECT_EQ(set.FailedStep(), c.step);
      EXPECT_EQ(set.FailedTarget(), root + c.target);
    }
    EXPECT_EQ(Read(root + "a"), "old a");
    EXPECT_EQ(Read(root + "key"), "old key");
    EXPECT_EQ(Read(root + "key.pending"), "new key");
    EXPECT_EQ(Folder(), (std::vector<std::string>{"a", "key", "key.pending"}));
  }
}

TEST_F(FileSetTest, AReplacementTheSystemRefusesIsRolledBackAsWell) {
  // No injection: a folder in the way of the last target makes the real rename fail.
  Write(root + "a", "old a");
  fs::create_directories(root + "d/inner");
  TAtomicFileSet set;
  ASSERT_EQ(set.Add(root + "a", "new a", 0644), 0);
  ASSERT_EQ(set.Add(root + "d", "new d", 0644), 0);
  EXPECT_NE(set.Commit(), 0);
  EXPECT_EQ(set.FailedTarget(), root + "d");
  EXPECT_EQ(Read(root + "a"), "old a");
  EXPECT_TRUE(fs::is_directory(root + "d/inner"));
  EXPECT_EQ(Folder(), (std::vector<std::string>{"a", "d"}));
}

TEST_F(FileSetTest, ASetThatIsNotCommittedLeavesNoTemporary) {
  Write(root + "a", "old a");
  {
    TAtomicFileSet set;
    ASSERT_EQ(set.Add(root + "a", "new a", 0644), 0);
    ASSERT_EQ(set.Add(root + "b", "new b", 0644), 0);
  }
  EXPECT_EQ(Read(root + "a"), "old a");
  EXPECT_EQ(Folder(), (std::vector<std::string>{"a"}));
}

TEST_F(FileSetTest, AStagingFailureIsReportedAndReplacesNothing) {
  TAtomicFileSet set;
  EXPECT_EQ(set.Add(root + "no-such-folder/a", "x", 0644), ENOENT);
  ASSERT_EQ(set.Add(root + "b", "new b", 0644), 0);
  EXPECT_EQ(set.Commit(), 0);
  EXPECT_EQ(Folder(), (std::vector<std::string>{"b"}));
}
