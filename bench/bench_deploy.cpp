// One certificate deployed to 1,000 endpoints on a machine of 10,000 certificates, against
// writing the same live files in a plain loop.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tests/deploy/DeployTestSupport.h"
#include "KVDeploy.h"
#include "KVFileOps.h"
#include "KVGuid.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"

namespace {

using namespace kvtest;

constexpr int kStoreCerts = 10000;
constexpr int kEndpoints = 1000;

// A machine whose "MY" store holds 10,000 certificates, one of them with its key and issued by
// an intermediate of the "CA" store.
struct DeployFixture {
  TempDir root;
  kv::TBytes leafHash;
  std::vector<kv::TDeployEndpoint> endpoints;
  std::string certPem, chainPem, keyPem;

  DeployFixture() {
    kv::SetMachineDataRoot(root.Path());
    auto my = kv::TMachineStore::Open("MY", false, root.Path());
    auto ca = kv::TMachineStore::Open("CA", false, root.Path());
    std::filesystem::create_directories(root.Path() + "/keys");
    KeyPtr key = NewKey(), rootKey = NewKey(), interKey = NewKey();
    CertParams r;
    r.subject = {{"CN", "Bench Root"}};
    r.ca = true;
    X509Ptr rootCert = MakeCert(r, rootKey.get());
    CertParams in;
    in.subject = {{"CN", "Bench Intermediate"}};
    in.ca = true;
    X509Ptr inter = MakeCert(in, interKey.get(), rootCert.get(), rootKey.get());
    const Bytes interDer = Der(inter.get());
    ca->Add(*kv::TMachineCertificate::Parse(interDer.data(), interDer.size()),
            kv::TAddDisposition::ReplaceExisting);
    for (int i = 0; i < kStoreCerts; ++i) {
      CertParams s;
      s.subject = {{"CN", "host" + std::to_string(i) + ".example.test"}};
      s.serial = {static_cast<uint8_t>(1 + i % 200), static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i)};
      X509Ptr x = MakeCert(s, key.get(), inter.get(), interKey.get());
      WriteFile(my->Folder() + "/" + Sha1Hex(x.get()) + ".cer", Der(x.get()));
      if (i == 0) {
        const std::string keyText = KeyPem(key.get());
        leafHash = Sha1(x.get());
        WriteFile(root.Path() + "/keys/" + Sha1Hex(x.get()) + ".key",
                  Bytes(keyText.begin(), keyText.end()));
        certPem = Pem(x.get());
      }
    }
    chainPem = Pem(inter.get());
    keyPem = KeyPem(key.get());
    for (int i = 0; i < kEndpoints; ++i)
      endpoints.push_back(
          kv::TDeployEndpoint::FromHostName("site" + std::to_string(i) + ".example.test", 443));
  }
};

DeployFixture& Deploy() {
  static DeployFixture f;
  kv::SetMachineDataRoot(f.root.Path());
  return f;
}

void BM_DeployFanOut_1000(benchmark::State& state) {
  DeployFixture& f = Deploy();
  for (auto _ : state) {
    const kv::TDeployReport report = kv::BindEndpoints(f.endpoints, f.leafHash);
    if (!report.Problems.empty()) state.SkipWithError(report.Problems.front().c_str());
  }
  const std::string chain = f.root.Path() + "/live/site999.example.test-443/chain.pem";
  kv::TBytes written;
  if (kv::ReadWholeFile(chain, written) != 0 ||
      std::string(written.begin(), written.end()) != f.chainPem)
    state.SkipWithError("the chain was not written");
  state.SetItemsProcessed(state.iterations() * kEndpoints);
}
BENCHMARK(BM_DeployFanOut_1000)->Unit(benchmark::kMillisecond);

// The floor: the four files of each endpoint written atomically in a plain loop.
void BM_LiveFilesFloor_1000(benchmark::State& state) {
  DeployFixture& f = Deploy();
  const std::string base = f.root.Path() + "/floor";
  for (const auto& e : f.endpoints)
    std::filesystem::create_directories(base + "/" + kv::EndpointFolderName(e));
  const std::string full = f.certPem + f.chainPem;
  for (auto _ : state) {
    for (const auto& e : f.endpoints) {
      const std::string dir = base + "/" + kv::EndpointFolderName(e) + "/";
      uint32_t rc =
          kv::AtomicWriteFile(dir + "privkey.pem", f.keyPem.data(), f.keyPem.size(), 0600);
      rc |= kv::AtomicWriteFile(dir + "chain.pem", f.chainPem.data(), f.chainPem.size(), 0644);
      rc |= kv::AtomicWriteFile(dir + "fullchain.pem", full.data(), full.size(), 0644);
      rc |= kv::AtomicWriteFile(dir + "cert.pem", f.certPem.data(), f.certPem.size(), 0644);
      if (rc != 0) state.SkipWithError("a file was not written");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEndpoints);
}
BENCHMARK(BM_LiveFilesFloor_1000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr int kTableBindings = 100000;
constexpr int kMoved = 100;

// A binding table of 100,000 bindings, 100 of which name one certificate (a renewal moves
// those); the others name a third certificate.
struct MoveFixture {
  TempDir root;
  kv::TBytes hash[2];
  Bytes der[2];
  std::string key;
  std::string thumb[2];
  int current = 0;  // the certificate the 100 bindings name

  MoveFixture() {
    kv::SetMachineDataRoot(root.Path());
    auto my = kv::TMachineStore::Open("MY", false, root.Path());
    std::filesystem::create_directories(root.Path() + "/keys");
    KeyPtr k = NewKey();
    key = KeyPem(k.get());
    std::string filler;
    for (int i = 0; i < 3; ++i) {
      CertParams s;
      s.subject = {{"CN", "renewed" + std::to_string(i) + ".example.test"}};
      s.serial = {static_cast<uint8_t>(i + 1)};
      X509Ptr x = MakeCert(s, k.get());
      const std::string t = Sha1Hex(x.get());
      WriteFile(my->Folder() + "/" + t + ".cer", Der(x.get()));
      WriteFile(root.Path() + "/keys/" + t + ".key", Bytes(key.begin(), key.end()));
      if (i < 2) {
        hash[i] = Sha1(x.get());
        der[i] = Der(x.get());
        thumb[i] = t;
      } else {
        filler = t;
      }
    }
    std::string table = "# KVCertificateManager HTTP SSL configuration, version 1\n";
    for (int i = 0; i < kTableBindings; ++i) {
      const bool moved = i % (kTableBindings / kMoved) == 0;
      table += "sni\tsite" + std::to_string(i) + ".example.test:443\t" +
               (moved ? thumb[0] : filler) +
               "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0\n";
    }
    std::filesystem::create_directories(root.Path() + "/httpsys");
    WriteFile(root.Path() + "/httpsys/sslbindings.conf", Bytes(table.begin(), table.end()));
    // The live files of the moved bindings exist already.
    const kv::TDeployReport r = kv::MoveBindings(hash[0], hash[0]);
    if (!r.Problems.empty()) throw std::runtime_error(r.Problems.front());
  }

  // The certificate that the last move took the bindings away from (and removed) comes back,
  // as the next renewal's new certificate.
  void Restore(int which) {
    const std::string my = root.Path() + "/stores/MY/";
    WriteFile(my + thumb[which] + ".cer", der[which]);
    WriteFile(root.Path() + "/keys/" + thumb[which] + ".key", Bytes(key.begin(), key.end()));
  }
};

MoveFixture& Move() {
  static MoveFixture f;
  kv::SetMachineDataRoot(f.root.Path());
  return f;
}

// A renewal's move of 100 bindings in a table of 100,000: the table, the live files of the 100
// endpoints, their hooks (none here) and the old certificate's removal.
void BM_MoveBindings_100of100k(benchmark::State& state) {
  MoveFixture& f = Move();
  for (auto _ : state) {
    const int from = f.current, to = 1 - f.current;
    std::vector<kv::TDeployEndpoint> moved;
    kv::MoveBindings(f.hash[from], f.hash[to], &moved);
    if (moved.size() != static_cast<size_t>(kMoved)) state.SkipWithError("not every binding moved");
    state.PauseTiming();
    f.current = to;
    f.Restore(from);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MoveBindings_100of100k)->Unit(benchmark::kMillisecond);

// The floor of the table part: one binding of the 100,000 replaced, which rewrites the table
// whole once.
void BM_WholeRewrite_100k(benchmark::State& state) {
  MoveFixture& f = Move();
  const kv::TGUID apps[2] = {kv::StringToGUID("{4DC3E181-E14B-4A21-B022-59FC669B0914}"),
                             kv::StringToGUID("{00000000-1111-2222-3333-444444444444}")};
  int n = 0;
  for (auto _ : state)
    kv::BindCertificate("site1.example.test", 443, f.hash[f.current], "MY", apps[n++ % 2]);
}
BENCHMARK(BM_WholeRewrite_100k)->Unit(benchmark::kMillisecond);

// The table part of the move alone: the 100 bindings moved to the other certificate and back,
// one change of the table each.
void BM_Rebind_100of100k(benchmark::State& state) {
  MoveFixture& f = Move();
  std::vector<kv::TRebinding> to[2];
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kTableBindings; i += kTableBindings / kMoved) {
      kv::TRebinding r;
      r.HostName = "site" + std::to_string(i) + ".example.test";
      r.Port = 443;
      r.Hash = f.hash[w];
      r.AppId = kv::StringToGUID("{4DC3E181-E14B-4A21-B022-59FC669B0914}");
      r.StoreName = "MY";
      to[w].push_back(r);
    }
  for (auto _ : state) {
    f.current = 1 - f.current;
    kv::RebindCertificates(to[f.current]);
  }
}
BENCHMARK(BM_Rebind_100of100k)->Unit(benchmark::kMillisecond);

// The floor of the files part: the four live files of 100 endpoints written in a plain loop.
void BM_LiveFilesFloor_100(benchmark::State& state) {
  MoveFixture& f = Move();
  const std::string base = f.root.Path() + "/floor100";
  for (int i = 0; i < kMoved; ++i)
    std::filesystem::create_directories(base + "/" + std::to_string(i));
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(600, 'A') + "\n";
  for (auto _ : state) {
    for (int i = 0; i < kMoved; ++i) {
      const std::string dir = base + "/" + std::to_string(i) + "/";
      uint32_t rc = kv::AtomicWriteFile(dir + "privkey.pem", f.key.data(), f.key.size(), 0600);
      for (const char* name : {"chain.pem", "fullchain.pem", "cert.pem"})
        rc |= kv::AtomicWriteFile(dir + name, pem.data(), pem.size(), 0644);
      if (rc != 0) state.SkipWithError("a file was not written");
    }
  }
}
BENCHMARK(BM_LiveFilesFloor_100)->Unit(benchmark::kMillisecond);

}  // namespace
