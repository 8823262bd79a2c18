// kvcm request, bind, renew and unbind with --nginx, the real program against the loopback test
// CA, whose http-01 fetches go to a real nginx of the test's own: one command from the request
// to a served certificate, the renewal reloading nginx once, the site gone with its binding.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "KV.OpenSSL.h"
#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVWebServer.h"
#include "acme/TestAcmeServer.h"
#include "cli/CliTestSupport.h"
#include "deploy/NginxServer.h"
#include "renew/RenewTestSupport.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Initialises OpenSSL once before the first test, ahead of ParsePem and the TLS connections that
// the test process makes itself.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// GoogleTest owns and deletes the environment; the variable is there to make the registration run
// before main.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

// The caller owns the result and must free it with X509_free; it is null when the text holds no
// readable certificate. The BIO reads straight from the string's memory, so it is freed before the
// function returns and the string can go.
X509* ParsePem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

// Three parties meet in one temporary folder: kvcm writes challenge files and site files, nginx
// serves both, and the CA fetches the challenges from nginx at HttpPort.
class CliNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-cli-nginx-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real path afterwards and
    // needs a writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    // mkdtemp gives the folder mode 0700. It is opened to 0755 because nginx workers may run under
    // another account than the test and must still reach the document root.
    fs::permissions(Root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    Data = Root / "machine";
    Www = Root / "www";
    fs::create_directories(Data);
    fs::create_directories(Www);
    SetMachineDataRoot(Data.string());
    const std::string prefix = (Root / "nginx").string();
    // A free port can be taken by another process before nginx binds it, so each attempt picks new
    // ports and writes the configuration again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      TlsPort = kvtest::FreeLoopbackPort();
      HttpPort = kvtest::FreeLoopbackPort();
      // As Debian's default site: the document root on port 80 for every name.
      Nginx = std::make_unique<kvtest::TNginx>(
          prefix, "  server { listen 127.0.0.1:" + std::to_string(HttpPort) +
                      " default_server; root " + Www.string() + "; }\n  include " + prefix +
                      "/sites-enabled/*;\n");
      // A missing nginx is no matter of ports, so it ends the setup at once and does not use up
      // the attempts.
      ASSERT_FALSE(Nginx->Program().empty()) << "nginx was not found: install nginx-light";
      fs::create_directories(prefix + "/sites-available");
      fs::create_directories(prefix + "/sites-enabled");
      std::string command;
      // Joins the command with single spaces, with none in front of the first word.
      for (const auto& a : Nginx->Command()) command += (command.empty() ? "" : " ") + a;
      // The settings lead kvcm to this nginx, its folder and its command. They contain HttpPort
      // and so have to be rewritten for each attempt.
      kvtest::WriteText(WebServerSettingsFile(),
                        "[nginx]\nroot = " + prefix + "\ncommand = " + command +
                            "\nlisten = 127.0.0.1\nhttp_port = " + std::to_string(HttpPort) +
                            "\ndocument_root = " + Www.string() + "\n");
      if (Nginx->Start({HttpPort})) break;
      Nginx->Stop();
      // A null pointer after the loop is what tells the assertion below that no attempt succeeded.
      Nginx.reset();
    }
    ASSERT_TRUE(Nginx) << "nginx did not start on free loopback ports";
    fs::create_directories(Root / "ca");
    CA = kvtest::MakeTestAcmeServer((Root / "ca").string());
    CA->Start();
    // The CA would otherwise have no way to the challenge files, since nginx listens on a port
    // found at run time and not on port 80.
    CA->SetHttp01Port(HttpPort);
    CARoot = ParsePem(CA->RootPEM());
  }

  // GoogleTest also calls this when SetUp stopped at a fatal assertion, so each member may still
  // be null; X509_free accepts that.
  void TearDown() override {
    if (Nginx) Nginx->Stop();
    CA.reset();
    X509_free(CARoot);
    std::error_code ec;
    // After a failure the files stay and their path is printed. The overload with an error code
    // keeps a failed removal from throwing out of the teardown.
    if (!HasFailure())
      fs::remove_all(Root, ec);
    else
      std::cout << "[ files ] " << Root.string() << "\n";
  }

  kvtest::TCliRun Kvcm(std::vector<std::string> args) {
    // The name is taken before the data folder is added, so an empty command line is logged with
    // an empty name.
    const std::string name = args.empty() ? "" : args[0];
    for (const char* a : {"--data-dir", Data.c_str()}) args.push_back(a);
    const kvtest::TCliRun r = kvtest::RunKvcm(args);
    std::cout << "[ kvcm " << name << " rc " << r.rc << " ]\n" << r.out << r.err;
    return r;
  }

  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa". For the messages searched here this equals the number of times they were
  // printed.
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path Root, Data, Www;
  // TlsPort is merely reserved in SetUp: nothing listens there until a test binds a certificate to
  // it.
  uint16_t TlsPort = 0, HttpPort = 0;
  std::unique_ptr<kvtest::TNginx> Nginx;
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  X509* CARoot = nullptr;
};

TEST_F(CliNginx, OneCommandServesTheCertificateAndARenewalReloadsNginxOnce) {
  const std::string host = "shop.cli.test", endpoint = host + ":" + std::to_string(TlsPort);
  // One call covers it all: the order, the binding to the endpoint and the nginx site. The poll
  // interval of one second keeps the test short.
  const kvtest::TCliRun r = Kvcm({"request", "--domain", host, "--email", "admin@cli.test",
                                  "--server", CA->DirectoryURL(), "--ca-file", CA->CAFile(),
                                  "--poll-seconds", "1", "--bind", endpoint, "--nginx"});
  ASSERT_EQ(r.rc, 0) << r.err << "\n" << Nginx->ErrorLog();
  EXPECT_NE(r.out.find("Wrote the nginx site"), std::string::npos) << r.out;
  // The count must be exactly one. No reload would leave the old configuration running, and a
  // second one would be needless.
  EXPECT_EQ(Count(r.out, "Reloaded nginx"), 1u) << r.out;
  const std::string thumb = kvtest::PemThumbprint(Data / "acme" / host / "shop_cli_test.crt");
  // A SHA-1 thumbprint in hex has 40 characters, which makes sure that a real certificate was read
  // before the value is used below.
  ASSERT_EQ(thumb.size(), 40u);
  // The mark renews through the same challenge folder, which the site serves on port 80.
  EXPECT_EQ(LoadRenewalConf((Data / "renewal" / (host + ".conf")).string()).ChallengeDir,
            Www.string() + "/.well-known/acme-challenge/");

  // Verified against the CA's root alone: the intermediate comes from nginx. Without SNI too.
  std::string served;
  EXPECT_TRUE(kvtest::ServesWithin(TlsPort, host, {CARoot}, thumb, served)) << served;
  EXPECT_TRUE(kvtest::ServesWithin(TlsPort, "", {CARoot}, thumb, served)) << served;

  // A second endpoint bound by hand with --nginx, then a renewal that moves both.
  const uint16_t ipPort = kvtest::FreeLoopbackPort();
  const std::string ip = "127.0.0.1:" + std::to_string(ipPort);
  // This endpoint was not part of the request, so the renewal has to find it by the certificate it
  // is bound to.
  const kvtest::TCliRun bound = Kvcm({"bind", ip, thumb, "--nginx"});
  ASSERT_EQ(bound.rc, 0) << bound.err;
  EXPECT_TRUE(kvtest::ServesWithin(ipPort, "", {CARoot}, thumb, served)) << served;

  // Neither --nginx nor the CA's directory is given again: the renewal has to know both from what
  // the earlier commands stored.
  const kvtest::TCliRun renew =
      Kvcm({"renew", "--force", "--ca-file", CA->CAFile(), "--poll-seconds", "1"});
  ASSERT_EQ(renew.rc, 0) << renew.out << renew.err;
  // The renewed certificate is written to the same file, so the path stays and the thumbprint has
  // to differ.
  const std::string renewed = kvtest::PemThumbprint(Data / "acme" / host / "shop_cli_test.crt");
  ASSERT_NE(renewed, thumb);
  // Two sites change, yet one reload is expected, after both have been moved.
  EXPECT_EQ(Count(renew.out, "Reloaded nginx"), 1u) << renew.out;
  EXPECT_TRUE(kvtest::ServesWithin(TlsPort, host, {CARoot}, renewed, served)) << served;
  EXPECT_TRUE(kvtest::ServesWithin(ipPort, "", {CARoot}, renewed, served)) << served;

  // Unbinding takes the site away; nginx still passes its test and is reloaded.
  const kvtest::TCliRun gone = Kvcm({"unbind", ip, "--yes"});
  ASSERT_EQ(gone.rc, 0) << gone.err;
  EXPECT_NE(gone.out.find("Removed the nginx site"), std::string::npos) << gone.out;
  // The site of the shop endpoint is left, so unbinding took away its own site and no other.
  EXPECT_EQ(ListManagedSites(TWebServerKind::Nginx).size(), 1u);
}

TEST_F(CliNginx, NginxAndApacheTogetherOrWithoutABindingAreRefused) {
  // Two pairs that contradict themselves: two web servers for one binding, and a web server's site
  // with no binding to serve.
  for (const auto& extra : {std::vector<std::string>{"--nginx", "--apache"},
                            std::vector<std::string>{"--nginx", "--no-bind"}}) {
    std::vector<std::string> args = {"request", "--domain", "x.cli.test", "--server",
                                     CA->DirectoryURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    const kvtest::TCliRun r = Kvcm(args);
    EXPECT_EQ(r.rc, 2) << r.err;
  }
  // The exit code alone would not show when the refusal came. No fetch at the CA means that no
  // challenge was under way.
  EXPECT_EQ(CA->ValidationFetches(), 0);
}

}  // namespace
