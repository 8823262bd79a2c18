// kvcm's command line and its lists, through the real program on a machine data folder in a
// temporary root: wrong command lines, help, and the certificates, bindings and renewals lists
// compared with what the window's lists (the same library listings) show for the folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KV.Common.Strings.h"
#include "KV.OpenSSL.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVHSysUtils.h"
#include "KVLERenewalConf.h"
#include "KVRenewer.h"
#include "cli/CliTestSupport.h"
#include "platform/KVTestCerts.h"

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::json;

namespace {

// GoogleTest calls an environment's SetUp once, before the first test of the program, so OpenSSL
// is initialised by the time a test or fixture makes keys and certificates in this process.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// The registration has to happen before RUN_ALL_TESTS, and an initialiser at namespace scope does
// it without a main here. GoogleTest takes ownership and deletes the object, so nothing may delete
// it through this pointer, which exists just to hold the call.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

// The expected values come from library calls in the test process and the actual ones from a kvcm
// child process. Both must look at the same folder: SetMachineDataRoot points the library at Data,
// and Kvcm passes the same path as --data-dir.
class CliLists : public ::testing::Test {
 protected:
  void SetUp() override {
    Data = Root.Path() + "/machine";
    fs::create_directories(Data);
    SetMachineDataRoot(Data);
  }

  // Adds the test's data folder to the command line, so that the child reads the folder the test
  // has filled. The exit code and both streams are printed, which puts them in the log of a failed
  // test.
  kvtest::TCliRun Kvcm(std::vector<std::string> args, const std::string& input = {}) {
    args.push_back("--data-dir");
    args.push_back(Data);
    kvtest::TCliRun r = kvtest::RunKvcm(args, input);
    std::cout << "[ kvcm " << (args.empty() ? "" : args[0]) << " rc " << r.rc << " ]\n"
              << r.out << r.err;
    return r;
  }

  // A leaf with its key, its intermediate and root, installed into "MY" from a PKCS#12 file.
  std::string InstallChain(const std::string& name) {
    // The chain is stored in the fixture first and used through a reference. That reference is
    // good until the next push_back, which may move the elements, so it must not be kept beyond
    // this call.
    Chains.push_back(kvtest::MakeChain(name));
    kvtest::Chain& c = Chains.back();
    const std::string pfx = Root / (name + ".pfx");
    // The key belongs to the leaf; the intermediate and the root go in as plain certificates. One
    // call therefore adds three certificates to "MY", of which one has a private key.
    kvtest::WriteFile(
        pfx, kvtest::MakePfx("pw", c.leafKey.get(), c.leaf.get(), {c.inter.get(), c.root.get()}));
    InstallPFXCertificate(pfx, "pw", "MY");
    // The SHA-1 in hex is what the lists show as the thumbprint, so callers compare the result
    // with list fields directly and turn it into bytes for DeployBinding.
    return kvtest::Sha1Hex(c.leaf.get());
  }

  kvtest::TempDir Root;
  std::string Data;
  std::vector<kvtest::Chain> Chains;
};

// Calls RunKvcm directly and not through the fixture, because an added --data-dir would make the
// first case something other than an empty command line.
TEST(CliCommandLine, WrongCommandLinesExitTwoAndSayWhatIsWrong) {
  struct TCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a part of the expected error text, searched for anywhere in stderr. The rows
  // cover the position of an option, its value missing, empty, repeated or unwanted, a stray
  // argument, and values outside the accepted set, such as 0 where 1 is the lowest.
  const TCase cases[] = {
      {{}, "Usage: kvcm SUBCOMMAND"},
      {{"frobnicate"}, "kvcm: unknown subcommand \"frobnicate\""},
      {{"--store", "MY"}, "kvcm: unknown option \"--store\" (a subcommand comes first)"},
      {{"certificates", "--bogus"}, "kvcm certificates: unknown option \"--bogus\""},
      {{"certificates", "--store"}, "kvcm certificates: --store needs a value (NAME)"},
      {{"certificates", "--store", "MY", "--store", "CA"}, "--store may be given only once"},
      {{"certificates", "--json=yes"}, "kvcm certificates: --json takes no value"},
      {{"certificates", "extra"}, "kvcm certificates: unexpected argument \"extra\""},
      {{"certificates", "--store", "Nope"}, "there is no store \"Nope\"; the stores are MY, Root"},
      {{"bindings", "--data-dir="}, "kvcm bindings: --data-dir needs a value (DIR)"},
      {{"renew", "--poll-seconds", "0"}, "kvcm renew: --poll-seconds takes 1 to 3600"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.args;
    const kvtest::TCliRun r = kvtest::RunKvcm(args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Exit code 2 marks a wrong command line, apart from the 1 that other tests here expect when a
    // well-formed command fails.
    EXPECT_EQ(r.rc, 2) << line << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    // Nothing may reach stdout on such an error, so that a script reading the output does not take
    // an error text for data.
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST(CliCommandLine, HelpNamesEverySubcommandAndEachSubcommandItsOptions) {
  const kvtest::TCliRun top = kvtest::RunKvcm({"--help"});
  EXPECT_EQ(top.rc, 0);
  // The line break, the two spaces and the space after the name make this match a whole entry of
  // the help. Without the last space "renew" would also be found in the line for "renewals".
  for (const char* name : {"certificates", "bindings", "renewals", "renew"})
    EXPECT_NE(top.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  // With --force in front, this also shows that --help wins over running the command: the help is
  // printed and the exit code is 0.
  const kvtest::TCliRun renew = kvtest::RunKvcm({"renew", "--force", "--help"});
  EXPECT_EQ(renew.rc, 0);
  // rfind with position 0 can match at the very start alone, so this is a test for a prefix.
  EXPECT_EQ(renew.out.rfind("Usage: kvcm renew [OPTION]...", 0), 0u) << renew.out;
  for (const char* option :
       {"--force", "--dry-run", "--domain NAME", "--data-dir DIR", "--ca-file"})
    EXPECT_NE(renew.out.find(option), std::string::npos) << option;
  // The completion's source: the options of one subcommand, one a line.
  const kvtest::TCliRun options = kvtest::RunKvcm({"certificates", "--list-options"});
  // The whole output is compared, order and last line break included, so a new option of
  // certificates has to be added here too.
  EXPECT_EQ(options.out, "--store\n--json\n--data-dir\n--help\n");
}

TEST_F(CliLists, CertificatesJsonHoldsTheWindowsRowsAndTheKeyFact) {
  const std::string leaf = InstallChain("web01");
  TCertList rows;
  // The same listing read in this process is the reference. Three rows are expected from the one
  // PKCS#12 file: leaf, intermediate and root.
  ASSERT_TRUE(ListCertificates("MY", &rows));
  ASSERT_EQ(rows.size(), 3u);

  const kvtest::TCliRun r = Kvcm({"certificates", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["store"], "MY");
  ASSERT_EQ(doc["certificates"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The text of a row holds its columns in a fixed order: subject, issuer, expiry, serial,
    // thumbprint. The JSON must keep the order of the rows as well, because both are walked with
    // the same index.
    const std::vector<std::string> f = SplitCommaText(rows[i].Text);
    const json& c = doc["certificates"][i];
    EXPECT_EQ(c["subject"], f[0]);
    EXPECT_EQ(c["issuer"], f[1]);
    EXPECT_EQ(c["expiry"], f[2]);
    EXPECT_EQ(c["serial"], f[3]);
    EXPECT_EQ(c["thumbprint"], f[4]);
    // The right side is true for the leaf's row and false for the two others, so a flag that is
    // set on every certificate fails here as well as a missing one.
    EXPECT_EQ(c["has_private_key"], f[4] == leaf) << f[0];
  }
  // The expiry in UTC as well, for scripts: 2030-01-01T00:00:00Z.
  for (const json& c : doc["certificates"]) {
    if (c["thumbprint"] == leaf) {
      // The length stands for the form: 10 characters of date, the T, 8 of time and the Z make 20.
      EXPECT_EQ(c["not_after"].get<std::string>().size(), 20u);
    }
  }

  const kvtest::TCliRun table = Kvcm({"certificates"});
  ASSERT_EQ(table.rc, 0);
  // The table starts with its heading line, with no text before it.
  EXPECT_EQ(table.out.rfind("SUBJECT ", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("web01"), std::string::npos);
  EXPECT_NE(table.out.find(leaf), std::string::npos);
}

TEST_F(CliLists, BindingsJsonMatchesTheBindingListLineForLine) {
  const std::string a = InstallChain("site-a");
  const std::string b = InstallChain("site-b");
  const TGUID app = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // One binding by host name and one by address, with different certificates, so that mixed-up
  // rows show in the subject or the thumbprint.
  DeployBinding(TDeployEndpoint::FromHostName("a.example.test", 443), HexToBytes(a), app);
  DeployBinding(TDeployEndpoint::FromIpEndpoint("127.0.0.1:8443"), HexToBytes(b), app);

  std::vector<std::string> lines;
  // Both queries add to the same vector, host names first and addresses second. The JSON list is
  // expected in that order, which is why index 0 is "sni" and index 1 is "ip" below.
  QuerySSLStoreHost(&lines);
  QuerySSLStoreIPAddr(&lines);
  ASSERT_EQ(lines.size(), 2u);

  const kvtest::TCliRun r = Kvcm({"bindings", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const json list = json::parse(r.out)["bindings"];
  ASSERT_EQ(list.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = SplitCommaText(lines[i]);
    EXPECT_EQ(list[i]["endpoint"], f[0]);
    EXPECT_EQ(list[i]["subject"], f[1]);
    EXPECT_EQ(list[i]["thumbprint"], f[2]);
    EXPECT_EQ(list[i]["app_id"], f[3]);
    EXPECT_EQ(list[i]["store"], f[4]);
    EXPECT_FALSE(list[i]["expiry"].get<std::string>().empty());
    // The folder named in the list must really hold the deployed files, since a web server is
    // configured with that path.
    EXPECT_TRUE(fs::exists(list[i]["live_dir"].get<std::string>() + "/fullchain.pem"));
  }
  EXPECT_EQ(list[0]["kind"], "sni");
  // The folder's name is the host name and the port joined by a hyphen: a.example.test and 443
  // give a.example.test-443.
  EXPECT_EQ(list[0]["live_dir"], Data + "/live/a.example.test-443");
  EXPECT_EQ(list[1]["kind"], "ip");
}

TEST_F(CliLists, RenewalsJsonAgreesWithTheRenewProgramsList) {
  const std::string leaf = InstallChain("marked");
  TKVRenewalConf bound;
  // Several names are kept in one string, separated by spaces. The first one names the mark; the
  // list gives them all as an array.
  bound.Domain = "marked.example.test www.marked.example.test";
  bound.AcmeURL = "https://ca.example.test/dir";
  bound.Email = "admin@example.test";
  bound.WorkingDir = Root.Path() + "/work-a/";
  bound.ChallengeDir = Root.Path() + "/challenge/";
  bound.KeyType = "ecdsa-p256";
  bound.Thumbprint = leaf;
  bound.Endpoints = {{"sni", "marked.example.test:443"}};
  MarkForRenewal(Data, bound);
  // The second mark is a copy without a thumbprint and endpoints, which is the state before a
  // first certificate. It gets its own name and working folder, so it does not share them with the
  // first mark.
  TKVRenewalConf fresh = bound;
  fresh.Domain = "fresh.example.test";
  fresh.WorkingDir = Root.Path() + "/work-b/";
  fresh.Thumbprint.clear();
  fresh.Endpoints.clear();
  MarkForRenewal(Data, fresh);

  const kvtest::TCliRun r = Kvcm({"renewals", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const json list = json::parse(r.out)["renewals"];
  ASSERT_EQ(list.size(), 2u);
  // The fresh mark was written last but is listed first, so the indexes follow the names and not
  // the order of the calls.
  const json& f = list[0];
  const json& m = list[1];
  EXPECT_EQ(f["name"], "fresh.example.test");
  EXPECT_EQ(f["thumbprint"], "");
  // With no certificate there is no expiry to wait for, so the mark is due at once.
  EXPECT_EQ(f["due"], true);
  EXPECT_EQ(m["name"], "marked.example.test");
  EXPECT_EQ(m["names"], json::array({"marked.example.test", "www.marked.example.test"}));
  // No run has asked the CA yet: no window, no failures.
  EXPECT_TRUE(m["ari_window"].is_null());
  EXPECT_TRUE(m["profile"].is_null());
  EXPECT_EQ(m["failures"], 0);
  EXPECT_EQ(m["acme_url"], bound.AcmeURL);
  EXPECT_EQ(m["key_type"], "ecdsa-p256");
  EXPECT_EQ(m["thumbprint"], leaf);
  EXPECT_EQ(m["bound_to"], json::array({"marked.example.test:443"}));

  // The renew program's own list says the same: thumbprint, expiry and next renewal.
  const kvtest::TCliRun program =
      kvtest::RunProgramWith(KV_RENEW_PROGRAM, {"--list", "--data-dir", Data});
  ASSERT_EQ(program.rc, 0) << program.out << program.err;
  // The JSON has ISO times and the program's list a plainer form. Position 10 is the T after the
  // ten characters of the date, and the last character is the Z.
  auto utc = [](const json& iso) {
    std::string t = iso.get<std::string>();  // 2030-01-01T00:00:00Z -> 2030-01-01 00:00:00 UTC
    t[10] = ' ';
    t.pop_back();
    return t + " UTC";
  };
  // The two times are taken from kvcm's JSON and not computed here, so the check is that both
  // programs agree on them.
  const std::string expected =
      "marked.example.test: marked.example.test, www.marked.example.test; certificate " + leaf +
      " expires " + utc(m["not_after"]) + "; next renewal: " + utc(m["next_renewal"]) +
      "; bound to: marked.example.test:443; profile: CA default\n";
  EXPECT_NE(program.out.find(expected), std::string::npos) << program.out << "\n" << expected;
  EXPECT_NE(program.out.find("fresh.example.test: fresh.example.test; no certificate yet"),
            std::string::npos);

  // A mark that cannot be read is named, and the listing fails.
  std::ofstream(Data + "/renewal/broken.conf") << "[renewal]\ndomain=bad name\n";
  // The file written above is already closed here, because the unnamed stream ends with its
  // statement.
  const kvtest::TCliRun broken = Kvcm({"renewals", "--json"});
  EXPECT_EQ(broken.rc, 1);
  EXPECT_NE(broken.err.find("broken.conf: cannot be read"), std::string::npos) << broken.err;
  // The unreadable mark still has an entry, so stdout remains valid JSON with three renewals
  // although the exit code is 1.
  EXPECT_EQ(json::parse(broken.out)["renewals"].size(), 3u);
}

}  // namespace
