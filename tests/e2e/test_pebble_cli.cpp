// kvcm, the real program, against Pebble with a real nginx serving what it binds: a request
// installed, bound and served for both names, its lists as the window's listings show them, a
// forced renewal served at the next handshake, and revocations signed with the account key
// and with the certificate's own key, which Pebble then reports as revoked.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "KV.Common.Strings.h"
#include "KVDeploy.h"
#include "KVHSysUtils.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "PebbleEnvironment.h"
#include "cli/CliTestSupport.h"
#include "deploy/NginxServer.h"
#include "renew/RenewTestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;
using nlohmann::json;

#ifdef KV_CLI_PROGRAM

namespace {

// Runs kvcm as a user would and checks its effects from outside: through nginx handshakes,
// Pebble's management interface, and the library reading the same data folder. SetUp gives each
// test its own folder and points both the in-process library and the shared Pebble's web server at
// it; Kvcm adds the same folder to every command. The steps of a test build on each other: the
// first issues, binds, lists, renews and then revokes one certificate, the second revokes one that
// was neither bound nor marked for renewal.
class PebbleCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    Pebble = PebbleEnvironment::Pebble();
    Base = PebbleEnvironment::RunDir() /
           ("cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    Data = Base / "machine";
    Webroot = Base / "www";
    fs::create_directories(Data);
    fs::create_directories(Webroot / ".well-known" / "acme-challenge");
    // The library calls in the test process must read the store that kvcm writes through
    // --data-dir.
    kv::SetMachineDataRoot(Data.string());
    // The web server is shared with other tests, so its folder has to be set again for each one.
    Pebble->WebServer().SetFolder(Webroot / ".well-known" / "acme-challenge");
    // The nginx workers must reach the live files.
    for (fs::path p = Base; p != p.parent_path(); p = p.parent_path()) {
      // Every folder from Base upward must be searchable by the workers' account, or they cannot
      // open files below it. The walk stops at the temp folder and leaves that folder's mode
      // alone; if Base lies elsewhere, it ends at the root, whose parent is itself.
      if (p == fs::temp_directory_path()) break;
      ::chmod(p.c_str(), 0755);
    }
  }

  // `args` must hold at least the command, which labels the output. The output is printed on
  // success too, so a later failure can be read together with the runs before it.
  TCliRun Kvcm(std::vector<std::string> args) {
    const std::string name = args[0];
    for (const std::string& a : {std::string("--data-dir"), Data.string()}) args.push_back(a);
    const TCliRun r = RunKvcm(args);
    std::cout << "[ kvcm " << name << " rc " << r.rc << " ]\n" << r.out << r.err;
    return r;
  }

  TCliRun Request(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"request",
                                     "--email",
                                     "admin@kvtest.example",
                                     "--webroot",
                                     Webroot.string(),
                                     "--server",
                                     Pebble->DirectoryURL(),
                                     "--ca-file",
                                     Pebble->ListenerCAFile(),
                                     "--poll-seconds",
                                     "1"};
    // The caller's options go last, after the fixed ones; the exit status is left to the caller to
    // check.
    args.insert(args.end(), more.begin(), more.end());
    return Kvcm(args);
  }

  // Pebble's word on a certificate: "Valid" or "Revoked" (its management interface).
  std::string PebbleStatus(const fs::path& certFile) {
    std::string serial, out;
    EXPECT_TRUE(RunCommand("openssl x509 -noout -serial -in '" + certFile.string() + "'", serial));
    // Brings openssl's line into lower-case hex without leading zeros, keeping at least one digit:
    // "serial=03FA" becomes "3fa".
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
    for (char& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (serial.size() > 1 && serial[0] == '0') serial.erase(0, 1);
    RunCommand("curl -s --cacert '" + Pebble->ListenerCAFile() + "' https://127.0.0.1:" +
                   std::to_string(Pebble->Ports().management) + "/cert-status-by-serial/" + serial,
               out);
    // Parsing without exceptions turns an empty or broken reply into a value that is no object.
    // The function then returns "?" and the raw reply, so the failed comparison shows what came
    // back.
    const json status = json::parse(out, nullptr, false);
    return status.is_object() && status.contains("Status") ? status["Status"].get<std::string>()
                                                           : "?" + out;
  }

  // Reads the PEM certificates of the file in order. A file that cannot be opened gives an empty
  // list, which the caller must refuse.
  std::vector<X509Ptr> ChainAnchors(const fs::path& chainFile) {
    std::vector<X509Ptr> chain;
    BIO* b = BIO_new_file(chainFile.c_str(), "r");
    while (X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr)
      chain.emplace_back(x);
    BIO_free(b);
    // Reading past the last certificate leaves a "no start line" error in OpenSSL's queue, where a
    // later call could take it for its own.
    ERR_clear_error();
    return chain;
  }

  // Borrowed from the environment, which the other tests use as well.
  PebbleServer* Pebble = nullptr;
  fs::path Base, Data, Webroot;
};

}  // namespace

TEST_F(PebbleCli, RequestServedByNginxRenewedAndRevoked) {
  const uint16_t port = FreeLoopbackPort();
  const std::string live = (Data / "live").string();
  // The variable in the certificate paths makes nginx load the files at each handshake instead of
  // at start. So it can start before any certificate exists, and a renewal needs no reload. A
  // client asking for cli.kvtest.example gets the files in live/cli.kvtest.example-443.
  TNginx nginx((Base / "nginx").string(),
               "  server {\n"
               "    listen 127.0.0.1:" +
                   std::to_string(port) + " ssl;\n" + "    ssl_certificate " + live +
                   "/$ssl_server_name-443/fullchain.pem;\n" + "    ssl_certificate_key " + live +
                   "/$ssl_server_name-443/privkey.pem;\n" +
                   "    return 200 \"served\\n\";\n"
                   "  }\n");
  ASSERT_FALSE(nginx.Program().empty()) << "nginx was not found: install the package nginx-light";
  ASSERT_TRUE(nginx.Start({port})) << nginx.ErrorLog();

  const TCliRun r =
      Request({"--domain", "cli.kvtest.example", "--domain", "www.cli.kvtest.example"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const fs::path work = Data / "acme" / "cli.kvtest.example";
  const fs::path cert = work / "cli_kvtest_example.crt";
  const std::string thumb = PemThumbprint(cert);
  // A SHA-1 thumbprint is 20 bytes, thus 40 hex digits.
  ASSERT_EQ(thumb.size(), 40u);
  std::vector<X509Ptr> chain = ChainAnchors(work / "LE.crt");
  std::vector<X509*> anchors;
  // These are plain pointers into `chain`, which must outlive every use of `anchors`.
  for (auto& x : chain) anchors.push_back(x.get());
  ASSERT_FALSE(anchors.empty());
  std::string served;
  for (const char* name : {"cli.kvtest.example", "www.cli.kvtest.example"})
    EXPECT_TRUE(ServesWithin(port, name, anchors, thumb, served)) << name << ": " << served << "\n"
                                                                  << nginx.ErrorLog();

  // The lists, as the window's binding list and the renew program show this folder.
  std::vector<std::string> lines;
  // Read in the test process and compared entry by entry with kvcm's list, so the order has to
  // agree as well as the content.
  kv::QuerySSLStoreHost(&lines);
  const json bindings = json::parse(Kvcm({"bindings", "--json"}).out)["bindings"];
  ASSERT_EQ(bindings.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = kv::SplitCommaText(lines[i]);
    EXPECT_EQ(bindings[i]["endpoint"], f[0]);
    EXPECT_EQ(bindings[i]["subject"], f[1]);
    EXPECT_EQ(bindings[i]["thumbprint"], thumb);
    EXPECT_EQ(bindings[i]["app_id"], f[3]);
  }
  const json renewals = json::parse(Kvcm({"renewals", "--json"}).out)["renewals"];
  // Two names and two bindings, but one certificate and so one renewal mark.
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["thumbprint"], thumb);
  EXPECT_EQ(renewals[0]["acme_url"], Pebble->DirectoryURL());
  const TRenewRun list = RunRenewProgram("--list --data-dir '" + Data.string() + "'");
  EXPECT_NE(list.out.find("certificate " + thumb + " expires"), std::string::npos) << list.out;

  // A forced renewal: nginx serves the new certificate from the next handshake on.
  const TCliRun renew =
      Kvcm({"renew", "--force", "--ca-file", Pebble->ListenerCAFile(), "--poll-seconds", "1"});
  ASSERT_EQ(renew.rc, 0) << renew.out;
  const std::string renewed = PemThumbprint(cert);
  // The exit status alone does not prove a new certificate; the thumbprint of the same file must
  // have changed. The handshakes below still use the first chain's anchors, as the same CA signed
  // both.
  ASSERT_NE(renewed, thumb);
  for (const char* name : {"cli.kvtest.example", "www.cli.kvtest.example"})
    EXPECT_TRUE(ServesWithin(port, name, anchors, renewed, served)) << name << ": " << served;

  // Revoked with the account key; the mark goes, the bindings stay and are named.
  EXPECT_EQ(PebbleStatus(cert), "Valid");
  const TCliRun revoke = Kvcm({"revoke", renewed, "--reason", "superseded", "--ca-file",
                               Pebble->ListenerCAFile(), "--yes"});
  ASSERT_EQ(revoke.rc, 0) << revoke.err;
  EXPECT_NE(revoke.out.find("(signed with the account key)"), std::string::npos);
  EXPECT_NE(revoke.out.find("still bound to cli.kvtest.example:443"), std::string::npos);
  // With the mark left in place, the revoked certificate would stay listed for renewal.
  EXPECT_FALSE(fs::exists(Data / "renewal" / "cli.kvtest.example.conf"));
  EXPECT_EQ(PebbleStatus(cert), "Revoked");
  nginx.Stop();
}

TEST_F(PebbleCli, ACertificateWithoutItsAccountIsRevokedWithItsOwnKey) {
  // Without binding and mark, only the files in the work folder remain. The folder keeps the dots
  // of the name, while the file names have underscores instead.
  const TCliRun r = Request({"--domain", "own.kvtest.example", "--no-bind", "--no-renew"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const fs::path cert = Data / "acme" / "own.kvtest.example" / "own_kvtest_example.crt";
  const std::string thumb = PemThumbprint(cert);
  // Without a mark kvcm knows neither the CA nor the account.
  const TCliRun unknown = Kvcm({"revoke", thumb, "--yes"});
  EXPECT_EQ(unknown.rc, 1);
  EXPECT_NE(unknown.err.find("its CA is not known"), std::string::npos) << unknown.err;
  // The server option supplies the CA but no account, which leaves the certificate's private key
  // to sign with; ACME accepts that for a revocation.
  const TCliRun revoke = Kvcm({"revoke", thumb, "--server", Pebble->DirectoryURL(), "--ca-file",
                               Pebble->ListenerCAFile(), "--reason", "keyCompromise", "--yes"});
  ASSERT_EQ(revoke.rc, 0) << revoke.err;
  EXPECT_NE(revoke.out.find("(signed with the certificate's own key)"), std::string::npos);
  EXPECT_EQ(PebbleStatus(cert), "Revoked");
  const TCliRun again = Kvcm({"revoke", thumb, "--server", Pebble->DirectoryURL(), "--ca-file",
                              Pebble->ListenerCAFile(), "--yes"});
  // A certificate that is already revoked is the state the user asked for, so the repeat ends with
  // status 0 and a message.
  EXPECT_EQ(again.rc, 0) << again.err;
  EXPECT_NE(again.out.find("the CA says it was revoked already"), std::string::npos);
}

#endif  // KV_CLI_PROGRAM
