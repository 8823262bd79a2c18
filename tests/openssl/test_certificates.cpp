// Self-signed certificates, certificate requests, their subject rules and their files.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "OpenSSLTestSupport.h"

using namespace kv;
using namespace kvtest;

namespace {

// The difference comes in whole days plus remaining seconds, which are joined here; -1 means that
// a time could not be read.
long ValiditySeconds(const X509* x) {
  int days = 0, secs = 0;
  if (::ASN1_TIME_diff(&days, &secs, ::X509_get0_notBefore(x), ::X509_get0_notAfter(x)) != 1)
    return -1;
  return days * 86400L + secs;
}

std::string SignatureAlgorithm(int nid) {
  return ::OBJ_nid2ln(nid);
}

// The subject of a certificate generated from `setup`.
std::string SubjectOf(const std::function<void(TX509Certificate&)>& setup) {
  // The certificate lives only within this call, so the subject is returned as copied text. A
  // fresh object for each call also keeps one case's settings out of the next.
  TX509Certificate cert(SharedKeyPair().Key());
  setup(cert);
  cert.GenerateNewSelfSigned();
  return NameText(::X509_get_subject_name(cert.X509()));
}

}  // namespace

TEST(SelfSigned, DefaultsGiveAVersion3CertificateForLocalhostValidFor3650Days) {
  TempDir dir;
  auto& pair = SharedKeyPair();
  TX509Certificate cert(pair.Key());
  // The clock is read on both sides of the generation, so that the start of validity can be
  // compared with it.
  const time_t before = std::time(nullptr);
  cert.GenerateNewSelfSigned();
  const time_t after = std::time(nullptr);
  // The folder is given here without a trailing delimiter, while other tests pass Dir() with one;
  // both must work. The flag asks for Key.pem as well.
  cert.WriteCertificateFile(dir.Path().string(), true);
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"Cert.cer", "Cert.pem", "Key.pem"}));
  EXPECT_EQ(FileMode(dir.File("Key.pem")), 0600);

  auto x = LoadPEMCertificate(dir.File("Cert.pem"));
  ASSERT_TRUE(x);
  EXPECT_EQ(::X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(NameText(::X509_get_subject_name(x.get())), "C=CY, O=Velmora Software, CN=localhost");
  // Equal subject and issuer names are what makes the certificate self-issued; the signature
  // itself is checked further down.
  EXPECT_EQ(::X509_NAME_cmp(::X509_get_subject_name(x.get()), ::X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(SignatureAlgorithm(::X509_get_signature_nid(x.get())), "sha256WithRSAEncryption");
  // 3650 days of 86400 seconds are 315360000 seconds.
  EXPECT_EQ(ValiditySeconds(x.get()), 315360000);
  EXPECT_GE(::X509_cmp_time(::X509_get0_notBefore(x.get()), const_cast<time_t*>(&after)), -1);
  // X509_cmp_time returns -1 for an equal time too, so the comparison uses one second before the
  // first clock reading. A certificate whose validity starts in that very second then still counts
  // as later.
  time_t earlier = before - 1;
  EXPECT_GT(::X509_cmp_time(::X509_get0_notBefore(x.get()), &earlier), 0);
  // The count and the entry list together show that the alternative name is the one extension
  // present.
  EXPECT_EQ(::X509_get_ext_count(x.get()), 1);
  EXPECT_EQ(AltNameEntries(::X509_get0_extensions(x.get())),
            std::vector<std::string>{"DNS:localhost"});
  EXPECT_EQ(::X509_verify(x.get(), pair.Key()), 1) << "signed by the key it carries";
  auto key = LoadPEMPrivateKey(dir.File("Key.pem"));
  ASSERT_TRUE(key);
  // Ties the two files together: the private key written must match the public key in the
  // certificate.
  EXPECT_EQ(::X509_check_private_key(x.get(), key.get()), 1);

  // The openssl command agrees, and Cert.cer is exactly its DER form of Cert.pem.
  const auto text = RunCommand("openssl x509 -noout -text -in " + Sh(dir.File("Cert.pem")));
  ASSERT_EQ(text.ExitCode, 0) << text.Output;
  EXPECT_NE(text.Output.find("Version: 3 (0x2)"), std::string::npos) << text.Output;
  // The converted file goes into the same folder, which is why the folder listing was compared
  // earlier.
  const auto der = RunCommand("openssl x509 -outform DER -in " + Sh(dir.File("Cert.pem")) +
                              " -out " + Sh(dir.File("oracle.der")));
  ASSERT_EQ(der.ExitCode, 0) << der.Output;
  EXPECT_EQ(ReadBytes(dir.File("Cert.cer")), ReadBytes(dir.File("oracle.der")));
}

// Twenty certificates from one key are compared, so only the serial number generation can make the
// collected values differ.
TEST(SelfSigned, SerialNumbersAreRandomPositive128BitNumbers) {
  std::set<std::string> serials;
  for (int i = 0; i < 20; ++i) {
    TX509Certificate cert(SharedKeyPair().Key());
    cert.GenerateNewSelfSigned();
    const ASN1_INTEGER* serial = ::X509_get0_serialNumber(cert.X509());
    // The conversion allocates a new number, which is freed at the end of each round along with
    // its hex text; the set keeps its own copy of the text.
    BIGNUM* bn = ::ASN1_INTEGER_to_BN(serial, nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(::BN_is_negative(bn));
    EXPECT_FALSE(::BN_is_zero(bn));
    EXPECT_LE(::BN_num_bits(bn), 128);
    char* hex = ::BN_bn2hex(bn);
    serials.insert(hex);
    ::OPENSSL_free(hex);
    ::BN_free(bn);
  }
  EXPECT_EQ(serials.size(), 20u) << "no two certificates share a serial number";
  // Their bits are spread over the whole 128: most serials use more than 120 of them.
  size_t wide = 0;
  // BN_bn2hex writes two digits for each byte and drops leading zero bytes. A length of 31 or more
  // is therefore 32 digits, which means a value that uses more than 120 bits.
  for (const std::string& hex : serials) wide += hex.size() >= 31 ? 1 : 0;
  // Asking for 15 of 20 leaves room for the odd serial that happens to start with a zero byte.
  EXPECT_GE(wide, 15u);
}

TEST(SelfSigned, StrictVerifiersAcceptTheDefaultCertificateForItsNames) {
  // The openssl command with -x509_strict, the certificate as its own trust anchor.
  struct Case {
    std::string commonName, altName;
    // Each host comes with whether verification for it must succeed. The refused hosts matter as
    // much as the accepted ones: "*.example.org" covers api.example.org but not example.org
    // itself.
    std::vector<std::pair<std::string, bool>> hosts;
  } cases[] = {
      {"localhost", "", {{"localhost", true}, {"example.org", false}}},
      {"example.org",
       "www.example.org",
       {{"example.org", true}, {"www.example.org", true}, {"api.example.org", false}}},
      {"*.example.org", "", {{"api.example.org", true}, {"example.org", false}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TX509Certificate cert(SharedKeyPair().Key());
    cert.SetCommonName(c.commonName);
    cert.SetAltName(c.altName);
    cert.GenerateNewSelfSigned();
    cert.WriteCertificateFile(dir.Dir(), false);
    const std::string pem = Sh(dir.File("Cert.pem"));
    // The same file is both the trusted certificate and the one verified. This run checks the
    // structure alone, without a host name, so a failure here is not about names.
    const auto strict = RunCommand("openssl verify -x509_strict -CAfile " + pem + " " + pem);
    EXPECT_EQ(strict.ExitCode, 0) << c.commonName << ": " << strict.Output;
    for (const auto& [host, ok] : c.hosts) {
      const auto named = RunCommand("openssl verify -x509_strict -verify_hostname " + Sh(host) +
                                    " -CAfile " + pem + " " + pem);
      // Compares success with the expectation in both directions, so a host accepted by mistake
      // fails the test as well.
      EXPECT_EQ(named.ExitCode == 0, ok) << host << ": " << named.Output;
    }
  }
}

TEST(SelfSigned, PythonStrictTLSClientAcceptsTheDefaultCertificate) {
  // A loopback TLS server of Python's ssl module serving the default certificate, and a client
  // whose default context verifies with VERIFY_X509_STRICT (as Python 3.13's default does),
  // trusting only that certificate.
  TempDir dir;
  TX509Certificate cert(SharedKeyPair().Key());
  cert.GenerateNewSelfSigned();
  cert.WriteCertificateFile(dir.Dir(), true);
  // The script listens on port 0, so the system picks a free port, and listens before the server
  // thread starts, so the client cannot connect too early. The server swallows the handshake error
  // that a refusing client causes, which leaves just the client's verdict in the output. The
  // partial chain flag lets a certificate that is not a CA act as the trust anchor; Python
  // versions without that flag use 0.
  WriteFile(dir.File("tls.py"), R"(import socket, ssl, sys, threading
cert, key, host = sys.argv[1:4]
server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
def serve():
    conn, _ = listener.accept()
    try:
        with server.wrap_socket(conn, server_side=True) as s:
            s.sendall(b"hello")
    except (ssl.SSLError, OSError):
        pass
threading.Thread(target=serve, daemon=True).start()
client = ssl.create_default_context(cafile=cert)
client.verify_flags |= ssl.VERIFY_X509_STRICT | getattr(ssl, "VERIFY_X509_PARTIAL_CHAIN", 0)
with socket.create_connection(listener.getsockname(), timeout=20) as raw:
    try:
        with client.wrap_socket(raw, server_hostname=host) as s:
            print("accepted", s.recv(5).decode())
    except ssl.SSLCertVerificationError as e:
        print("refused", e.verify_message)
)");
  // The trailing space lets each run append its host name as the script's third argument.
  const std::string args = " " + Sh(dir.File("Cert.pem")) + " " + Sh(dir.File("Key.pem")) + " ";
  const auto ok = RunCommand("python3 " + Sh(dir.File("tls.py")) + args + "localhost");
  // Error output is captured too, so a Python warning or traceback would also break this exact
  // comparison.
  EXPECT_EQ(ok.Output, "accepted hello\n");
  const auto other = RunCommand("python3 " + Sh(dir.File("tls.py")) + args + "example.org");
  // Only the start is compared, because the reason that follows is the library's own wording.
  EXPECT_EQ(other.Output.rfind("refused ", 0), 0u) << other.Output;
}

// Each case changes a few fields of a fresh certificate and compares the whole subject, so the
// defaults for country, organization and common name show wherever a case leaves them alone. An
// entry that is refused disappears without an exception, and the others stay. The length limit is
// tested from both sides: 32 + 1 + 32 = 65 characters are left out, 31 + 1 + 32 = 64 are kept.
TEST(SelfSigned, SubjectEntriesInOrderAndRefusedOnesLeftOut) {
  struct Case {
    std::function<void(TX509Certificate&)> setup;
    std::string subject;
  } cases[] = {
      {[](auto& c) {
         c.SetCountryCode("GB");
         c.SetState("Kent");
         c.SetCity("Dover");
         // The setter drops the parentheses, so the subject shows "Smith & Sons UK Ltd." while the
         // ampersand stays.
         c.SetOrganization("Smith & Sons (UK) Ltd.");
         c.SetCommonName("example.org");
         c.SetEmailAddress("admin@example.org");
         c.SetOrganizationalUnit("R&D");
       },
       "C=GB, ST=Kent, L=Dover, O=Smith & Sons UK Ltd., CN=example.org, "
       "emailAddress=admin@example.org, OU=R&D"},
      // Empty state, city and e-mail are simply absent.
      {[](auto& c) { c.SetOrganizationalUnit("Ops"); },
       "C=CY, O=Velmora Software, CN=localhost, OU=Ops"},
      // A country code that is not two characters, a common name over 64 characters.
      {[](auto& c) { c.SetCountryCode("CYP"); }, "O=Velmora Software, CN=localhost"},
      {[](auto& c) { c.SetCountryCode("C"); }, "O=Velmora Software, CN=localhost"},
      {[](auto& c) { c.SetCommonName(std::string(32, 'a') + "." + std::string(32, 'b')); },
       "C=CY, O=Velmora Software"},
      {[](auto& c) { c.SetCommonName(std::string(31, 'a') + "." + std::string(32, 'b')); },
       "C=CY, O=Velmora Software, CN=" + std::string(31, 'a') + "." + std::string(32, 'b')},
      // A common name that is not a host name stays in the subject.
      {[](auto& c) { c.SetCommonName("My Server"); }, "C=CY, O=Velmora Software, CN=My Server"},
      // Text keeps its characters: the program's 8-bit text is UTF-8.
      {[](auto& c) {
         c.SetCity("Zürich");
         c.SetOrganization("Café Ltd");
       },
       "C=CY, L=Zürich, O=Café Ltd, CN=localhost"},
  };
  // NameText prints the entries in their stored order, so this comparison also fixes the order in
  // which they are added.
  for (const auto& c : cases) EXPECT_EQ(SubjectOf(c.setup), c.subject);
  ::ERR_clear_error();  // the refused entries stay queued
}

TEST(SelfSigned, OrganizationSetterRemovesItsFifteenCharacters) {
  // No key is needed, as nothing is generated: the setters and getters are compared directly.
  TX509Certificate cert(nullptr);
  // The third row puts each of the fifteen characters between two letters, so one that is kept by
  // mistake shows at its place. The last row holds punctuation that must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"Smith & Sons (UK) Ltd.", "Smith & Sons UK Ltd."},
      {"!#$%()*/<>?@\\^~", ""},
      {"a!b#c$d%e(f)g*h/i<j>k?l@m\\n^o~p", "abcdefghijklmnop"},
      {"&-.,'\"+=_ kept", "&-.,'\"+=_ kept"},
  };
  for (const auto& [in, out] : cases) {
    cert.SetOrganization(in);
    EXPECT_EQ(cert.Organization(), out) << in;
  }
  // The common name has no such filter; its parentheses stay.
  cert.SetCommonName("(direct) writes stay");
  EXPECT_EQ(cert.CommonName(), "(direct) writes stay");
}

TEST(SelfSigned, AltNameMakesAVersion3CertificateForBothNames) {
  TempDir dir;
  TX509Certificate cert(SharedKeyPair().Key());
  cert.SetCommonName("example.org");
  cert.SetAltName("www.example.org");
  cert.GenerateNewSelfSigned();
  cert.WriteCertificateFile(dir.Dir(), false);
  // Without the key flag the private key must not reach the folder.
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"Cert.cer", "Cert.pem"}));
  auto x = LoadPEMCertificate(dir.File("Cert.pem"));
  ASSERT_TRUE(x);
  EXPECT_EQ(::X509_get_version(x.get()), X509_VERSION_3);
  // The common name comes first, then the alternative name.
  EXPECT_EQ(DNSNames(::X509_get0_extensions(x.get())),
            (std::vector<std::string>{"example.org", "www.example.org"}));
  EXPECT_EQ(::X509_verify(x.get(), SharedKeyPair().Key()), 1);
  // The openssl command prints the same extension, which checks the encoding independently of the
  // helper above.
  const auto text =
      RunCommand("openssl x509 -noout -ext subjectAltName -in " + Sh(dir.File("Cert.pem")));
  EXPECT_NE(text.Output.find("DNS:example.org, DNS:www.example.org"), std::string::npos)
      << text.Output;
}

TEST(Request, NamesTheCommonNameFirstThenTheAltName) {
  // The rows cover both names, one name missing on either side, and none. "EXAMPLE.org" repeats
  // "example.org", because names are compared without regard to case and the first spelling is
  // kept.
  struct Case {
    std::string commonName, altName;
    std::string text;  // as openssl req -text shows the subjectAltName; empty: no extension
  } cases[] = {
      {"example.org", "www.example.org", "DNS:example.org, DNS:www.example.org"},
      {"example.org", "", "DNS:example.org"},
      {"example.org", "EXAMPLE.org", "DNS:example.org"},
      {"", "www.example.org", "DNS:www.example.org"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TX509Certificate cert(SharedKeyPair().Key());
    cert.SetCommonName(c.commonName);
    cert.SetAltName(c.altName);
    cert.GenerateRequest();
    // Here the key file is called PrivateKey.pem, not Key.pem as beside a certificate.
    cert.WriteCertificateRequest(dir.Dir(), true);
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"CertReq.pem", "PrivateKey.pem"}));
    EXPECT_EQ(FileMode(dir.File("PrivateKey.pem")), 0600);

    // The -verify option makes openssl check the request's signature against the public key inside
    // it.
    const auto text =
        RunCommand("openssl req -verify -noout -text -in " + Sh(dir.File("CertReq.pem")));
    EXPECT_EQ(text.ExitCode, 0) << text.Output;
    EXPECT_NE(text.Output.find("verify OK"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    const auto at = text.Output.find("X509v3 Subject Alternative Name:");
    if (c.text.empty()) {
      // With no name to list, the extension must be missing altogether rather than present and
      // empty.
      EXPECT_EQ(at, std::string::npos) << text.Output;
      EXPECT_NE(text.Output.find("Attributes:\n            (none)"), std::string::npos)
          << "no extension request attribute\n"
          << text.Output;
    } else {
      // Must stop the test here: the position is used in the searches below.
      ASSERT_NE(at, std::string::npos) << text.Output;
      // The names stand on the line after the heading, so the text from just past that line break
      // to the next one is taken, and its indentation removed.
      const auto line = text.Output.find('\n', at) + 1;
      const auto end = text.Output.find('\n', line);
      std::string names = text.Output.substr(line, end - line);
      names.erase(0, names.find_first_not_of(' '));
      EXPECT_EQ(names, c.text) << c.commonName << " / " << c.altName;
    }

    auto req = LoadPEMRequest(dir.File("CertReq.pem"));
    ASSERT_TRUE(req);
    // The version field counts from zero, so 0 stands for version 1.
    EXPECT_EQ(::X509_REQ_get_version(req.get()), 0) << "PKCS#10 version 1";
    auto key = LoadPEMPrivateKey(dir.File("PrivateKey.pem"));
    ASSERT_TRUE(key);
    // Checks the signature with the key read back from disk, which shows that the two written
    // files belong together.
    EXPECT_EQ(::X509_REQ_verify(req.get(), key.get()), 1);
  }
}

TEST(Request, StreamHoldsTheSameTextAsTheFile) {
  TempDir dir;
  TX509Certificate cert(SharedKeyPair().Key());
  cert.SetAltName("www.localhost");
  cert.GenerateRequest();
  cert.WriteCertificateRequest(dir.Dir(), false);
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"CertReq.pem"});
  TMemoryStream stream;
  WriteX509RequestToStream(stream, cert.X509_REQ());
  // The stream is left at its start, ready to be read.
  EXPECT_EQ(stream.Position(), 0);
  const std::string text = stream.DataString();
  EXPECT_EQ(text, ReadFile(dir.File("CertReq.pem")));
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  // The closing line is 33 characters plus the line feed, 34 in all, so nothing may follow it.
  EXPECT_EQ(text.substr(text.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
}

TEST(Generators, KeyCheckComesFirstAndEachGenerationDiscardsTheOther) {
  TX509Certificate cert(SharedKeyPair().Key());
  cert.GenerateNewSelfSigned();
  // This pointer belongs to the object and is used just for the null check; the next generation
  // discards what it points to.
  X509* certificate = cert.X509();
  ASSERT_NE(certificate, nullptr);
  cert.GenerateRequest();
  EXPECT_EQ(cert.X509(), nullptr) << "a request discards the certificate";
  ASSERT_NE(cert.X509_REQ(), nullptr);
  cert.GenerateNewSelfSigned();
  EXPECT_EQ(cert.X509_REQ(), nullptr) << "and a certificate the request";

  TX509Certificate keyless(nullptr);
  // Both generators have the same signature, so one loop over member pointers covers them. Without
  // a key each must raise the same message.
  for (auto generate :
       {&TX509Certificate::GenerateRequest, &TX509Certificate::GenerateNewSelfSigned}) {
    ExpectRaises([&] { (keyless.*generate)(); }, "[OpenSSL] Certificate Key is not assigned");
  }
}

TEST(LoadFromPEMFile, ReadsTheKeyFirstThenTheCertificate) {
  // A key read here belongs to the object; a key given to the constructor is only dropped.
  TempDir dir;
  TX509Certificate made(SharedKeyPair().Key());
  made.GenerateNewSelfSigned();
  made.WriteCertificateFile(dir.Dir(), true);

  // Starts with a different key, so that the replacement by the key from the file can be seen.
  TX509Certificate loaded(OtherKeyPair().Key());
  loaded.LoadFromPEMFile(dir.File("Cert.pem"), dir.File("Key.pem"));
  // Must differ as an object from the key passed in; the next check compares the key values, since
  // the loaded key is a separate object from the shared one.
  ASSERT_NE(loaded.Key(), OtherKeyPair().Key()) << "the given key was only dropped";
  EXPECT_TRUE(::EVP_PKEY_eq(loaded.Key(), SharedKeyPair().Key()));
  EXPECT_EQ(::X509_cmp(loaded.X509(), made.X509()), 0);
  ASSERT_NE(OtherKeyPair().Key(), nullptr) << "and not freed";

  // The key is read first: a missing key file raises the key reader's message.
  ExpectRaises([&] { loaded.LoadFromPEMFile(dir.File("Cert.pem"), dir.File("none.pem")); },
               "[OpenSSL] [PEM] Unable to read private key");
  // A failed load leaves no certificate behind, not even the one loaded before.
  EXPECT_EQ(loaded.X509(), nullptr);
  // The key file serves as both arguments: reading the key succeeds, then the search for a
  // certificate in the same file fails, which gives the second reader's message.
  ExpectRaises([&] { loaded.LoadFromPEMFile(dir.File("Key.pem"), dir.File("Key.pem")); },
               "[OpenSSL] [PEM] Unable to read certificate");
}

TEST(CertificateWriters, FailuresKeepExistingFiles) {
  TempDir dir;
  TX509Certificate cert(SharedKeyPair().Key());
  // Nothing generated yet: the writers refuse and write nothing.
  ExpectRaises([&] { cert.WriteCertificateFile(dir.Dir(), false); },
               "[OpenSSL] [PEM] Unable to write certificate");
  ExpectRaises([&] { cert.WriteCertificateRequest(dir.Dir(), false); },
               "[OpenSSL] Unable to write certificate request");
  // Neither refused call may leave an empty or partial file.
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{});

  cert.GenerateNewSelfSigned();
  ::ERR_clear_error();
  // The error queue was emptied just before, because a report takes the earliest queued error;
  // otherwise the message could carry the reason of an earlier failure.
  const auto msg =
      ExpectRaises([&] { WriteX509DERFile(dir.File("missing/Cert.cer"), cert.X509()); },
                   "[OpenSSL] Unable to write certificate");
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  // A folder in the place of the file: it stays, nothing else is left behind.
  ::mkdir(dir.File("Cert.pem").c_str(), 0755);
  // The certificate exists now, so the failure comes from the folder that occupies the name
  // Cert.pem.
  ExpectRaises([&] { cert.WriteCertificateFile(dir.Dir(), false); },
               "[OpenSSL] [PEM] Unable to write certificate");
  // Neither Cert.cer nor a temporary file may remain after the failure.
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"Cert.pem"});
  EXPECT_TRUE(fs::is_directory(dir.File("Cert.pem")));
}

TEST(HostNames, LettersDigitsHyphensAndDotsWithAnOptionalWildcard) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 characters in all: three labels of 63 and one of 61, with their dots.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(longest.size(), 253u);
  // The refused rows include configuration syntax, misplaced wildcards, empty labels, spaces and a
  // line feed. The name with an embedded zero byte is built with its length of 12, as a plain
  // literal would end at "exa" and pass as a valid name.
  const std::pair<std::string, bool> cases[] = {
      {"example.org", true},
      {"localhost", true},
      {"www.Example-1.ORG", true},
      {"*.example.org", true},
      {"xn--bcher-kva.example", true},
      {"10.0.0.1", true},  // digits and dots: a name of that spelling
      {label63 + ".org", true},
      {longest, true},
      {longest + "a", false},
      {label64 + ".org", false},
      {"", false},
      {"*.", false},
      {"*", false},
      {"a.*.example.org", false},
      {"**.example.org", false},
      {"example.org,dirName:x", false},
      {"b,DNS:c,IP:10.0.0.1", false},
      {"DNS:example.org", false},
      {" example.org", false},
      {"example.org ", false},
      {"exa mple.org", false},
      {"example..org", false},
      {".example.org", false},
      {"example.org.", false},
      {"example.org\n", false},
      {std::string("exa\0mple.org", 12), false},
      {"b\u00fccher.example", false},
      {"under_score.example", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsValidHostName(name), valid) << name;
  // The second argument names the field in the message, so a caller can tell which setting was
  // wrong.
  ExpectRaises([] { CheckHostName("a b", "Domain"); },
               "Domain \"a b\" is not a valid host name (letters, digits, hyphens and dots, with "
               "an optional leading \"*.\")");
  EXPECT_NO_THROW(CheckHostName("*.example.org", "Domain"));
  // Empty names are dropped and repeats are found without regard to case. "A.EXAMPLE" falls to
  // "a.example" and "b.example" to "B.example"; the first spelling and the order stay.
  EXPECT_EQ(UniqueHostNames({"a.example", "", "B.example", "A.EXAMPLE", "b.example", "c"}),
            (std::vector<std::string>{"a.example", "B.example", "c"}));
}

TEST(SubjectAltName, EntriesAreTheNamesThemselves) {
  // The extension holds exactly the given names as DNS entries, in order.
  const std::vector<std::string> names = {"example.org", "*.example.org", "xn--bcher-kva.example"};
  X509_EXTENSION* ext = NewSubjectAltNameExtension(names);
  ASSERT_NE(ext, nullptr);
  STACK_OF(X509_EXTENSION)* list = sk_X509_EXTENSION_new_null();
  // The list now holds the extension, and freeing the list with its elements releases both. The
  // check of the critical flag must therefore come before that.
  sk_X509_EXTENSION_push(list, ext);
  EXPECT_EQ(AltNameEntries(list), (std::vector<std::string>{"DNS:example.org", "DNS:*.example.org",
                                                            "DNS:xn--bcher-kva.example"}));
  EXPECT_EQ(::X509_EXTENSION_get_critical(ext), 0);
  sk_X509_EXTENSION_pop_free(list, ::X509_EXTENSION_free);

  // The library's configuration syntax in a name (which once crashed the program or added
  // entries of its own) is refused before anything changes: an earlier result stays.
  const std::pair<std::string, std::string> refused[] = {
      {"www.example.org,dirName:x", "Alternative name"},
      {"b,DNS:c,IP:10.0.0.1", "Alternative name"},
      {"@section", "Alternative name"},
      {"email:copy", "Alternative name"},
  };
  for (const auto& [altName, caption] : refused) {
    ExpectRaises(
        [&] {
          (void)NewSubjectAltNameExtension({"a.example", altName});
        },
        caption + " \"" + altName +
            "\" is not a valid host name (letters, digits, hyphens and dots, with an "
            "optional leading \"*.\")");
    TX509Certificate cert(SharedKeyPair().Key());
    cert.SetCommonName("example.org");
    // A valid certificate is made first, so that there is an earlier result to lose.
    cert.GenerateNewSelfSigned();
    ::X509* earlier = cert.X509();
    cert.SetAltName(altName);
    EXPECT_THROW(cert.GenerateNewSelfSigned(), Exception) << altName;
    // The same pointer shows that the names are checked before the old certificate is released.
    EXPECT_EQ(cert.X509(), earlier) << "nothing released";
    EXPECT_THROW(cert.GenerateRequest(), Exception) << altName;
    EXPECT_EQ(cert.X509(), earlier);
    // The refused request must not leave a half-built one behind.
    EXPECT_EQ(cert.X509_REQ(), nullptr);
    // The alternative name is made valid again, so the exception below can come only from the
    // extra name.
    cert.SetAltName("www.example.org");
    cert.SetExtraAltNames({altName});
    EXPECT_THROW(cert.GenerateRequest(), Exception) << altName;
  }
  // A common name that is not a host name is a subject entry only.
  TX509Certificate named(SharedKeyPair().Key());
  // The text contains what looks like a second DNS entry. It must not reach the extension, which
  // ends up with the alternative name alone.
  named.SetCommonName("my server, DNS:evil.example");
  named.SetAltName("www.example.org");
  named.GenerateNewSelfSigned();
  EXPECT_EQ(AltNameEntries(::X509_get0_extensions(named.X509())),
            std::vector<std::string>{"DNS:www.example.org"});
}

TEST(SubjectAltName, ExtraNamesFollowTheAltNameWithoutRepeats) {
  TX509Certificate cert(SharedKeyPair().Key());
  cert.SetCommonName("example.org");
  cert.SetAltName("www.example.org");
  cert.SetExtraAltNames({"api.example.org", "WWW.example.org", "", "*.example.net"});
  cert.GenerateRequest();
  // This call returns a new list that the caller must free with its elements, unlike
  // X509_get0_extensions below, whose list belongs to the certificate.
  STACK_OF(X509_EXTENSION)* exts = ::X509_REQ_get_extensions(cert.X509_REQ());
  EXPECT_EQ(AltNameEntries(exts),
            (std::vector<std::string>{"DNS:example.org", "DNS:www.example.org",
                                      "DNS:api.example.org", "DNS:*.example.net"}));
  sk_X509_EXTENSION_pop_free(exts, ::X509_EXTENSION_free);
  // The same settings then produce a certificate, which must list the same names in the same order
  // as the request.
  cert.GenerateNewSelfSigned();
  EXPECT_EQ(AltNameEntries(::X509_get0_extensions(cert.X509())),
            (std::vector<std::string>{"DNS:example.org", "DNS:www.example.org",
                                      "DNS:api.example.org", "DNS:*.example.net"}));
  EXPECT_EQ(::X509_verify(cert.X509(), SharedKeyPair().Key()), 1);
}
