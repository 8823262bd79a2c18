// Live files, deploy hooks, installing obtained certificates and moving bindings, on a
// machine data folder in a temporary root.
#include <gtest/gtest.h>

#include <filesystem>

#include "DeployTestSupport.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"
#include "KVTestSupport.h"
#include "platform/KVTestProcess.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Exercises the path from an installed certificate to the files a server reads. A binding row in
// the table leads to a live folder holding certificate, chain and key, and deploy hooks run after
// a change. The first two tests check only how endpoints turn into text and folder names. The
// others start from the Deploy class, whose SetUp points the process-wide machine data root at a
// temporary folder and installs two certificates there. Tests then bind, move, remove or sync, and
// compare table rows, live files and the hook log. The failure cases check which of these must
// stay as they were.
const TGUID kApp1 = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
// A second application id, so that a test can tell an id kept from an existing binding from one
// newly given.
const TGUID kApp2 = StringToGUID("{A0112233-4455-6677-8899-AABBCCDDEEF0}");

// Text() keeps the host name as typed, while the folder name is lowercased and escaped. Bytes such
// as '/' and space become '_' plus two hex digits, so "a/../b c" gives "a_2f.._2fb_20c": the dots
// stay, but no path separator survives. '*' becomes a bare '_', which is why a real '_' has to be
// written as "_5f".
TEST(DeployEndpoint, FolderNamesAndTexts) {
  struct Case {
    TDeployEndpoint endpoint;
    std::string text, folder;
  } cases[] = {
      {TDeployEndpoint::FromHostName("WWW.Example.COM", 443), "WWW.Example.COM:443",
       "www.example.com-443"},
      {TDeployEndpoint::FromHostName("a/../b c", 8443), "a/../b c:8443", "a_2f.._2fb_20c-8443"},
      {TDeployEndpoint::FromHostName("*.example.com", 443), "*.example.com:443",
       "_.example.com-443"},
      {TDeployEndpoint::FromHostName("_.example.com", 443), "_.example.com:443",
       "_5f.example.com-443"},
      {TDeployEndpoint::FromIpEndpoint("127.0.0.1:446"), "127.0.0.1:446", "127.0.0.1:446"},
      {TDeployEndpoint::FromIpEndpoint("[::]:443"), "[::]:443", "[::]:443"},
      {TDeployEndpoint::FromIpEndpoint("[::1]:8443"), "[::1]:8443", "[::1]:8443"},
      {TDeployEndpoint::FromListText("shop.example:8443", true), "shop.example:8443",
       "shop.example-8443"},
      {TDeployEndpoint::FromListText("0.0.0.0:443", false), "0.0.0.0:443", "0.0.0.0:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.endpoint.Text(), c.text);
    EXPECT_EQ(EndpointFolderName(c.endpoint), c.folder) << c.text;
  }
  // A host folder never holds ':', an IP folder always does: the two kinds never meet.
  EXPECT_NE(EndpointFolderName(TDeployEndpoint::FromHostName("127.0.0.1", 443)),
            EndpointFolderName(TDeployEndpoint::FromIpEndpoint("127.0.0.1:443")));
  // A host part that is no IP address must raise an error with a non-zero code, not yield an
  // endpoint.
  EXPECT_NE(CodeOf([] { TDeployEndpoint::FromIpEndpoint("not-an-address:443"); }), 0u);
}

// Endpoints the binding table tells apart get folders of their own; those it takes for one
// (host names differing in ASCII case only) share theirs.
TEST(DeployEndpoint, FolderNamesAreOneToOne) {
  // Pairs that a simpler scheme would merge. "a_2fb" looks like the escaped form of "a/b", but its
  // own underscore is escaped first, giving "a_5f2fb" against "a_2fb". The two accented names
  // differ only in letter case outside ASCII, which is not folded, so they stay apart.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"*.shop.example", "_.shop.example", false},
      {"a/b", "a_b", false},
      {"a_2fb", "a/b", false},
      {"\xC3\x89X.com", "\xC3\xA9x.com", false},  // "ÉX.com" and "éx.com"
      {"A_B", "a_b", true},
      {"WWW.Example.com", "www.example.com", true},
  };
  for (const auto& c : cases) {
    // Both names get the same port, so a difference between the folders can only come from the
    // host name.
    const std::string fa = EndpointFolderName(TDeployEndpoint::FromHostName(c.a, 443));
    const std::string fb = EndpointFolderName(TDeployEndpoint::FromHostName(c.b, 443));
    EXPECT_EQ(fa == fb, c.same) << c.a << " -> " << fa << ", " << c.b << " -> " << fb;
  }
}

// A machine data folder with the chain of "web01" (leaf with its key and intermediate in "MY",
// root in "Root" as a local trust anchor would be) and a second certificate "web02".
class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FRoot.Path().c_str(), 0755);
    // Has to come before the installs below, because stores, keys, live files and hooks are all
    // looked up under this root.
    SetMachineDataRoot(FRoot.Path());
    FA = MakeChain("web01");
    FB = MakeChain("web02");
    const std::string fa = FRoot / "a.pfx", fb = FRoot / "b.pfx";
    // The PFX carries the leaf, its key and the intermediate, but not the root. Installing it is
    // what lets a later binding find the intermediate and write it to chain.pem.
    WriteFile(fa, MakePfx("pw", FA.leafKey.get(), FA.leaf.get(), {FA.inter.get()}));
    WriteFile(fb, MakePfx("pw", FB.leafKey.get(), FB.leaf.get(), {FB.inter.get()}));
    // The returned hash is the raw 20-byte SHA-1 of the leaf, the handle by which the tests bind,
    // move and look up the certificate.
    FHashA = InstallPFXCertificate(fa, "pw", "MY");
    FHashB = InstallPFXCertificate(fb, "pw", "MY");
    fs::create_directories(DeployHooksFolder());
  }

  // Only composes the path; neither the folder nor the file has to exist, so tests also use it to
  // check for absence.
  std::string Live(const TDeployEndpoint& e, const std::string& file) {
    return LiveFolder(e) + "/" + file;
  }

  // A hook that appends its environment's deploy variables to hooks.log.
  void AddLoggingHook(const std::string& name) {
    // The hook's name and the log path are fixed when the script is written, while the $KV_DEPLOY_
    // variables are expanded by the shell at each run. An unset or empty thumbprint therefore
    // shows as "old=" or "new=". Appending with ">>" keeps the lines of several hooks and changes
    // in the order they ran. Mode 0755 matters: a hook must be executable and, as a later test
    // shows, not writable by everyone.
    WriteText(DeployHooksFolder() + "/" + name,
              "#!/bin/sh\necho \"" + name +
                  " $KV_DEPLOY_ACTION $KV_DEPLOY_ENDPOINT $KV_DEPLOY_LIVE_DIR "
                  "old=$KV_DEPLOY_OLD_THUMBPRINT new=$KV_DEPLOY_NEW_THUMBPRINT\" >> " +
                  (FRoot / "hooks.log") + "\n",
              0755);
  }
  // Returns the lines logged since hooks.log was last removed; tests delete the file to leave out
  // the runs of their preparation.
  std::string HookLog() { return ReadText(FRoot / "hooks.log"); }

  TempDir FRoot;
  Chain FA, FB;
  TBytes FHashA, FHashB;
};

// The issuer is found by its name as certificates compare names, not by its bytes: a leaf whose
// issuer name is a PrintableString still finds the intermediate whose subject is a UTF8String.
TEST_F(Deploy, TheChainIsFoundWhateverStringTypeTheIssuerNameUses) {
  KeyPtr key = NewKey();
  CertParams s;
  s.subject = {{"CN", "typed.example.test"}};
  s.serial = {0x42};
  // MakeCert signs with the issuer name in its usual encoding. That signature becomes stale once
  // the issuer is replaced below, hence the second signing.
  X509Ptr leaf = MakeCert(s, key.get(), FA.inter.get(), FA.interKey.get());
  // The intermediate's subject, each attribute as a PrintableString.
  const X509_NAME* interName = X509_get_subject_name(FA.inter.get());
  X509_NAME* printable = X509_NAME_new();
  for (int i = 0; i < X509_NAME_entry_count(interName); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(interName, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // Location -1 appends and set 0 starts a new name component, so the attributes keep their
    // order and only the string type changes.
    X509_NAME_add_entry_by_OBJ(printable, X509_NAME_ENTRY_get_object(e), V_ASN1_PRINTABLESTRING,
                               ASN1_STRING_get0_data(v), ASN1_STRING_length(v), -1, 0);
  }
  // OpenSSL stores a copy of the name, so the test still owns its own and frees it right after.
  X509_set_issuer_name(leaf.get(), printable);
  X509_NAME_free(printable);
  ASSERT_GT(X509_sign(leaf.get(), FA.interKey.get(), EVP_sha256()), 0);
  // With a null pointer passed in, i2d_X509_NAME allocates the buffer itself, which must be
  // released with OPENSSL_free. A negative length, its error result, is turned into an empty
  // string.
  auto der = [](const X509_NAME* n) {
    unsigned char* p = nullptr;
    const int len = i2d_X509_NAME(n, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(std::max(len, 0)));
    OPENSSL_free(p);
    return out;
  };
  // These two assertions prove the setup: the encodings differ byte for byte, yet X509_NAME_cmp,
  // which compares a canonical form, calls the names equal. Without both, the test could pass on a
  // plain byte comparison.
  ASSERT_NE(der(X509_get_issuer_name(leaf.get())), der(interName)) << "other bytes";
  ASSERT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), interName), 0) << "the same name";
  const std::string pfx = FRoot / "typed.pfx";
  // No chain goes into this PFX, so the intermediate expected in chain.pem can only come from the
  // store SetUp filled.
  WriteFile(pfx, MakePfx("pw", key.get(), leaf.get(), {}));
  const TBytes hash = InstallPFXCertificate(pfx, "pw", "MY");
  const auto host = TDeployEndpoint::FromHostName("typed.example.test", 443);
  const TDeployReport r = DeployBinding(host, hash, kApp1);
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_EQ(ReadText(Live(host, "chain.pem")), Pem(FA.inter.get()));
}

TEST_F(Deploy, BindingWritesTheLiveFilesWithChainKeyAndRights) {
  const auto host = TDeployEndpoint::FromHostName("Web01.Example.Test", 443);
  const TDeployReport r = DeployBinding(host, FHashA, kApp1);
  EXPECT_TRUE(r.Ok()) << r.Text();
  const std::string certPem = Pem(FA.leaf.get()), interPem = Pem(FA.inter.get());
  // The host was given in mixed case; the folder uses the lowercase name and the port.
  EXPECT_EQ(LiveFolder(host), FRoot.Path() + "/live/web01.example.test-443");
  EXPECT_EQ(ReadText(Live(host, "cert.pem")), certPem);
  EXPECT_EQ(ReadText(Live(host, "chain.pem")), interPem);  // the root is in no store
  EXPECT_EQ(ReadText(Live(host, "fullchain.pem")), certPem + interPem);
  // The key file is the certificate's own key.
  BIO* b = BIO_new_file(Live(host, "privkey.pem").c_str(), "r");
  ASSERT_NE(b, nullptr);
  // Neither a callback nor a passphrase is given, since the key file has to be readable by a
  // server without a password.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(FA.leaf.get(), key), 1);
  EVP_PKEY_free(key);

  gid_t sslCert = 0;
  // The expected rights depend on the machine. Where the group is usable, the key is 0640 and the
  // folder 0750, so that members of the group can read them; otherwise the key stays with its
  // owner alone at 0600.
  if (SslCertGroupUsable(sslCert)) {
    EXPECT_EQ(ModeOf(Live(host, "privkey.pem")), 0640u);
    EXPECT_EQ(GroupOf(Live(host, "privkey.pem")), sslCert);
    EXPECT_EQ(ModeOf(LiveFolder(host)), 0750u);
    EXPECT_EQ(GroupOf(LiveRoot()), sslCert);
  } else {
    EXPECT_EQ(ModeOf(Live(host, "privkey.pem")), 0600u);
  }
  EXPECT_EQ(ModeOf(Live(host, "cert.pem")), 0644u);
  // Only our files: no temporary left behind.
  size_t files = 0;
  // Adds one for each regular file. Four are expected: cert.pem, chain.pem, fullchain.pem and
  // privkey.pem.
  for (const auto& e : fs::directory_iterator(LiveFolder(host))) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST_F(Deploy, TheRootOfTheChainIsLeftOutWhenTheStoresHoldIt) {
  // The two Der calls make separate temporaries with identical content, and both live until Parse
  // has returned.
  auto root = TMachineCertificate::Parse(Der(FA.root.get()).data(), Der(FA.root.get()).size());
  // The root goes into "CA", so the chain search can now reach it. Leaving it out of chain.pem is
  // then a decision of the deploy layer and not the result of a failed lookup.
  TMachineStore::Open("CA", false)->Add(*root, TAddDisposition::ReplaceExisting);
  const auto ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:8443");
  DeployBinding(ip, FHashA, kApp1);
  EXPECT_EQ(ReadText(Live(ip, "chain.pem")), Pem(FA.inter.get()));
}

TEST_F(Deploy, ReplaceAndRemoveFollowTheTableAndRunTheHooksInNameOrder) {
  // Added in the reverse of the expected order, so that a run in order of creation would not pass.
  AddLoggingHook("20-second");
  AddLoggingHook("10-first");
  AddLoggingHook("30-skipped.dpkg-old");  // not a name run-parts takes
  const auto ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:8443");
  const std::string a = BytesToHex(FHashA), b = BytesToHex(FHashB);
  DeployBinding(ip, FHashA, kApp1);
  // Same endpoint, other certificate: the row is replaced, not added, which is why the table is
  // expected to hold one line afterwards.
  const TDeployReport r = DeployBinding(ip, FHashB, kApp2);
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_EQ(ReadText(Live(ip, "cert.pem")), Pem(FB.leaf.get()));
  std::vector<std::string> lines;
  QuerySSLStoreIPAddr(&lines);
  ASSERT_EQ(lines.size(), 1u);
  // The third comma-separated field of a table line is the thumbprint in hex.
  EXPECT_EQ(SplitCommaText(lines[0])[2], b);

  const TDeployReport removed = RemoveBinding(ip, FHashB, "MY");
  EXPECT_TRUE(removed.Ok()) << removed.Text();
  EXPECT_FALSE(Exists(LiveFolder(ip)));
  // The folder is already gone here; its path is computed from the endpoint alone, and the unbind
  // hooks were still told this path.
  const std::string dir = LiveFolder(ip);
  // Three changes with two hooks each give six lines. A first binding has an empty old thumbprint,
  // a replacement has both, and a removal has an empty new one.
  EXPECT_EQ(HookLog(), "10-first bind 127.0.0.1:8443 " + dir + " old= new=" + a + "\n" +
                           "20-second bind 127.0.0.1:8443 " + dir + " old= new=" + a + "\n" +
                           "10-first bind 127.0.0.1:8443 " + dir + " old=" + a + " new=" + b +
                           "\n" + "20-second bind 127.0.0.1:8443 " + dir + " old=" + a +
                           " new=" + b + "\n" + "10-first unbind 127.0.0.1:8443 " + dir +
                           " old=" + b + " new=\n" + "20-second unbind 127.0.0.1:8443 " + dir +
                           " old=" + b + " new=\n");
}

TEST_F(Deploy, FailingHooksAreReportedAndTheBindingStands) {
  // The first hook fails after writing to standard error, so that both its exit code and its
  // message can be looked for in the report.
  WriteText(DeployHooksFolder() + "/10-fails",
            "#!/bin/sh\necho 'nginx: [emerg] no way' >&2\nexit 3\n", 0755);
  WriteText(DeployHooksFolder() + "/20-writable", "#!/bin/sh\ntouch " + (FRoot / "ran") + "\n",
            0777);
  ::chmod((DeployHooksFolder() + "/20-writable").c_str(), 0777);
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  const TDeployReport r = DeployBinding(host, FHashA, kApp1);
  // One problem per hook, in hook name order. The first hook's failure does not keep the second
  // from being examined.
  ASSERT_EQ(r.Problems.size(), 2u) << r.Text();
  EXPECT_NE(r.Problems[0].find("10-fails"), std::string::npos);
  EXPECT_NE(r.Problems[0].find("exit code 3"), std::string::npos);
  EXPECT_NE(r.Problems[0].find("nginx: [emerg] no way"), std::string::npos);
  EXPECT_NE(r.Problems[1].find("20-writable"), std::string::npos);
  // The hook writable by everyone was reported without being run, or its touch would have left
  // this file.
  EXPECT_FALSE(Exists(FRoot / "ran"));
  std::vector<std::string> lines;
  QuerySSLStoreHost(&lines);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Exists(Live(host, "fullchain.pem")));
}

TEST_F(Deploy, SyncRewritesAChangedChainAndRemovesStaleFolders) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(host, FHashA, kApp1);
  // The intermediate leaves "MY": the chain the stores hold is now empty.
  auto my = TMachineStore::Open("MY", false);
  // Deletes only the intermediate. The leaf and its binding stay, so the sync has to rewrite the
  // files with a shorter chain.
  my->Delete(*TMachineCertificate::Parse(Der(FA.inter.get()).data(), Der(FA.inter.get()).size()));
  // A folder of an endpoint that is bound no more.
  fs::create_directories(LiveRoot() + "/gone.example-443");
  WriteText(LiveRoot() + "/gone.example-443/cert.pem", "old");
  // Added after the binding was made, so the log holds only what the sync caused.
  AddLoggingHook("10-log");
  const TDeployReport r = SyncLiveFiles();
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_EQ(ReadText(Live(host, "chain.pem")), "");
  // With no chain left, fullchain.pem is the leaf alone.
  EXPECT_EQ(ReadText(Live(host, "fullchain.pem")), Pem(FA.leaf.get()));
  EXPECT_FALSE(Exists(LiveRoot() + "/gone.example-443"));
  EXPECT_NE(HookLog().find("10-log update web01.example.test:443"), std::string::npos);
  // Nothing changed: nothing written, no hook.
  fs::remove(FRoot / "hooks.log");
  // A sync compares before it writes. Were hooks run regardless, each sync would make servers
  // reload for nothing.
  SyncLiveFiles();
  EXPECT_FALSE(Exists(FRoot / "hooks.log"));
}

TEST_F(Deploy, ABoundCertificateWithoutItsKeyHasNoKeyFileAndIsReported) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(host, FHashA, kApp1);
  // A private key is stored under "keys", named after the thumbprint of its certificate. Removing
  // the file leaves the certificate and its binding in place.
  fs::remove(FRoot.Path() + "/keys/" + BytesToHex(FHashA) + ".key");
  const TDeployReport r = SyncLiveFiles();
  ASSERT_EQ(r.Problems.size(), 1u) << r.Text();
  EXPECT_NE(r.Problems[0].find("no private key"), std::string::npos) << r.Problems[0];
  // The binding had written a key file earlier, so the sync must take it away, while the
  // certificate files stay.
  EXPECT_FALSE(Exists(Live(host, "privkey.pem")));
  EXPECT_TRUE(Exists(Live(host, "fullchain.pem")));
}

TEST_F(Deploy, SyncRemovesTheFilesOfACertificateNoLongerInItsStore) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(host, FHashA, kApp1);
  auto my = TMachineStore::Open("MY", false);
  // The binding row still names this certificate. In contrast to a missing key, nothing can be
  // written for it, so the sync reports one problem and removes the whole folder.
  my->Delete(*my->FindBySha1(FHashA.data(), FHashA.size()));
  const TDeployReport r = SyncLiveFiles();
  EXPECT_EQ(r.Problems.size(), 1u) << r.Text();
  EXPECT_FALSE(Exists(LiveFolder(host)));
}

// The files of an ACME working folder.
class Obtained : public Deploy {
 protected:
  // Writes a matching certificate, key and chain under the names ObtainedFilesOf gives for the
  // domain, replacing what was there. The chain file holds the intermediate and the root. Callers
  // choose the key text, and may damage the files afterwards.
  TObtainedFiles Files(const std::string& domain, const std::string& keyPem) {
    fs::create_directories(FRoot / "acme");
    TObtainedFiles f = ObtainedFilesOf(FRoot / "acme", domain);
    WriteText(f.Certificate, Pem(FA.leaf.get()));
    WriteText(f.PrivateKey, keyPem, 0600);
    WriteText(f.Chain, Pem(FA.inter.get()) + Pem(FA.root.get()));
    return f;
  }
};

TEST_F(Obtained, InstallPutsTheCertificateWithItsKeyAndChainIntoMY) {
  // SetUp has already installed this certificate under the first root. An empty root makes sure
  // that what is found later came from this install.
  SetMachineDataRoot(FRoot / "fresh");
  const TObtainedFiles f = Files("web01.example.test", KeyPem(FA.leafKey.get()));
  EXPECT_EQ(f.Certificate, FRoot / "acme/web01.example.test.crt");
  EXPECT_EQ(f.PrivateKey, FRoot / "acme/web01.example.test_private.pem");
  EXPECT_EQ(f.Chain, FRoot / "acme/LE.crt");
  const TInstalledCertificate c = InstallObtainedCertificate(f);
  EXPECT_EQ(c.Thumbprint, Sha1Hex(FA.leaf.get()));
  EXPECT_EQ(c.Subject, "web01");
  // Intermediate and root from the chain file; the leaf is not counted.
  EXPECT_EQ(c.ChainCertificates, 2u);
  auto my = TMachineStore::Open("MY", true);
  TSha1Hash h;
  // The store lookup takes a fixed-size array, so the hash bytes are copied over; this relies on
  // them being no more than the array's 20.
  std::copy(c.Hash.begin(), c.Hash.end(), h.begin());
  EXPECT_TRUE(my->HasPrivateKey(h));
  EXPECT_NE(my->FindBySha1(Sha1(FA.inter.get()).data(), 20), nullptr);
  // It can be bound at once: the binding layer finds it with its key.
  const TDeployReport r =
      BindHostNames({"web01.example.test", "www.web01.example.test"}, 443, c.Hash);
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_TRUE(Exists(LiveRoot() + "/www.web01.example.test-443/privkey.pem"));
}

TEST_F(Obtained, BadFilesAreRefusedAndAddNothing) {
  SetMachineDataRoot(FRoot / "fresh");
  // Each row damages one file of a good set and names the part of the message that must tell the
  // user which file is at fault.
  struct Case {
    std::string name;
    std::function<void(TObtainedFiles&)> spoil;
    std::string message;
  } cases[] = {
      {"other key", [&](TObtainedFiles& f) { WriteText(f.PrivateKey, KeyPem(FB.leafKey.get())); },
       "does not belong to the certificate"},
      {"no key", [&](TObtainedFiles& f) { WriteText(f.PrivateKey, "garbage"); },
       "holds no PEM private key"},
      {"no certificate", [&](TObtainedFiles& f) { WriteText(f.Certificate, ""); },
       "holds no PEM certificate"},
      {"missing certificate", [&](TObtainedFiles& f) { fs::remove(f.Certificate); },
       "Cannot read file"},
  };
  for (const auto& c : cases) {
    // Rewrites the whole set on each pass, so damage from the previous case does not carry over.
    TObtainedFiles f = Files("web01.example.test", KeyPem(FA.leafKey.get()));
    c.spoil(f);
    EXPECT_NE(MessageOf([&] { InstallObtainedCertificate(f); }).find(c.message), std::string::npos)
        << c.name;
    TCertList rows;
    // Checked after each case: a refused install must not leave a certificate behind, even when
    // only the key was wrong.
    ListCertificates("MY", &rows);
    EXPECT_TRUE(rows.empty()) << c.name;
  }
}

TEST_F(Deploy, BindHostNamesKeepsTheApplicationIdOfThePresentBinding) {
  // Writes the table row directly, with another certificate and application id, to serve as the
  // present binding.
  BindCertificate("web01.example.test", 443, FHashB, "MY", kApp2);
  // No application id is passed. The host already bound keeps its own, and the new host gets one
  // that is not empty and not borrowed from its neighbour.
  BindHostNames({"web01.example.test", "www.web01.example.test"}, 443, FHashA);
  std::map<std::string, TBindingInfo> byHost;
  for (const auto& b : ListBindings()) byHost[b.Endpoint.Address] = b;
  // Asserted before the lookups, because operator[] would quietly create an empty entry for a
  // missing host.
  ASSERT_EQ(byHost.size(), 2u);
  EXPECT_EQ(byHost["web01.example.test"].AppId, kApp2);
  EXPECT_EQ(byHost["web01.example.test"].Thumbprint, BytesToHex(FHashA));
  EXPECT_FALSE(byHost["www.web01.example.test"].AppId.IsEmpty());
  EXPECT_NE(byHost["www.web01.example.test"].AppId, kApp2);
}

TEST_F(Deploy, MoveBindingsRenewsEveryBindingOfTheOldCertificateAndRemovesIt) {
  AddLoggingHook("10-log");
  const auto h1 = TDeployEndpoint::FromHostName("web01.example.test", 443);
  const auto ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:446");
  const auto other = TDeployEndpoint::FromHostName("web02.example.test", 443);
  DeployBinding(h1, FHashA, kApp1);
  DeployBinding(ip, FHashA, kApp2);
  DeployBinding(other, FHashB, kApp1);
  // The renewed certificate of web01.
  KeyPtr newKey = NewKey();
  // Same subject and issuer as before, but a new key and serial number, and thus a new thumbprint.
  CertParams p;
  p.subject = {{"CN", "web01"}};
  p.serial = {0x77};
  X509Ptr renewed = MakeCert(p, newKey.get(), FA.inter.get(), FA.interKey.get());
  // The PFX holds no chain; the intermediate is still in "MY" from SetUp.
  WriteFile(FRoot / "new.pfx", MakePfx("", newKey.get(), renewed.get()));
  const TBytes newHash = InstallPFXCertificate(FRoot / "new.pfx", "", "MY");
  // Drops the lines of the three bindings above, so the checks on the log see the move alone.
  fs::remove(FRoot / "hooks.log");

  std::vector<TDeployEndpoint> moved;
  // On success, `moved` receives the endpoints that were changed: the host and the IP binding, but
  // not the one using the other certificate.
  const TDeployReport r = MoveBindings(FHashA, newHash, &moved);
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_EQ(moved.size(), 2u);
  std::map<std::string, TBindingInfo> byEndpoint;
  for (const auto& b : ListBindings()) byEndpoint[b.Endpoint.Text()] = b;
  EXPECT_EQ(byEndpoint["web01.example.test:443"].Thumbprint, BytesToHex(newHash));
  EXPECT_EQ(byEndpoint["web01.example.test:443"].AppId, kApp1);
  EXPECT_EQ(byEndpoint["127.0.0.1:446"].Thumbprint, BytesToHex(newHash));
  EXPECT_EQ(byEndpoint["127.0.0.1:446"].AppId, kApp2);
  EXPECT_EQ(byEndpoint["web02.example.test:443"].Thumbprint, BytesToHex(FHashB));
  EXPECT_EQ(ReadText(Live(h1, "cert.pem")), Pem(renewed.get()));
  EXPECT_EQ(ReadText(Live(ip, "cert.pem")), Pem(renewed.get()));
  // Once no binding uses it, the old certificate leaves the store too.
  EXPECT_EQ(TMachineStore::Open("MY", true)->FindBySha1(FHashA.data(), 20), nullptr);
  const std::string log = HookLog();
  EXPECT_NE(log.find("bind web01.example.test:443 " + LiveFolder(h1) +
                     " old=" + BytesToHex(FHashA) + " new=" + BytesToHex(newHash)),
            std::string::npos)
      << log;
  // The untouched binding must not cause a hook run.
  EXPECT_EQ(log.find("web02"), std::string::npos);
}

TEST_F(Deploy, AFailedMoveLeavesEveryBindingOnTheOldCertificate) {
  const auto h1 = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(h1, FHashA, kApp1);
  DeployBinding(TDeployEndpoint::FromHostName("www.web01.example.test", 443), FHashA, kApp2);
  // A "new" certificate without a key: no binding accepts it.
  auto c = TMachineCertificate::Parse(Der(FB.inter.get()).data(), Der(FB.inter.get()).size());
  // This intermediate came into "MY" with b.pfx, so it can be found there, but no key belongs to
  // it.
  const TBytes noKey(c->Sha1Hash().begin(), c->Sha1Hash().end());
  EXPECT_NE(MessageOf([&] { MoveBindings(FHashA, noKey); }), "<no error>");
  for (const auto& b : ListBindings()) EXPECT_EQ(b.Thumbprint, BytesToHex(FHashA));
  // The old certificate may only be deleted after the whole move has succeeded; here the bindings
  // still need it.
  EXPECT_NE(TMachineStore::Open("MY", true)->FindBySha1(FHashA.data(), 20), nullptr);
  EXPECT_EQ(ReadText(Live(h1, "cert.pem")), Pem(FA.leaf.get()));
}

// ---- live folders that are not plainly ours, names too long, leftovers -----------------------

TEST_F(Deploy, AHostNameTooLongForAFolderIsNotBoundAndDoesNotStopTheSync) {
  AddLoggingHook("10-log");
  const auto good = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(good, FHashA, kApp1);
  // The folder name appends "-443", making 252 + 4 = 256 bytes, one more than the 255 that common
  // Linux file systems allow for a name.
  const std::string longHost = std::string(248, 'a') + ".com";  // 252 bytes
  const auto tooLong = TDeployEndpoint::FromHostName(longHost, 443);
  EXPECT_NE(MessageOf([&] { DeployBinding(tooLong, FHashB, kApp2); }).find("not changed"),
            std::string::npos);
  // The refused binding left no row; only the good one is there.
  ASSERT_EQ(ListBindings().size(), 1u);
  // The same row put into the table behind the deploy layer's back, before the good one.
  BindCertificate(longHost, 443, FHashB, "MY", kApp2);
  // Gives the sync something to repair on the good endpoint, to show that the failing row does not
  // end the run.
  fs::remove(Live(good, "cert.pem"));
  fs::remove(FRoot / "hooks.log");
  const TDeployReport r = SyncLiveFiles();
  ASSERT_EQ(r.Problems.size(), 1u) << r.Text();
  EXPECT_NE(r.Problems[0].find(longHost.substr(0, 20)), std::string::npos);
  EXPECT_EQ(ReadText(Live(good, "cert.pem")), Pem(FA.leaf.get()));  // repaired all the same
  EXPECT_NE(HookLog().find("update web01.example.test:443"), std::string::npos);
  // Such a row can still be removed.
  EXPECT_TRUE(RemoveBinding(tooLong, FHashB, "MY").Ok());
  EXPECT_EQ(ListBindings().size(), 1u);
}

TEST_F(Deploy, ALinkInLiveIsLeftAndTheChangeThatNeededItIsRolledBack) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  // Another tool's live folder, and a link to it planted where our folder would be.
  const std::string other = FRoot / "othertool";
  fs::create_directories(other);
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"})
    WriteText(other + "/" + f, "theirs");
  // The live root has to exist before a link can be placed in it.
  fs::create_directories(LiveRoot());
  fs::create_directory_symlink(other, LiveFolder(host));

  const std::string message = MessageOf([&] { DeployBinding(host, FHashA, kApp1); });
  EXPECT_NE(message.find("left as it is"), std::string::npos) << message;
  // The row is taken back when its files cannot be written, so table and disk do not disagree.
  EXPECT_TRUE(ListBindings().empty());
  // A binding of it from before: neither the sync nor its removal touch the link's target.
  BindCertificate("web01.example.test", 443, FHashA, "MY", kApp1);
  const TDeployReport r = SyncLiveFiles();
  EXPECT_EQ(r.Problems.size(), 1u) << r.Text();
  // Removing the binding fails as well, and its row stays, since the folder it stands for could
  // not be cleared.
  EXPECT_NE(MessageOf([&] { RemoveBinding(host, FHashA, "MY"); }), "<no error>");
  EXPECT_EQ(ListBindings().size(), 1u);
  for (const char* f : {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"})
    EXPECT_EQ(ReadText(other + "/" + f), "theirs") << f;
  // The link itself must survive, not only the files behind it.
  EXPECT_TRUE(fs::is_symlink(LiveFolder(host)));
}

TEST_F(Deploy, AFolderOfAnotherUserInLiveIsLeftAndTheBindingRolledBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to a second user";
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  // Creates the folder while it still belongs to the test's user; the change of owner then affects
  // only the next binding.
  DeployBinding(host, FHashB, kApp2);
  ::chown(LiveFolder(host).c_str(), kNobody, kNobody);
  const std::string message = MessageOf([&] { DeployBinding(host, FHashA, kApp1); });
  EXPECT_NE(message.find("belongs to user 65534"), std::string::npos) << message;
  const std::vector<TBindingInfo> all = ListBindings();
  ASSERT_EQ(all.size(), 1u);
  // A rollback restores the previous certificate and application id instead of just dropping the
  // row.
  EXPECT_EQ(all[0].Thumbprint, BytesToHex(FHashB));  // the old binding, as it was
  EXPECT_EQ(all[0].AppId, kApp2);
  EXPECT_EQ(ReadText(Live(host, "cert.pem")), Pem(FB.leaf.get()));
}

TEST_F(Deploy, AFifoOrLinkInAnEndpointFolderIsReplacedNotOpened) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  fs::create_directories(LiveFolder(host));
  // Opening a FIFO for writing blocks until a reader appears, so the write has to replace the name
  // and not open what is there.
  ASSERT_EQ(::mkfifo(Live(host, "chain.pem").c_str(), 0644), 0);
  WriteText(FRoot / "elsewhere.pem", "not ours");
  fs::create_symlink(FRoot / "elsewhere.pem", Live(host, "cert.pem"));
  const TDeployReport r = DeployBinding(host, FHashA, kApp1);  // would hang on the FIFO
  EXPECT_TRUE(r.Ok()) << r.Text();
  // symlink_status does not follow links. Plain status would also accept a link that points to a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Live(host, "chain.pem"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Live(host, "cert.pem"))));
  EXPECT_EQ(ReadText(Live(host, "cert.pem")), Pem(FA.leaf.get()));
  EXPECT_EQ(ReadText(FRoot / "elsewhere.pem"), "not ours");
  // Removal unlinks names, never what they point to.
  fs::remove(Live(host, "privkey.pem"));
  fs::create_symlink(FRoot / "elsewhere.pem", Live(host, "privkey.pem"));
  RemoveBinding(host, FHashA, "MY");
  EXPECT_FALSE(Exists(LiveFolder(host)));
  EXPECT_EQ(ReadText(FRoot / "elsewhere.pem"), "not ours");
}

TEST_F(Deploy, TemporariesOfAKilledWriteGoAtTheNextChange) {
  const auto host = TDeployEndpoint::FromHostName("web01.example.test", 443);
  DeployBinding(host, FHashA, kApp1);
  // The ".kvtmp-" prefix is what marks a file in a live folder as an unfinished write of our own.
  const std::string left = LiveFolder(host) + "/.kvtmp-0123456789abcdef";
  WriteText(left, KeyPem(FA.leafKey.get()), 0600);  // a key copy a killed write left
  const TDeployReport r = SyncLiveFiles();          // nothing else to change
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_FALSE(Exists(left));
  size_t entries = 0;
  // Counts entries of any type, hidden ones included, so a leftover under another name would show
  // as well.
  for (auto it = fs::directory_iterator(LiveFolder(host)); it != fs::directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, 4u);
}

// Writing the files of one moved binding fails: every binding, that one too, stays on the old
// certificate.
TEST_F(Deploy, AMoveThatFailsOnOneBindingPutsEveryBindingBack) {
  // One binding whose files can be written and one whose files cannot, so a partly done move has
  // something to undo.
  const auto first = TDeployEndpoint::FromHostName("a.web01.example.test", 443);
  const auto failing = TDeployEndpoint::FromHostName("b.web01.example.test", 443);
  DeployBinding(first, FHashA, kApp1);
  DeployBinding(failing, FHashA, kApp2);
  // b's folder becomes a link after the fact: its files can no longer be written.
  fs::remove_all(LiveFolder(failing));
  fs::create_directories(FRoot / "other");
  fs::create_directory_symlink(FRoot / "other", LiveFolder(failing));
  EXPECT_NE(MessageOf([&] { MoveBindings(FHashA, FHashB); }), "<no error>");
  for (const auto& b : ListBindings())
    EXPECT_EQ(b.Thumbprint, BytesToHex(FHashA)) << b.Endpoint.Text();
  EXPECT_EQ(ListBindings().size(), 2u);
  // Checks the disk as well as the table: the healthy endpoint must again serve, or still serve,
  // the old leaf.
  EXPECT_EQ(ReadText(Live(first, "cert.pem")), Pem(FA.leaf.get()));
  EXPECT_NE(TMachineStore::Open("MY", true)->FindBySha1(FHashA.data(), 20), nullptr);
}

}  // namespace
