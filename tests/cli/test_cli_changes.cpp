// kvcm's changing subcommands through the real program on a machine data folder in a temporary
// root: install (PKCS#12 and PEM, secrets from files and stdin), export, delete, bind, unbind,
// trust and untrust; the window's questions refused without a terminal unless --yes answers
// them, and asked on a real terminal (a pseudo-terminal made by script(1)).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "KV.OpenSSL.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVTrustStore.h"
#include "cli/CliTestSupport.h"
#include "platform/KVTestCerts.h"

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::json;

namespace {

// Runs kvcm as a child process on a temporary machine data folder and checks exit codes, output
// and the files and bindings left behind. The fixture points this process at the same folder, so
// that library calls can prepare and inspect the state the child works on. Kvcm runs the program
// without answering questions, OnTerminal on a pseudo-terminal with typed answers, and both append
// the data folder option. The environment below initialises OpenSSL before any test's set-up makes
// keys or certificates.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// The call runs while the globals are initialised, which registers the environment before the
// tests start. GoogleTest takes ownership of the object, so nothing deletes it here, and the
// variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the string before
  // BIO_free releases them.
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The key as PEM, protected by `passPhrase` (AES-256) when one is given.
std::string KeyPem(EVP_PKEY* k, const std::string& passPhrase = {}) {
  BIO* b = BIO_new(BIO_s_mem());
  // Without a pass phrase the cipher is null and the key is written unencrypted. With one, the
  // phrase is handed over directly, so no callback is needed.
  PEM_write_bio_PKCS8PrivateKey(b, k, passPhrase.empty() ? nullptr : EVP_aes_256_cbc(),
                                passPhrase.empty() ? nullptr : passPhrase.data(),
                                static_cast<int>(passPhrase.size()), nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Gives each test an empty machine folder and a fresh chain of root, intermediate and leaf. The
// PKCS#12 file holds the leaf, its key and the intermediate but is not installed, so each test
// decides how the certificate gets into the store.
class CliChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    Data = Root.Path() + "/machine";
    fs::create_directories(Data);
    // Calls such as ListBindings take no folder, so this process needs the same root that the
    // child is given by --data-dir.
    SetMachineDataRoot(Data);
    Chain = kvtest::MakeChain("web01");
    Leaf = kvtest::Sha1Hex(Chain.leaf.get());
    Pfx = Root / "web01.pfx";
    kvtest::WriteFile(
        Pfx, kvtest::MakePfx("s3cret", Chain.leafKey.get(), Chain.leaf.get(), {Chain.inter.get()}));
    // The line break is not part of the password: installing with this file succeeds only if it is
    // dropped.
    std::ofstream(Root / "password") << "s3cret\n";
  }

  kvtest::TCliRun Kvcm(std::vector<std::string> args, const std::string& input = {}) {
    const std::string name = args.empty() ? "" : args[0];
    // The option goes behind the caller's arguments, so the subcommand stays in first place.
    for (const char* a : {"--data-dir", Data.c_str()}) args.push_back(a);
    const kvtest::TCliRun r = kvtest::RunKvcm(args, input);
    std::cout << "[ kvcm " << name << " rc " << r.rc << " ]\n" << r.out << r.err;
    return r;
  }

  // kvcm on a pseudo-terminal: each answer is typed once the terminal shows its prompt; the
  // terminal's output (echo included) is returned.
  kvtest::TCliRun OnTerminal(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& answers) {
    std::vector<std::string> all = args;
    for (const char* a : {"--data-dir", Data.c_str()}) all.push_back(a);
    const kvtest::TCliRun r = kvtest::RunOnTerminal(KV_CLI_PROGRAM, all, answers);
    std::cout << "[ terminal: kvcm " << args[0] << " rc " << r.rc << " ]\n" << r.out;
    return r;
  }

  // From the file: the store's look-ups trust what this process read for up to a second.
  bool InMY(const std::string& thumb) { return fs::exists(Data + "/stores/MY/" + thumb + ".cer"); }

  // Maps each endpoint's text to its thumbprint, so that a test can compare the whole set of
  // bindings at once.
  std::map<std::string, std::string> Bound() {
    std::map<std::string, std::string> m;
    for (const TBindingInfo& b : ListBindings()) m[b.Endpoint.Text()] = b.Thumbprint;
    return m;
  }

  kvtest::TempDir Root;
  std::string Data;
  kvtest::Chain Chain;
  std::string Leaf;
  std::string Pfx;
};

TEST_F(CliChanges, InstallTakesSecretsFromFilesOrStdinAndBinds) {
  const std::string pemWithKey = Root / "web01-key.pem";
  // One file holds the leaf, the intermediate and the encrypted key, in that order, so the install
  // has to pick the key out from behind two certificates.
  std::ofstream(pemWithKey) << Pem(Chain.leaf.get()) << Pem(Chain.inter.get())
                            << KeyPem(Chain.leafKey.get(), "pem-phrase");
  std::ofstream(Root / "phrase") << "pem-phrase";
  struct TCase {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  // Only the last case asks for a binding, which is why exactly one is expected after the loop.
  const TCase cases[] = {
      {"pfx, password file", {"install", Pfx, "--password-file", Root / "password"}, ""},
      {"pfx, password on stdin", {"install", Pfx, "--password-file", "-"}, "s3cret\n"},
      {"protected PEM key, pass phrase file",
       {"install", pemWithKey, "--password-file", Root / "phrase", "--bind", "127.0.0.1:8443"},
       ""},
  };
  for (const TCase& c : cases) {
    // Each case starts without the leaf in the store, so its success cannot be left over from the
    // case before. In the first round there is nothing to delete, and the result is ignored.
    DeleteCertificate("MY", CERT_ID{CERT_ID_SHA1_HASH, {}, {}, HexToBytes(Leaf)});
    const kvtest::TCliRun r = Kvcm(c.args, c.input);
    ASSERT_EQ(r.rc, 0) << c.name << r.err;
    EXPECT_NE(r.out.find("Certificate installed successfully"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find(Leaf + ") in the store \"MY\", with its private key"), std::string::npos)
        << c.name;
    const TBytes h = HexToBytes(Leaf);
    TSha1Hash sha{};
    // The copy does not check its target's size: it fits because the thumbprint's 40 hex digits
    // give the 20 bytes of a SHA-1 hash.
    std::copy(h.begin(), h.end(), sha.begin());
    EXPECT_TRUE(TMachineStore::Open("MY", true, Data)->HasPrivateKey(sha)) << c.name;
  }
  EXPECT_EQ(Bound(), (std::map<std::string, std::string>{{"127.0.0.1:8443", Leaf}}));
  // The live folder's cert.pem has to hold the leaf alone, without the intermediate that was
  // installed with it.
  EXPECT_EQ(kvtest::ReadWhole(Data + "/live/127.0.0.1:8443/cert.pem"), Pem(Chain.leaf.get()));
}

TEST_F(CliChanges, InstallWithoutTheSecretSaysWhereToGiveItAndAddsNothing) {
  const std::string pem = Root / "protected.pem";
  std::ofstream(pem) << Pem(Chain.leaf.get()) << KeyPem(Chain.leafKey.get(), "pem-phrase");
  std::ofstream(Root / "wrong") << "nope";
  struct TCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Both formats are tried with no secret and with a wrong one; the last case names a file that
  // does not exist.
  const TCase cases[] = {
      {{"install", Pfx}, "--password-file FILE"},
      {{"install", Pfx, "--password-file", Root / "wrong"},
       "The specified network password is not correct"},
      {{"install", pem}, "is protected by a pass phrase: run kvcm on a terminal"},
      {{"install", pem, "--password-file", Root / "wrong"}, "is not correct"},
      {{"install", Root / "missing.pfx"}, "missing.pfx"},
  };
  for (const TCase& c : cases) {
    const kvtest::TCliRun r = Kvcm(c.args);
    EXPECT_EQ(r.rc, 1) << c.args[1];
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the command's name.
    EXPECT_EQ(r.err.rfind("kvcm install: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(InMY(Leaf));
  }
}

TEST_F(CliChanges, QuestionsAreRefusedWithoutATerminalUnlessYesAnswersThem) {
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  ASSERT_EQ(Kvcm({"bind", "site.example.test:443", Leaf}).rc, 0);
  // The folder for a host name has a hyphen before the port, while the one for an IPv4 address
  // elsewhere in these tests keeps the colon.
  const std::string live = Data + "/live/site.example.test-443";
  ASSERT_TRUE(fs::exists(live + "/privkey.pem"));
  std::ofstream(Root / "old.cer") << "old";

  struct TCase {
    std::vector<std::string> args;
    std::string question;
  };
  // The order matters once --yes is given: export needs the certificate in the store, and delete
  // would take the binding along and leave unbind nothing to remove.
  const TCase cases[] = {
      {{"export", Leaf, Root / "old.cer"}, "already exists. Do you want to replace it?"},
      {{"unbind", "site.example.test:443"},
       "Are you sure you want to delete \"site.example.test:443\" binding?"},
      {{"delete", Leaf}, "Are you sure you want to delete \"web01\" certificate?"},
  };
  for (const TCase& c : cases) {
    const kvtest::TCliRun r = Kvcm(c.args);
    EXPECT_EQ(r.rc, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.question), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give --yes to answer yes"), std::string::npos) << r.err;
  }
  // After three refusals the old file, the binding and the certificate must all be untouched,
  // which also leaves the second round its full starting state.
  EXPECT_EQ(kvtest::ReadWhole(Root / "old.cer"), "old");
  EXPECT_EQ(Bound().size(), 1u);
  EXPECT_TRUE(InMY(Leaf));

  // Each case is copied because the table is const and --yes has to be appended.
  for (TCase c : cases) {
    c.args.push_back("--yes");
    EXPECT_EQ(Kvcm(c.args).rc, 0) << c.args[0];
  }
  // Replacing the file means that it now holds exactly the certificate's DER bytes.
  EXPECT_TRUE(kvtest::ReadFile(Root / "old.cer") == kvtest::Der(Chain.leaf.get()));
  EXPECT_TRUE(Bound().empty());
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(InMY(Leaf));
}

TEST_F(CliChanges, ATerminalGetsTheQuestionAndThePasswordPromptWithoutEcho) {
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  // The answer is typed once the end of the question appears, and its line break completes the
  // terminal's input line.
  const kvtest::TCliRun no = OnTerminal({"delete", Leaf}, {{"[y/N] ", "n\n"}});
  EXPECT_EQ(no.rc, 1);
  EXPECT_NE(no.out.find("Are you sure you want to delete \"web01\" certificate?"),
            std::string::npos);
  EXPECT_NE(no.out.find("Nothing was done: the answer was no."), std::string::npos);
  EXPECT_TRUE(InMY(Leaf));
  EXPECT_EQ(OnTerminal({"delete", Leaf}, {{"[y/N] ", "y\n"}}).rc, 0);
  EXPECT_FALSE(InMY(Leaf));

  // The PKCS#12 password, asked because the empty one does not open the file.
  const kvtest::TCliRun r = OnTerminal({"install", Pfx}, {{"Certificat password: ", "s3cret\n"}});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Certificat password: "), std::string::npos);
  // The captured output includes whatever the terminal echoes, so the password would show up here
  // if echo had stayed on.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the password was echoed";
  EXPECT_TRUE(InMY(Leaf));
}

TEST_F(CliChanges, DeletingABoundCertificateNamesItsBindingAndTakesItAlong) {
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  ASSERT_EQ(Kvcm({"bind", "127.0.0.1:8443", Leaf}).rc, 0);
  // Without --yes the deletion is refused, but the question still appears in the error output,
  // where its mention of the binding can be checked.
  const kvtest::TCliRun asked = Kvcm({"delete", Leaf});
  EXPECT_EQ(asked.rc, 1);
  EXPECT_NE(asked.err.find("It is bound to 127.0.0.1:8443"), std::string::npos) << asked.err;
  EXPECT_EQ(Bound().size(), 1u);
  ASSERT_EQ(Kvcm({"delete", Leaf, "--yes"}).rc, 0);
  EXPECT_TRUE(Bound().empty());
  EXPECT_FALSE(fs::exists(Data + "/live/127.0.0.1:8443"));
  EXPECT_FALSE(InMY(Leaf));
}

TEST_F(CliChanges, ExportWritesDerOrPemOfTheStoresCertificate) {
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  ASSERT_EQ(Kvcm({"export", Leaf, Root / "leaf.cer"}).rc, 0);
  EXPECT_TRUE(kvtest::ReadFile(Root / "leaf.cer") == kvtest::Der(Chain.leaf.get()));
  // The thumbprint is given in two groups of 20 digits with a space between, which the command has
  // to accept. The target's .pem name yields PEM where .cer gave DER.
  ASSERT_EQ(Kvcm({"export", Leaf.substr(0, 20) + " " + Leaf.substr(20), Root / "leaf.pem"}).rc, 0);
  EXPECT_EQ(kvtest::ReadWhole(Root / "leaf.pem"), Pem(Chain.leaf.get()));
  // Forty hex digits are a well-formed thumbprint, so the failure comes from the look-up, and no
  // output file may be left behind.
  const kvtest::TCliRun missing = Kvcm({"export", std::string(40, 'a'), Root / "x.cer"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("Cannot find object or property"), std::string::npos);
  EXPECT_FALSE(fs::exists(Root / "x.cer"));
}

TEST_F(CliChanges, BindRefusesWhatTheWindowRefuses) {
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  const std::string inter = kvtest::Sha1Hex(Chain.inter.get());  // in "MY", without a key
  struct TCase {
    std::vector<std::string> args;
    int rc;
    std::string message;
  };
  // Exit code 2 goes with arguments that are malformed, 1 with well-formed requests that cannot be
  // carried out. For example, "12ab" is too short for a thumbprint and gives 2, while forty times
  // 'a' is a valid one that no certificate has and gives 1.
  const TCase cases[] = {
      {{"bind", "site:99999", Leaf}, 2, "Port numer is not valid"},
      {{"bind", "no_host:443", Leaf}, 2, "is no endpoint"},
      {{"bind", "site:443", "12ab"}, 2, "is no thumbprint"},
      {{"bind", "site:443", Leaf, "--app-id", "x"}, 2, "'x' is not a valid GUID value"},
      {{"bind", "site:443", std::string(40, 'a')}, 1, "Cannot find object or property"},
      {{"bind", "127.0.0.1:443", inter}, 1, "Certificate is invalid"},
      {{"unbind", "site:443", "--yes"}, 1, "The endpoint site:443 has no binding"},
  };
  for (const TCase& c : cases) {
    const kvtest::TCliRun r = Kvcm(c.args);
    // Each case has at least three arguments, which keeps args[2] in range; a new case has to keep
    // to that.
    EXPECT_EQ(r.rc, c.rc) << c.args[1] << " " << c.args[2];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Bound().empty());
}

TEST_F(CliChanges, TrustAndUntrustKeepTheMachinesAnchorsThroughTheRealCommand) {
  const std::string rootFile = Root / "root.pem";
  std::ofstream(rootFile) << Pem(Chain.root.get());
  const std::string thumb = kvtest::Sha1Hex(Chain.root.get());
  ASSERT_EQ(Kvcm({"trust", rootFile, "--yes"}).rc, 0);
  EXPECT_TRUE(trust::IsLocalAnchor(Data, thumb));
  const std::string bundle = kvtest::ReadWhole(TrustStoreSettingsFor(Data).BundleFile);
  // The line "-----BEGIN CERTIFICATE-----" takes 28 characters with its line break, so this picks
  // the first 64 characters of the Base64 body. Finding them in the bundle does not depend on what
  // surrounds the certificate there.
  EXPECT_NE(bundle.find(Pem(Chain.root.get()).substr(28, 64)), std::string::npos);
  // No --yes is given this time: an anchor already trusted is reported without needing an answer.
  EXPECT_NE(Kvcm({"trust", rootFile}).out.find("is a trusted root of this machine already"),
            std::string::npos);

  // A leaf is no CA: the question says what trusting it will not do.
  InstallPFXCertificate(Pfx, "s3cret", "MY");
  const kvtest::TCliRun leaf = Kvcm({"trust", Leaf});
  EXPECT_EQ(leaf.rc, 1);
  // The expected warning is built by the library from the stored certificate, and its first 30
  // characters are enough to recognise it. The 20 is the length of a SHA-1 hash in bytes.
  EXPECT_NE(leaf.err.find(
                trust::AnchorWarning(
                    *TMachineStore::Open("MY", true, Data)->FindBySha1(HexToBytes(Leaf).data(), 20))
                    .substr(0, 30)),
            std::string::npos)
      << leaf.err;

  // A second anchor stays when the first goes (update-ca-certificates leaves a bundle alone
  // that would hold no certificate at all).
  const kvtest::Chain other = kvtest::MakeChain("other");
  std::ofstream(Root / "other.pem") << Pem(other.root.get());
  ASSERT_EQ(Kvcm({"trust", Root / "other.pem", "--yes"}).rc, 0);
  ASSERT_EQ(Kvcm({"untrust", thumb, "--yes"}).rc, 0);
  EXPECT_FALSE(trust::IsTrusted(Data, thumb));
  EXPECT_TRUE(trust::IsTrusted(Data, kvtest::Sha1Hex(other.root.get())));
  const kvtest::TCliRun again = Kvcm({"untrust", thumb, "--yes"});
  // The option --yes only answers questions, so removing an anchor that is already gone still
  // fails.
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.err.find("is no trusted root of this machine"), std::string::npos);
}

}  // namespace
