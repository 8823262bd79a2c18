// kvcertificatemanager-renew alerting: with the CA stopped, one failure alert per target (mail
// through a real msmtp to a loopback SMTP server, a loopback webhook relay, a notify hook), not
// repeated by the next failing run; once the CA is back, one recovery alert each. The renewal
// record tells the same story, and under the journal every line carries its priority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "KV.OpenSSL.h"
#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewalRecord.h"
#include "RenewTestSupport.h"
#include "acme/TestAcmeServer.h"
#include "notify/TinyServers.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

class RenewAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-alerts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Data = Root / "machine";
    Work = Root / "sites" / "renew.test" / "";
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
    Mark.AcmeURL = CA->DirectoryURL();
    Mark.Email = "admin@renew.test";
    Mark.WorkingDir = Work.string();
    Mark.ChallengeDir = Challenge.string();
    MarkForRenewal(Data.string(), Mark);

    // The three kinds of target.
    const std::string sendmail = kvtest::MakeMsmtpSendmail(Root / "bin", Smtp.Port());
    ASSERT_FALSE(sendmail.empty()) << "msmtp is not installed (package msmtp)";
    const std::string conf = Data / "notify.conf";
    std::ofstream(conf) << "mail_to = admin@renew.test\nsendmail = " << sendmail
                        << "\nwebhook = " << Relay.Url("/kv") << "\n";
    ::chmod(conf.c_str(), 0600);
    fs::create_directories(Data / "hooks" / "notify.d");
    const std::string hook = Data / "hooks" / "notify.d" / "50-log";
    std::ofstream(hook) << "#!/bin/sh\necho \"$KV_NOTIFY_EVENT $KV_NOTIFY_NAMES\" >> '"
                        << (Root / "hook.log").string() << "'\n";
    ::chmod(hook.c_str(), 0755);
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

  // The program as the systemd unit runs it, its output going to the journal's stream
  // (JOURNAL_STREAM names it) when `AJournal`.
  kvtest::TRenewRun Renew(const std::string& AOptions, bool AJournal = false) {
    const std::string args = "--data-dir '" + Data.string() + "' --ca-file '" + CA->CAFile() +
                             "' --poll-seconds 1 " + AOptions;
    kvtest::TRenewRun r;
    if (AJournal) {
      const std::string command = "exec 3>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /dev/fd/3) '" +
                                  std::string(KV_RENEW_PROGRAM) + "' " + args + " 2>&1";
      FILE* pipe = ::popen(command.c_str(), "r");
      char buffer[1024];
      while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
      const int status = pipe != nullptr ? ::pclose(pipe) : -1;
      r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      r = kvtest::RunRenewProgram(args);
    }
    std::cout << "[ renew " << AOptions << " ] " << r.out;
    return r;
  }

  std::vector<std::string> HookLog() {
    std::vector<std::string> lines;
    std::ifstream in(Root / "hook.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> RelayEvents() {
    std::vector<std::string> events;
    for (const auto& q : Relay.Requests())
      events.push_back(nlohmann::json::parse(q.Body).value("event", "?"));
    return events;
  }
  // The mails as the SMTP server received them (printed for the record of the run).
  void PrintMails() {
    for (const auto& m : Smtp.Mails()) std::cout << "[ mail to " << m.To.at(0) << " ]\n" << m.Data;
  }
  std::vector<std::string> MailSubjects() {
    std::vector<std::string> subjects;
    for (const auto& m : Smtp.Mails()) {
      const size_t s = m.Data.find("Subject: ");
      subjects.push_back(
          s == std::string::npos ? "?" : m.Data.substr(s + 9, m.Data.find("\r\n", s) - s - 9));
    }
    return subjects;
  }

  fs::path Root, Data, Work, Challenge;
  TKVRenewalConf Mark;
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  std::unique_ptr<kvtest::TestChallengeWebServer> Web;
  kvtest::TSmtpServer Smtp;
  kvtest::THttpSink Relay;
};

using Lines = std::vector<std::string>;

TEST_F(RenewAlerts, AFailedRenewalAlertsOncePerTargetAndItsRecoveryOnce) {
  kvtest::TRenewRun r = Renew("");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(RelayEvents(), Lines{});  // a first success after none failed: nothing to tell

  CA->Stop();
  r = Renew("--force");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("renew.test: renewal failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("alert renewal-failed for renew.test: mail to admin@renew.test: sent"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(MailSubjects(), Lines{"[KVCertificateManager] Renewal of renew.test failed"});
  EXPECT_EQ(RelayEvents(), Lines{"renewal-failed"});
  EXPECT_EQ(HookLog(), Lines{"renewal-failed renew.test"});
  TKVRenewalRecord record = LoadRenewalRecord(Data.string(), "renew.test");
  EXPECT_EQ(record.Outcome, "failed");
  EXPECT_TRUE(record.Failing);
  EXPECT_EQ(record.Message.rfind("renewal failed: ", 0), 0u) << record.Message;

  // Failing again, under the journal: said already, so no second alert; every line carries its
  // priority, the failure as an error.
  r = Renew("--force", true);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out.rfind("<3>renew.test: renewal failed: ", 0), 0u) << r.out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    EXPECT_TRUE(l.size() > 3 && l[0] == '<' && l[2] == '>') << l;
  EXPECT_EQ(Smtp.Mails().size(), 1u);
  EXPECT_EQ(RelayEvents().size(), 1u);
  EXPECT_EQ(HookLog().size(), 1u);

  // The CA back (at a new address): renewed, one recovery alert each.
  CA->Start();
  Mark.AcmeURL = CA->DirectoryURL();
  MarkForRenewal(Data.string(), Mark);
  r = Renew("--force");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(MailSubjects(),
            (Lines{"[KVCertificateManager] Renewal of renew.test failed",
                   "[KVCertificateManager] Renewal of renew.test succeeded again"}));
  EXPECT_EQ(RelayEvents(), (Lines{"renewal-failed", "renewal-recovered"}));
  EXPECT_EQ(HookLog(), (Lines{"renewal-failed renew.test", "renewal-recovered renew.test"}));
  PrintMails();
  record = LoadRenewalRecord(Data.string(), "renew.test");
  EXPECT_EQ(record.Outcome, "renewed");
  EXPECT_FALSE(record.Failing);
  EXPECT_EQ(record.Thumbprint, kvtest::PemThumbprint(Work / "renew_test.crt"));
}

}  // namespace

namespace {

// A deploy hook that fails during a renewal is kept in the record and run again by the next
// run, until it succeeds.
TEST_F(RenewAlerts, AFailedDeployHookIsRunAgainByTheNextRun) {
  ASSERT_EQ(Renew("").rc, 0);
  const std::string first = kvtest::PemThumbprint(Work / "renew_test.crt");
  const auto endpoint = TDeployEndpoint::FromHostName("renew.test", 443);
  DeployBinding(endpoint, HexToBytes(first),
                StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  const fs::path flag = Root / "hook-fails", log = Root / "deploy.log";
  fs::create_directories(Data / "hooks" / "deploy.d");
  const std::string hook = Data / "hooks" / "deploy.d" / "50-reload";
  std::ofstream(hook)
      << "#!/bin/sh\n[ -e '" << flag.string() << "' ] && { echo not now >&2; exit 3; }\n"
      << "echo \"$KV_DEPLOY_ACTION $KV_DEPLOY_ENDPOINT $KV_DEPLOY_NEW_THUMBPRINT\" >> '"
      << log.string() << "'\n";
  ::chmod(hook.c_str(), 0755);
  std::ofstream(flag) << "";

  kvtest::TRenewRun r = Renew("--force");
  EXPECT_EQ(r.rc, 1);  // renewed, with a problem
  EXPECT_NE(r.out.find("renew.test: renewed: certificate "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not now"), std::string::npos) << r.out;
  const std::string second = kvtest::PemThumbprint(Work / "renew_test.crt");
  TKVRenewalRecord record = LoadRenewalRecord(Data.string(), "renew.test");
  ASSERT_EQ(record.Pending.size(), 1u);
  EXPECT_EQ(record.Pending[0].Endpoint, "renew.test:443");
  EXPECT_EQ(record.Pending[0].NewThumbprint, second);
  // What the endpoint serves was looked at after the deploy (nothing serves this name here).
  ASSERT_EQ(record.Probes.size(), 1u);
  EXPECT_EQ(record.Probes[0].Verdict, "unreachable");

  // Still failing: kept. Then it works: run once more, and forgotten.
  r = Renew("");
  EXPECT_NE(r.out.find("renew.test: deploy hooks for renew.test:443 failed again: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(LoadRenewalRecord(Data.string(), "renew.test").Pending.size(), 1u);
  fs::remove(flag);
  r = Renew("");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("renew.test: deploy hooks for renew.test:443 ran again and succeeded"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kvtest::ReadText(log), "bind renew.test:443 " + second + "\n");  // as the move ran it
  EXPECT_TRUE(LoadRenewalRecord(Data.string(), "renew.test").Pending.empty());
  r = Renew("");
  EXPECT_EQ(r.out.find("deploy hooks"), std::string::npos) << r.out;
}

}  // namespace
