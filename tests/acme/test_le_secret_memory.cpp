// The external account binding's HMAC key leaves no copy in the process's memory once the
// request that used it has ended: every copy the library and its worker thread made is wiped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "AcmeTestSupport.h"
#include "KV.Common.Secret.h"
#include "KVLEClasses.h"

using namespace kvtest;

namespace {

// The needle is kept masked (every byte plus one), so that the test's own copy of it is no
// match; a match is a place where the unmasked bytes stand.
bool MatchesAt(const unsigned char* p, const std::string& masked) {
  for (size_t i = 0; i < masked.size(); ++i)
    if (static_cast<unsigned char>(p[i] + 1) != static_cast<unsigned char>(masked[i])) return false;
  return true;
}

// How often the needle stands in the process's own writable mappings.
int CountInOwnMemory(const std::string& masked) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return -1;
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    // No heap or stack of this process comes near this size; only reserved address space does.
    if (end - start > (1ul << 30)) continue;
    regions.emplace_back(start, end);
  }
  int found = 0;
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk + masked.size());
  for (const auto& [start, end] : regions) {
    for (uintptr_t at = start; at < end; at += kChunk) {
      const size_t want = std::min<uintptr_t>(kChunk + masked.size() - 1, end - at);
      const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const size_t n = static_cast<size_t>(got);
      for (size_t i = 0; i + masked.size() <= n && i < kChunk; ++i)
        if (buffer[i] == static_cast<unsigned char>(masked[0] - 1) && MatchesAt(&buffer[i], masked))
          ++found;
    }
  }
  ::close(mem);
  explicit_bzero(buffer.data(), buffer.size());
  return found;
}

std::string Masked(const unsigned char* p, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(p[i] + 1);
  return out;
}

class LESecretMemory : public AcmeFixture {};

}  // namespace

TEST_F(LESecretMemory, TheHMACKeyIsGoneFromMemoryAfterTheRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed blocks in quarantine and their own "
                  "copies of memory: the scan is meaningful for the program's own allocator";
#endif
  // A key of its own, written straight into its final buffer: no temporary holds it.
  unsigned char raw[32];
  ASSERT_EQ(RAND_bytes(raw, sizeof raw), 1);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve(64);
  for (size_t i = 0; i < sizeof raw; i += 3) {
    const uint32_t v = (uint32_t(raw[i]) << 16) | (i + 1 < sizeof raw ? raw[i + 1] << 8 : 0) |
                       (i + 2 < sizeof raw ? raw[i + 2] : 0);
    const size_t chars = i + 2 < sizeof raw ? 4 : i + 1 < sizeof raw ? 3 : 2;
    for (size_t k = 0; k < chars; ++k) text.push_back(kAlphabet[(v >> (18 - 6 * k)) & 63]);
  }
  // The tails: the allocator writes its free-list links over the first 16 bytes of a freed
  // block, not over the rest.
  const std::string maskedText =
      Masked(reinterpret_cast<const unsigned char*>(text.data()) + 16, 24);
  const std::string maskedBytes = Masked(raw + 16, 16);
  explicit_bzero(raw, sizeof raw);

  const std::string o = mCA->Origin();
  mCA->SetDirectoryBody(nlohmann::json({{"newNonce", o + "/dir-api/nonce-plz"},
                                        {"newAccount", o + "/dir-api/sign-me-up"},
                                        {"newOrder", o + "/dir-api/order-plz"},
                                        {"meta", {{"externalAccountRequired", true}}}})
                            .dump());
  {
    kv::TKVLERequest request;
    request.AcmeURL = mCA->DirectoryURL();
    request.AcctEmail = mEmail;
    request.Domain = "secret.test";
    request.WorkingDir = mWork;
    request.ChallengeDir = mChallenge;
    request.SleepTime = 20;
    request.EABKeyId = "kid-memory";
    request.EABHMACKey = kv::TKVSecret(std::move(text));
    // The scan sees a key that is there.
    ASSERT_GE(CountInOwnMemory(maskedText), 1);

    // Through the driver, whose worker thread takes a copy of the request.
    std::promise<std::string> ended;
    kv::TKVLetsEncryptHelper::GetLECertificate(
        request,
        [&](const std::exception* e, const kv::TKVLEOutcome* out) {
          ended.set_value(e ? e->what() : out && out->Issued ? "issued" : "not issued");
        },
        false);
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(future.get(), "issued");
    ASSERT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(30)));
    ASSERT_EQ(Violations(), "");
  }
  EXPECT_EQ(CountInOwnMemory(maskedText), 0) << "the key's text";
  EXPECT_EQ(CountInOwnMemory(maskedBytes), 0) << "the decoded key";
}
