// kvcm notify --test and kvcm probe through the real program: a test alert per target (a real
// msmtp to a loopback SMTP server, loopback webhook relays), and the verdicts of endpoints that
// a real TLS server (openssl s_server on the live files) serves or nothing serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "KV.OpenSSL.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVRenewalRecord.h"
#include "cli/CliTestSupport.h"
#include "deploy/ChildProcess.h"
#include "notify/TinyServers.h"
#include "platform/KVTestCerts.h"

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::json;

namespace {

// Runs once before the first test, so that OpenSSL is ready for the chains and PKCS#12 files made
// in this process.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// Registered while the program loads, before RUN_ALL_TESTS; GoogleTest deletes the object at the
// end.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

// Gives each test an empty data folder, shared by the library calls in the test and the kvcm
// processes it starts.
class CliNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    Data = Root.Path() + "/machine";
    fs::create_directories(Data);
    SetMachineDataRoot(Data);
  }
  // The first argument must be the subcommand. The data folder is added at the end, so args[0]
  // still names the subcommand in the log.
  kvtest::TCliRun Kvcm(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(Data);
    kvtest::TCliRun r = kvtest::RunKvcm(args);
    std::cout << "[ kvcm " << args[0] << " rc " << r.rc << " ]\n" << r.out << r.err;
    return r;
  }
  kvtest::TempDir Root;
  std::string Data;
};

TEST_F(CliNotify, TestAlertGoesToEveryTargetAndSaysWhichTookIt) {
  EXPECT_EQ(Kvcm({"notify"}).rc, 2);  // nothing asked

  // There is no notify.conf yet. That is an error with exit code 1, and the message names the path
  // of the file to write.
  kvtest::TCliRun r = Kvcm({"notify", "--test"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("No alert target is configured: write mail_to or webhook lines into " +
                       Data + "/notify.conf"),
            std::string::npos);

  kvtest::TSmtpServer smtp;
  kvtest::THttpSink relay, refusing;
  // The second receiver answers 500 at first, so that one of the three targets fails while the
  // others work.
  refusing.Status = 500;
  const std::string sendmail = kvtest::MakeMsmtpSendmail(Root / "bin", smtp.Port());
  ASSERT_FALSE(sendmail.empty()) << "msmtp is not installed (package msmtp)";
  const std::string conf = Data + "/notify.conf";
  // The file gets a mail target and two webhook lines; the key may be repeated. The path of the
  // first URL plays the part of a secret.
  std::ofstream(conf) << "mail_to = admin@example.test\nsendmail = " << sendmail
                      << "\nwebhook = " << relay.Url("/kv/secret")
                      << "\nwebhook = " << refusing.Url("/kv") << "\n";
  ::chmod(conf.c_str(), 0644);
  // With mode 0644 others could read the webhook's secret, so kvcm refuses the file and says how
  // to close it. No alert may go out in this state.
  r = Kvcm({"notify", "--test"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
  EXPECT_TRUE(smtp.Mails().empty());

  ::chmod(conf.c_str(), 0600);
  r = Kvcm({"notify", "--test"});
  EXPECT_EQ(r.rc, 1);  // one webhook refused it
  // The output shows a webhook's address with "/..." in place of its path, so that /kv/secret does
  // not appear in logs.
  const std::string relayShown = relay.Url("/...");
  // The whole output is compared: the mail first, then the webhooks in the order of the file. A
  // target that fails gets its reason and does not keep the others from being tried.
  EXPECT_EQ(r.out,
            "mail to admin@example.test: sent\n"
            "webhook " +
                relayShown +
                ": sent\n"
                "webhook " +
                refusing.Url("/...") +
                ": not sent: the receiver answered HTTP/1.1 500 Refused: ok\n");
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_NE(smtp.Mails()[0].Data.find("Subject: [KVCertificateManager] Test alert from "
                                      "KVCertificateManager\r\n"),
            std::string::npos);
  // Exactly one request also proves that the run refused for the file's mode had sent nothing to
  // this receiver.
  ASSERT_EQ(relay.Requests().size(), 1u);
  EXPECT_EQ(relay.Requests()[0].Target, "/kv/secret");
  EXPECT_EQ(json::parse(relay.Requests()[0].Body)["event"], "test");

  // The same server now accepts, with no change to the configuration, so all three targets succeed
  // and the exit code turns to 0.
  refusing.Status = 200;
  r = Kvcm({"notify", "--test", "--json"});
  EXPECT_EQ(r.rc, 0);
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["targets"].size(), 3u);
  for (const json& t : doc["targets"]) EXPECT_TRUE(t["sent"].get<bool>()) << t.dump();
}

TEST_F(CliNotify, ProbeTellsWhatEachBoundEndpointServes) {
  // Both chains carry the same name, so the subject cannot tell A from B and the probe has to
  // compare the certificates themselves.
  kvtest::Chain a = kvtest::MakeChain("web01"), b = kvtest::MakeChain("web01");
  kvtest::WriteFile(Root / "a.pfx", kvtest::MakePfx("", a.leafKey.get(), a.leaf.get(), {}));
  kvtest::WriteFile(Root / "b.pfx", kvtest::MakePfx("", b.leafKey.get(), b.leaf.get(), {}));
  const TBytes hashA = InstallPFXCertificate(Root / "a.pfx", "", "MY");
  const TBytes hashB = InstallPFXCertificate(Root / "b.pfx", "", "MY");
  const TGUID app = StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}");
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(host, hashA, app);
  // A copy of A's live files for the server, so that rebinding leaves it serving A.
  const std::string served = Root / "served";
  fs::create_directories(served);
  for (const std::string f : {"cert.pem", "privkey.pem"})
    fs::copy_file(LiveFolder(host) + "/" + f, served + "/" + f);

  // openssl s_server on a free loopback port (another port when it does not come up).
  kvtest::TChild server;
  uint16_t port = 0;
  // The port stays 0 until a server answers, which ends the loop and serves as the check after it.
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    const uint16_t p = kvtest::FreeLoopbackPort();
    // The port is waited for only when the process has started. If either step fails the child is
    // stopped, because the same object is used for the next attempt.
    if (server.Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(p),
                      "-cert", served + "/cert.pem", "-key", served + "/privkey.pem"}) &&
        kvtest::WaitForPort(p))
      port = p;
    else
      server.Stop();
  }
  ASSERT_NE(port, 0) << "openssl s_server did not start";
  const std::string at = "127.0.0.1:" + std::to_string(port);

  // A mark of the certificate: its record keeps what the endpoint served.
  kv::TKVRenewalConf mark;
  mark.Domain = "web01.example.test";
  mark.AcmeURL = "https://acme.example.test/dir";
  mark.Email = "admin@example.test";
  mark.WorkingDir = Root / "work/";
  mark.ChallengeDir = Root / "challenge/";
  // The thumbprint ties the mark to certificate A, and through it the result of the probe finds
  // its way to this mark's record.
  mark.Thumbprint = BytesToHex(hashA);
  kv::MarkForRenewal(Data, mark);

  // The endpoint names a host that need not exist. With --connect the probe goes to the loopback
  // server but is still judged as one of web01.example.test:443.
  kvtest::TCliRun r = Kvcm({"probe", "web01.example.test:443", "--connect", at});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "web01.example.test:443: serves the bound certificate\n");
  // The probe ran in another process, so the record is read from the data folder, under the mark's
  // name.
  const kv::TKVRenewalRecord record = kv::LoadRenewalRecord(Data, "web01.example.test");
  ASSERT_EQ(record.Probes.size(), 1u);
  EXPECT_EQ(record.Probes[0].Text, "serves the bound certificate");

  // The binding moves to B while s_server keeps the copied files of A, the state of a web server
  // that was not reloaded.
  DeployBinding(host, hashB, app);
  // Without an endpoint the bound ones are probed, here the single one. The served thumbprint is
  // A's and the bound one B's, which gives the verdict "other" and exit code 1.
  r = Kvcm({"probe", "--connect", at, "--json"});
  EXPECT_EQ(r.rc, 1);
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["probes"].size(), 1u);
  EXPECT_EQ(doc["probes"][0]["verdict"], "other");
  EXPECT_EQ(doc["probes"][0]["served_thumbprint"], BytesToHex(hashA));
  EXPECT_EQ(doc["probes"][0]["bound_thumbprint"], BytesToHex(hashB));
  EXPECT_NE(doc["probes"][0]["text"].get<std::string>().find(
                "): the web server was probably not reloaded"),
            std::string::npos);

  server.Stop();
  r = Kvcm({"probe", "--connect", at});
  EXPECT_EQ(r.rc, 1);
  // Only the start of the line is compared, because the reason after the address comes from the
  // failed connection and its wording can differ.
  EXPECT_EQ(r.out.rfind("web01.example.test:443: not reachable (" + at + ": ", 0), 0u) << r.out;

  r = Kvcm({"probe", "other.example.test:443"});
  // An endpoint that is not bound gives 1 and not 2: the command line is well formed, but there is
  // nothing to compare with.
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("\"other.example.test:443\" is not bound"), std::string::npos) << r.err;
}

}  // namespace
