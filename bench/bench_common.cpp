// Throughput of the foundation's digests and text replacement against common alternatives.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"

#if __has_include(<QString>)
#include <QString>
// Defined only when the Qt header can be found, so a build without Qt leaves out the QString
// comparison and keeps the rest.
#define KV_BENCH_HAVE_QT 1
#endif

namespace {

// The static local is filled on the first call and shared from then on. The fixed seed gives every
// digest the same 16 MiB in every run, and callers fetch it before their timed loop so that
// filling it is never measured.
const std::vector<uint8_t>& DigestInput() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(16 * 1024 * 1024);
    std::mt19937 gen(7);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }();
  return data;
}

void EvpDigest(benchmark::State& state, const EVP_MD* md) {
  const auto& data = DigestInput();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    // Initialising again resets the context, which lets one allocation serve all iterations while
    // each digest still starts fresh.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  // Each iteration hashes the whole input, so 10 iterations report 10 * 16,777,216 = 167,772,160
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_SHA256_KV(benchmark::State& state) {
  const auto& data = DigestInput();
  kv::TKVSHA256Hash hash;
  for (auto _ : state) {
    auto d = hash.CalcHash(data.data(), static_cast<int64_t>(data.size()));
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SHA256_KV);

void BM_SHA256_OpenSSL(benchmark::State& state) {
  EvpDigest(state, EVP_sha256());
}
BENCHMARK(BM_SHA256_OpenSSL);

// The portable compression alone, as on processors without the SHA extensions.
void BM_SHA256_KV_Portable(benchmark::State& state) {
  // The engine is chosen for the class, not for one object, so the choice would outlast this
  // function. Putting the saved one back keeps later SHA-256 runs on the engine they started with.
  const auto saved = kv::TKVSHA256Hash::ActiveEngine();
  kv::TKVSHA256Hash::SelectEngine(kv::TKVSHA256Hash::TEngine::Portable);
  BM_SHA256_KV(state);
  kv::TKVSHA256Hash::SelectEngine(saved);
}
BENCHMARK(BM_SHA256_KV_Portable);

void BM_MD5_KV(benchmark::State& state) {
  const auto& data = DigestInput();
  kv::TKVMD5Hash hash;
  for (auto _ : state) {
    auto d = hash.CalcHash(data.data(), static_cast<int64_t>(data.size()));
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MD5_KV);

void BM_MD5_OpenSSL(benchmark::State& state) {
  EvpDigest(state, EVP_md5());
}
BENCHMARK(BM_MD5_OpenSSL);

// About 8 MiB of configuration-like text with about 100,000 place holders to fill in.
constexpr std::string_view kOldPattern = "$(HostName)";
// Must stay longer than the old pattern: 21 bytes against 11, so each replacement adds 10. The
// matches counter divides by that difference, and its unsigned subtractions would wrap if the text
// shrank.
constexpr std::string_view kNewPattern = "srv01.velmora.example";

const std::string& ReplaceInput() {
  static const std::string text = [] {
    // The last four words share pieces of the pattern without matching it. The separator after
    // every word keeps "$" and "(Host)" from joining up, so only the appended pattern itself
    // matches.
    static const char* const words[] = {"server", "listen",    "certificate", "key",      "root",
                                        "path",   "include",   "proxy",       "location", "return",
                                        "index",  "error_log", "access",      "ssl",      "name",
                                        "port",   "header",    "upstream",    "host",     "timeout",
                                        "HOST",   "(Host)",    "$",           "Hostname"};
    std::mt19937 gen(11);
    std::string t;
    // The loop can overshoot 8 MiB by at most one 11-byte word and its separator, so the spare 64
    // bytes rule out a reallocation.
    t.reserve(8 * 1024 * 1024 + 64);
    while (t.size() < 8 * 1024 * 1024) {
      const unsigned r = gen() % 1000;
      if (r < 85) {  // roughly one word in twelve
        t.append(kOldPattern);
      } else {
        t.append(words[gen() % (sizeof words / sizeof *words)]);
      }
      t.push_back(gen() % 8 == 0 ? '\n' : ' ');
    }
    return t;
  }();
  return text;
}

void BM_Replace_KV(benchmark::State& state) {
  const std::string& text = ReplaceInput();
  size_t outSize = 0;
  for (auto _ : state) {
    std::string r = kv::FastStringReplace(text, kOldPattern, kNewPattern, kv::rfReplaceAll);
    outSize = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  // Recovers the number of replacements from the growth: 1,000,000 extra bytes / 10 = 100,000
  // matches.
  state.counters["matches"] = static_cast<double>(outSize - text.size()) /
                              static_cast<double>(kNewPattern.size() - kOldPattern.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Replace_KV)->Unit(benchmark::kMillisecond);

#ifdef KV_BENCH_HAVE_QT
void BM_Replace_QString(benchmark::State& state) {
  const QString text = QString::fromStdString(ReplaceInput());
  const QString before = QString::fromUtf8(kOldPattern.data(), kOldPattern.size());
  const QString after = QString::fromUtf8(kNewPattern.data(), kNewPattern.size());
  for (auto _ : state) {
    // The assignment only shares the data; replace() then detaches, so the timing includes
    // producing a separate result, as in the other variants.
    QString r = text;
    r.replace(before, after, Qt::CaseSensitive);
    benchmark::DoNotOptimize(r.constData());
  }
  // Counts the UTF-8 bytes of the source, not QString's UTF-16 size, to keep the rate comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReplaceInput().size()));
}
BENCHMARK(BM_Replace_QString)->Unit(benchmark::kMillisecond);
#endif

// The usual hand-written loop: find, append, repeat.
void BM_Replace_StdLoop(benchmark::State& state) {
  const std::string& text = ReplaceInput();
  for (auto _ : state) {
    std::string r;
    size_t done = 0;
    for (size_t pos = text.find(kOldPattern); pos != std::string::npos;
         pos = text.find(kOldPattern, done)) {
      r.append(text, done, pos - done);
      r.append(kNewPattern);
      // Continues behind the match: in "a $(HostName) b" it is found at 2, done becomes 13, and "
      // b" is left for the tail.
      done = pos + kOldPattern.size();
    }
    // Copies what follows the last match, or the whole text when there was none.
    r.append(text, done, std::string::npos);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Replace_StdLoop)->Unit(benchmark::kMillisecond);

}  // namespace
