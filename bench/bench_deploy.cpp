// One certificate deployed to 1,000 endpoints on a machine of 10,000 certificates, against
// writing the same live files in a plain loop.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tests/deploy/DeployTestSupport.h"
#include "KVDeploy.h"
#include "KVFileOps.h"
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
        WriteFile(root.Path() + "/keys/" + Sha1Hex(x.get()) + ".key", Bytes(keyText.begin(), keyText.end()));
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
      uint32_t rc = kv::AtomicWriteFile(dir + "privkey.pem", f.keyPem.data(), f.keyPem.size(), 0600);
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
