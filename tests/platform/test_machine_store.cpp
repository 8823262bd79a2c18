/*
 * Checks the machine certificate store as a folder tree: one DER file per certificate under
 * stores/, private keys apart under keys/, and the rules for opening, adding, finding, listing and
 * deleting. Certificates are generated in memory, go in through the store or straight into its
 * folder as another program would do it, and are read back through fresh handles, child processes
 * or the file system. PKCS#12 import is tested both alone and as the source of certificates that
 * carry keys. The later tests hold the lighter row reading to the results of the full parse and of
 * Enumerate. Error codes are compared as numbers, since callers see them that way.
 */
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "KV.Common.RTL.h"
#include "KVFileOps.h"
#include "KVMachineStore.h"
#include "KVTestCerts.h"
#include "KVTestProcess.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Goes through DER, so the result is what the store would read from a file and shares nothing with
// the X509 passed in.
TCertificatePtr ParseOf(X509* x) {
  const Bytes der = Der(x);
  return TMachineCertificate::Parse(der.data(), der.size());
}

// Returns thumbprints in the store's own order; the callback returns true to go on to the next
// certificate.
std::vector<std::string> Listed(const TMachineStore& s) {
  std::vector<std::string> out;
  s.Enumerate([&](TCertificatePtr c) {
    out.push_back(c->Thumbprint());
    return true;
  });
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission and special bits and drops the file type, so the result compares directly
  // with 0600 or 0700. If stat fails, the zeroed structure yields 0, which matches neither.
  return st.st_mode & 07777;
}

}  // namespace

TEST(MachineStore, SystemStoresExistFromFirstUseMyFirst) {
  TempDir root;
  const auto names = EnumMachineStores(root.Path());
  // Nine is MY plus the eight names checked below.
  ASSERT_GE(names.size(), 9u);
  EXPECT_EQ(names[0], "MY");
  for (const char* n : {"Root", "Trust", "CA", "TrustedPublisher", "Disallowed", "AuthRoot",
                        "TrustedPeople", "WebHosting"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_TRUE(fs::is_directory(root.Path() + "/stores/" + n)) << n;
  }
  // A store made by a writable open is listed after the system stores.
  TMachineStore::Open("Backup", false, root.Path());
  const auto again = EnumMachineStores(root.Path());
  // The new store comes last although "Backup" would sort before "MY", so the list as a whole is
  // not alphabetical.
  EXPECT_EQ(again.back(), "Backup");
  EXPECT_EQ(again.size(), names.size() + 1);
}

TEST(MachineStore, OpenRules) {
  TempDir root;
  // A name that is empty, starts with a dot or holds a slash is refused with 87 whatever the mode.
  // A well-formed but unknown name gives 2 when opened read-only and is created when opened for
  // writing.
  struct Case {
    std::string name;
    bool readOnly;
    uint32_t code;
  } cases[] = {
      {"MY", true, 0},        {"my", true, 0},       {"Root", false, 0},
      {"", true, 87},         {"../etc", false, 87}, {"a/b", false, 87},
      {".hidden", false, 87}, {"Nowhere", true, 2},  {"Fresh", false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf([&] { TMachineStore::Open(c.name, c.readOnly, root.Path()); }), c.code)
        << c.name;
  // Names match without regard to case, and Name() gives the spelling of the existing store. The
  // "fresh" line relies on the last row of the table having created "Fresh".
  EXPECT_EQ(TMachineStore::Open("my", true, root.Path())->Name(), "MY");
  EXPECT_EQ(TMachineStore::Open("fresh", true, root.Path())->Name(), "Fresh");
  // From stores/, "../etc" would have landed here, so this shows that the refused open created
  // nothing outside.
  EXPECT_FALSE(fs::exists(root.Path() + "/etc"));
}

TEST(MachineStore, AddFindEnumerateDelete) {
  TempDir root;
  auto key = NewKey();
  std::vector<X509Ptr> certs;
  // The certificates share one key, so subject and serial are what make their thumbprints differ.
  for (uint8_t i = 1; i <= 3; ++i) {
    CertParams s;
    s.subject = {{"CN", "host" + std::to_string(i)}};
    s.serial = {i};
    certs.push_back(MakeCert(s, key.get()));
  }
  auto store = TMachineStore::Open("MY", false, root.Path());
  for (auto& c : certs) store->Add(*ParseOf(c.get()), TAddDisposition::ReplaceExisting);
  // Each certificate is its DER file named by its thumbprint.
  for (auto& c : certs)
    EXPECT_EQ(ReadFile(store->Folder() + "/" + Sha1Hex(c.get()) + ".cer"), Der(c.get()));

  std::vector<std::string> expected;
  for (auto& c : certs) expected.push_back(Sha1Hex(c.get()));
  // Listing order is by thumbprint, not by the order of adding.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listed(*store), expected);
  // Another handle, read-only, sees the same order.
  EXPECT_EQ(Listed(*TMachineStore::Open("MY", true, root.Path())), expected);

  // The middle certificate is host2. The length counts as part of the look-up: the same bytes with
  // length 19 instead of 20 find nothing.
  const Bytes h = Sha1(certs[1].get());
  auto byHash = store->FindBySha1(h.data(), h.size());
  ASSERT_TRUE(byHash);
  EXPECT_EQ(byHash->SimpleDisplayName(false), "host2");
  EXPECT_EQ(byHash->StoreName(), "MY");
  EXPECT_FALSE(store->FindBySha1(h.data(), 19));

  // Issuer and serial; a serial written with a leading sign byte is the same integer.
  const TCertInfo info = byHash->Info();
  EXPECT_TRUE(store->FindByIssuerSerial(info.Issuer, info.SerialNumber));
  // The serial is held with its least significant byte first, so the sign byte that leads in DER
  // is appended at the end: {2} becomes {2, 0}, still the integer 2.
  TBytes padded = info.SerialNumber;
  padded.push_back(0x00);
  EXPECT_TRUE(store->FindByIssuerSerial(info.Issuer, padded));
  // No certificate has serial 9, so a matching issuer alone is not enough.
  EXPECT_FALSE(store->FindByIssuerSerial(info.Issuer, TBytes{0x09}));

  // With New, a certificate that is already there is an error, whereas ReplaceExisting accepts it.
  EXPECT_EQ(CodeOf([&] { store->Add(*byHash, TAddDisposition::New); }), 183u);
  // byHash stays usable after its file is gone, which lets the second delete below name the same
  // certificate and get the not-found code.
  store->Delete(*byHash);
  EXPECT_FALSE(store->FindBySha1(h.data(), h.size()));
  EXPECT_EQ(CodeOf([&] { store->Delete(*byHash); }), err::kCryptNotFound);
  EXPECT_EQ(Listed(*store).size(), 2u);
}

TEST(MachineStore, ReadOnlyStoreRefusesWrites) {
  TempDir root;
  auto key = NewKey();
  CertParams s;
  s.subject = {{"CN", "ro"}};
  auto c = ParseOf(MakeCert(s, key.get()).get());
  auto ro = TMachineStore::Open("MY", true, root.Path());
  EXPECT_EQ(CodeOf([&] { ro->Add(*c, TAddDisposition::ReplaceExisting); }), 5u);
  // The certificate was never added, yet the answer is 5 and not the not-found code: the read-only
  // check comes first.
  EXPECT_EQ(CodeOf([&] { ro->Delete(*c); }), 5u);
  EXPECT_TRUE(Listed(*ro).empty());
}

TEST(MachineStore, ForeignAndCorruptFilesAreSkipped) {
  TempDir root;
  auto key = NewKey();
  CertParams s;
  s.subject = {{"CN", "good"}};
  auto good = MakeCert(s, key.get());
  s.subject = {{"CN", "misnamed"}};
  auto other = MakeCert(s, key.get());
  auto store = TMachineStore::Open("MY", false, root.Path());
  store->Add(*ParseOf(good.get()), TAddDisposition::ReplaceExisting);
  const std::string dir = store->Folder();
  WriteFile(dir + "/README.txt", {'h', 'i'});
  // Forty hex digits are the length of a SHA-1 thumbprint, so these names look right and it is the
  // content that must rule the files out.
  WriteFile(dir + "/" + std::string(40, 'a') + ".cer", {0x30, 0x03, 0x02, 0x01, 0x00});
  Bytes truncated = Der(good.get());
  truncated.resize(truncated.size() / 2);
  WriteFile(dir + "/" + std::string(40, 'b') + ".cer", truncated);
  WriteFile(dir + "/" + std::string(40, 'c') + ".cer", Der(other.get()));  // name is not its hash
  Bytes trailing = Der(other.get());
  trailing.push_back(0);
  // Here the stem is the right hash, but the name does not end in .cer.
  WriteFile(dir + "/" + Sha1Hex(other.get()) + ".cer.bak", trailing);
  // A directory with a fitting name must not stop the listing or show up in it.
  fs::create_directory(dir + "/" + std::string(40, 'd') + ".cer");
  // Enumerate passes over all of these without raising an error, so one bad file cannot hide the
  // good certificate.
  EXPECT_EQ(Listed(*store), (std::vector<std::string>{Sha1Hex(good.get())}));
}

TEST(MachineStore, ParseTakesExactlyOneCertificate) {
  auto key = NewKey();
  CertParams s;
  s.subject = {{"CN", "one"}};
  Bytes der = Der(MakeCert(s, key.get()).get());
  EXPECT_TRUE(TMachineCertificate::Parse(der.data(), der.size()));
  // One byte too many and one too few both fail: the input has to be used up exactly. A null
  // pointer with length 0 gives an empty result rather than a crash.
  Bytes longer = der;
  longer.push_back(0x00);
  EXPECT_FALSE(TMachineCertificate::Parse(longer.data(), longer.size()));
  EXPECT_FALSE(TMachineCertificate::Parse(der.data(), der.size() - 1));
  EXPECT_FALSE(TMachineCertificate::Parse(nullptr, 0));
}

TEST(MachineStore, PfxImportOrderPasswordAndErrors) {
  Chain ch = MakeChain();
  const Bytes pfx =
      MakePfx("s3cret", ch.leafKey.get(), ch.leaf.get(), {ch.inter.get(), ch.root.get()});
  auto imported = TPfxCertStore::Import(pfx, "s3cret");
  const auto& certs = imported->Certificates();
  ASSERT_EQ(certs.size(), 3u);
  // The certificates without a key in the file's order, then the one with the key.
  EXPECT_EQ(certs[0]->Thumbprint(), Sha1Hex(ch.inter.get()));
  EXPECT_EQ(certs[1]->Thumbprint(), Sha1Hex(ch.root.get()));
  EXPECT_EQ(certs[2]->Thumbprint(), Sha1Hex(ch.leaf.get()));
  EXPECT_FALSE(certs[0]->CarriesPrivateKey());
  EXPECT_TRUE(certs[2]->CarriesPrivateKey());

  // Where the flipped byte lands decides how the damage shows, so the check below accepts either
  // the invalid-data or the wrong-password code.
  Bytes corrupt = pfx;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  // A readable PKCS#12 file that the password does not open must be told apart from data that is
  // not PKCS#12 at all. In the latter case the password plays no part.
  struct Case {
    const char* what;
    Bytes data;
    std::string password;
    uint32_t code;
  } cases[] = {
      {"wrong password", pfx, "guess", err::kInvalidPassword},
      {"empty password for a protected file", pfx, "", err::kInvalidPassword},
      {"not PKCS#12", Der(ch.leaf.get()), "s3cret", err::kInvalidData},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "", err::kInvalidData},
      {"empty", {}, "", err::kInvalidData},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf([&] { TPfxCertStore::Import(c.data, c.password); }), c.code) << c.what;
  const uint32_t corruptCode = CodeOf([&] { TPfxCertStore::Import(corrupt, "s3cret"); });
  EXPECT_TRUE(corruptCode == err::kInvalidData || corruptCode == err::kInvalidPassword)
      << corruptCode;

  // An empty password is a password like any other.
  const Bytes open = MakePfx("", ch.leafKey.get(), ch.leaf.get());
  EXPECT_EQ(TPfxCertStore::Import(open, "")->Certificates().size(), 1u);
}

TEST(MachineStore, PrivateKeyKeptApartOwnerOnlyAndGoesWithTheLastCopy) {
  TempDir root;
  Chain ch = MakeChain();
  auto pfx =
      TPfxCertStore::Import(MakePfx("pw", ch.leafKey.get(), ch.leaf.get(), {ch.root.get()}), "pw");
  auto my = TMachineStore::Open("MY", false, root.Path());
  auto webHosting = TMachineStore::Open("WebHosting", false, root.Path());
  // Both the root and the leaf go into both stores, but only the leaf carries a key. The key file
  // is named by thumbprint alone, so the two stores share one.
  for (const auto& c : pfx->Certificates()) {
    my->Add(*c, TAddDisposition::ReplaceExisting);
    webHosting->Add(*c, TAddDisposition::ReplaceExisting);
  }
  const std::string thumb = Sha1Hex(ch.leaf.get());
  const std::string keyFile = root.Path() + "/keys/" + thumb + ".key";
  ASSERT_TRUE(fs::exists(keyFile));
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ModeOf(root.Path() + "/keys"), 0700u);
  EXPECT_FALSE(fs::exists(root.Path() + "/keys/" + Sha1Hex(ch.root.get()) + ".key"));
  // The key file holds the leaf's own key, and nothing of it sits beside the certificates.
  BIO* bio = BIO_new_file(keyFile.c_str(), "r");
  // The file is PEM, and the key is matched against the leaf's public key, so a key stored under
  // the wrong thumbprint would be noticed.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(X509_check_private_key(ch.leaf.get(), k), 1);
  EVP_PKEY_free(k);
  for (const auto& e : fs::directory_iterator(my->Folder()))
    EXPECT_EQ(e.path().extension(), ".cer") << e.path();

  TSha1Hash h;
  std::copy_n(Sha1(ch.leaf.get()).begin(), 20, h.begin());
  TSha1Hash hr;
  std::copy_n(Sha1(ch.root.get()).begin(), 20, hr.begin());
  EXPECT_TRUE(my->HasPrivateKey(h));
  EXPECT_FALSE(my->HasPrivateKey(hr));
  // The key file exists, but the Root store does not hold this certificate: HasPrivateKey answers
  // for a certificate in its own store, not for the key folder.
  EXPECT_FALSE(TMachineStore::Open("Root", true, root.Path())->HasPrivateKey(h));

  auto leaf = my->FindBySha1(h.data(), h.size());
  // The first delete must leave the key, because the copy in WebHosting still needs it; the second
  // removes the last copy and the key with it.
  my->Delete(*leaf);
  EXPECT_TRUE(fs::exists(keyFile)) << "WebHosting still holds the certificate";
  webHosting->Delete(*leaf);
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST(MachineStore, SeveralProcessesAddAtOnce) {
  TempDir root;
  auto key = NewKey();
  constexpr int kProcs = 4, kEach = 15;
  std::vector<Bytes> ders;
  for (int p = 0; p < kProcs * kEach; ++p) {
    CertParams s;
    s.subject = {{"CN", "proc" + std::to_string(p)}};
    // Serials run from 1 to 60, which fits the single byte; raising kProcs * kEach above 255 would
    // make them repeat.
    s.serial = {static_cast<uint8_t>(p + 1)};
    ders.push_back(Der(MakeCert(s, key.get()).get()));
  }
  TMachineStore::Open("MY", false, root.Path());
  const auto codes = RunInChildrenAtOnce(kProcs, [&](int p) {
    int rc = 0;
    auto store = TMachineStore::Open("MY", false, root.Path());
    for (int i = 0; i < kEach; ++i) {
      // Each process has its own slice of 15: process 2 at i = 3 takes entry 33. No two processes
      // add the same certificate, so the total at the end is exact.
      const Bytes& d = ders[static_cast<size_t>(p * kEach + i)];
      store->Add(*TMachineCertificate::Parse(d.data(), d.size()), TAddDisposition::ReplaceExisting);
      // Every process also reads while the others write.
      std::vector<std::string> seen = Listed(*store);
      // This process has just finished an add and nobody deletes, so an empty listing would mean
      // that a reader lost sight of files while others were writing.
      if (seen.empty()) rc = 2;
    }
    return rc;
  });
  for (int rc : codes) EXPECT_EQ(rc, 0);
  auto store = TMachineStore::Open("MY", true, root.Path());
  // All 60 must be there: a smaller number would mean that one process undid or lost another's
  // add.
  EXPECT_EQ(Listed(*store).size(), static_cast<size_t>(kProcs * kEach));
  for (const auto& e : fs::directory_iterator(store->Folder()))
    EXPECT_NE(e.path().filename().string().rfind(".kvtmp", 0), 0u) << "temporary file left";
}

TEST(MachineStore, NoRightsToTheRootDeniesWritesButNotReads) {
  // A user who is not root and may still write to "/" is not being held back by permissions, so
  // taking rights away below would show nothing.
  if (::geteuid() != 0 && ::access("/", W_OK) == 0)
    GTEST_SKIP() << "cannot arrange a folder without rights";
  TempDir tmp;
  const std::string root = tmp / "machine";
  auto key = NewKey();
  CertParams s;
  s.subject = {{"CN", "listed"}};
  Bytes der = Der(MakeCert(s, key.get()).get());
  // The store is filled while the rights are still there, so that the child has something to list.
  TMachineStore::Open("MY", false, root)
      ->Add(*TMachineCertificate::Parse(der.data(), der.size()), TAddDisposition::ReplaceExisting);
  if (::geteuid() == 0) {
    // Root passes every permission check: the check runs as an unprivileged user instead.
    fs::permissions(tmp.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  } else {
    // Read and execute remain, so listing and opening files still work while creating or renaming
    // them does not.
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(root + "/stores/MY", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The child's exit code names the step that failed, from 10 to 13. The unprivileged flag matters
  // when the test runs as root, because the folders keep their owner and the child must not be
  // that owner.
  const int rc = RunInChild(
      [&] {
        // A null hash of length 0 must find nothing rather than match the one certificate there.
        if (TMachineStore::Open("MY", true, root)->FindBySha1(nullptr, 0)) return 10;
        size_t listed = 0;
        TMachineStore::Open("MY", true, root)->Enumerate([&](TCertificatePtr) {
          ++listed;
          return true;
        });
        if (listed != 1) return 11;
        // The refusal comes at the writable open itself, before any Add, for an existing store and
        // for one that would have to be created.
        if (CodeOf([&] { TMachineStore::Open("MY", false, root); }) != err::kAccessDenied)
          return 12;
        if (CodeOf([&] { TMachineStore::Open("NewStore", false, root); }) != err::kAccessDenied)
          return 13;
        return 0;
      },
      /*unprivileged=*/true);
  EXPECT_EQ(rc, 0);
  if (::geteuid() != 0) {
    // Write permission comes back so that the tree can be removed afterwards.
    fs::permissions(root + "/stores/MY", fs::perms::owner_all);
    fs::permissions(root, fs::perms::owner_all);
  }
}

TEST(FileOps, AtomicWriteKeepsTheOldFileOnFailureAndSetsExactMode) {
  TempDir tmp;
  const std::string target = tmp / "out.bin";
  const char first[] = "first";
  ASSERT_EQ(AtomicWriteFile(target, first, 5, 0600), 0u);
  EXPECT_EQ(ModeOf(target), 0600u);
  // A folder in the target's place: the write fails and leaves nothing behind.
  const std::string dirTarget = tmp / "adir";
  fs::create_directory(dirTarget);
  EXPECT_NE(AtomicWriteFile(dirTarget, first, 5, 0644), 0u);
  EXPECT_TRUE(fs::is_directory(dirTarget));
  // A missing parent folder is reported, not created.
  EXPECT_EQ(AtomicWriteFile(tmp / "missing/out.bin", first, 5, 0644), err::kPathNotFound);
  // Exactly out.bin and adir may be there; a temporary left by either failed write would raise the
  // count.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.Path())) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(ReadFile(target), (Bytes{'f', 'i', 'r', 's', 't'}));
}

TEST(MachineStore, PfxWithLegacyEncryptionImports) {
  // Older systems export certificates under RC2, which OpenSSL 3 keeps in its legacy provider.
  // The file is made in a library context of its own, so this process has not loaded it yet.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  // Loading a provider explicitly switches off OpenSSL's automatic loading of the default one in
  // that context, so both are loaded by name.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(ctx, "default");
  if (!legacy) {
    OSSL_PROVIDER_unload(deflt);
    OSSL_LIB_CTX_free(ctx);
    GTEST_SKIP() << "the legacy provider is not installed";
  }
  Chain ch = MakeChain();
  // The key is encrypted with triple DES and the certificate with 40-bit RC2, so the import fails
  // unless RC2 is available to it. The context argument makes the creation use the providers
  // loaded above.
  PKCS12* p12 = PKCS12_create_ex("old", "old", ch.leafKey.get(), ch.leaf.get(), nullptr,
                                 NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                 NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0, ctx, nullptr);
  ASSERT_NE(p12, nullptr);
  // A null pointer tells i2d_PKCS12 to allocate the buffer itself, which is why it is copied and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  Bytes pfx(der, der + n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  // The providers belong to the context, so they are unloaded before it is freed.
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(ctx);

  // From here on only the importer's own handling of the legacy provider counts, as the private
  // context is gone.
  auto imported = TPfxCertStore::Import(pfx, "old");
  ASSERT_EQ(imported->Certificates().size(), 1u);
  EXPECT_EQ(imported->Certificates()[0]->Thumbprint(), Sha1Hex(ch.leaf.get()));
  EXPECT_TRUE(imported->Certificates()[0]->CarriesPrivateKey());
}

// Files that common tools make besides the usual one: no integrity check (openssl pkcs12
// -nomac), two keys for two certificates (a keystore with two aliases), no key at all.
TEST(MachineStore, PfxWithoutMacTwoKeysOrNoKey) {
  Chain a = MakeChain("alias-one"), b = MakeChain("alias-two");
  // No MAC: read when the password decrypts it, refused as a wrong password otherwise.
  STACK_OF(X509)* cas = sk_X509_new_null();
  // The push takes no reference and sk_X509_free releases only the stack, so the root still
  // belongs to the chain and can be used again below.
  sk_X509_push(cas, a.root.get());
  // The -1 for the MAC iteration count makes OpenSSL leave the MAC out.
  PKCS12* p12 = PKCS12_create("pw", "nomac", a.leafKey.get(), a.leaf.get(), cas, 0, 0, 0, -1, 0);
  sk_X509_free(cas);
  ASSERT_NE(p12, nullptr);
  ASSERT_FALSE(PKCS12_mac_present(p12));
  const Bytes noMac = PfxBytes(p12);
  PKCS12_free(p12);
  auto imported = TPfxCertStore::Import(noMac, "pw");
  ASSERT_EQ(imported->Certificates().size(), 2u);
  EXPECT_EQ(imported->Certificates()[1]->Thumbprint(), Sha1Hex(a.leaf.get()));
  EXPECT_TRUE(imported->Certificates()[1]->CarriesPrivateKey());
  EXPECT_FALSE(imported->Certificates()[0]->CarriesPrivateKey());
  EXPECT_EQ(CodeOf([&] { TPfxCertStore::Import(noMac, "wrong"); }), err::kInvalidPassword);
  const Bytes noMacEmpty = MakePfxOfPairs("", {{a.leaf.get(), a.leafKey.get()}}, 0);
  EXPECT_TRUE(TPfxCertStore::Import(noMacEmpty, "")->Certificates()[0]->CarriesPrivateKey());

  // Two keys: each certificate with the key that matches it, whatever order the bags are in.
  const Bytes two = MakePfxOfPairs("pw", {{a.root.get(), nullptr},
                                          {a.leaf.get(), nullptr},
                                          {b.leaf.get(), b.leafKey.get()},
                                          {nullptr, a.leafKey.get()}});
  TempDir root;
  auto my = TMachineStore::Open("MY", false, root.Path());
  imported = TPfxCertStore::Import(two, "pw");
  const auto& certs = imported->Certificates();
  ASSERT_EQ(certs.size(), 3u);
  // The root has no key and comes first; the two leaves follow in the order of their bags.
  EXPECT_EQ(certs[0]->Thumbprint(), Sha1Hex(a.root.get()));
  EXPECT_EQ(certs[1]->Thumbprint(), Sha1Hex(a.leaf.get()));
  EXPECT_EQ(certs[2]->Thumbprint(), Sha1Hex(b.leaf.get()));
  for (const auto& c : certs) my->Add(*c, TAddDisposition::ReplaceExisting);
  // Reads both key files back and checks each against its leaf, which would expose two swapped
  // keys where CarriesPrivateKey() would not.
  for (X509* leaf : {a.leaf.get(), b.leaf.get()}) {
    BIO* bio = BIO_new_file((root.Path() + "/keys/" + Sha1Hex(leaf) + ".key").c_str(), "r");
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(X509_check_private_key(leaf, k), 1) << "the key of " << Sha1Hex(leaf);
    EVP_PKEY_free(k);
  }
  EXPECT_FALSE(fs::exists(root.Path() + "/keys/" + Sha1Hex(a.root.get()) + ".key"));

  // No key: the certificates, none carrying one.
  imported = TPfxCertStore::Import(MakePfx("pw", nullptr, a.leaf.get(), {a.root.get()}), "pw");
  ASSERT_EQ(imported->Certificates().size(), 2u);
  for (const auto& c : imported->Certificates()) EXPECT_FALSE(c->CarriesPrivateKey());
}

// Counts far above any tool's default are refused before anything is derived, with a message
// that says why; counts up to the cap are read.
TEST(MachineStore, PfxAskingForTooManyIterationsIsRefusedBeforeDeriving) {
  Chain ch = MakeChain("iterations");
  struct Case {
    const char* what;
    // One of the two is zero in each row; the other is the count under test.
    uint64_t kdf, mac;
    const char* count;  // in the message; nullptr: imported
  } cases[] = {
      {"key derivation of 20 million", 20'000'000, 0, "20000000"},
      {"integrity check of 20 million", 0, 20'000'000, "20000000"},
      {"integrity check of 2^31 - 1", 0, 2147483647, "2147483647"},
      // Below the cap the key is derived: its random bytes then do not decrypt.
      {"key derivation of 100,000", 100'000, 0, nullptr},
  };
  for (const auto& c : cases) {
    const Bytes pfx = MakeOverIteratedPfx(ch.leaf.get(), c.kdf, c.mac);
    std::string message;
    // The two kinds of exception give different strings, so the comparison below also tells which
    // kind was raised: a plain message for a refusal, a code for data that does not decrypt.
    try {
      TPfxCertStore::Import(pfx, "pw");
    } catch (const EOSError& e) {
      message = "EOSError " + std::to_string(e.ErrorCode());
    } catch (const Exception& e) {
      message = e.what();
    }
    if (!c.count) {
      EXPECT_EQ(message, "EOSError 13") << c.what;
      continue;
    }
    // For the second row this reads "asks for 20000000 iterations of its integrity check". A
    // non-zero kdf selects the other wording.
    EXPECT_EQ(message, std::string("The PKCS#12 file asks for ") + c.count + " iterations of its " +
                           (c.kdf ? "key derivation" : "integrity check") +
                           "; files that ask for more than 10000000 are refused, as deriving its "
                           "keys would take far too long.")
        << c.what;
  }
}

// The rows read without decoding the public key say what the full parse says.
TEST(MachineStore, RowsAgreeWithTheFullParse) {
  auto ec = NewKey();
  auto rsa = NewKey(2048);
  // The subjects differ in which attribute can serve as the display name, down to an empty
  // subject. The serials include a first byte of 0x80 and a leading zero, where sign handling
  // matters. Two end dates lie in 2050 or later, where certificates switch from two-digit to
  // four-digit years.
  struct Case {
    const char* what;
    CertParams params;
    EVP_PKEY* key;
  } cases[] = {
      {"common name, RSA", {{{"O", "Org"}, {"CN", "web01"}}, {0x05, 0x04, 0x03}}, rsa.get()},
      {"organisational unit", {{{"O", "Org"}, {"OU", "Unit"}}, {0x80}}, ec.get()},
      {"organisation", {{{"C", "DE"}, {"O", "Org \"Quoted\""}}, {0x00, 0x7F}}, ec.get()},
      {"e-mail attribute", {{{"emailAddress", "a@example.test"}}, {0x12, 0x34}}, ec.get()},
      {"alternative e-mail",
       {{{"C", "DE"}}, {0x01}, "20240101000000Z", "20500101000000Z", false, {}, {"b@example.test"}},
       ec.get()},
      {"first attribute", {{{"C", "FR"}, {"L", "Paris"}}, {0x01}}, ec.get()},
      {"no subject", {{}, {0x01}}, ec.get()},
      {"UTF-8 name, year 2100",
       {{{"CN", "Zürich ☃"}}, {0x01}, "20240101000000Z", "21000301000000Z"},
       ec.get()},
  };
  for (const auto& c : cases) {
    X509Ptr x = MakeCert(c.params, c.key);
    const Bytes der = Der(x.get());
    auto full = TMachineCertificate::Parse(der.data(), der.size());
    auto row = ReadCertRow(der.data(), der.size());
    ASSERT_TRUE(full && row) << c.what;
    EXPECT_EQ(row->Thumbprint, full->Thumbprint()) << c.what;
    EXPECT_EQ(row->Subject, full->SimpleDisplayName(false)) << c.what;
    EXPECT_EQ(row->Issuer, full->SimpleDisplayName(true)) << c.what;
    EXPECT_EQ(row->Info.SerialNumber, full->Info().SerialNumber) << c.what;
    EXPECT_EQ(row->Info.Issuer, full->Info().Issuer) << c.what;
    EXPECT_EQ(row->Info.Subject, full->Info().Subject) << c.what;
    std::tm t{};
    // The return value says whether there is an end date, and t is filled in by the same call.
    ASSERT_EQ(row->HasNotAfter, full->NotAfter(t)) << c.what;
    // timegm may normalise the structure it is given, so it works on a copy and leaves the row
    // alone.
    std::tm rowTime = row->NotAfter;
    EXPECT_EQ(timegm(&rowTime), timegm(&t)) << c.what;
    Bytes longer = der;
    longer.push_back(0);
    // Rows are as strict about length as Parse, so a file skipped by one reading is not listed by
    // the other.
    EXPECT_FALSE(ReadCertRow(longer.data(), longer.size())) << c.what;
    EXPECT_FALSE(ReadCertRow(der.data(), der.size() - 1)) << c.what;
  }
}

// Listing by rows skips what the store skips and sees changes made by others.
TEST(MachineStore, RowsListWhatEnumerateListsAndFollowChanges) {
  TempDir root;
  auto key = NewKey();
  auto store = TMachineStore::Open("MY", false, root.Path());
  std::vector<Bytes> ders;
  for (uint8_t i = 1; i <= 3; ++i) {
    CertParams s;
    s.subject = {{"CN", "row" + std::to_string(i)}};
    s.serial = {i};
    ders.push_back(Der(MakeCert(s, key.get()).get()));
    store->Add(*TMachineCertificate::Parse(ders.back().data(), ders.back().size()),
               TAddDisposition::ReplaceExisting);
  }
  const std::string dir = store->Folder();
  WriteFile(dir + "/" + std::string(40, 'a') + ".cer", {0x30, 0x03, 0x02, 0x01, 0x00});
  WriteFile(dir + "/" + std::string(40, 'c') + ".cer", ders[0]);  // not its hash
  // Opens the store anew on each call, so every listing reflects the folder as it is at that
  // moment.
  auto rows = [&] {
    std::vector<std::string> out;
    TMachineStore::Open("MY", true, root.Path())->EnumerateRows([&](const TCertRowPtr& r) {
      out.push_back(r->Thumbprint);
      return true;
    });
    return out;
  };
  EXPECT_EQ(rows(), Listed(*store));
  EXPECT_EQ(rows().size(), 3u);
  // Another program removes one file and puts a corrupt one in another's place.
  auto fresh = TMachineStore::Open("MY", true, root.Path());
  // The temporary certificate and hash live until the end of the full expression, long enough for
  // the look-up to use their bytes.
  const auto first = fresh->FindRow(
      Sha1(TMachineCertificate::Parse(ders[0].data(), ders[0].size())->Handle()).data(), 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Subject, "row1");
  // Rows come in thumbprint order, not in the order of ders, so the files to damage are picked
  // from this list and not by certificate number.
  const std::vector<std::string> before = rows();
  fs::remove(dir + "/" + before[0] + ".cer");
  WriteFile(dir + "/" + before[1] + ".cer", {0x30, 0x00});
  EXPECT_EQ(rows(), std::vector<std::string>{before[2]});
  auto later = TMachineStore::Open("MY", true, root.Path());
  // Entry 0 was removed and entry 1 broken, so only entry 2 is still found.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(later->FindRow(HexToBytes(before[i]).data(), 20) != nullptr, i == 2) << i;
}

// Reading ahead for a long listing gives the rows the look-ups give one by one, reads them
// before they are asked for, and follows files removed or broken since.
TEST(MachineStore, ReadingAheadGivesTheRowsOfTheLookUps) {
  TempDir root;
  auto key = NewKey();
  const std::string dir = TMachineStore::Open("MY", false, root.Path())->Folder();
  std::vector<Bytes> ders;
  std::vector<TSha1Hash> hashes;
  for (int i = 0; i < 300; ++i) {
    CertParams s;
    s.subject = {{"CN", "ahead" + std::to_string(i)}};
    // Two bytes of the serial carry i, since one would repeat after 256: i = 299 gives {1, 43, 1}.
    s.serial = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
    X509Ptr x = MakeCert(s, key.get());
    ders.push_back(Der(x.get()));
    // Written straight into the folder under its thumbprint, which is all the store needs to
    // accept a file.
    WriteFile(dir + "/" + Sha1Hex(x.get()) + ".cer", ders.back());
    const Bytes h = Sha1(x.get());
    hashes.emplace_back();
    std::copy(h.begin(), h.end(), hashes.back().begin());
  }
  // No certificate here has this hash; it checks that reading ahead copes with an entry that has
  // no file.
  TSha1Hash unknown{};
  unknown.fill(0x5A);
  hashes.push_back(unknown);
  ForgetCertRows();
  auto store = TMachineStore::Open("MY", true, root.Path());
  store->PrefetchRows(hashes);
  // Read ahead: a file removed afterwards is still answered by this store object.
  fs::remove(dir + "/" + BytesToHex(hashes[7].data(), 20) + ".cer");
  // Stops at ders.size(), which leaves out the unknown hash at the end of the list. Entry 7 must
  // be found although its file is already gone, which proves that its row was read before it was
  // asked for.
  for (size_t i = 0; i < ders.size(); ++i) {
    const TCertRowPtr row = store->FindRow(hashes[i].data(), 20);
    ASSERT_TRUE(row) << i;
    EXPECT_EQ(row->Subject, ReadCertRow(ders[i].data(), ders[i].size())->Subject) << i;
  }
  EXPECT_FALSE(store->FindRow(unknown.data(), 20));
  // Another program removes one more file and breaks another: a new look follows.
  fs::remove(dir + "/" + BytesToHex(hashes[8].data(), 20) + ".cer");
  WriteFile(dir + "/" + BytesToHex(hashes[9].data(), 20) + ".cer", {0x30, 0x00});
  auto later = TMachineStore::Open("MY", true, root.Path());
  // The list still names files that are gone or broken, and reading ahead must pass over them
  // without failing.
  later->PrefetchRows(hashes);
  // Entries 7 and 8 were removed and 9 was broken, so 0 to 6 and 10 to 299 are found.
  for (size_t i = 0; i < ders.size(); ++i)
    EXPECT_EQ(later->FindRow(hashes[i].data(), 20) != nullptr, i < 7 || i > 9) << i;
}
