// Alerts through real parts: Debian's msmtp as the sendmail, speaking SMTP to a loopback
// server; an HTTPS webhook receiver checking the JSON; a notify hook's environment. Then the
// rules of a run: one failure alert, one recovery alert, the short-lifetime alert once a day.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "KVAlerts.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVMachineStore.h"
#include "KVRenewalNotes.h"
#include "TinyServers.h"
#include "http/LoopbackServer.h"
#include "http/TestTLS.h"
#include "platform/KVTestCerts.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Sends a sample failure event through each kind of target and compares what arrives with what
// went in, then replays renewal runs at chosen times to see which alerts they queue. The mail,
// webhook and hook tests set up just the target they are about, so the number of results can be
// checked exactly. The run tests use a fixture that installs and binds a certificate and marks it
// for renewal; there the queued events are listed, not sent. Each run builds a new notes object,
// so what one run knows of the last comes from the data folder.
TKVNotifyEvent FailedEvent() {
  TKVNotifyEvent ev;
  ev.Event = kEventRenewalFailed;
  ev.Names = {"shop.example.test", "www.shop.example.test"};
  ev.Message =
      "renewal failed: TKVLetsEncrypt.NewOrder: \"urn:ietf:params:acme:error:rateLimited\"";
  ev.DaysLeft = 9;
  ev.Endpoints = {"shop.example.test:443"};
  return ev;
}

std::string ReadAll(const std::string& AFile) {
  // A file that cannot be opened reads as empty, so a hook that never wrote its output fails the
  // comparison rather than stopping the test.
  std::ifstream in(AFile);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Alerts, MailGoesThroughSendmailToTheSmtpServer) {
  kvtest::TempDir tmp;
  kvtest::TSmtpServer smtp;
  TKVNotifyConf conf;
  conf.Sendmail = kvtest::MakeMsmtpSendmail(tmp / "bin", smtp.Port());
  ASSERT_FALSE(conf.Sendmail.empty()) << "msmtp is not installed (package msmtp)";
  conf.MailTo = {"admin@example.test", "ops@example.test"};
  // This folder is never created, so no hook adds a result to the count below.
  conf.HooksFolder = tmp / "no-hooks";

  const auto results = SendNotification(conf, FailedEvent());
  // One result for two recipients: the mail is a single target, and the server sees one message
  // with two RCPT lines.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Sent) << results[0].Detail;
  EXPECT_EQ(results[0].Target, "mail to admin@example.test, ops@example.test");

  const auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].To, conf.MailTo);
  // This sender comes from the msmtp file that MakeMsmtpSendmail writes; nothing in `conf` sets
  // it.
  EXPECT_EQ(mails[0].From, "renew@kv.test");
  const std::string& d = mails[0].Data;
  EXPECT_NE(d.find("Subject: [KVCertificateManager] Renewal of shop.example.test, "
                   "www.shop.example.test failed\r\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("To: admin@example.test, ops@example.test\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Auto-Submitted: auto-generated\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\r\n\r\nRenewal of"), std::string::npos) << "a body after the headers:\n" << d;
  EXPECT_NE(d.find(FailedEvent().Message), std::string::npos) << d;
  EXPECT_NE(d.find("Days left:  9"), std::string::npos) << d;

  // The SMTP server gone: reported per target, with what msmtp said.
  smtp.Stop();
  const auto failed = SendNotification(conf, FailedEvent());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].Sent);
  EXPECT_NE(failed[0].Detail.find("exit code"), std::string::npos) << failed[0].Detail;
}

TEST(Alerts, WebhookPostsOneJsonDocumentOverHttps) {
  kvtest::TempDir tmp;
  const kvtest::TestPKI pki = kvtest::MakeTestPKI(tmp.Path(), "hook-");
  kvtest::LoopbackServer server(pki.certFile, pki.keyFile);
  // The handler fills these on the server's side. They are read only after SendNotification has
  // returned, when the request has been answered.
  std::string body, contentType, path;
  server.Http().Post("/hooks/T0/secret-token",
                     [&](const httplib::Request& q, httplib::Response& a) {
                       body = q.body;
                       contentType = q.get_header_value("Content-Type");
                       path = q.path;
                       a.set_content("ok", "text/plain");
                     });
  // A second target that says no: its failure must not spoil the first result, and both the status
  // and the body of the answer must reach Detail.
  server.Http().Post("/refuses", [](const httplib::Request&, httplib::Response& a) {
    a.status = 403;
    a.set_content("invalid_token", "text/plain");
  });
  server.Start();

  TKVNotifyConf conf;
  conf.HooksFolder = tmp / "no-hooks";
  conf.WebhookCAFile = pki.caFile;
  conf.Webhooks = {server.Url("/hooks/T0/secret-token"), server.Url("/refuses")};
  const auto results = SendNotification(conf, FailedEvent());
  // One result for each webhook, in the order of conf.Webhooks, which the indexes below rely on.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Sent) << results[0].Detail;
  // The path (the chat's secret) is not shown.
  EXPECT_EQ(results[0].Target,
            "webhook " + server.Url("/").substr(0, server.Url("/").size() - 1) + "/...");
  EXPECT_FALSE(results[1].Sent);
  EXPECT_NE(results[1].Detail.find("403"), std::string::npos) << results[1].Detail;
  EXPECT_NE(results[1].Detail.find("invalid_token"), std::string::npos) << results[1].Detail;

  EXPECT_EQ(path, "/hooks/T0/secret-token");
  EXPECT_EQ(contentType, "application/json");
  // parse throws on anything but one complete JSON document, so trailing text would fail the test
  // here.
  const nlohmann::json doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["event"], "renewal-failed");
  EXPECT_EQ(doc["names"], nlohmann::json({"shop.example.test", "www.shop.example.test"}));
  EXPECT_EQ(doc["message"], FailedEvent().Message);
  EXPECT_EQ(doc["days_left"], 9);
  EXPECT_EQ(doc["endpoints"], nlohmann::json({"shop.example.test:443"}));
  const std::string text = doc["text"];
  EXPECT_NE(text.find("Renewal of shop.example.test, www.shop.example.test failed: renewal failed"),
            std::string::npos)
      << text;

  // Without the receiver's root the certificate is not trusted: not sent, and why.
  conf.WebhookCAFile.clear();
  // Keeps just the first webhook, which was accepted a moment ago, so a failure now can only come
  // from the cleared CA file.
  conf.Webhooks.resize(1);
  const auto untrusted = SendNotification(conf, FailedEvent());
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_FALSE(untrusted[0].Sent);
  // An error text could easily quote the whole URL; the secret part must stay out of it too.
  EXPECT_EQ(untrusted[0].Detail.find("secret-token"), std::string::npos) << untrusted[0].Detail;
  server.Stop();
}

TEST(Alerts, NotifyHooksGetTheEventInTheirEnvironment) {
  kvtest::TempDir tmp;
  TKVNotifyConf conf;
  conf.DataDir = tmp.Path();
  conf.HooksFolder = tmp / "notify.d";
  fs::create_directories(conf.HooksFolder);
  const std::string out = tmp / "env.txt";
  const auto hook = [&](const std::string& AName, const std::string& ABody, mode_t AMode) {
    const std::string file = conf.HooksFolder + "/" + AName;
    // The temporary stream is destroyed at the end of this statement, so the script is written out
    // and closed before its mode is set and before it is run.
    std::ofstream(file) << "#!/bin/sh\n" << ABody;
    ::chmod(file.c_str(), AMode);
  };
  // Writes five values with bars between them and no final line break, so the file can be compared
  // whole.
  hook("10-record",
       "printf '%s|%s|%s|%s|%s' \"$KV_NOTIFY_EVENT\" \"$KV_NOTIFY_NAMES\" \"$KV_NOTIFY_MESSAGE\" "
       "\"$KV_NOTIFY_DAYS_LEFT\" \"$KV_NOTIFY_ENDPOINTS\" > '" +
           out + "'\n",
       0755);
  // Leaves its complaint on stderr and ends with 4; both are expected in the result's Detail.
  hook("20-fails", "echo no relay >&2\nexit 4\n", 0755);
  hook("30-shared", "touch '" + tmp / "shared-ran" + "'\n", 0775);   // group may change it
  hook("40-not.run", "touch '" + tmp / "dotted-ran" + "'\n", 0755);  // run-parts skips it
  hook("50-not-executable", "exit 1\n", 0644);

  TKVNotifyEvent ev = FailedEvent();
  // A line break inside a value must come through the environment unchanged.
  ev.Message = "line one\nline two";
  const auto results = SendNotification(conf, ev);
  // Five files but three results: 10 ran, 20 failed and 30 was refused because its group may write
  // to it. The dotted name and the file without an execute bit are passed over without a result.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].Sent) << results[0].Detail;
  EXPECT_FALSE(results[1].Sent);
  EXPECT_NE(results[1].Detail.find("exit code 4: no relay"), std::string::npos)
      << results[1].Detail;
  EXPECT_FALSE(results[2].Sent);
  EXPECT_NE(results[2].Detail.find("others than its owner"), std::string::npos);
  // Being reported is not enough: the marker files show that neither script was actually run.
  EXPECT_FALSE(fs::exists(tmp / "shared-ran"));
  EXPECT_FALSE(fs::exists(tmp / "dotted-ran"));
  EXPECT_EQ(ReadAll(out),
            "renewal-failed|shop.example.test www.shop.example.test|line one\nline two|9|"
            "shop.example.test:443");
}

// The rules of a run, on a machine data folder with a bound certificate.
class RenewalNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, so that the store, the binding and the mark all land in the temporary
    // folder.
    SetMachineDataRoot(Tmp.Path());
    kvtest::Chain c = kvtest::MakeChain("web01");
    kvtest::WriteFile(Tmp / "a.pfx", kvtest::MakePfx("", c.leafKey.get(), c.leaf.get(), {}));
    const TBytes hash = InstallPFXCertificate(Tmp / "a.pfx", "", "MY");
    Thumb = BytesToHex(hash);
    // The installed certificate is bound here because the short-lifetime alert is given only for
    // one in use; a test below removes the binding to show it.
    DeployBinding(TDeployEndpoint::FromHostName("web01.example.test", 443), hash,
                  StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}"));
    std::tm from{}, to{};
    // The validity dates are read from the installed certificate, so the tests can place their
    // runs relative to its real start and end.
    TMachineStore::Open("MY", true)->FindBySha1(hash.data(), hash.size())->NotBefore(from);
    TMachineStore::Open("MY", true)->FindBySha1(hash.data(), hash.size())->NotAfter(to);
    // timegm takes the fields as UTC, as certificate dates are; mktime would shift them by the
    // local time zone.
    NotBefore = ::timegm(&from);
    NotAfter = ::timegm(&to);
    Mark.Domain = "web01.example.test";
    Mark.AcmeURL = "https://127.0.0.1:14000/dir";
    Mark.Email = "admin@example.test";
    Mark.WorkingDir = Tmp / "work/";
    Mark.ChallengeDir = Tmp / "challenge/";
    // Ties the mark to the certificate just installed and bound.
    Mark.Thumbprint = Thumb;
    MarkForRenewal(Tmp.Path(), Mark);
  }

  // One run at `ANow` with one attempt; the events it queued.
  std::vector<std::string> Run(std::time_t ANow, bool AOk, bool ADryRun = false) {
    // A new object for each call, as in separate program runs: what it remembers of earlier ones
    // has to come from the folder.
    TKVRenewalNotes notes(Tmp.Path(), ANow, 0);
    TKVAttempt a;
    a.Ok = AOk;
    a.DryRun = ADryRun;
    a.Message = AOk ? "not due" : "renewal failed: the CA is not reachable";
    EXPECT_TRUE(notes.RecordAttempt(Mark, a).empty());
    std::vector<std::string> events;
    for (const TKVNotifyEvent& ev : notes.Events()) events.push_back(ev.Event);
    return events;
  }

  kvtest::TempDir Tmp;
  TKVRenewalConf Mark;
  std::string Thumb;
  std::time_t NotBefore = 0, NotAfter = 0;
};

using Events = std::vector<std::string>;

TEST_F(RenewalNotesTest, OneFailureAlertUntilADayHasPassedThenOneRecovery) {
  const std::time_t t = NotBefore + 60;  // early in the lifetime: nothing short
  EXPECT_EQ(Run(t, true), Events{});
  // The first failure starts the day that is counted below, at t + 100.
  EXPECT_EQ(Run(t + 100, false), Events{"renewal-failed"});
  EXPECT_EQ(Run(t + 200, false), Events{});                          // still failing: said already
  // An ok attempt after a failure would normally queue a recovery; as a dry run it must not, and
  // the failure must still count as open afterwards.
  EXPECT_EQ(Run(t + 300, true, true), Events{});                     // a dry run changes nothing
  // Exactly 86400 seconds after the first alert, so the limit itself already counts as a day.
  EXPECT_EQ(Run(t + 100 + 86400, false), Events{"renewal-failed"});  // a day later: again
  EXPECT_EQ(Run(t + 100 + 86500, true), Events{"renewal-recovered"});
  // The recovery is told once; the next good run is silent.
  EXPECT_EQ(Run(t + 100 + 86600, true), Events{});

  const TKVRenewalRecord r = LoadRenewalRecord(Tmp.Path(), "web01.example.test");
  EXPECT_EQ(r.Outcome, "not-due");
  EXPECT_EQ(r.LastAttempt, t + 100 + 86600);
  EXPECT_EQ(r.Thumbprint, Thumb);
  EXPECT_EQ(r.NotAfter, NotAfter);
  EXPECT_EQ(r.Endpoints, std::vector<std::string>{"web01.example.test:443"});
  // The next attempt falls where a third of the lifetime is left: for a 90-day certificate, 30
  // days before its end.
  EXPECT_EQ(r.NextAttempt, NotAfter - (NotAfter - NotBefore) / 3);
  EXPECT_FALSE(r.Failing);
}

TEST_F(RenewalNotesTest, AShortLifetimeIsToldOnceADayForABoundCertificate) {
  // One hour past the point where a fifth of the lifetime is left. With 90 days that point is 18
  // days before the end, so 17 days and 23 hours remain.
  const std::time_t shortly = NotAfter - (NotAfter - NotBefore) / 5 + 3600;
  // Two hours earlier, so one hour before that point.
  EXPECT_EQ(Run(shortly - 7200, true), Events{});  // just over a fifth left
  EXPECT_EQ(Run(shortly, true), Events{"lifetime-short"});
  EXPECT_EQ(Run(shortly + 3600, true), Events{});
  // A day after the first notice it is due again, and the failure is new. Both are queued, the
  // failure first.
  EXPECT_EQ(Run(shortly + 86400, false), (Events{"renewal-failed", "lifetime-short"}));
  // Unbound, it serves no one: nothing to tell.
  RemoveBinding(TDeployEndpoint::FromHostName("web01.example.test", 443), HexToBytes(Thumb), "MY");
  // Another day on, both alerts would be due once more; only the failure comes, so the missing
  // binding is what silences the other.
  EXPECT_EQ(Run(shortly + 2 * 86400, false), Events{"renewal-failed"});
}

}  // namespace
