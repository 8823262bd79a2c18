// Listing a large certificate store against bare DER parsing, and the SSL binding queries.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tests/platform/KVTestCerts.h"
#include "KV.Common.Hash.h"
#include "KVCertStore.h"
#include "KVDateFormat.h"
#include "KVFileOps.h"
#include "KVGuid.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"

namespace {

using namespace kvtest;

constexpr int kCerts = 10000;
constexpr int kBindings = 10000;  // half IP endpoints, half host names
constexpr int kBoundCerts = 100;  // distinct certificates behind the bindings

// The endpoint of binding number `i` of a fixture: even numbers an IP endpoint, odd ones a
// host name.
std::string Endpoint(int i) {
  if (i % 2 == 0)
    return "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
           std::to_string(i % 256) + ":443";
  return "site" + std::to_string(i) + ".example.test:443";
}

constexpr const char* kTableHeader = "# KVCertificateManager HTTP SSL configuration, version 1\n";

// The table line of binding number `i`, bound to the certificate `thumb`.
std::string TableLine(int i, const std::string& thumb) {
  return (i % 2 == 0 ? "ip\t" : "sni\t") + Endpoint(i) + "\t" + thumb +
         "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0\n";
}

void WriteTable(const std::string& root, const std::string& table) {
  std::filesystem::create_directories(root + "/httpsys");
  WriteFile(root + "/httpsys/sslbindings.conf", Bytes(table.begin(), table.end()));
}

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
    std::string table = kTableHeader;
    for (int i = 0; i < kBindings; ++i)
      table += TableLine(i, bound[static_cast<size_t>(i % kBoundCerts)]);
    WriteTable(root.Path(), table);
  }
};

Fixture& Shared() {
  static Fixture f;
  kv::SetMachineDataRoot(f.root.Path());
  return f;
}

constexpr int kBindings100k = 100000;

// A machine root whose "MY" store holds 100,000 certificates, each with its key file, and whose
// binding table binds each of them once (half IP endpoints, half host names).
struct BigFixture {
  TempDir root;
  std::vector<kv::TBytes> hashes;
  int added = 0;

  BigFixture() {
    kv::SetMachineDataRoot(root.Path());
    const std::string my = root.Path() + "/stores/MY";
    std::filesystem::create_directories(my);
    std::filesystem::create_directories(root.Path() + "/keys");
    KeyPtr key = NewKey();
    std::string table = kTableHeader;
    for (int i = 0; i < kBindings100k; ++i) {
      CertParams s;
      s.subject = {{"CN", "site" + std::to_string(i) + ".example.test"}};
      s.serial = {static_cast<uint8_t>(0x10 + i % 200), static_cast<uint8_t>(i >> 16),
                  static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      X509Ptr x = MakeCert(s, key.get());
      const std::string thumb = Sha1Hex(x.get());
      WriteFile(my + "/" + thumb + ".cer", Der(x.get()));
      WriteFile(root.Path() + "/keys/" + thumb + ".key", {'k'});
      hashes.push_back(Sha1(x.get()));
      table += TableLine(i, thumb);
    }
    WriteTable(root.Path(), table);
  }
};

BigFixture& Big() {
  static BigFixture f;
  kv::SetMachineDataRoot(f.root.Path());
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

// The floor of a listing: read each certificate's file and hash it.
void BM_ReadHash_10k(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    size_t hashed = 0;
    kv::TBytes der;
    unsigned char md[20];
    for (const auto& path : f.derFiles) {
      if (kv::ReadWholeFile(path, der) != 0) continue;
      unsigned int len = 0;
      if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr)) ++hashed;
    }
    benchmark::DoNotOptimize(hashed);
  }
  state.SetItemsProcessed(state.iterations() * kCerts);
}
BENCHMARK(BM_ReadHash_10k)->Unit(benchmark::kMillisecond);

// A listing in a process that has read none of the files yet (the window's start-up).
void BM_ListCertificates_10k_Cold(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    kv::ForgetCertRows();
    kv::TCertList list;
    kv::ListCertificates("MY", &list);
    if (list.size() != kCerts) state.SkipWithError("store not listed whole");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kCerts);
}
BENCHMARK(BM_ListCertificates_10k_Cold)->Unit(benchmark::kMillisecond);

// Find the certificate of the last row and export it.
void BM_RowAction_10k(benchmark::State& state) {
  Fixture& f = Shared();
  kv::TCertList list;
  kv::ListCertificates("MY", &list);
  if (list.size() != kCerts) state.SkipWithError("store not listed whole");
  const std::string out = f.root.Path() + "/exported.cer";
  for (auto _ : state) {
    if (kv::ExportCertificate("MY", *list.back().Id, out) != 0)
      state.SkipWithError("export failed");
  }
}
BENCHMARK(BM_RowAction_10k)->Unit(benchmark::kMicrosecond);

// One binding added to a table of 100,000: one line appended to the file and flushed to disk.
void BM_AddBinding_100k(benchmark::State& state) {
  BigFixture& f = Big();
  const kv::TGUID app = kv::StringToGUID("{4DC3E181-E14B-4A21-B022-59FC669B0914}");
  auto add = [&f, &app] {
    const int i = f.added++;
    kv::BindCertificate(
        "10.200." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + ":8443",
        f.hashes[static_cast<size_t>(i) % f.hashes.size()], app, "MY");
  };
  // The first change of a process reads the table once; the figure is of the later ones.
  static const double firstMs = [&add] {
    const auto start = std::chrono::steady_clock::now();
    add();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }();
  state.counters["first_change_ms"] = firstMs;
  for (auto _ : state) add();
}
BENCHMARK(BM_AddBinding_100k)->Unit(benchmark::kMillisecond);

// Both binding lists of 100,000 bindings, each naming its own certificate.
void BM_QuerySSL_100k(benchmark::State& state) {
  BigFixture& f = Big();
  // The first listing of a process reads every certificate once; the figure is of the later.
  static std::string missing;
  static const double firstMs = [] {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    kv::QuerySSLStoreHost(&lines);
    kv::QuerySSLStoreIPAddr(&lines);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Every line names its certificate's subject.
    for (const auto& l : lines)
      if (l.find(".example.test\",\"") == std::string::npos) {
        missing = "a line without its subject: " + l;
        break;
      }
    return ms;
  }();
  if (!missing.empty()) state.SkipWithError(missing.c_str());
  state.counters["first_listing_ms"] = firstMs;
  for (auto _ : state) {
    std::vector<std::string> lines;
    kv::QuerySSLStoreHost(&lines);
    kv::QuerySSLStoreIPAddr(&lines);
    if (lines.size() != static_cast<size_t>(kBindings100k + f.added))
      state.SkipWithError("bindings not listed whole");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * kBindings100k);
}
BENCHMARK(BM_QuerySSL_100k)->Unit(benchmark::kMillisecond);

// The floor of a binding listing: for each of 100,000 bindings held in memory, one look-up of
// its certificate's subject in a hash table and its line of five quoted fields built in one
// string, with no table, store or record in between.
void BM_BindingLinesFloor_100k(benchmark::State& state) {
  BigFixture& f = Big();
  struct Hasher {
    size_t operator()(const kv::TBytes& h) const noexcept {
      size_t v = 0;
      std::memcpy(&v, h.data(), std::min(sizeof v, h.size()));
      return v;
    }
  };
  std::unordered_map<kv::TBytes, std::string, Hasher> subjects;
  struct Binding {
    std::string endpoint;
    const kv::TBytes* hash;
  };
  std::vector<Binding> bindings;
  for (int i = 0; i < kBindings100k; ++i) {
    const kv::TBytes& h = f.hashes[static_cast<size_t>(i)];
    subjects.emplace(h, "site" + std::to_string(i) + ".example.test");
    bindings.push_back({Endpoint(i), &h});
  }
  for (auto _ : state) {
    std::vector<std::string> lines;
    for (const Binding& b : bindings) {
      const std::string& subject = subjects.find(*b.hash)->second;
      std::string line;
      line.reserve(160);
      line += '"';
      line += b.endpoint;
      line += "\",\"";
      line += subject;
      line += "\",\"";
      line += kv::BytesToHex(*b.hash);
      line += "\",\"{4DC3E181-E14B-4A21-B022-59FC669B0914}\",\"MY\"";
      lines.push_back(std::move(line));
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * kBindings100k);
}
BENCHMARK(BM_BindingLinesFloor_100k)->Unit(benchmark::kMillisecond);

// A listing of 100,000 bindings in a process that has read none of their certificates yet (the
// binding table itself stays read).
void BM_QuerySSL_100k_Cold(benchmark::State& state) {
  Big();
  for (auto _ : state) {
    kv::ForgetCertRows();
    std::vector<std::string> lines;
    kv::QuerySSLStoreHost(&lines);
    kv::QuerySSLStoreIPAddr(&lines);
    if (lines.size() < static_cast<size_t>(kBindings100k))
      state.SkipWithError("bindings not listed whole");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * kBindings100k);
}
BENCHMARK(BM_QuerySSL_100k_Cold)->Unit(benchmark::kMillisecond);

// The floor of a first listing: the binding table's file and the certificate file of each of
// its 100,000 bindings read whole, one after the other.
void BM_TableFilesFloor_100k(benchmark::State& state) {
  BigFixture& f = Big();
  const std::string my = f.root.Path() + "/stores/MY/";
  std::vector<std::string> paths;
  for (const auto& h : f.hashes) paths.push_back(my + kv::BytesToHex(h) + ".cer");
  for (auto _ : state) {
    kv::TBytes bytes;
    size_t total = 0;
    if (kv::ReadWholeFile(f.root.Path() + "/httpsys/sslbindings.conf", bytes) != 0)
      state.SkipWithError("table not read");
    total += bytes.size();
    for (const auto& path : paths) {
      if (kv::ReadWholeFile(path, bytes) != 0) state.SkipWithError("certificate not read");
      total += bytes.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kBindings100k);
}
BENCHMARK(BM_TableFilesFloor_100k)->Unit(benchmark::kMillisecond);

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
