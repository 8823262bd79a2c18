// 50 due renewals by kvcertificatemanager-renew's renewer against the loopback test CA, each
// signed request answered after 50 ms as a distant CA answers, every name validated again by
// http-01: one after another (1) against side by side (4, 8). Each run renews every mark
// (--force), installs the new certificate and writes its mark, as a real run does; the first
// certificates and the account are made before anything is measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewer.h"
#include "TestAcmeServer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMarks = 50;
constexpr int kAnswerDelayMs = 50;

struct TRenewFixture {
  fs::path Root, Data;
  std::string Output;  // of the last run
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  std::unique_ptr<kvtest::TestChallengeWebServer> Web;

  TRenewFixture() {
    std::string pattern = (fs::temp_directory_path() / "kv-bench-renew-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    Root = pattern;
    Data = Root / "machine";
    const fs::path challenge = Root / "webroot";
    fs::create_directories(Data);
    fs::create_directories(challenge);
    fs::create_directories(Root / "ca");
    kv::SetMachineDataRoot(Data.string());
    CA = kvtest::MakeTestAcmeServer((Root / "ca").string());
    CA->Start();
    Web = kvtest::MakeTestChallengeWebServer(challenge.string());
    Web->Start();
    CA->SetHttp01Port(Web->Port());
    // Every renewal validates its names again (no authorization reused), as after 30 days.
    CA->SetReuseValidAuthz(false);
    for (int i = 0; i < kMarks; ++i) {
      kv::TKVRenewalConf mark;
      mark.Domain = "bench" + std::to_string(i) + ".renew.test";
      mark.AcmeURL = CA->DirectoryURL();
      mark.Email = "admin@renew.test";
      mark.WorkingDir = (Root / "sites" / mark.Domain).string();
      mark.ChallengeDir = challenge.string();
      mark.KeyType = "ecdsa-p256";
      kv::MarkForRenewal(Data.string(), mark);
    }
    // The first certificates and the account, before anything is measured.
    if (Renew(8) != 0) throw std::runtime_error("the first certificates were not issued");
    CA->SetStall("/", kAnswerDelayMs);
  }
  int Renew(int AParallel) {
    kv::TRenewOptions options;
    options.DataDir = Data.string();
    options.Force = true;
    options.CAFile = CA->CAFile();
    options.PollSeconds = 1;
    options.Parallel = AParallel;
    std::ostringstream out;
    kv::TKVRenewer renewer(options, out);
    const int rc = renewer.RenewAll();
    Output = out.str();
    return rc;
  }
  ~TRenewFixture() {
    Web.reset();
    CA.reset();
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
};

TRenewFixture& Fixture() {
  static TRenewFixture fixture;
  return fixture;
}

void BM_FiftyDueRenewals(benchmark::State& state) {
  TRenewFixture& f = Fixture();
  for (auto _ : state) {
    if (f.Renew(static_cast<int>(state.range(0))) != 0) {
      state.SkipWithError(f.Output.c_str());
      break;
    }
  }
  state.counters["renewals"] = kMarks;
  state.counters["accounts"] = static_cast<double>(f.CA->AccountCount());
}
BENCHMARK(BM_FiftyDueRenewals)
    ->ArgName("side_by_side")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The toolkit's crypto set-up comes before the test CA's module is loaded.
  kv::InitOpenSSL();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
