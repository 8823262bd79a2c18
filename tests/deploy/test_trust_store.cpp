// The "Root" store as the machine's trust store, against a trust setup in a temporary root that
// the real update-ca-certificates keeps.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ChildProcess.h"
#include "DeployTestSupport.h"
#include "KV.Common.Strings.h"
#include "KVBuildConfig.h"
#include "KVCertStore.h"
#include "KVMachineStore.h"
#include "KVProcess.h"
#include "KVTestSupport.h"
#include "KVTrustStore.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// The thumbprints of the certificates of a PEM bundle.
std::set<std::string> BundleThumbprints(const std::string& path) {
  std::set<std::string> out;
  BIO* b = BIO_new_file(path.c_str(), "r");
  if (!b) return out;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    out.insert(Sha1Hex(x));
    X509_free(x);
  }
  BIO_free(b);
  ERR_clear_error();
  return out;
}

X509Ptr MakeCa(const std::string& cn, EVP_PKEY* key, Bytes serial) {
  CertParams p;
  p.subject = {{"O", "Trust Test"}, {"CN", cn}};
  p.ca = true;
  p.serial = std::move(serial);
  return MakeCert(p, key);
}

// A trust setup like a Debian machine's, in a temporary root: two distribution anchors listed
// in the configuration, one local anchor of the administrator, the bundle built by the real
// command.
class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMachineDataRoot(FRoot / "machine");
    const std::string t = FRoot / "trust";
    for (const char* d : {"usr/share/ca-certificates/mozilla", "usr/local/share/ca-certificates",
                          "etc/ssl/certs", "etc/ca-certificates/update.d"})
      fs::create_directories(t + "/" + d);
    FSettings.BundleFile = t + "/etc/ssl/certs/ca-certificates.crt";
    FSettings.LocalAnchorsDir = t + "/usr/local/share/ca-certificates";
    FSettings.UpdateCommand = {"update-ca-certificates",
                               "--certsconf",
                               t + "/etc/ca-certificates.conf",
                               "--certsdir",
                               t + "/usr/share/ca-certificates",
                               "--localcertsdir",
                               FSettings.LocalAnchorsDir,
                               "--etccertsdir",
                               t + "/etc/ssl/certs",
                               "--hooksdir",
                               t + "/etc/ca-certificates/update.d"};
    // update-ca-certificates lives in /usr/sbin, which a user's PATH may lack.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"})
      if (::access((std::string(dir) + "/update-ca-certificates").c_str(), X_OK) == 0)
        FSettings.UpdateCommand[0] = std::string(dir) + "/update-ca-certificates";
    FDistKey = NewKey();
    FDistA = MakeCa("Distribution Root A", FDistKey.get(), {0x01});
    FDistB = MakeCa("Distribution Root B", FDistKey.get(), {0x02});
    FLocal = MakeCa("Corporate Root", FDistKey.get(), {0x03});
    WriteText(t + "/usr/share/ca-certificates/mozilla/Dist_A.crt", Pem(FDistA.get()));
    WriteText(t + "/usr/share/ca-certificates/mozilla/Dist_B.crt", Pem(FDistB.get()));
    WriteText(t + "/etc/ca-certificates.conf", "# test\nmozilla/Dist_A.crt\nmozilla/Dist_B.crt\n");
    WriteText(FSettings.LocalAnchorsDir + "/corp.crt", Pem(FLocal.get()));
    SetTrustStoreSettings(FSettings);
    const TProgramResult r = RunProgram(FSettings.UpdateCommand);
    ASSERT_TRUE(r.Succeeded()) << r.FailureText() << "\n" << r.Output;
    ASSERT_EQ(BundleThumbprints(FSettings.BundleFile).size(), 3u);
  }
  void TearDown() override { SetTrustStoreSettings(std::nullopt); }

  // The row of the Root list whose subject is `cn`, or nullptr.
  const TCertListItem* Row(const TCertList& rows, const std::string& cn) {
    for (const auto& r : rows)
      if (SplitCommaText(r.Text)[0] == cn) return &r;
    return nullptr;
  }

  TempDir FRoot;
  TTrustStoreSettings FSettings;
  KeyPtr FDistKey;
  X509Ptr FDistA, FDistB, FLocal;
};

TEST_F(TrustStore, RootListsTheBundleAndTheLocalAnchors) {
  // An anchor placed locally but not yet in the bundle is listed too.
  KeyPtr k = NewKey();
  X509Ptr pending = MakeCa("Not Yet Built", k.get(), {0x04});
  fs::create_directories(FSettings.LocalAnchorsDir + "/sub");
  WriteText(FSettings.LocalAnchorsDir + "/sub/pending.crt", Pem(pending.get()));
  // Only "*.crt" files are anchors.
  X509Ptr ignored = MakeCa("Not An Anchor", k.get(), {0x05});
  WriteText(FSettings.LocalAnchorsDir + "/notes.txt", Pem(ignored.get()));
  TCertList rows;
  EXPECT_TRUE(ListCertificates("Root", &rows));
  std::vector<std::string> subjects;
  for (const auto& r : rows) subjects.push_back(SplitCommaText(r.Text)[0]);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Corporate Root", "Distribution Root A",
                                                "Distribution Root B", "Not Yet Built"}));
  const std::vector<std::string> f = SplitCommaText(Row(rows, "Distribution Root A")->Text);
  EXPECT_EQ(f[1], "Distribution Root A");
  EXPECT_EQ(f[4], Sha1Hex(FDistA.get()));
  EXPECT_TRUE(trust::IsLocalAnchor(GetMachineDataRoot(), Sha1Hex(FLocal.get())));
  EXPECT_FALSE(trust::IsLocalAnchor(GetMachineDataRoot(), Sha1Hex(FDistA.get())));
  EXPECT_EQ(GetSubjectByHash("Root", Sha1(FDistB.get())), "Distribution Root B");
}

TEST_F(TrustStore, ADistributionAnchorIsNotDeletedALocalOneIs) {
  TCertList rows;
  ListCertificates("Root", &rows);
  EXPECT_EQ(DeleteCertificate("Root", *Row(rows, "Distribution Root A")->Id), err::kAccessDenied);
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).count(Sha1Hex(FDistA.get())), 1u);
  EXPECT_NE(std::string(kDistributionAnchorText).find("\"ca-certificates\""), std::string::npos);

  EXPECT_EQ(DeleteCertificate("Root", *Row(rows, "Corporate Root")->Id), 0u);
  EXPECT_FALSE(Exists(FSettings.LocalAnchorsDir + "/corp.crt"));
  const auto left = BundleThumbprints(FSettings.BundleFile);
  EXPECT_EQ(left, (std::set<std::string>{Sha1Hex(FDistA.get()), Sha1Hex(FDistB.get())}));
  // update-ca-certificates --fresh took the link of the removed anchor away too.
  EXPECT_FALSE(Exists(FRoot / "trust/etc/ssl/certs/corp.pem"));
}

TEST_F(TrustStore, TrustingAndUntrustingACertificate) {
  KeyPtr k = NewKey();
  X509Ptr ours = MakeCa("Our Own Root", k.get(), {0x09});
  const Bytes der = Der(ours.get());
  auto cert = TMachineCertificate::Parse(der.data(), der.size());
  TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::ReplaceExisting);
  const std::string file =
      FSettings.LocalAnchorsDir + "/kvcertificatemanager-" + Sha1Hex(ours.get()) + ".crt";
  EXPECT_EQ(ReadText(file), Pem(ours.get()));
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).count(Sha1Hex(ours.get())), 1u);
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).size(), 4u);
  // Trusting it again changes nothing; New says it is there.
  TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::ReplaceExisting);
  EXPECT_EQ(CodeOf([&] { TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::New); }),
            err::kAlreadyExists);

  TMachineStore::Open("Root", false)->Delete(*cert);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).count(Sha1Hex(ours.get())), 0u);
  EXPECT_EQ(CodeOf([&] { TMachineStore::Open("Root", false)->Delete(*cert); }),
            err::kCryptNotFound);
}

TEST_F(TrustStore, AMissingOrFailingCommandIsReportedAndChangesNothing) {
  KeyPtr k = NewKey();
  X509Ptr ours = MakeCa("Our Own Root", k.get(), {0x09});
  const Bytes der = Der(ours.get());
  auto cert = TMachineCertificate::Parse(der.data(), der.size());
  const auto before = BundleThumbprints(FSettings.BundleFile);
  struct Case {
    std::vector<std::string> command;
    std::string message;
  } cases[] = {
      {{FRoot / "no/update-ca-certificates"}, "could not be run"},
      {{"/bin/sh", "-c", "echo broken >&2; exit 4"}, "failed (exit code 4):\r\nbroken"},
  };
  for (const auto& c : cases) {
    TTrustStoreSettings s = FSettings;
    s.UpdateCommand = c.command;
    SetTrustStoreSettings(s);
    const std::string m =
        MessageOf([&] { TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::New); });
    EXPECT_NE(m.find(c.message), std::string::npos) << m;
    EXPECT_NE(m.find(c.command[0]), std::string::npos) << m;
    EXPECT_FALSE(trust::IsLocalAnchor(GetMachineDataRoot(), Sha1Hex(ours.get())));
    // Removing a local anchor with the command missing puts its file back.
    TCertList rows;
    ListCertificates("Root", &rows);
    EXPECT_NE(MessageOf([&] { DeleteCertificate("Root", *Row(rows, "Corporate Root")->Id); }),
              "<no error>");
    EXPECT_EQ(ReadText(FSettings.LocalAnchorsDir + "/corp.crt"), Pem(FLocal.get()));
  }
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile), before);
}

// update-ca-certificates moves the new bundle into place before it runs its hooks: killed
// there, it has changed the bundle and links although it failed. The next run puts them back in
// step with the anchor files, and the message says what the bundle really holds.
TEST_F(TrustStore, AKilledUpdateLeavesTheBundleAndLinksAsTheFilesSay) {
  // The command runs for real, then dies by SIGKILL, on its first call only.
  const std::string script = FRoot / "killed-update.sh";
  const std::string mark = FRoot / "killed-once";
  std::string body = "#!/bin/sh\nif [ ! -e '" + mark + "' ]; then : > '" + mark + "'; '" +
                     FSettings.UpdateCommand[0] + "' \"$@\"; kill -KILL $$; fi\nexec '" +
                     FSettings.UpdateCommand[0] + "' \"$@\"\n";
  WriteText(script, body, 0755);
  TTrustStoreSettings s = FSettings;
  s.UpdateCommand[0] = script;
  SetTrustStoreSettings(s);
  const std::string links = FRoot / "trust/etc/ssl/certs";
  auto danglingLinks = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(links))
      if (e.is_symlink() && !fs::exists(e.path())) ++n;
    return n;
  };
  auto verifies = [&](const std::string& pem, const std::vector<std::string>& how) {
    std::vector<std::string> argv = {"openssl", "verify"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back(pem);
    return RunProgram(argv).Succeeded();
  };

  // Trusting: the anchor file goes, and the bundle the killed run wrote is rebuilt without it.
  KeyPtr k = NewKey();
  X509Ptr ours = MakeCa("Killed Trust Root", k.get(), {0x31});
  const Bytes der = Der(ours.get());
  auto cert = TMachineCertificate::Parse(der.data(), der.size());
  WriteText(FRoot / "ours.pem", Pem(ours.get()));
  const std::string added =
      MessageOf([&] { TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::New); });
  EXPECT_NE(added.find("failed"), std::string::npos) << added;
  EXPECT_NE(added.find("does not hold the certificate"), std::string::npos) << added;
  EXPECT_FALSE(trust::IsTrusted(GetMachineDataRoot(), Sha1Hex(ours.get())));
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).count(Sha1Hex(ours.get())), 0u);
  EXPECT_EQ(danglingLinks(), 0);
  EXPECT_FALSE(verifies(FRoot / "ours.pem", {"-CAfile", FSettings.BundleFile}));
  EXPECT_FALSE(verifies(FRoot / "ours.pem", {"-CApath", links}));

  // Untrusting: the anchor file comes back, and so do its bundle entry and hash link.
  fs::remove(mark);
  WriteText(FRoot / "corp.pem", Pem(FLocal.get()));
  TCertList rows;
  ListCertificates("Root", &rows);
  const std::string deleted =
      MessageOf([&] { DeleteCertificate("Root", *Row(rows, "Corporate Root")->Id); });
  EXPECT_NE(deleted.find("holds the certificate: programs that read it trust it"),
            std::string::npos)
      << deleted;
  EXPECT_EQ(ReadText(FSettings.LocalAnchorsDir + "/corp.crt"), Pem(FLocal.get()));
  EXPECT_EQ(BundleThumbprints(FSettings.BundleFile).count(Sha1Hex(FLocal.get())), 1u);
  EXPECT_EQ(danglingLinks(), 0);
  EXPECT_TRUE(verifies(FRoot / "corp.pem", {"-CAfile", FSettings.BundleFile}));
  EXPECT_TRUE(verifies(FRoot / "corp.pem", {"-CApath", links}));
}

// The question before trusting says what an anchor that is no self-signed authority will not do;
// openssl bears it out for an intermediate.
TEST_F(TrustStore, AnchorWarningNamesWhatWillNotTrustIt) {
  KeyPtr rootKey = NewKey(), interKey = NewKey(), leafKey = NewKey();
  X509Ptr root = MakeCa("Warning Root", rootKey.get(), {0x41});
  CertParams ip;
  ip.subject = {{"CN", "Warning Intermediate"}};
  ip.ca = true;
  ip.serial = {0x42};
  X509Ptr inter = MakeCert(ip, interKey.get(), root.get(), rootKey.get());
  CertParams sp;
  sp.subject = {{"CN", "self.kvtest.example"}};
  sp.serial = {0x43};
  X509Ptr selfLeaf = MakeCert(sp, leafKey.get());
  CertParams lp = sp;
  lp.subject = {{"CN", "leaf.kvtest.example"}};
  lp.serial = {0x44};
  X509Ptr leaf = MakeCert(lp, leafKey.get(), inter.get(), interKey.get());
  struct Case {
    X509* cert;
    std::vector<std::string> says;
  } cases[] = {
      {root.get(), {}},
      {inter.get(), {"not self-signed", "\"Warning Root\"", "curl", "openssl, Python"}},
      {selfLeaf.get(), {"not a certificate authority"}},
      {leaf.get(), {"not self-signed", "not a certificate authority"}},
  };
  for (const auto& c : cases) {
    const Bytes der = Der(c.cert);
    auto cert = TMachineCertificate::Parse(der.data(), der.size());
    const std::string w = trust::AnchorWarning(*cert);
    if (c.says.empty()) {
      EXPECT_EQ(w, "");
    }
    for (const auto& part : c.says) EXPECT_NE(w.find(part), std::string::npos) << w;
  }
  // openssl does not take a trusted intermediate as the end of the leaf's chain.
  WriteText(FRoot / "inter.pem", Pem(inter.get()));
  WriteText(FRoot / "leaf.pem", Pem(leaf.get()));
  EXPECT_FALSE(RunProgram({"openssl", "verify", "-CAfile", FRoot / "inter.pem", FRoot / "leaf.pem"})
                   .Succeeded());
}

// What the machine's programs see: a TLS server on loopback with a certificate issued by a
// root is accepted by curl reading the bundle once the root is trusted, and refused before
// and after.
TEST_F(TrustStore, ProgramsTrustAServerIssuedByATrustedRoot) {
  KeyPtr rootKey = NewKey(), leafKey = NewKey();
  X509Ptr root = MakeCa("Loopback Test Root", rootKey.get(), {0x21});
  CertParams lp;
  lp.subject = {{"CN", "localhost"}};
  lp.sanDns = {"localhost"};
  lp.serial = {0x22};
  X509Ptr leaf = MakeCert(lp, leafKey.get(), root.get(), rootKey.get());
  WriteText(FRoot / "leaf.pem", Pem(leaf.get()));
  WriteText(FRoot / "leaf.key", KeyPem(leafKey.get()), 0600);
  const uint16_t port = FreeLoopbackPort();
  TChild server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                 "-cert", FRoot / "leaf.pem", "-key", FRoot / "leaf.key", "-www"});
  ASSERT_TRUE(WaitForPort(port)) << "openssl s_server did not start";
  auto curl = [&] {
    return RunProgram({"curl", "-sS", "-o", "/dev/null", "--max-time", "10", "--cacert",
                       FSettings.BundleFile, "--capath", FRoot / "trust/etc/ssl/certs", "--resolve",
                       "localhost:" + std::to_string(port) + ":127.0.0.1",
                       "https://localhost:" + std::to_string(port) + "/"});
  };
  TProgramResult before = curl();
  ASSERT_TRUE(before.Started) << "curl is missing";
  EXPECT_EQ(before.ExitCode, 60) << before.Output;  // the peer's certificate is not trusted

  const Bytes der = Der(root.get());
  auto cert = TMachineCertificate::Parse(der.data(), der.size());
  TMachineStore::Open("Root", false)->Add(*cert, TAddDisposition::New);
  const TProgramResult trusted = curl();
  EXPECT_TRUE(trusted.Succeeded()) << trusted.FailureText() << ": " << trusted.Output;

  TMachineStore::Open("Root", false)->Delete(*cert);
  EXPECT_EQ(curl().ExitCode, 60);
}

// The system's own bundle, read and never written: Root lists every one of its anchors.
TEST(SystemTrustStore, RootListsTheSystemBundle) {
  const TTrustStoreSettings s = TrustStoreSettingsFor(KV_MACHINE_DATA_DIR);
  EXPECT_EQ(s.BundleFile, KV_TRUST_BUNDLE);
  EXPECT_EQ(s.LocalAnchorsDir, KV_TRUST_LOCAL_DIR);
  const auto expected = BundleThumbprints(KV_TRUST_BUNDLE);
  ASSERT_GT(expected.size(), 50u) << KV_TRUST_BUNDLE << " (package ca-certificates)";
  std::set<std::string> listed;
  trust::Enumerate(KV_MACHINE_DATA_DIR, [&](TCertificatePtr c) {
    listed.insert(c->Thumbprint());
    return true;
  });
  for (const auto& t : expected) EXPECT_EQ(listed.count(t), 1u) << t;
  // Any other machine data folder has a trust setup of its own.
  const TTrustStoreSettings other = TrustStoreSettingsFor("/tmp/elsewhere");
  EXPECT_EQ(other.BundleFile, "/tmp/elsewhere/trust/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(other.LocalAnchorsDir, "/tmp/elsewhere/trust/usr/local/share/ca-certificates");
}

}  // namespace
