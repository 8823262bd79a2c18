// PEM to DER and PEM to PKCS#12 conversion.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <regex>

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
      {"\"" + ca2 + "\" " + ca1, {"site.example", "CA Two", "CA One"}},
      {"  " + ca1 + " ,  " + ca1, {"site.example", "CA One", "CA One"}},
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
