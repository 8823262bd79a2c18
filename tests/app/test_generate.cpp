// The generation page: key pairs, self-signed certificates and requests, driven through the
// window's handlers and the scripted dialogs; the files are read back with libcrypto and the
// openssl command.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "AppTestFixture.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using kv::TfrmMain;
using kv::TMsgDlgType;

// Fills the generation page, clicks its buttons and compares the messages in Dialogs and the files
// under Temp with what the fields should give. FilledForm() sets valid values, a side link chooses
// between certificate and request, and Button3 starts the work. The helpers read results back
// without the program's own code: ReadCertificate() and ReadRequest() parse the PEM files into
// TCertificateFacts, and RunCommand() has the openssl command check keys and encodings. Answers
// for dialogs must be queued before the click that opens them. A folder that cannot be listed
// gives an empty set here.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

int RunCommand(const std::string& command) {
  // The parentheses make the redirections apply to a whole chain of commands, not just its last
  // one. Input from /dev/null keeps a command that asks for a password from blocking the test. The
  // result is 0 when the chain succeeds.
  return std::system(("(" + command + ") >/dev/null 2>&1 </dev/null").c_str());
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string s = "'";
  for (char c : text) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// Read stays false when the file could not be opened or parsed, so a test checks it before
// trusting the other fields.
struct TCertificateFacts {
  bool Read = false;
  long Version = -1;
  std::string Subject;
  std::vector<std::string> DNSNames;
};

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The flags start from the one-line form. Clearing the escape flags keeps commas, leading blanks
  // and non-ASCII letters as they are, and clearing XN_FLAG_SPC_EQ gives "C=gb" instead of "C =
  // gb". The expected subjects in the tests depend on this exact form.
  X509_NAME_print_ex(
      bio, name, 0,
      (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SPC_EQ & ~ASN1_STRFLGS_ESC_2253) |
          ASN1_STRFLGS_UTF8_CONVERT);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free().
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

std::vector<std::string> DNSNamesOf(const STACK_OF(X509_EXTENSION) * extensions) {
  std::vector<std::string> names;
  // The result is null when there is no subjectAltName. The loop condition covers that case, the
  // free call accepts null, and the caller gets an empty list.
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS)
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  GENERAL_NAMES_free(gens);
  return names;
}

TCertificateFacts ReadCertificate(const fs::path& file) {
  TCertificateFacts facts;
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!x) return facts;
  facts.Read = true;
  facts.Version = X509_get_version(x);
  facts.Subject = NameText(X509_get_subject_name(x));
  // X509_get0_extensions() lends a list that belongs to the certificate, so it is not freed here
  // and is used before X509_free().
  facts.DNSNames = DNSNamesOf(X509_get0_extensions(x));
  X509_free(x);
  return facts;
}

TCertificateFacts ReadRequest(const fs::path& file) {
  TCertificateFacts facts;
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  X509_REQ* r = bio ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!r) return facts;
  facts.Read = true;
  facts.Version = X509_REQ_get_version(r);
  facts.Subject = NameText(X509_REQ_get_subject_name(r));
  // Unlike the certificate's list, this one is a new copy that the caller owns, so the list and
  // its elements are both freed below.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(r);
  facts.DNSNames = DNSNamesOf(exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(r);
  return facts;
}

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as
// empty text.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Mode(const fs::path& file) {
  // The mask drops the file type bits, so a regular file can be compared with 0600 directly. A
  // missing file gives -1, which matches no permission value.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Certificates, requests and plain key pairs all write these four files; the tests add the names
// that are specific to a certificate or request.
const std::set<std::string> kKeyFiles = {"PrivateKey.pem", "PrivateKeyRSA.pem", "PublicKey.pem",
                                         "PublicKeyRSA.pem"};

class GeneratePage : public AppTest {
 protected:
  // Valid values in every field of the page; the folder does not exist yet.
  TfrmMain& FilledForm() {
    TfrmMain& f = Form();
    f.cbCountryCode->setEditText(QStringLiteral("GB - United Kingdom"));
    // The state is left empty because it is optional: no check asks for it, and the certificate's
    // subject then has no ST part.
    f.edState->clear();
    f.edCity->setText(QStringLiteral("Dover"));
    // The brackets are here on purpose. The subjects read back say "Smith & Sons UK Ltd.", so
    // brackets are dropped while the ampersand and the full stop stay.
    f.edOrganization->setText(QStringLiteral("Smith & Sons (UK) Ltd."));
    f.edOrganizationalUnit->setText(QStringLiteral("R&D"));
    f.edDomain2->setText(QStringLiteral("example.org"));
    f.cbIncludeWWW2->setChecked(false);
    f.edEmail2->setText(QStringLiteral("admin@example.org"));
    // Two levels are missing below Temp, so success also shows that parent folders are created.
    // The choice between certificate and request is not set here; a test picks it by clicking a
    // link.
    f.edSaveRequestTo->setText(TempPath("out/nested"));
    return f;
  }

  fs::path Out() const { return Temp / "out" / "nested"; }
};

}  // namespace

TEST_F(GeneratePage, LinksOpenThePageAndSwitchTheCaptionOnlyOnAChange) {
  TfrmMain& f = Form();
  EXPECT_FALSE(Peer::FIsSelfSignedCert(f));
  // A made-up title acts as a marker: if the link for the current mode set the caption again, the
  // marker would be lost.
  f.gb2->setTitle(QStringLiteral("as the layout has it"));
  f.btnGenerateCertificateRequest->click();  // the mode it is in: nothing changes
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgGenerate);
  EXPECT_EQ(f.gb2->title(), "as the layout has it");

  f.btnGenerateSelfSigned->click();
  EXPECT_TRUE(Peer::FIsSelfSignedCert(f));
  EXPECT_EQ(f.gb2->title(), "Generate Self-Signed Certificate");
  f.btnGenerateSelfSigned->click();
  EXPECT_EQ(f.gb2->title(), "Generate Self-Signed Certificate");
  f.btnGenerateCertificateRequest->click();
  EXPECT_FALSE(Peer::FIsSelfSignedCert(f));
  EXPECT_EQ(f.gb2->title(), "Generate Certificate Request");
  EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(GeneratePage, ChecksRunInOrderBeforeAnyFolderOrFile) {
  // Pairs the caption used in the message with the action that empties the field. Some actions
  // enter blanks or a tab instead of clearing, since such text must count as missing too.
  struct TField {
    const char* caption;
    std::function<void(TfrmMain&)> blank;
  };
  const std::vector<TField> fields = {
      {"Country Code", [](TfrmMain& f) { f.cbCountryCode->setEditText(QStringLiteral("  ")); }},
      {"City", [](TfrmMain& f) { f.edCity->setText(QStringLiteral(" \t ")); }},
      {"Organization", [](TfrmMain& f) { f.edOrganization->clear(); }},
      {"Organization Unit", [](TfrmMain& f) { f.edOrganizationalUnit->clear(); }},
      {"Domain", [](TfrmMain& f) { f.edDomain2->setText(QStringLiteral(" ")); }},
      {"Account E-mail", [](TfrmMain& f) { f.edEmail2->clear(); }},
      {"SaveTo Directory", [](TfrmMain& f) { f.edSaveRequestTo->clear(); }},
  };
  // With field i and every later one blank, the message names field i: the checks run in
  // this order. The state field is never checked.
  for (bool selfSigned : {true, false}) {
    for (size_t i = 0; i < fields.size(); ++i) {
      TfrmMain& f = FilledForm();
      (selfSigned ? f.btnGenerateSelfSigned : f.btnGenerateCertificateRequest)->click();
      // Leaving the later fields blank is what proves the order. With i = 2 the organization,
      // unit, domain, e-mail and folder are all missing, and the message must name the
      // organization.
      for (size_t j = i; j < fields.size(); ++j) fields[j].blank(f);
      Dialogs.Clear();
      f.Button3->click();
      ASSERT_EQ(Dialogs.Messages.size(), 1u) << fields[i].caption;
      EXPECT_EQ(Dialogs.Messages[0].Text, QString("%1 must be informed.").arg(fields[i].caption));
      EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
      EXPECT_EQ(Dialogs.Messages[0].Title, "KVCertificateManager");
      EXPECT_FALSE(fs::exists(Temp / "out")) << "nothing created after a failed check";
    }
  }
}

TEST_F(GeneratePage, SelfSignedCertificateFromThePageFields) {
  TfrmMain& f = FilledForm();
  f.btnGenerateSelfSigned->click();
  f.cbCountryCode->setEditText(QStringLiteral("gbr"));  // the first two characters, as typed
  f.edCity->setText(QStringLiteral(" Dover"));          // passed untrimmed
  f.cbIncludeWWW2->setChecked(true);
  bool busyDuringMessage = false;
  // The callback runs while the success message is up, which is the moment to see whether the
  // indicator is still turning; after the click has returned it has stopped.
  Dialogs.OnMessage = [&](const kv::TShownMessage&) {
    busyDuringMessage = f.ActivityIndicator1->Animate();
  };
  f.Button3->click();

  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("\n").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Certificate file \"Cert.pem\" successfully created.\r\nFiles written to \"" +
                TempPath("out/nested") +
                "\": \"PrivateKeyRSA.pem\", \"PublicKeyRSA.pem\", \"PrivateKey.pem\", "
                "\"PublicKey.pem\", \"Key.pem\", \"Cert.pem\" and \"Cert.cer\".");
  EXPECT_EQ(Dialogs.Messages[0].Title, "Information");
  EXPECT_TRUE(busyDuringMessage);
  EXPECT_FALSE(f.ActivityIndicator1->Animate()) << "stopped after the message";

  std::set<std::string> expected = kKeyFiles;
  expected.insert({"Cert.pem", "Cert.cer", "Key.pem"});
  EXPECT_EQ(FilesIn(Out()), expected) << "the folder was created with its parents";
  // The three files that hold the private key must be readable and writable by the owner alone.
  for (const char* key : {"Key.pem", "PrivateKey.pem", "PrivateKeyRSA.pem"})
    EXPECT_EQ(Mode(Out() / key), 0600) << key;

  const TCertificateFacts cert = ReadCertificate(Out() / "Cert.pem");
  ASSERT_TRUE(cert.Read);
  EXPECT_EQ(cert.Version, X509_VERSION_3);
  // The fields pass through as typed: "gbr" is cut to "gb" without changing its case, and the
  // blank before Dover is kept.
  EXPECT_EQ(cert.Subject,
            "C=gb, L= Dover, O=Smith & Sons UK Ltd., CN=example.org, "
            "emailAddress=admin@example.org, OU=R&D");
  EXPECT_EQ(cert.DNSNames, (std::vector<std::string>{"example.org", "www.example.org"}));
  const std::string dir = Quoted(Out().string());
  // The first two commands check that the DER copy parses and that the RSA key is consistent. The
  // last one compares the public key inside the certificate with PublicKey.pem, which shows that
  // the certificate belongs to this key pair.
  EXPECT_EQ(RunCommand("cd " + dir + " && openssl x509 -inform DER -in Cert.cer -noout && " +
                       "openssl rsa -check -noout -in PrivateKeyRSA.pem && " +
                       "openssl x509 -in Cert.pem -noout -pubkey | cmp - PublicKey.pem"),
            0);
}

TEST_F(GeneratePage, RequestFromThePageFieldsNamesTheDomain) {
  TfrmMain& f = FilledForm();
  // Both links are clicked so that the request is made after a switch away from the self-signed
  // mode. The file names below would differ if the earlier mode were still in force.
  f.btnGenerateSelfSigned->click();
  f.btnGenerateCertificateRequest->click();
  // A country code needs two characters. With just one the C part is missing from the subject, but
  // the request is still made.
  f.cbCountryCode->setEditText(QStringLiteral("C"));  // one character: left out
  f.edState->setText(QStringLiteral("Kent"));
  f.Button3->click();

  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("\n").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Certificate file \"CertReq.pem\" successfully created.\r\nFiles written to \"" +
                TempPath("out/nested") +
                "\": \"PrivateKeyRSA.pem\", \"PublicKeyRSA.pem\", \"PrivateKey.pem\", "
                "\"PublicKey.pem\" and \"CertReq.pem\".");
  std::set<std::string> expected = kKeyFiles;
  expected.insert("CertReq.pem");
  EXPECT_EQ(FilesIn(Out()), expected);
  const TCertificateFacts req = ReadRequest(Out() / "CertReq.pem");
  ASSERT_TRUE(req.Read);
  EXPECT_EQ(req.Subject,
            "ST=Kent, L=Dover, O=Smith & Sons UK Ltd., CN=example.org, "
            "emailAddress=admin@example.org, OU=R&D");
  EXPECT_EQ(req.DNSNames, std::vector<std::string>{"example.org"}) << "the common name";
  EXPECT_EQ(
      RunCommand("openssl req -verify -noout -in " + Quoted((Out() / "CertReq.pem").string())), 0);
}

TEST_F(GeneratePage, FailuresAreReportedAndStopTheBusyIndicator) {
  TfrmMain& f = FilledForm();
  f.btnGenerateCertificateRequest->click();
  // A file where the folder should be: it cannot be created, and no key is generated.
  { std::ofstream(Temp / "file.txt") << "x"; }
  // A path that runs through a regular file fails whatever rights the user has, so the test does
  // not depend on folder permissions.
  f.edSaveRequestTo->setText(TempPath("file.txt/sub"));
  f.Button3->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            QString("Cannot create directory \"%1\"").arg(TempPath("file.txt/sub")));

  // A key file that cannot be written (a folder holds its name): the toolkit's message, no
  // success message, the busy indicator stopped.
  Dialogs.Clear();
  // The folder blocks the second file to be written, so PrivateKeyRSA.pem is already on disk when
  // the error comes. It does not count as an existing file either: the single message is the
  // error, not a question about overwriting.
  fs::create_directories(Out() / "PublicKeyRSA.pem");
  f.edSaveRequestTo->setText(TempPath("out/nested"));
  f.Button3->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("[OpenSSL] [RSA] Unable to write key\r\n"))
      << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(f.ActivityIndicator1->Animate());
  // The file written before the failure stays.
  EXPECT_EQ(FilesIn(Out()), (std::set<std::string>{"PrivateKeyRSA.pem", "PublicKeyRSA.pem"}));
}

TEST_F(GeneratePage, KeyPairLinkWritesIntoThePickedFolder) {
  TfrmMain& f = Form();
  const int page = f.pcMain->currentIndex();
  // An empty answer stands for a cancelled folder dialog: no message follows and nothing is
  // written.
  Dialogs.FolderAnswers.push_back(std::nullopt);
  f.btnGenerateKeyPair->click();
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_TRUE(FilesIn(Temp).count("keys") == 0);

  // This link needs a folder that exists. Button3 creates the folder it is given, while here a
  // missing one leads to the write error checked at the end of the test.
  fs::create_directory(Temp / "keys");
  Dialogs.FolderAnswers.push_back(TempPath("keys"));
  f.btnGenerateKeyPair->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Key files \"PrivateKeyRSA.pem\", \"PublicKeyRSA.pem\", \"PrivateKey.pem\" and "
            "\"PublicKey.pem\" successfully created in \"" +
                TempPath("keys") + "\".");
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(FilesIn(Temp / "keys"), kKeyFiles);
  EXPECT_EQ(Mode(Temp / "keys" / "PrivateKey.pem"), 0600);
  // The override cursor is shared by the whole application, so one left behind would also show in
  // other windows.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the cursor is restored";
  EXPECT_EQ(f.pcMain->currentIndex(), page) << "no page change";
  EXPECT_EQ(RunCommand("openssl rsa -check -noout -in " +
                       Quoted((Temp / "keys" / "PrivateKeyRSA.pem").string())),
            0);

  // A folder that does not exist: the writer's message, and the cursor comes back.
  Dialogs.Clear();
  Dialogs.FolderAnswers.push_back(TempPath("missing"));
  f.btnGenerateKeyPair->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("[OpenSSL] [RSA] Unable to write key\r\n"));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(GeneratePage, HostNamesAreCheckedBeforeAnythingIsMade) {
  // Names that are not host names, among them the library's configuration syntax that used to
  // crash the program or add entries of its own to the subjectAltName.
  struct TCase {
    const char* domain;
    bool www;
    const char* caption;  // the name refused
    std::string refused;
  };
  const std::vector<TCase> cases = {
      {"example.org,dirName:x", true, "Domain", "example.org,dirName:x"},
      {"b,DNS:c,IP:10.0.0.1", false, "Domain", "b,DNS:c,IP:10.0.0.1"},
      {" example.org", false, "Domain", " example.org"},
      {"exa mple.org", false, "Domain", "exa mple.org"},
      {"example..org", false, "Domain", "example..org"},
      {"DNS:example.org", false, "Domain", "DNS:example.org"},
      {"*.example.org", true, "Alternative name", "www.*.example.org"},
  };
  for (bool selfSigned : {true, false}) {
    for (const TCase& c : cases) {
      TfrmMain& f = FilledForm();
      (selfSigned ? f.btnGenerateSelfSigned : f.btnGenerateCertificateRequest)->click();
      // The blank in front of " example.org" has to reach the check, so a domain is refused for it
      // and not quietly trimmed.
      f.edDomain2->setText(QString::fromUtf8(c.domain));
      f.cbIncludeWWW2->setChecked(c.www);
      Dialogs.Clear();
      f.Button3->click();
      ASSERT_EQ(Dialogs.Messages.size(), 1u) << c.domain;
      EXPECT_EQ(Dialogs.Messages[0].Text,
                QString::fromStdString(std::string(c.caption) + " \"" + c.refused +
                                       "\" is not a valid host name (letters, digits, hyphens "
                                       "and dots, with an optional leading \"*.\")"));
      EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
      // Refusal has to come before the folder is created, so not even its parent may exist. This
      // holds in each round because none of these cases gets as far as writing.
      EXPECT_FALSE(fs::exists(Temp / "out")) << c.domain << ": nothing created";
    }
  }

  // A wildcard domain without www is a host name: the certificate names it.
  TfrmMain& f = FilledForm();
  f.btnGenerateSelfSigned->click();
  f.edDomain2->setText(QStringLiteral("*.example.org"));
  Dialogs.Clear();
  f.Button3->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(
      ReadCertificate(Out() / "Cert.pem").Subject.find("CN=*.example.org") != std::string::npos,
      true);
}

TEST_F(GeneratePage, ExistingFilesAreReplacedOnlyAfterYes) {
  TfrmMain& f = FilledForm();
  f.btnGenerateCertificateRequest->click();
  f.Button3->click();  // the first request
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  // The first key and request are kept as text, so that the later checks can tell a file left
  // alone from one generated again.
  const std::string firstKey = ReadText(Out() / "PrivateKey.pem");
  const std::string firstRequest = ReadText(Out() / "CertReq.pem");
  const QString dir = TempPath("out/nested");

  // A second request into the same folder asks once, default No, naming the files that exist;
  // No writes nothing and shows nothing more.
  Dialogs.Clear();
  // The answer is queued before the click, because the question is asked while click() is still
  // running.
  Dialogs.Answers.push_back(kv::TModalResult::mrNo);
  f.Button3->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  // This refers to an entry inside Dialogs.Messages, so it may be used only until the next
  // Dialogs.Clear().
  const kv::TShownMessage& question = Dialogs.Messages[0];
  EXPECT_EQ(question.Text,
            "Files \"PrivateKeyRSA.pem\", \"PublicKeyRSA.pem\", \"PrivateKey.pem\", "
            "\"PublicKey.pem\" and \"CertReq.pem\" already exist in \"" +
                dir + "\". Overwrite?");
  EXPECT_EQ(question.Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(question.Buttons, kv::mbYes | kv::mbNo);
  EXPECT_EQ(question.DefaultButton, kv::mbNo);
  EXPECT_EQ(ReadText(Out() / "PrivateKey.pem"), firstKey) << "the first request's key is kept";
  EXPECT_EQ(ReadText(Out() / "CertReq.pem"), firstRequest);
  EXPECT_FALSE(f.ActivityIndicator1->Animate());

  // A self-signed certificate into that folder names only the files it would replace.
  f.btnGenerateSelfSigned->click();
  Dialogs.Clear();
  Dialogs.Answers.push_back(kv::TModalResult::mrNo);
  // CertReq.pem is in the folder too but is not named, since a self-signed certificate does not
  // write it. Cert.pem does not exist yet, so the list holds just the four key files.
  f.Button3->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Files \"PrivateKeyRSA.pem\", \"PublicKeyRSA.pem\", \"PrivateKey.pem\" and "
            "\"PublicKey.pem\" already exist in \"" +
                dir + "\". Overwrite?");
  EXPECT_FALSE(fs::exists(Out() / "Cert.pem"));

  // So does the key pair link; one existing file is named alone.
  fs::create_directories(Temp / "keys");
  { std::ofstream(Temp / "keys" / "PublicKey.pem") << "mine"; }
  Dialogs.Clear();
  Dialogs.FolderAnswers.push_back(TempPath("keys"));
  Dialogs.Answers.push_back(kv::TModalResult::mrNo);
  f.btnGenerateKeyPair->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  // One existing file changes the wording to "File" and "exists". The three key files that are not
  // there yet are not mentioned, and after No they are not created either.
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "File \"PublicKey.pem\" already exists in \"" + TempPath("keys") + "\". Overwrite?");
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, kv::mbNo);
  EXPECT_EQ(FilesIn(Temp / "keys"), (std::set<std::string>{"PublicKey.pem"}));
  EXPECT_EQ(ReadText(Temp / "keys" / "PublicKey.pem"), "mine");

  // Yes replaces them, and the success message follows.
  f.btnGenerateCertificateRequest->click();
  Dialogs.Clear();
  Dialogs.Answers.push_back(kv::TModalResult::mrYes);
  f.Button3->click();
  // The question is the first message and the success report the second. New contents in both
  // files show that a fresh key pair was made and not the old one used again.
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_TRUE(Dialogs.Messages[1].Text.startsWith(
      "Certificate file \"CertReq.pem\" successfully created."));
  EXPECT_NE(ReadText(Out() / "PrivateKey.pem"), firstKey);
  EXPECT_NE(ReadText(Out() / "CertReq.pem"), firstRequest);
}

TEST_F(GeneratePage, FolderButtonAndClearButton) {
  TfrmMain& f = FilledForm();
  Dialogs.FolderAnswers.push_back(QStringLiteral("/srv/certs"));
  // The picked folder gets a closing slash if it has none: "/srv/certs" becomes "/srv/certs/",
  // while "/srv/other/" stays as it is. A cancelled dialog leaves the field unchanged.
  f.edSaveRequestTo->RightButton()->trigger();
  EXPECT_EQ(f.edSaveRequestTo->text(), "/srv/certs/");
  Dialogs.FolderAnswers.push_back(QStringLiteral("/srv/other/"));
  f.edSaveRequestTo->RightButton()->trigger();
  EXPECT_EQ(f.edSaveRequestTo->text(), "/srv/other/") << "no second delimiter";
  Dialogs.FolderAnswers.push_back(std::nullopt);
  f.edSaveRequestTo->RightButton()->trigger();
  EXPECT_EQ(f.edSaveRequestTo->text(), "/srv/other/");

  f.cbIncludeWWW2->setChecked(true);
  f.edState->setText(QStringLiteral("Kent"));
  // Clearing covers the country, the text fields and the www box but not the folder, so a further
  // certificate can go to the same place.
  f.Button4->click();
  for (QLineEdit* e :
       {f.edState, f.edCity, f.edOrganization, f.edOrganizationalUnit, f.edDomain2, f.edEmail2})
    EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
  EXPECT_TRUE(f.cbCountryCode->currentText().isEmpty());
  EXPECT_FALSE(f.cbIncludeWWW2->isChecked());
  EXPECT_EQ(f.edSaveRequestTo->text(), "/srv/other/") << "the folder stays";
}

}  // namespace kvtest
