// Listing a large certificate store against bare DER parsing, and the SSL binding queries.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/platform/KVTestCerts.h"
#include "KVCertStore.h"
#include "KVDateFormat.h"
#include "KVFileOps.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"

namespace {

using namespace kvtest;

constexpr int kCerts = 10000;
constexpr int kBindings = 10000;  // half IP endpoints, half host names
constexpr int kBoundCerts = 100;  // distinct certificates behind the bindings

// A machine root whose "MY" store holds 10,000 certificates and whose binding table holds
// 10,000 bindings; made once per run. The files are written directly in the stores' format.
struct Fixture {
  TempDir root;
  std::vector<std::string> derFiles;

  Fixture() {
    kv::SetMachineDataRoot(root.Path());
    kv::FormatSettings().ShortDateFormat = "dd-mmm-yyyy";
    const std::string my = root.Path() + "/stores/MY";
    std::filesystem::create_directories(my);
    std::filesystem::create_directories(root.Path() + "/keys");
    // Typical leaves: an RSA 2048 public key, signed by one CA.
    KeyPtr leafKey = NewKey(2048), caKey = NewKey();
    CertParams ca;
    ca.subject = {{"O", "Bench"}, {"CN", "Bench CA"}};
    ca.ca = true;
    X509Ptr caCert = MakeCert(ca, caKey.get());
    std::vector<std::string> bound;
    for (int i = 0; i < kCerts; ++i) {
      CertParams s;
      s.subject = {{"O", "Bench Hosting"}, {"CN", "host" + std::to_string(i) + ".example.test"}};
      s.serial = {static_cast<uint8_t>(0x10 + i % 200), static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i), 0x5A};
      s.sanDns = {"host" + std::to_string(i) + ".example.test"};
      X509Ptr x = MakeCert(s, leafKey.get(), caCert.get(), caKey.get());
      const std::string thumb = Sha1Hex(x.get());
      const std::string path = my + "/" + thumb + ".cer";
      WriteFile(path, Der(x.get()));
      derFiles.push_back(path);
      if (i < kBoundCerts) {
        WriteFile(root.Path() + "/keys/" + thumb + ".key", {'k'});
        bound.push_back(thumb);
      }
    }
    std::string table = "# KVCertificateManager HTTP SSL configuration, version 1\n";
    for (int i = 0; i < kBindings; ++i) {
      const std::string& thumb = bound[static_cast<size_t>(i % kBoundCerts)];
      const std::string tail =
          "\t" + thumb + "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0\n";
      if (i % 2 == 0)
        table += "ip\t10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) +
                 "." + std::to_string(i % 256) + ":443" + tail;
      else
        table += "sni\tsite" + std::to_string(i) + ".example.test:443" + tail;
    }
    std::filesystem::create_directories(root.Path() + "/httpsys");
    WriteFile(root.Path() + "/httpsys/sslbindings.conf", Bytes(table.begin(), table.end()));
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ParseDER_10k(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    size_t parsed = 0;
    kv::TBytes der;
    for (const auto& path : f.derFiles) {
      if (kv::ReadWholeFile(path, der) != 0) continue;
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x) ++parsed;
      X509_free(x);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kCerts);
}
BENCHMARK(BM_ParseDER_10k)->Unit(benchmark::kMillisecond);

void BM_ListCertificates_10k(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    kv::TCertList list;
    kv::ListCertificates("MY", &list);
    if (list.size() != kCerts) state.SkipWithError("store not listed whole");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kCerts);
}
BENCHMARK(BM_ListCertificates_10k)->Unit(benchmark::kMillisecond);

void BM_QuerySSL_10k(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    std::vector<std::string> lines;
    kv::QuerySSLStoreHost(&lines);
    kv::QuerySSLStoreIPAddr(&lines);
    if (lines.size() != kBindings) state.SkipWithError("bindings not listed whole");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * kBindings);
  state.counters["ms_per_1000_bindings"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBindings / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuerySSL_10k)->Unit(benchmark::kMillisecond);

}  // namespace
