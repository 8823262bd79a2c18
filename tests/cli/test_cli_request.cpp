// kvcm request and kvcm renew, the real program, against the loopback test CA with its http-01
// web server serving the webroot's challenge folder, on a machine data folder in a temporary
// root: the certificate installed, bound, served from its live files and marked, the renewal
// moving it; options that bind elsewhere or nothing; a dry run and a failed request that
// change nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "KV.Common.Hash.h"
#include "KV.OpenSSL.h"
#include "KVDeploy.h"
#include "KVLEChains.h"
#include "KVLERenewalConf.h"
#include "acme/TestAcmeServer.h"
#include "cli/CliTestSupport.h"
#include "renew/RenewTestSupport.h"

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::json;

namespace {

// Readies OpenSSL once before the first test; KeyTypeOf and the thumbprint helpers read keys and
// certificates in this process.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// The initialiser registers the environment before main runs, and GoogleTest frees it.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

// The key type of a PEM private key file: EVP_PKEY_EC, EVP_PKEY_RSA, or 0.
int KeyTypeOf(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  // A missing file gives 0, and so does one without a readable key, so that a test fails on the
  // compared type and does not crash.
  if (f == nullptr) return 0;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  const int type = k ? EVP_PKEY_get_base_id(k) : 0;
  EVP_PKEY_free(k);
  return type;
}

// The request writes its challenge file into Challenge, Web serves that folder over HTTP, and the
// CA fetches from Web's port. Data is the machine folder shared by kvcm and the library calls of
// the tests.
class CliRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-cli-XXXXXX").string();
    // mkdtemp fills in the X characters in place and creates the folder, so the path is the string
    // itself.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Data = Root / "machine";
    Webroot = Root / "www";
    Challenge = Webroot / ".well-known" / "acme-challenge";
    fs::create_directories(Data);
    // The folder exists before the web server is made for it, and kvcm finds a webroot that is
    // ready to use.
    fs::create_directories(Challenge);
    SetMachineDataRoot(Data.string());
    fs::create_directories(Root / "ca");
    CA = kvtest::MakeTestAcmeServer((Root / "ca").string());
    CA->Start();
    Web = kvtest::MakeTestChallengeWebServer(Challenge.string());
    Web->Start();
    // The port is asked for after Start and handed to the CA, which then validates there and not
    // on port 80.
    CA->SetHttp01Port(Web->Port());
  }

  // The servers go before their files do. After a failed test the folder is kept and its path
  // printed.
  void TearDown() override {
    Web.reset();
    CA.reset();
    std::error_code ec;
    if (!HasFailure())
      fs::remove_all(Root, ec);
    else
      std::cout << "[ files ] " << Root.string() << "\n";
  }

  // Adds the data folder to the command line and logs the result; the name for the log is saved
  // first.
  kvtest::TCliRun Kvcm(std::vector<std::string> args, const std::string& input = {}) {
    const std::string name = args.empty() ? "" : args[0];
    for (const char* a : {"--data-dir", Data.c_str()}) args.push_back(a);
    const kvtest::TCliRun r = kvtest::RunKvcm(args, input);
    std::cout << "[ kvcm " << name << " rc " << r.rc << " ]\n" << r.out << r.err;
    return r;
  }

  // `kvcm request` for the names against the test CA, with more options.
  kvtest::TCliRun Request(const std::vector<std::string>& names,
                          const std::vector<std::string>& more = {}) {
    // The options common to all requests: account, webroot, the test CA with its root file, and a
    // short poll interval. None of them binds or marks, so what a test sees of that is kvcm's
    // default unless it passes more.
    std::vector<std::string> args = {
        "request",  "--email",          "admin@cli.test", "--webroot",  Webroot.string(),
        "--server", CA->DirectoryURL(), "--ca-file",      CA->CAFile(), "--poll-seconds",
        "1"};
    // Each name becomes its own --domain. The list may be empty, as for a request that gives its
    // names with --ip in the further options.
    for (const std::string& n : names) {
      args.push_back("--domain");
      args.push_back(n);
    }
    args.insert(args.end(), more.begin(), more.end());
    return Kvcm(args);
  }

  // Maps each endpoint to the thumbprint bound there, as the library reads it from the folder.
  // Being a sorted map, it can be compared whole, whatever the order of the listing, so an
  // unexpected binding fails a test as well as a missing one.
  std::map<std::string, std::string> Bound() {
    std::map<std::string, std::string> m;
    for (const TBindingInfo& b : ListBindings()) m[b.Endpoint.Text()] = b.Thumbprint;
    return m;
  }

  fs::path Root, Data, Webroot, Challenge;
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  std::unique_ptr<kvtest::TestChallengeWebServer> Web;
};

TEST_F(CliRequest, ARequestIsInstalledBoundServedMarkedAndRenewed) {
  const kvtest::TCliRun r = Request({"cli.test", "WWW.cli.test"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CA->LastCSRNames(), (std::vector<std::string>{"cli.test", "www.cli.test"}));

  // The working folder bears the first name. In the file names the dots become underscores:
  // cli.test gives cli_test.crt.
  const fs::path work = Data / "acme" / "cli.test";
  const std::string thumb = kvtest::PemThumbprint(work / "cli_test.crt");
  ASSERT_EQ(thumb.size(), 40u);
  EXPECT_EQ(KeyTypeOf(work / "cli_test_private.pem"), EVP_PKEY_EC);  // kvcm's default
  // The folder holds the private key, so its owner alone may have rights there.
  EXPECT_EQ((fs::status(work).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(kvtest::StoreThumbprints(Data.string()).size(), 2u);  // the leaf and its issuer
  // Without --bind each name is bound to port 443 with the one certificate.
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"cli.test:443", thumb},
                                                         {"www.cli.test:443", thumb}}));
  for (const char* folder : {"cli.test-443", "www.cli.test-443"}) {
    EXPECT_EQ(kvtest::PemThumbprint(Data / "live" / folder / "fullchain.pem"), thumb) << folder;
    // The key is checked next to the chain, because a web server needs both from the live folder.
    EXPECT_EQ(KeyTypeOf(Data / "live" / folder / "privkey.pem"), EVP_PKEY_EC) << folder;
  }
  // The challenge file is of use just for the validation and must be removed afterwards.
  EXPECT_TRUE(fs::is_empty(Challenge)) << "challenge files stay behind";
  const TKVRenewalConf mark = LoadRenewalConf((Data / "renewal" / "cli.test.conf").string());
  EXPECT_EQ(mark.Thumbprint, thumb);
  EXPECT_EQ(mark.KeyType, "ecdsa-p256");
  // The folder is stored with a slash at the end, which the path built in SetUp does not have.
  EXPECT_EQ(mark.ChallengeDir, Challenge.string() + "/");
  EXPECT_EQ(mark.Endpoints.size(), 2u);
  EXPECT_NE(r.out.find("Marked for renewal: " + (Data / "renewal" / "cli.test.conf").string()),
            std::string::npos);
  EXPECT_NE(r.out.find("served from " + (Data / "live" / "cli.test-443").string()),
            std::string::npos);

  // kvcm renew --force moves both bindings to a new certificate; the lists show it.
  const kvtest::TCliRun renew =
      Kvcm({"renew", "--force", "--ca-file", CA->CAFile(), "--poll-seconds", "1"});
  // The CA's directory, the names and the endpoints are not passed again, so this also shows that
  // the mark holds enough for a renewal.
  ASSERT_EQ(renew.rc, 0) << renew.out;
  const std::string renewed = kvtest::PemThumbprint(work / "cli_test.crt");
  ASSERT_NE(renewed, thumb);
  EXPECT_NE(renew.out.find("cli.test: renewed: certificate " + renewed), std::string::npos);
  // The endpoints are the same as before and both thumbprints are new: the renewal moved the
  // bindings and left none behind.
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"cli.test:443", renewed},
                                                         {"www.cli.test:443", renewed}}));
  const json renewals = json::parse(Kvcm({"renewals", "--json"}).out)["renewals"];
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["thumbprint"], renewed);
  EXPECT_EQ(renewals[0]["bound_to"], json::array({"cli.test:443", "www.cli.test:443"}));
}

TEST_F(CliRequest, BindOptionsChooseTheEndpointsAndNoRenewLeavesNoMark) {
  struct TCase {
    std::string name;
    std::vector<std::string> options;
    std::map<std::string, bool> bound;  // endpoint -> bound to the new certificate
  };
  // The first case binds an address and a name on ports of its own, which must replace the default
  // of port 443. The second binds nothing and asks for another key type.
  const TCase cases[] = {
      {"ip.cli.test",
       {"--bind", "127.0.0.1:8443", "--bind", "ip.cli.test:9443", "--no-renew"},
       {{"127.0.0.1:8443", true}, {"ip.cli.test:9443", true}}},
      {"none.cli.test", {"--no-bind", "--no-renew", "--key-type", "rsa4096"}, {}},
  };
  for (const TCase& c : cases) {
    // Both cases use the same folder, so the bindings of the first are still there in the second
    // and have to be told apart from new ones.
    const auto before = Bound();
    const kvtest::TCliRun r = Request({c.name}, c.options);
    ASSERT_EQ(r.rc, 0) << c.name << r.err;
    // The file name is rebuilt from the first label: ip.cli.test gives "ip" and so
    // ip_cli_test.crt.
    const std::string thumb = kvtest::PemThumbprint(
        Data / "acme" / c.name / (c.name.substr(0, c.name.find('.')) + "_cli_test.crt"));
    ASSERT_EQ(thumb.size(), 40u) << c.name;
    auto after = Bound();
    // Takes away what was bound before this case. In the second one the two endpoints of the first
    // are removed and the map is empty, as expected for --no-bind.
    for (const auto& [endpoint, _] : before) after.erase(endpoint);
    std::map<std::string, bool> bound;
    // The value says whether the endpoint has this request's certificate, so one that is bound to
    // another certificate fails too.
    for (const auto& [endpoint, t] : after) bound[endpoint] = t == thumb;
    EXPECT_EQ(bound, c.bound) << c.name;
    EXPECT_FALSE(fs::exists(Data / "renewal" / (c.name + ".conf"))) << c.name;
    EXPECT_NE(r.out.find("not marked for renewal (--no-renew)"), std::string::npos);
  }
}

TEST_F(CliRequest, ADryRunAndAFailedRequestChangeNothing) {
  // Each call takes a new picture of the data folder, and two pictures can be compared as a whole.
  const auto snapshot = [&] { return kvtest::RenewSnapshot({Data}, Data.string()); };
  ASSERT_EQ(Kvcm({"certificates"}).rc, 0);  // the stores' folders exist from the first use
  const auto before = snapshot();

  const kvtest::TCliRun dry = Request({"dry.cli.test"}, {"--dry-run"});
  ASSERT_EQ(dry.rc, 0) << dry.err;
  EXPECT_NE(dry.out.find("dry run: the CA issued a certificate for dry.cli.test"),
            std::string::npos);
  // The dry run places a real order with the CA, so it tests the whole way to the certificate;
  // what it leaves out is the change on this machine.
  EXPECT_EQ(CA->OrderCount(), 1u);
  EXPECT_EQ(snapshot(), before);

  // The CA cannot fetch the challenge: the web server serves another folder.
  Web.reset();
  fs::create_directories(Root / "elsewhere");
  // The new server has a port of its own, so the CA must be told again. It answers, but from a
  // folder in which no challenge file appears.
  Web = kvtest::MakeTestChallengeWebServer((Root / "elsewhere").string());
  Web->Start();
  CA->SetHttp01Port(Web->Port());
  const kvtest::TCliRun failed = Request({"fail.cli.test"});
  EXPECT_EQ(failed.rc, 1);
  EXPECT_EQ(failed.err.rfind("kvcm request: Error executing requesting LE certificate: ", 0), 0u)
      << failed.err;
  // The challenge file is removed after a failed validation as well.
  EXPECT_TRUE(fs::is_empty(Challenge));
  // Entries under the acme folder are dropped before the comparison. What is left covers the
  // stores, bindings, live files and marks, which a failed request must not touch.
  auto after = snapshot();
  // The request's own working folder (account key, settings) is all that is new.
  for (auto it = after.begin(); it != after.end();)
    it = it->first.find((Data / "acme").string()) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before);
}

}  // namespace

// An IP address certificate: ip identifier, IP subjectAltName, the CA's shortlived profile
// with a note, bound on the address itself; a profile asked for goes into the order and mark.
TEST_F(CliRequest, AnIPAddressAndAProfile) {
  // The lifetimes are in seconds: 6 days are 518400 and 45 days 3888000.
  CA->SetProfiles({{"classic", "90 days"},
                   {"shortlived", "6 days", 6L * 24 * 3600},
                   {"tlsserver", "45 days", 45L * 24 * 3600}});
  // No --domain is passed, so the address is the one name of the certificate and also names its
  // folder and its mark.
  kvtest::TCliRun r = Request({}, {"--ip", "127.0.0.1"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(CA->LastOrderIdentifiers(), std::vector<std::string>{"ip:127.0.0.1"});
  EXPECT_EQ(CA->LastCSRNames(), std::vector<std::string>{"127.0.0.1"});
  // No profile was asked for: kvcm chose it because of the address. The last entry belongs to the
  // latest order.
  EXPECT_EQ(CA->OrderProfiles().back(), "shortlived");
  EXPECT_NE(r.out.find("note: an IP address is among the names"), std::string::npos) << r.out;
  const std::string thumb = kvtest::PemThumbprint(Data / "acme" / "127.0.0.1" / "127_0_0_1.crt");
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"127.0.0.1:443", thumb}}));
  TKVRenewalConf mark = LoadRenewalConf((Data / "renewal" / "127.0.0.1.conf").string());
  EXPECT_EQ(mark.Profile, "shortlived");
  ASSERT_EQ(mark.Endpoints.size(), 1u);
  // The endpoint is bound by address, as there is no host name that a client could send in SNI.
  EXPECT_EQ(mark.Endpoints[0].Kind, "ip");

  // Without --no-renew a mark is written even though nothing is bound, and it must keep the
  // profile for the orders to come.
  r = Request({"profile.cli.test"}, {"--profile", "tlsserver", "--no-bind"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(CA->OrderProfiles().back(), "tlsserver");
  mark = LoadRenewalConf((Data / "renewal" / "profile.cli.test.conf").string());
  EXPECT_EQ(mark.Profile, "tlsserver");

  // An address with a number above 255 and a profile name with a space are both wrong command
  // lines, hence exit code 2.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--ip", "300.1.2.3"}, {"--ip", "127.0.0.1", "--profile", "a b"}}) {
    r = Request({}, wrong);
    EXPECT_EQ(r.rc, 2) << wrong[1];
  }
}

// --preferred-chain takes the CA's alternate chain of that issuer; the mark keeps it.
TEST_F(CliRequest, APreferredChain) {
  // Must come before the request, so that the CA offers a second chain to choose from.
  CA->SetAlternateChain(true);
  const kvtest::TCliRun r =
      Request({"chain.cli.test"}, {"--preferred-chain", "KV Test ACME Alt Root", "--no-bind"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("note: the chain issued by \"KV Test ACME Alt Root\" was taken"),
            std::string::npos)
      << r.out;
  // The note above is just text, so the saved chain is read as well: its topmost certificate must
  // name the wanted issuer.
  EXPECT_EQ(ChainTopIssuer(kvtest::ReadText(Data / "acme" / "chain.cli.test" / "LE.crt")),
            "KV Test ACME Alt Root");
  // With the issuer in the mark a later renewal can choose the same chain without the option.
  EXPECT_EQ(LoadRenewalConf((Data / "renewal" / "chain.cli.test.conf").string()).PreferredChain,
            "KV Test ACME Alt Root");
}
