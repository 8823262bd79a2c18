// PEM to DER and PEM to PKCS#12 conversion.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <optional>
#include <regex>

#include "KV.Common.Strings.h"
#include "OpenSSLTestSupport.h"

using namespace kv;
using namespace kvtest;

namespace {

// A folder with a certificate and its key (site.crt, site.key) and two CA certificates, one of
// them in a folder whose name holds a blank.
class ConvertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Make(SharedKeyPair(), "site.example", dir.Dir(), "site");
    fs::create_directory(dir.File("ca dir"));
    Make(OtherKeyPair(), "CA One", dir.Dir(), "ca1");
    Make(OtherKeyPair(), "CA Two", dir.File("ca dir") + "/", "ca2");
    cert = dir.File("site.crt");
    key = dir.File("site.key");
    ca1 = dir.File("ca1.crt");
    ca2 = dir.File("ca dir/ca2.crt");
    out = dir.File("site.pfx");
  }

  static void Make(TRSAKeyPair& pair, const std::string& cn, const std::string& folder,
                   const std::string& base) {
    TX509Certificate c(pair.Key());
    c.SetCommonName(cn);
    c.GenerateNewSelfSigned();
    WriteX509PEMFile(folder + base + ".crt", c.X509());
    WritePrivateKeyFile(folder + base + ".key", pair.Key());
  }

  // The common names of the certificates in a PKCS#12 file, in bag order, read by the openssl
  // command with the password; empty when it cannot read the file.
  std::vector<std::string> Subjects(const std::string& file, const std::string& password) {
    const auto r =
        RunCommand("openssl pkcs12 -nokeys -passin " + Sh("pass:" + password) + " -in " + Sh(file));
    std::vector<std::string> cns;
    if (r.ExitCode != 0) return cns;
    std::regex subject("subject=.*CN ?= ?([^,\n]+)");
    for (std::sregex_iterator it(r.Output.begin(), r.Output.end(), subject), end; it != end; ++it)
      cns.push_back((*it)[1]);
    return cns;
  }

  TempDir dir;
  std::string cert, key, ca1, ca2, out;
};

}  // namespace

TEST_F(ConvertFiles, PEMToDERWritesTheFirstCertificateOfAChain) {
  WriteFile(dir.File("chain.pem"), ReadFile(cert) + ReadFile(ca1));
  TX509CertificateConverter::ConvertPEMToDER(dir.File("chain.pem"), dir.File("chain.cer"));
  const auto r =
      RunCommand("openssl x509 -outform DER -in " + Sh(cert) + " -out " + Sh(dir.File("o.der")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadBytes(dir.File("chain.cer")), ReadBytes(dir.File("o.der")));
}

TEST_F(ConvertFiles, PEMToDERFailuresLeaveTheOutput) {
  WriteFile(dir.File("old.cer"), "previous");
  WriteFile(dir.File("notpem.pem"), "hello");
  for (const std::string& input : {dir.File("none.pem"), dir.File("notpem.pem"), key}) {
    ExpectRaises([&] { TX509CertificateConverter::ConvertPEMToDER(input, dir.File("old.cer")); },
                 "[OpenSSL] [PEM] Unable to read certificate");
    EXPECT_EQ(ReadFile(dir.File("old.cer")), "previous");
  }
  ExpectRaises([&] { TX509CertificateConverter::ConvertPEMToDER(cert, dir.File("no/x.cer")); },
               "[OpenSSL] Unable to write certificate");
  // The input itself may be the output (a PEM file named .cer).
  WriteFile(dir.File("self.cer"), ReadFile(cert));
  TX509CertificateConverter::ConvertPEMToDER(dir.File("self.cer"), dir.File("self.cer"));
  auto x = LoadPEMCertificate(cert);
  const auto der = ReadBytes(dir.File("self.cer"));
  const unsigned char* p = der.data();
  X509Own back(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(::X509_cmp(back.get(), x.get()), 0);
}

TEST_F(ConvertFiles, PKCS12HoldsKeyCertificateAndCAsInOrder) {
  struct Case {
    std::string caList;
    std::vector<std::string> subjects;
  } cases[] = {
      {"", {"site.example"}},
      {ca1, {"site.example", "CA One"}},
      {ca1 + ",\"" + ca2 + "\"", {"site.example", "CA One", "CA Two"}},
      // A certificate already included is not repeated.
      {"  " + ca1 + " ,  " + ca1, {"site.example", "CA One"}},
      {"\"" + ca2 + "\" " + ca1, {"site.example", "CA Two", "CA One"}},
  };
  for (const auto& c : cases) {
    fs::remove(out);
    TX509CertificateConverter::ConvertPEMToPKCS12(cert, key, out, c.caList, "pass word", "My Site");
    EXPECT_EQ(Subjects(out, "pass word"), c.subjects) << c.caList;
    EXPECT_EQ(FileMode(out), 0600);
  }

  // libcrypto reads it back: the MAC under the password, the key, the certificate, its
  // friendly name.
  BIO* bio = ::BIO_new_file(out.c_str(), "rb");
  PKCS12* p12 = ::d2i_PKCS12_bio(bio, nullptr);
  ::BIO_free(bio);
  ASSERT_NE(p12, nullptr);
  EXPECT_EQ(::PKCS12_verify_mac(p12, "pass word", -1), 1);
  EXPECT_EQ(::PKCS12_verify_mac(p12, "wrong", -1), 0);
  EVP_PKEY* pkey = nullptr;
  X509* x = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(::PKCS12_parse(p12, "pass word", &pkey, &x, &ca), 1);
  EXPECT_TRUE(::EVP_PKEY_eq(pkey, SharedKeyPair().Key()));
  auto original = LoadPEMCertificate(cert);
  EXPECT_EQ(::X509_cmp(x, original.get()), 0);
  int len = 0;
  const unsigned char* alias = ::X509_alias_get0(x, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), len), "My Site");
  EXPECT_EQ(sk_X509_num(ca), 2);
  ::EVP_PKEY_free(pkey);
  ::X509_free(x);
  sk_X509_pop_free(ca, ::X509_free);
  ::PKCS12_free(p12);

  // The library's defaults protect it.
  const auto info =
      RunCommand("openssl pkcs12 -info -noout -passin " + Sh("pass:pass word") + " -in " + Sh(out));
  EXPECT_EQ(info.ExitCode, 0) << info.Output;
  EXPECT_NE(info.Output.find("MAC: sha256, Iteration 2048"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048"),
            std::string::npos)
      << info.Output;
}

TEST_F(ConvertFiles, EmptyPasswordStillProtectsTheFile) {
  TX509CertificateConverter::ConvertPEMToPKCS12(cert, key, out, "", "", "");
  EXPECT_EQ(Subjects(out, ""), std::vector<std::string>{"site.example"});
  EXPECT_TRUE(Subjects(out, "x").empty()) << "another password does not open it";
  const auto info = RunCommand("openssl pkcs12 -info -noout -passin pass: -in " + Sh(out));
  EXPECT_NE(info.Output.find("MAC: sha256"), std::string::npos) << info.Output;
}

TEST_F(ConvertFiles, PKCS12FailuresLeaveAnExistingOutputUntouched) {
  WriteFile(dir.File("empty.pem"), "");
  struct Case {
    std::string cert, key, caList, message;
  } cases[] = {
      {cert, dir.File("none.key"), "", "[OpenSSL] [PEM] Unable to read private key"},
      // The key is read before the certificate.
      {dir.File("none.crt"), dir.File("none.key"), "",
       "[OpenSSL] [PEM] Unable to read private key"},
      {cert, cert, "", "[OpenSSL] [PEM] Unable to read private key"},
      {dir.File("none.crt"), key, "", "[OpenSSL] [PEM] Unable to read certificate"},
      {key, key, "", "[OpenSSL] [PEM] Unable to read certificate"},
      {cert, key, dir.File("empty.pem"), "[OpenSSL] [PEM] Unable to read certificate"},
      // Unquoted, a name with a blank is split at it.
      {cert, key, ca1 + "," + ca2, "[OpenSSL] [PEM] Unable to read certificate"},
      // Two commas in a row give an empty name.
      {cert, key, ca1 + ",," + ca1, "[OpenSSL] [PEM] Unable to read certificate"},
      {cert, key, ca1 + ",", "[OpenSSL] [PEM] Unable to read certificate"},
      // A key that does not belong to the certificate.
      {cert, dir.File("ca1.key"), "", "[OpenSSL] Error calling PKCS12_create(): "},
  };
  for (const auto& c : cases) {
    WriteFile(out, "previous pfx");
    ExpectRaises(
        [&] {
          TX509CertificateConverter::ConvertPEMToPKCS12(c.cert, c.key, out, c.caList, "pw", "");
        },
        c.message);
    EXPECT_EQ(ReadFile(out), "previous pfx") << c.caList;
  }
  ::ERR_clear_error();
  const auto names = ListDir(dir.Path());
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) {
    return n.find("kvtmp") != std::string::npos;
  })) << "no temporary file left";
}

TEST_F(ConvertFiles, PKCS12OutputThatCannotBeCreatedRaises) {
  const std::string missing = dir.File("no-such-folder/site.pfx");
  ::ERR_clear_error();  // the fixture's refused subject entries
  const auto msg = ExpectRaises(
      [&] { TX509CertificateConverter::ConvertPEMToPKCS12(cert, key, missing, "", "pw", ""); },
      "[OpenSSL] Could not create file \"" + missing + "\".");
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(missing));
}

namespace {

// A real chain made by the openssl command: root CA -> intermediate CA -> leaf (with its key),
// the files an administrator gets from a CA: the leaf, fullchain.pem (leaf + intermediate),
// chain.pem (intermediate), ca-bundle.crt (intermediate + root), root.pem.
class ChainFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = Sh(dir.Path().string());
    const auto r = RunCommand(
        "cd " + d + " && " +
        "printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ca.ext && "
        "printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:site.example\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > leaf.ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 "
        "-subj /CN=Test\\ Root -keyout root.key -out root.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
        "/CN=Test\\ Intermediate -keyout int.key -out int.csr && "
        "openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3 "
        "-extfile ca.ext -out chain.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=site.example -keyout site.key "
        "-out site.csr && "
        "openssl x509 -req -in site.csr -CA chain.pem -CAkey int.key -set_serial 3 -days 3 "
        "-extfile leaf.ext -out site.pem && "
        "cat site.pem chain.pem > fullchain.pem && cat chain.pem root.pem > ca-bundle.crt");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }

  // The subjects of the certificates of a PKCS#12 file as `openssl pkcs12 -info` lists them,
  // in bag order; the key bag's presence in `hasKey`.
  std::vector<std::string> Info(const std::string& file, bool* hasKey = nullptr) {
    const auto r = RunCommand("openssl pkcs12 -info -nodes -passin pass:pw -in " + Sh(file));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    if (hasKey) *hasKey = r.Output.find("-----BEGIN PRIVATE KEY-----") != std::string::npos;
    std::vector<std::string> cns;
    std::regex subject("subject=CN ?= ?([^\n]+)");
    for (std::sregex_iterator it(r.Output.begin(), r.Output.end(), subject), end; it != end; ++it)
      cns.push_back((*it)[1]);
    return cns;
  }

  // openssl verify of the PKCS#12's own certificate against the root, its CA certificates as
  // the untrusted chain.
  CommandResult VerifyChain(const std::string& file) {
    const std::string d = Sh(dir.Path().string());
    return RunCommand("cd " + d + " && openssl pkcs12 -nokeys -clcerts -passin pass:pw -in " +
                      Sh(file) + " -out p12leaf.pem && openssl pkcs12 -nokeys -cacerts " +
                      "-passin pass:pw -in " + Sh(file) + " -out p12cas.pem && openssl verify " +
                      "-x509_strict -CAfile root.pem -untrusted p12cas.pem -verify_hostname " +
                      "site.example p12leaf.pem");
  }

  TempDir dir;
};

}  // namespace

TEST_F(ChainFiles, BundlesAndFullChainsKeepEveryCertificateInFileOrder) {
  struct Case {
    std::string cert, caList;
    std::vector<std::string> subjects;
  } cases[] = {
      // A CA's bundle: every certificate, in file order.
      {"site.pem", "ca-bundle.crt", {"site.example", "Test Intermediate", "Test Root"}},
      // A full chain: the certificate of the key, the rest as CA certificates.
      {"fullchain.pem", "", {"site.example", "Test Intermediate"}},
      {"fullchain.pem", "root.pem", {"site.example", "Test Intermediate", "Test Root"}},
      // The chain repeated in the CA field is not doubled.
      {"fullchain.pem", "ca-bundle.crt", {"site.example", "Test Intermediate", "Test Root"}},
  };
  for (const auto& c : cases) {
    const std::string out = dir.File("site.pfx");
    fs::remove(out);
    std::string cas;
    for (const std::string& name : SplitCommaText(c.caList))
      cas += (cas.empty() ? "" : ",") + dir.File(name);
    TX509CertificateConverter::ConvertPEMToPKCS12(dir.File(c.cert), dir.File("site.key"), out, cas,
                                                  "pw", "site");
    bool hasKey = false;
    EXPECT_EQ(Info(out, &hasKey), c.subjects) << c.cert << " + " << c.caList;
    EXPECT_TRUE(hasKey);
    if (c.subjects.size() >= 2) {
      const auto v = VerifyChain(out);
      EXPECT_EQ(v.ExitCode, 0) << c.cert << ": " << v.Output;
    }
  }
  // With the leaf last in the file, it is still the certificate of the key.
  WriteFile(dir.File("reversed.pem"),
            ReadFile(dir.File("chain.pem")) + ReadFile(dir.File("site.pem")));
  TX509CertificateConverter::ConvertPEMToPKCS12(dir.File("reversed.pem"), dir.File("site.key"),
                                                dir.File("r.pfx"), "", "pw", "");
  EXPECT_EQ(Info(dir.File("r.pfx")),
            (std::vector<std::string>{"site.example", "Test Intermediate"}));
  const auto v = VerifyChain(dir.File("r.pfx"));
  EXPECT_EQ(v.ExitCode, 0) << v.Output;
}

TEST_F(ChainFiles, DERAndTrustedCertificateInputsAreCertificates) {
  const std::string d = Sh(dir.Path().string());
  const auto r = RunCommand("cd " + d +
                            " && openssl x509 -in site.pem -outform DER -out site.cer"
                            " && openssl x509 -in chain.pem -outform DER -out chain.cer"
                            " && openssl x509 -in root.pem -trustout -addtrust serverAuth"
                            " -out root-trusted.pem"
                            " && openssl x509 -in site.pem -trustout -out site-trusted.pem");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  ASSERT_NE(ReadFile(dir.File("root-trusted.pem")).find("BEGIN TRUSTED CERTIFICATE"),
            std::string::npos);

  // PEM to DER from each form gives the certificate's DER bytes.
  for (const char* input : {"site.cer", "site-trusted.pem", "site.pem"}) {
    const std::string out = dir.File(std::string(input) + ".der");
    TX509CertificateConverter::ConvertPEMToDER(dir.File(input), out);
    EXPECT_EQ(ReadBytes(out), ReadBytes(dir.File("site.cer"))) << input;
  }

  // PKCS#12 from a DER certificate and DER or trusted CA certificates.
  const std::string out = dir.File("site.pfx");
  TX509CertificateConverter::ConvertPEMToPKCS12(
      dir.File("site.cer"), dir.File("site.key"), out,
      dir.File("chain.cer") + "," + dir.File("root-trusted.pem"), "pw", "");
  EXPECT_EQ(Info(out),
            (std::vector<std::string>{"site.example", "Test Intermediate", "Test Root"}));
  const auto v = VerifyChain(out);
  EXPECT_EQ(v.ExitCode, 0) << v.Output;

  // The readers: every form, in order; a damaged block after good ones is refused.
  EXPECT_EQ(ReadX509CertificatesFile(dir.File("ca-bundle.crt")).size(), 2u);
  EXPECT_EQ(ReadX509CertificatesFile(dir.File("site.cer")).size(), 1u);
  EXPECT_EQ(ReadX509Certificates(ReadFile(dir.File("fullchain.pem"))).size(), 2u);
  WriteFile(dir.File("damaged.pem"), ReadFile(dir.File("site.pem")) +
                                         "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                         "-----END CERTIFICATE-----\n");
  for (const std::string& bad : {dir.File("damaged.pem"), dir.File("site.key"), dir.Dir()}) {
    ExpectRaises([&] { (void)ReadX509CertificatesFile(bad); },
                 "[OpenSSL] [PEM] Unable to read certificate");
  }
  ::ERR_clear_error();
}

TEST_F(ChainFiles, ProtectedKeyAsksItsPassPhraseOnce) {
  const auto enc = RunCommand("cd " + Sh(dir.Path().string()) +
                              " && openssl pkey -in site.key -aes256 -passout pass:s3cret"
                              " -out enc.key && openssl rsa -in site.key -des3 -traditional"
                              " -passout pass:s3cret -out enc-rsa.key");
  ASSERT_EQ(enc.ExitCode, 0) << enc.Output;
  for (const char* keyFile : {"enc.key", "enc-rsa.key"}) {
    const std::string keyName = dir.File(keyFile);
    struct Case {
      std::optional<std::string> answer;  // nullopt: the user declines
      std::string outcome;                // first message line; empty: converted
    } cases[] = {
        {"s3cret", ""},
        {"wrong", "Wrong pass phrase for the private key file \"" + keyName + "\""},
        {std::nullopt, "Operation aborted"},
    };
    for (const auto& c : cases) {
      const std::string out = dir.File("site.pfx");
      WriteFile(out, "previous pfx");
      std::vector<std::string> asked;
      const TPassphraseProvider provider = [&](const std::string& file, std::string& phrase) {
        asked.push_back(file);
        if (!c.answer) return false;
        phrase = *c.answer;
        return true;
      };
      const auto run = [&] {
        TX509CertificateConverter::ConvertPEMToPKCS12(dir.File("fullchain.pem"), keyName, out, "",
                                                      "pw", "", provider);
      };
      if (c.outcome.empty()) {
        run();
        EXPECT_EQ(Info(out), (std::vector<std::string>{"site.example", "Test Intermediate"}));
      } else {
        ExpectRaises(run, c.outcome);
        EXPECT_EQ(ReadFile(out), "previous pfx");
      }
      EXPECT_EQ(asked, std::vector<std::string>{keyName}) << keyFile << ": asked once";
      EXPECT_EQ(::ERR_peek_error(), 0u) << "nothing left queued";
    }
    // A declined pass phrase is the silent abort.
    EXPECT_THROW(TX509CertificateConverter::ConvertPEMToPKCS12(
                     dir.File("site.pem"), keyName, dir.File("x.pfx"), "", "pw", "",
                     [](const std::string&, std::string&) { return false; }),
                 EAbort);
    // Without a provider such a key is refused without a prompt.
    ExpectRaises(
        [&] {
          TX509CertificateConverter::ConvertPEMToPKCS12(dir.File("site.pem"), keyName,
                                                        dir.File("x.pfx"), "", "pw", "");
        },
        "[OpenSSL] [PEM] Unable to read private key");
    ::ERR_clear_error();
  }
  // An unprotected key never asks.
  bool asked = false;
  TX509CertificateConverter::ConvertPEMToPKCS12(
      dir.File("site.pem"), dir.File("site.key"), dir.File("plain.pfx"), "", "pw", "",
      [&](const std::string&, std::string&) { return asked = true; });
  EXPECT_FALSE(asked);
}
