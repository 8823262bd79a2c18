// kvcertificatemanager-renew, the real program, against the loopback test CA, on a machine
// data folder in a temporary root: first issue, due dates, forced renewal with bindings moved,
// dry runs and failed renewals that keep everything as it was.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "KV.Common.Hash.h"
#include "KV.OpenSSL.h"
#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewer.h"
#include "RenewTestSupport.h"
#include "acme/TestAcmeServer.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// libcrypto takes the toolkit's memory functions only before its first allocation, and the
// test CA's HTTP library allocates as soon as it is loaded.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

const TGUID kApp1 = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
const TGUID kApp2 = StringToGUID("{A0112233-4455-6677-8899-AABBCCDDEEF0}");

using kvtest::PemThumbprint;
using kvtest::ReadText;
using TRun = kvtest::TRenewRun;

TRun RunProgram(const std::string& args) {
  return kvtest::RunRenewProgram(args);
}

class RenewProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-renew-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Data = Root / "machine";
    Sites = Root / "sites";
    Work = Sites / "renew.test" / "";
    Challenge = Root / "webroot" / ".well-known" / "acme-challenge" / "";
    fs::create_directories(Data);
    fs::create_directories(Work);
    fs::create_directories(Challenge);
    SetMachineDataRoot(Data.string());

    fs::create_directories(Root / "ca");
    CA = kvtest::MakeTestAcmeServer((Root / "ca").string());
    CA->Start();
    Web = kvtest::MakeTestChallengeWebServer(Challenge.string());
    Web->Start();
    CA->SetHttp01Port(Web->Port());

    Mark.Domain = "renew.test";
    Mark.KeyType = "ecdsa-p256";  // made in microseconds; the key type is not what these check
    Mark.AcmeURL = CA->DirectoryURL();
    Mark.Email = "admin@renew.test";
    Mark.WorkingDir = Work.string();
    Mark.ChallengeDir = Challenge.string();
    MarkForRenewal(Data.string(), Mark);
  }

  void TearDown() override {
    Web.reset();
    CA.reset();
    std::error_code ec;
    if (!HasFailure())
      fs::remove_all(Root, ec);
    else
      std::cout << "[ files ] " << Root.string() << "\n";
  }

  TRun Renew(const std::string& options = "") {
    TRun r = RunProgram("--data-dir '" + Data.string() + "' --ca-file '" + CA->CAFile() +
                        "' --poll-seconds 1 " + options);
    std::cout << "[ renew " << options << " ] " << r.out;
    return r;
  }

  // A first certificate, installed into "MY" by the program itself.
  std::string Issue() {
    const TRun r = Renew();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("renew.test: renewed: certificate "), std::string::npos) << r.out;
    return PemThumbprint(Work / "renew_test.crt");
  }

  std::vector<std::string> StoreThumbprints() { return kvtest::StoreThumbprints(Data.string()); }

  bool InStore(const std::string& thumb) {
    const auto all = StoreThumbprints();
    return std::find(all.begin(), all.end(), thumb) != all.end();
  }

  // Everything a renewal may change: the working folder, the live files, the bindings, the
  // store "MY" and the mark.
  std::map<std::string, std::string> Snapshot() {
    auto s = kvtest::RenewSnapshot({Sites, Data / "live"}, Data.string());
    s["mark"] = ReadText(Data / "renewal" / "renew.test.conf");
    return s;
  }

  fs::path Root, Data, Sites, Work, Challenge;
  TKVRenewalConf Mark;
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  std::unique_ptr<kvtest::TestChallengeWebServer> Web;
};

}  // namespace

TEST(RenewDueDates, AThirdOfTheLifetimeLeftIsDue) {
  const std::time_t day = 24 * 3600;
  struct Case {
    std::time_t notBefore, notAfter, now;
    bool due;
  } cases[] = {
      {0, 90 * day, 59 * day, false}, {0, 90 * day, 60 * day, true},  // exactly a third left
      {0, 90 * day, 89 * day, true},  {0, 90 * day, 91 * day, true},  // expired
      {0, 3600, 2399, false},         {0, 3600, 2400, true},
      {100, 100, 0, false},  // no lifetime: due at its end
      {100, 100, 100, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDue(c.notBefore, c.notAfter, c.now), c.due)
        << c.notBefore << " " << c.notAfter << " " << c.now;
  }
  EXPECT_EQ(RenewalTime(0, 90 * day), 60 * day);
  EXPECT_EQ(FormatUtc(0), "1970-01-01 00:00:00 UTC");
}

TEST(RenewCommandLine, HelpAndWrongOptions) {
  TRun r = RunProgram("--help");
  EXPECT_EQ(r.rc, 0);
  for (const char* option : {"--list", "--force", "--dry-run", "--data-dir", "--ca-file"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  EXPECT_NE(r.out.find("/.well-known/acme-challenge/"), std::string::npos);
  for (const char* args : {"--frobnicate", "--data-dir", "--poll-seconds 0", "--poll-seconds x"}) {
    r = RunProgram(args);
    EXPECT_EQ(r.rc, 2) << args << ": " << r.out;
  }
}

TEST_F(RenewProgram, FirstIssueThenNotDueAndListed) {
  TRun r = Renew("--list");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "renew.test: renew.test; no certificate yet; next renewal: now; bound to: none; "
            "profile: CA default\n");

  // No certificate yet: due without --force. Installed into "MY" with its key. The working
  // folder that takes the new files keeps its rights.
  const fs::perms rights = fs::status(Work).permissions();
  const std::string a = Issue();
  EXPECT_EQ(fs::status(Work).permissions(), rights);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_TRUE(InStore(a));
  EXPECT_TRUE(TMachineStore::Open("MY", true, Data.string())->HasPrivateKey([&] {
    TSha1Hash h{};
    const TBytes b = HexToBytes(a);
    std::copy(b.begin(), b.end(), h.begin());
    return h;
  }()));
  EXPECT_EQ(LoadRenewalConf((Data / "renewal" / "renew.test.conf").string()).Thumbprint, a);
  EXPECT_EQ(CA->LastCSRNames(), std::vector<std::string>{"renew.test"});

  // The test CA's certificates live 90 days: not due for 60 of them.
  const auto before = Snapshot();
  r = Renew();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("renew.test: not due: expires ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", next renewal "), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(CA->OrderCount(), 1u);

  r = Renew("--list");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("renew.test: renew.test; certificate " + a + " expires ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("; next renewal: 20"), std::string::npos) << r.out;
}

TEST_F(RenewProgram, ForcedRenewalMovesEveryBindingAndRemovesTheOldCertificate) {
  const std::string a = Issue();
  const TBytes hashA = HexToBytes(a);
  const TDeployEndpoint host = TDeployEndpoint::FromHostName("renew.test", 443);
  const TDeployEndpoint ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:8443");
  DeployBinding(host, hashA, kApp1);
  DeployBinding(ip, hashA, kApp2);
  // A deploy hook that records what it was told.
  const fs::path hook = fs::path(DeployHooksFolder()) / "10-record";
  fs::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\necho \"$KV_DEPLOY_ENDPOINT $KV_DEPLOY_OLD_THUMBPRINT "
                         "$KV_DEPLOY_NEW_THUMBPRINT\" >> '"
                      << (Root / "hooks.log").string() << "'\n";
  fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A folder of the user's in the working folder stays where it is.
  fs::create_directories(Work / "notes");
  std::ofstream(Work / "notes" / "todo.txt") << "keep me";

  const TRun r = Renew("--force");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(ReadText(Work / "notes" / "todo.txt"), "keep me");
  const std::string b = PemThumbprint(Work / "renew_test.crt");
  ASSERT_EQ(b.size(), 40u);
  ASSERT_NE(a, b);
  EXPECT_NE(r.out.find("renew.test: renewed: certificate " + b), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in place of " + a + "; 2 bindings moved"), std::string::npos) << r.out;
  // One line for the request, then what each moved endpoint serves (nothing listens here).
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_NE(r.out.find("\nprobe: renew.test:443: not reachable ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nprobe: 127.0.0.1:8443: not reachable ("), std::string::npos) << r.out;

  // Both bindings name the new certificate with their own application ids.
  std::map<std::string, std::pair<std::string, std::string>> bound;
  for (const TBindingInfo& info : ListBindings())
    bound[info.Endpoint.Text()] = {info.Thumbprint, GUIDToString(info.AppId)};
  EXPECT_EQ(bound["renew.test:443"], std::make_pair(b, GUIDToString(kApp1)));
  EXPECT_EQ(bound["127.0.0.1:8443"], std::make_pair(b, GUIDToString(kApp2)));
  // The live files serve it, with its key.
  for (const TDeployEndpoint& e : {host, ip}) {
    EXPECT_EQ(PemThumbprint(LiveFolder(e) + "/cert.pem"), b) << e.Text();
    EXPECT_EQ(PemThumbprint(LiveFolder(e) + "/fullchain.pem"), b) << e.Text();
    EXPECT_EQ(ReadText(LiveFolder(e) + "/privkey.pem").find("PRIVATE KEY") != std::string::npos,
              true);
  }
  // The old certificate left "MY"; the working folder holds the new pair and no staging copy
  // is left beside it.
  EXPECT_FALSE(InStore(a));
  EXPECT_TRUE(InStore(b));
  EXPECT_EQ(PemThumbprint(Work / "renew_test.crt"), b);
  size_t beside = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Sites)) ++beside;
  EXPECT_EQ(beside, 1u);
  // The hooks ran for both endpoints, told of the old and the new thumbprint.
  const std::string log = ReadText(Root / "hooks.log");
  EXPECT_NE(log.find("renew.test:443 " + a + " " + b), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:8443 " + a + " " + b), std::string::npos) << log;
  // The mark follows: the new thumbprint and the endpoints bound to it.
  const TKVRenewalConf mark = LoadRenewalConf((Data / "renewal" / "renew.test.conf").string());
  EXPECT_EQ(mark.Thumbprint, b);
  EXPECT_EQ(mark.Endpoints.size(), 2u);
}

// What fails on the CA's side (or before anything is installed) leaves the old certificate,
// its bindings, live files, working folder and mark exactly as they were; the mark only counts
// the failures and keeps the time of the next attempt.
TEST_F(RenewProgram, AFailedRenewalKeepsEverythingAsItWas) {
  const std::string a = Issue();
  DeployBinding(TDeployEndpoint::FromHostName("renew.test", 443), HexToBytes(a), kApp1);
  const auto withoutSchedule = [&] {
    auto s = Snapshot();
    std::string mark;
    std::istringstream lines(s["mark"]);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("failures=", 0) != 0 && line.rfind("next_attempt=", 0) != 0)
        mark += line + "\n";
    s["mark"] = mark;
    return s;
  };
  const auto before = withoutSchedule();
  int failures = 0;
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* message;
  } cases[] = {
      {"finalize refused",
       [&] { CA->InjectProblem(kvtest::AcmeStep::Finalize, 403, "unauthorized", "no finalize"); },
       "no finalize"},
      {"order refused",
       [&] {
         CA->InjectProblem(kvtest::AcmeStep::Order, 400, "rejectedIdentifier", "not this name");
       },
       "not this name"},
      {"certificate download fails",
       [&] { CA->InjectAnswer(kvtest::AcmeStep::Certificate, 500, "broken", 5); }, "500"},
      {"CA gone", [&] { CA->Stop(); }, "TKVLetsEncrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const TRun r = Renew("--force");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_EQ(r.out.rfind("renew.test: renewal failed: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the certificate in use (" + a + ") stays"), std::string::npos) << r.out;
    EXPECT_EQ(withoutSchedule(), before);
    const TKVRenewalConf mark = LoadRenewalConf((Data / "renewal" / "renew.test.conf").string());
    EXPECT_EQ(mark.Failures, ++failures);
    EXPECT_GT(mark.NextAttempt, std::time(nullptr));
  }
}

TEST_F(RenewProgram, ADryRunObtainsACertificateAndInstallsNothing) {
  const std::string a = Issue();
  DeployBinding(TDeployEndpoint::FromHostName("renew.test", 443), HexToBytes(a), kApp1);
  const auto before = Snapshot();
  const size_t orders = CA->OrderCount();
  const TRun r = Renew("--dry-run --force");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("renew.test: dry run: obtained certificate ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("nothing installed or bound"), std::string::npos) << r.out;
  EXPECT_EQ(CA->OrderCount(), orders + 1);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RenewProgram, ABrokenMarkIsReportedAndTheOthersGoOn) {
  std::ofstream(Data / "renewal" / "broken.example.conf") << "[renewal]\ndomain=other.example\n";
  TRun r = Renew("--list");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("broken.example.conf: cannot be read: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("renew.test: renew.test; no certificate yet"), std::string::npos) << r.out;

  r = Renew();
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("broken.example.conf: renewal failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("renew.test: renewed: "), std::string::npos) << r.out;
}

// A renewal stopped once its bindings had moved (here by a deploy hook that kills the program,
// as a crash or `systemctl stop` would): the next run finishes it, so the certificate that is
// served is the one the mark names and the one renewed after. The same when no journal tells
// (what an earlier version left): the mark is re-attached to what its endpoints serve.
TEST_F(RenewProgram, ARenewalStoppedAfterItsBindingsMovedIsFinishedByTheNextRun) {
  for (const bool journalKept : {true, false}) {
    SCOPED_TRACE(journalKept ? "with its journal" : "without a journal");
    const std::string markFile = (Data / "renewal" / "renew.test.conf").string();
    const std::string a = journalKept ? Issue() : LoadRenewalConf(markFile).Thumbprint;
    const TDeployEndpoint host = TDeployEndpoint::FromHostName("renew.test", 443);
    const TDeployEndpoint ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:8443");
    DeployBinding(host, HexToBytes(a), kApp1);
    DeployBinding(ip, HexToBytes(a), kApp2);
    TKVRenewalConf marked = Mark;
    marked.Thumbprint = a;
    marked.Endpoints = {{"sni", "renew.test:443"}, {"ip", "127.0.0.1:8443"}};
    MarkForRenewal(Data.string(), marked);
    const fs::path hook = fs::path(DeployHooksFolder()) / "10-crash";
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\nkill -9 $PPID\n";
    fs::permissions(hook, fs::perms::owner_all);

    TRun r = Renew("--force");
    EXPECT_NE(r.rc, 0) << r.out;
    fs::remove(hook);
    ASSERT_EQ(LoadRenewalConf(markFile).Thumbprint, a);  // the kill came before the mark moved
    std::string served;
    for (const TBindingInfo& b : ListBindings()) served = b.Thumbprint;
    ASSERT_NE(served, a);
    ASSERT_FALSE(InStore(a));
    const fs::path journal = Data / "renewal" / "work" / "renew.test.journal";
    EXPECT_TRUE(fs::exists(journal));
    if (!journalKept) fs::remove(journal);

    r = Renew();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(
        r.out.find(journalKept ? "finished the renewal a stopped run left: certificate " + served
                               : "re-attached to certificate " + served),
        std::string::npos)
        << r.out;
    EXPECT_EQ(LoadRenewalConf(markFile).Thumbprint, served);
    EXPECT_FALSE(fs::exists(journal));
    if (journalKept) {
      EXPECT_EQ(PemThumbprint(Work / "renew_test.crt"), served);
    }
    // No copy of a key is left in a staging folder, here or beside the working folder.
    size_t staged = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Data / "renewal" / "work"))
      ++staged;
    EXPECT_EQ(staged, 0u);
    size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Sites)) ++beside;
    EXPECT_EQ(beside, 1u);

    // The served certificate is the one renewed now, and its bindings move.
    r = Renew("--force");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("in place of " + served + "; 2 bindings moved"), std::string::npos)
        << r.out;
    for (const TBindingInfo& b : ListBindings())
      RemoveBinding(b.Endpoint, HexToBytes(b.Thumbprint), "MY");
  }
}

TEST_F(RenewProgram, StagingFoldersOfKilledRunsAreRemovedAtTheNextRun) {
  Issue();
  // One an earlier version left beside the working folder, one in the work folder, both with a
  // key in them.
  const fs::path beside = Sites / "renew.test.renew-Ab12Cd";
  const fs::path inWork = Data / "renewal" / "work" / "renew.test.renew-Zz98Yy";
  for (const fs::path& dir : {beside, inWork}) {
    fs::create_directories(dir);
    std::ofstream(dir / "renew_test_private.pem") << "-----BEGIN PRIVATE KEY-----\n";
  }
  const fs::path journalTemp = Data / "renewal" / "work" / ".kvtmp-0123456789abcdef";
  std::ofstream(journalTemp) << "mark=renew.test\n";
  // A folder of the user's with a similar name but not a staging folder's stays.
  fs::create_directories(Sites / "renew.test.renew-notes");
  const TRun r = Renew();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(inWork));
  EXPECT_FALSE(fs::exists(journalTemp));
  EXPECT_TRUE(fs::exists(Sites / "renew.test.renew-notes"));
}

// Folders another user can change are never written as root: the mark is not run.
TEST_F(RenewProgram, AWorkingOrChallengeFolderOthersCanWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to a second user";
  const std::string a = Issue();
  const auto before = Snapshot();
  const size_t orders = CA->OrderCount();
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void()> spoil, mend;
    const char* reason;
  } cases[] = {
      {"working folder in another user's folder", Sites,
       [&] { ::chown(Sites.c_str(), 65534, 65534); }, [&] { ::chown(Sites.c_str(), 0, 0); },
       "is owned by user 65534"},
      {"challenge folder below a world-writable one", Root / "webroot" / ".well-known",
       [&] { ::chmod((Root / "webroot" / ".well-known").c_str(), 0777); },
       [&] { ::chmod((Root / "webroot" / ".well-known").c_str(), 0755); },
       "may be written by others than its owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const TRun r = Renew("--force");
    c.mend();
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("not run"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"" + c.folder.string() + "\" " + c.reason), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the certificate in use (" + a + ") stays"), std::string::npos) << r.out;
    EXPECT_EQ(CA->OrderCount(), orders);
  }
  auto after = Snapshot();
  EXPECT_EQ(after, before);
}

// A bound certificate deleted behind the program's back: the list and the run say so, and
// the run is not a success.
TEST_F(RenewProgram, ABindingWhoseCertificateIsGoneIsReported) {
  const std::string a = Issue();
  DeployBinding(TDeployEndpoint::FromHostName("renew.test", 443), HexToBytes(a), kApp1);
  auto my = TMachineStore::Open("MY", false, Data.string());
  my->Delete(*my->FindBySha1(HexToBytes(a).data(), 20));
  const std::string gone =
      "The binding of renew.test:443 names certificate " + a + ", which is not in the store \"MY\"";
  TRun r = Renew("--list");
  EXPECT_NE(r.out.find("the certificate it installed (" + a + ") is gone from \"MY\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(gone), std::string::npos) << r.out;
  r = Renew("--domain nothing.example");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find(gone), std::string::npos) << r.out;
}
