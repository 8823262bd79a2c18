// RSA key pairs, the key file writers and the PEM key reader.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "OpenSSLTestSupport.h"

using namespace kv;
using namespace kvtest;

namespace {

const BIGNUM* Modulus(const EVP_PKEY* key) {
  const RSA* rsa = ::EVP_PKEY_get0_RSA(key);
  return rsa != nullptr ? ::RSA_get0_n(rsa) : nullptr;
}

bool SameKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  return ::EVP_PKEY_eq(a, b) == 1;
}

// Limits the size of files this process may write (writes beyond it fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &mOld);
    mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mOld;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mOldHandler);
  }

 private:
  rlimit mOld{};
  void (*mOldHandler)(int) = nullptr;
};

}  // namespace

TEST(RSAKeyPair, DefaultPairIs4096BitsWrittenAsFourFiles) {
  TRSAKeyPair pair;
  EXPECT_EQ(pair.KeyLength(), 4096);
  EXPECT_EQ(pair.RSA(), nullptr);
  EXPECT_EQ(pair.Key(), nullptr);
  pair.SetPassword("ignored");  // no operation reads it: the files stay unencrypted
  pair.GenerateNew();
  ASSERT_NE(pair.RSA(), nullptr);
  ASSERT_NE(pair.Key(), nullptr);

  TempDir dir;
  pair.WriteKeysToDefaultFiles(dir.Path().string());  // no trailing delimiter
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"PrivateKey.pem", "PrivateKeyRSA.pem",
                                                           "PublicKey.pem", "PublicKeyRSA.pem"}));
  struct Expect {
    const char* file;
    const char* header;
    int mode;
  } files[] = {
      {"PrivateKeyRSA.pem", "-----BEGIN RSA PRIVATE KEY-----\n", 0600},
      {"PublicKeyRSA.pem", "-----BEGIN RSA PUBLIC KEY-----\n", -2},
      {"PrivateKey.pem", "-----BEGIN PRIVATE KEY-----\n", 0600},
      {"PublicKey.pem", "-----BEGIN PUBLIC KEY-----\n", -2},
  };
  for (const auto& f : files) {
    const std::string text = ReadFile(dir.File(f.file));
    EXPECT_EQ(text.rfind(f.header, 0), 0u) << f.file << "\n" << text.substr(0, 40);
    EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos) << f.file;
    if (f.mode > 0) {
      EXPECT_EQ(FileMode(dir.File(f.file)), f.mode) << f.file;
    } else {
      EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << f.file << " holds no private key";
    }
  }

  // The openssl command checks both private forms and reads both public forms.
  for (const char* args :
       {"rsa -check -noout -in PrivateKeyRSA.pem", "pkey -noout -in PrivateKey.pem",
        "rsa -RSAPublicKey_in -pubin -noout -in PublicKeyRSA.pem",
        "pkey -pubin -noout -in PublicKey.pem"}) {
    const auto r = RunCommand("cd " + Sh(dir.Path().string()) + " && openssl " + args);
    EXPECT_EQ(r.ExitCode, 0) << args << "\n" << r.Output;
  }
  const auto check =
      RunCommand("openssl rsa -check -noout -in " + Sh(dir.File("PrivateKeyRSA.pem")));
  EXPECT_NE(check.Output.find("RSA key ok"), std::string::npos) << check.Output;

  // Both private files describe the generated key, with a 4096-bit modulus and exponent 65537.
  auto rsaForm = LoadPEMPrivateKey(dir.File("PrivateKeyRSA.pem"));
  auto pkcs8Form = LoadPEMPrivateKey(dir.File("PrivateKey.pem"));
  auto publicForm = LoadPEMPublicKey(dir.File("PublicKey.pem"));
  ASSERT_TRUE(rsaForm && pkcs8Form && publicForm);
  EXPECT_TRUE(SameKey(rsaForm.get(), pair.Key()));
  EXPECT_TRUE(SameKey(pkcs8Form.get(), pair.Key()));
  EXPECT_TRUE(SameKey(publicForm.get(), pair.Key()));
  EXPECT_EQ(::BN_num_bits(Modulus(rsaForm.get())), 4096);
  EXPECT_TRUE(::BN_is_word(RSA_e(pair.RSA()), 65537));
  EXPECT_EQ(::BN_cmp(RSA_n(pair.RSA()), Modulus(rsaForm.get())), 0);
}

TEST(RSAKeyPair, EachGenerationReplacesThePair) {
  TRSAKeyPair pair;
  pair.SetKeyLength(1024);
  pair.GenerateNew();
  PKeyOwn first(::EVP_PKEY_dup(pair.Key()));
  pair.GenerateNew();
  EXPECT_FALSE(SameKey(first.get(), pair.Key()));
  EXPECT_EQ(::EVP_PKEY_get0_RSA(pair.Key()), pair.RSA()) << "the key object holds the new RSA key";
  pair.Reset();
  EXPECT_EQ(pair.RSA(), nullptr);
  EXPECT_EQ(pair.Key(), nullptr);
}

TEST(RSAKeyPair, FailedGenerationLeavesThePairEmpty) {
  TRSAKeyPair pair;
  pair.SetKeyLength(1024);
  pair.GenerateNew();
  pair.SetKeyLength(100);  // below the library's minimum
  const auto msg =
      ExpectRaises([&] { pair.GenerateNew(); }, "[OpenSSL] [RSA] Unable to generate key pair");
  EXPECT_EQ(MessageLines(msg).size(), 3u) << msg;
  EXPECT_EQ(pair.RSA(), nullptr);
  EXPECT_EQ(pair.Key(), nullptr);
}

TEST(KeyWriters, FailuresRaiseTheWritersMessage) {
  TempDir dir;
  auto& pair = SharedKeyPair();
  const std::string missing = dir.File("no-such-folder/key.pem");
  struct Case {
    std::function<void()> write;
    const char* message;
  } cases[] = {
      {[&] { WriteRSAPrivateKeyFile(missing, pair.RSA()); }, "[OpenSSL] [RSA] Unable to write key"},
      {[&] { WriteRSAPublicKeyFile(missing, pair.RSA()); }, "[OpenSSL] [RSA] Unable to write key"},
      {[&] { WritePrivateKeyFile(missing, pair.Key()); }, "[OpenSSL] [PEM] Unable to write key"},
      {[&] { WritePublicKeyFile(missing, pair.Key()); }, "[OpenSSL] [PEM] Unable to write key"},
  };
  for (const auto& c : cases) {
    ::ERR_clear_error();
    const auto msg = ExpectRaises(c.write, c.message);
    // The error line names the failed open.
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{});
  // An empty pair has nothing to write: the first writer refuses and writes nothing.
  TRSAKeyPair empty;
  ExpectRaises([&] { empty.WriteKeysToDefaultFiles(dir.Dir()); },
               "[OpenSSL] [RSA] Unable to write key");
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{});
}

TEST(KeyWriters, PrivateKeyReplacesAnExistingFileOwnerOnly) {
  TempDir dir;
  const std::string file = dir.File("PrivateKey.pem");
  WriteFile(file, "old content");
  ::chmod(file.c_str(), 0644);
  WritePrivateKeyFile(file, SharedKeyPair().Key());
  EXPECT_EQ(FileMode(file), 0600);
  auto back = LoadPEMPrivateKey(file);
  ASSERT_TRUE(back);
  EXPECT_TRUE(SameKey(back.get(), SharedKeyPair().Key()));
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"PrivateKey.pem"}) << "no temporary left";
}

TEST(KeyWriters, FailedWriteKeepsTheExistingFile) {
  TempDir dir;
  const std::string file = dir.File("PrivateKeyRSA.pem");
  WriteFile(file, "the previous key");
  {
    FileSizeLimit limit(100);  // the key's PEM text is far longer
    ExpectRaises([&] { WriteRSAPrivateKeyFile(file, SharedKeyPair().RSA()); },
                 "[OpenSSL] [RSA] Unable to write key");
  }
  EXPECT_EQ(ReadFile(file), "the previous key");
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"PrivateKeyRSA.pem"});
}

TEST(PEMKeyReader, ReadsPrivateKeysAndRefusesEverythingElse) {
  TempDir dir;
  auto& pair = SharedKeyPair();
  pair.WriteKeysToDefaultFiles(dir.Dir());
  for (const char* name : {"PrivateKeyRSA.pem", "PrivateKey.pem"}) {
    EVP_PKEY* key = NewEVPKey();
    TPEMKeyReader::ReadPrivateKeyPEM(dir.File(name), key);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(SameKey(key, pair.Key())) << name;
    FreeEVPKey(key);
  }

  // A pass-phrase protected key (made by the openssl command) is refused without a prompt.
  const auto enc =
      RunCommand("openssl pkey -in " + Sh(dir.File("PrivateKey.pem")) +
                 " -aes256 -passout pass:secret -out " + Sh(dir.File("Encrypted.pem")));
  ASSERT_EQ(enc.ExitCode, 0) << enc.Output;
  WriteFile(dir.File("Garbage.pem"), "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n");
  WriteFile(dir.File("Empty.pem"), "");
  for (const char* name : {"PublicKey.pem", "PublicKeyRSA.pem", "Encrypted.pem", "Garbage.pem",
                           "Empty.pem", "None.pem"}) {
    EVP_PKEY* key = NewEVPKey();
    ExpectRaises([&] { TPEMKeyReader::ReadPrivateKeyPEM(dir.File(name), key); },
                 "[OpenSSL] [PEM] Unable to read private key");
    FreeEVPKey(key);
  }
}

TEST(ECKeyPair, P256KeyWrittenOwnerOnlyAndSigningItsRequest) {
  TECKeyPair pair;
  EXPECT_EQ(pair.Key(), nullptr);
  pair.GenerateNew();
  ASSERT_NE(pair.Key(), nullptr);
  EVP_PKEY* first = pair.Key();
  TECKeyPair other;
  other.GenerateNew();
  EXPECT_FALSE(SameKey(first, other.Key())) << "every generation makes a new key";

  TempDir dir;
  WriteFile(dir.File("site_private.pem"), "the old key");
  ::chmod(dir.File("site_private.pem").c_str(), 0644);
  WritePrivateKeyFile(dir.File("site_private.pem"), pair.Key());
  EXPECT_EQ(FileMode(dir.File("site_private.pem")), 0600);
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"site_private.pem"})
      << "no temporary file left behind";
  const std::string pem = ReadFile(dir.File("site_private.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8, unencrypted";

  // The openssl command reads it as a valid named-curve P-256 key.
  const auto key =
      RunCommand("openssl ec -check -noout -text -in " + Sh(dir.File("site_private.pem")));
  ASSERT_EQ(key.ExitCode, 0) << key.Output;
  EXPECT_NE(key.Output.find("ASN1 OID: prime256v1"), std::string::npos) << key.Output;
  EXPECT_NE(key.Output.find("NIST CURVE: P-256"), std::string::npos) << key.Output;
  EXPECT_NE(key.Output.find("EC Key valid."), std::string::npos) << key.Output;

  // The toolkit's reader gives the same key back.
  EVP_PKEY* read = NewEVPKey();
  TPEMKeyReader::ReadPrivateKeyPEM(dir.File("site_private.pem"), read);
  EXPECT_TRUE(SameKey(read, pair.Key()));
  FreeEVPKey(read);

  // A request built and signed with it: ecdsa-with-SHA256, the key's public half, its names.
  TX509Certificate cert(pair.Key());
  cert.SetCommonName("example.org");
  cert.SetAltName("www.example.org");
  cert.GenerateRequest();
  TMemoryStream stream;
  WriteX509RequestToStream(stream, cert.X509_REQ());
  WriteFile(dir.File("req.pem"), stream.DataString());
  const auto req = RunCommand("openssl req -verify -noout -text -in " + Sh(dir.File("req.pem")));
  ASSERT_EQ(req.ExitCode, 0) << req.Output;
  for (const char* part : {"verify OK", "Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256",
                           "Signature Algorithm: ecdsa-with-SHA256", "DNS:www.example.org"})
    EXPECT_NE(req.Output.find(part), std::string::npos) << part << "\n" << req.Output;
  const auto pub =
      RunCommand("openssl pkey -pubout -in " + Sh(dir.File("site_private.pem")) + " -out " +
                 Sh(dir.File("pub.pem")) + " && openssl req -noout " + "-pubkey -in " +
                 Sh(dir.File("req.pem")) + " | cmp - " + Sh(dir.File("pub.pem")));
  EXPECT_EQ(pub.ExitCode, 0) << pub.Output;

  pair.Reset();
  EXPECT_EQ(pair.Key(), nullptr);
}
