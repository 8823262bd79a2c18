// The conversion page: PEM to DER with its overwrite question, the file buttons, and PEM to
// PKCS#12 with its checks; outputs are read back with the openssl command.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "AppTestFixture.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using kv::TfrmMain;
using kv::TModalResult;
using kv::TMsgDlgType;

const char kCertFilter[] =
    "Certificate files (*.pem, *.cer, *.crt)|*.pem;*.cer;*.crt|All Files|*.*";
const char kCertTitle[] = "Select a certificate file";

// Wraps text as one shell word in single quotes. A quote inside closes the word, adds an escaped
// quote and opens the word again, so a'b becomes 'a'\''b'. Blanks and other shell characters pass
// unchanged, which the folder "in dir" needs.
std::string Quoted(const std::string& text) {
  std::string s = "'";
  for (char c : text) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// ExitCode stays -1 when the shell could not be started, and is also -1 when it ended by a signal,
// so a comparison with 0 covers both.
struct TCommandResult {
  int ExitCode = -1;
  std::string Output;
};

// The parentheses make the redirections hold for the whole command, also for "cd x && y" or a
// pipeline. With /dev/null as input, a command that reads standard input meets its end instead of
// waiting. Error output is merged into Output, so failure texts can be shown by the tests. For a
// pipeline the exit code is that of its last command.
TCommandResult RunCommand(const std::string& command) {
  TCommandResult r;
  FILE* p = ::popen(("(" + command + ") </dev/null 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
  // pclose waits for the shell to end and returns a wait status, not an exit code, hence the
  // decoding below.
  const int status = ::pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Reads the bytes unchanged, as the DER comparisons need. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The temporary stream is destroyed at the end of the statement, so
// the content is flushed and closed before the caller goes on.
void WriteFile(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// Set in the process that UnboundCrypto starts: the toolkit's library file cannot be loaded
// there (set before the program's start initialises OpenSSL).
const char* const kUnboundCrypto = [] {
  // Null in an ordinary run. The two tests at the end of the file use this value to tell which
  // process they are in.
  const char* library = std::getenv("KV_TEST_UNBOUND_CRYPTO");
  if (library != nullptr) kv::SetOpenSSLLibraryFileName(library);
  return library;
}();

// Gives each test real certificates and keys on disk, and a second opinion on the outputs: the
// helpers read them with the openssl command rather than with the code under test.
class ConvertPage : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The blank in "in dir" makes every path below it depend on right quoting, in the shell
    // commands as well as in the list of CA files.
    fs::create_directories(Temp / "in dir");
    fs::create_directories(Temp / "out");
    // A certificate with its key, and two CA certificates, made by the openssl command.
    for (const char* name : {"site", "ca1", "ca2"}) {
      // Each name gives a self-signed pair such as site.key and site.crt whose common name is the
      // file's base name, so PKCS12Subjects can tell the certificates apart. -nodes leaves the key
      // unencrypted; otherwise openssl would want a pass phrase.
      const auto r =
          RunCommand("cd " + Quoted((Temp / "in dir").string()) +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                     " -keyout " + name + ".key -out " + name + ".crt");
      // A fatal failure in SetUp keeps the test body from running, so no test goes on with files
      // that were not made.
      ASSERT_EQ(r.ExitCode, 0) << r.Output;
    }
  }

  fs::path In(const std::string& name) const { return Temp / "in dir" / name; }
  QString InQ(const std::string& name) const { return QString::fromStdString(In(name).string()); }

  // The DER form of a PEM certificate, by the openssl command.
  std::string OracleDER(const fs::path& pem) {
    // The same file is overwritten by each call, so the bytes are returned rather than the path.
    const fs::path der = Temp / "oracle.der";
    const auto r = RunCommand("openssl x509 -outform DER -in " + Quoted(pem.string()) + " -out " +
                              Quoted(der.string()));
    // EXPECT and not ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return ReadFile(der);
  }

  // The common names in a PKCS#12 file in bag order, read with the password.
  std::vector<std::string> PKCS12Subjects(const fs::path& file, const std::string& password) {
    // -nokeys leaves the private key out of the listing. The whole "pass:..." argument is quoted,
    // so blanks in the password reach openssl.
    const auto r = RunCommand("openssl pkcs12 -nokeys -passin " + Quoted("pass:" + password) +
                              " -in " + Quoted(file.string()));
    std::vector<std::string> names;
    // A wrong password makes openssl fail and gives an empty list, which the tests use to show
    // that a password does not open the file.
    if (r.ExitCode != 0) return names;
    std::istringstream lines(r.Output);
    for (std::string line; std::getline(lines, line);) {
      // In "subject=CN = site" the match is at 8, so the text from 13 on, "site", is the name. It
      // runs to the end of the line, which fits because the common name is the only subject field.
      const auto at = line.find("CN = ");
      // Issuer lines are left out by the prefix: these certificates are self-signed, so counting
      // them would list each name twice.
      if (line.rfind("subject=", 0) == 0 && at != std::string::npos)
        names.push_back(line.substr(at + 5));
    }
    return names;
  }

  // The conversion page's fields for a valid PKCS#12 conversion.
  TfrmMain& FilledForm() {
    TfrmMain& f = Form();
    f.btnConvertToPKCS12->click();
    f.edtCertFile->setText(InQ("site.crt"));
    f.edtPrivateKeyFile->setText(InQ("site.key"));
    f.edtCAFiles->clear();
    f.edtSavePFXTo->setText(TempPath("out"));
    f.edtPassword->setText(QStringLiteral("pw"));
    f.edtFriendlyName->clear();
    return f;
  }
};

}  // namespace

TEST_F(ConvertPage, PEMToDERWritesBesideTheChosenFile) {
  TfrmMain& f = Form();
  // The output takes the input's name with the extension .cer. From site.pem that is site.cer,
  // which does not exist yet, so no overwrite question comes in between.
  fs::copy_file(In("site.crt"), In("site.pem"));
  // The page must hand over the dialog's previous file name untouched, unlike the buttons beside
  // the edits, which set it.
  f.OpenDialog1.FileName = QStringLiteral("left as it was");
  // Answers are queued before the click, because the dialogs are opened and answered while click()
  // is still running.
  Dialogs.FileAnswers.push_back(InQ("site.pem"));
  f.btnConvertToDER->click();

  ASSERT_EQ(Dialogs.FileDialogs.size(), 1u);
  EXPECT_EQ(Dialogs.FileDialogs[0].Filter, kCertFilter);
  EXPECT_EQ(Dialogs.FileDialogs[0].Title, kCertTitle);
  EXPECT_EQ(Dialogs.FileDialogs[0].FileName, "left as it was");
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << "the success is reported once";
  EXPECT_EQ(Dialogs.Messages[0].Text,
            QString("Certificate file \"%1\" successfully created.").arg(InQ("site.cer")));
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation);
  // Byte equality is a fair test here: DER is a fixed encoding, so the same certificate has the
  // same bytes whichever program writes it.
  EXPECT_EQ(ReadFile(In("site.cer")), OracleDER(In("site.pem")));
  // A null override cursor means that each busy cursor set during the conversion was taken off
  // again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  Dialogs.Clear();
  // An empty optional plays the part of the Cancel button. site.cer exists by now, so an overwrite
  // question would show up in Messages too.
  Dialogs.FileAnswers.push_back(std::nullopt);
  f.btnConvertToDER->click();
  EXPECT_TRUE(Dialogs.Messages.empty()) << "a cancelled dialog does nothing more";
}

TEST_F(ConvertPage, PEMToDERAsksBeforeOverwriting) {
  TfrmMain& f = Form();
  // A PEM file already named .cer is its own output.
  fs::copy_file(In("site.crt"), In("site.cer"));
  const std::string pem = ReadFile(In("site.cer"));
  const QString question = QString("File \"%1\" already exists. Overwrite?").arg(InQ("site.cer"));

  Dialogs.FileAnswers.push_back(InQ("site.cer"));
  // mrNo answers the overwrite question, after which the file must still hold its PEM text.
  Dialogs.Answers.push_back(TModalResult::mrNo);
  f.btnConvertToDER->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, question);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(Dialogs.Messages[0].Buttons, kv::mbYes | kv::mbNo);
  EXPECT_EQ(ReadFile(In("site.cer")), pem) << "No writes nothing";

  Dialogs.Clear();
  Dialogs.FileAnswers.push_back(InQ("site.cer"));
  Dialogs.Answers.push_back(TModalResult::mrYes);
  f.btnConvertToDER->click();
  // The question and the success report make two messages, so the report is at index 1.
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_EQ(Dialogs.Messages[1].Text,
            QString("Certificate file \"%1\" successfully created.").arg(InQ("site.cer")));
  // Input and output are the same file, so the certificate must have been read before the file was
  // replaced. The expected bytes come from site.crt, which still holds the PEM form.
  EXPECT_EQ(ReadFile(In("site.cer")), OracleDER(In("site.crt")));
}

TEST_F(ConvertPage, PEMToDERFailureIsReportedAndRestoresTheCursor) {
  TfrmMain& f = Form();
  WriteFile(In("notes.txt"), "no certificate here");
  Dialogs.FileAnswers.push_back(InQ("notes.txt"));
  f.btnConvertToDER->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  // Only the start is compared, since what follows the line break is the reason reported for the
  // failure.
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("[OpenSSL] [PEM] Unable to read certificate\r\n"))
      << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(fs::exists(In("notes.cer")));
  // The cursor must be restored on the failure path as well as after a success.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConvertPage, FileButtonsStartAtTheNamedFileOrTheDefault) {
  TfrmMain& f = Form();
  f.btnConvertToPKCS12->click();
  // One row for each edit with a file button: the name the dialog starts with while the edit is
  // empty, then the filter and title. The CA row has an empty default, which must still replace
  // the name left from before.
  struct TButton {
    kv::TKVButtonedEdit* edit;
    QString defaultName, filter, title;
  } buttons[] = {
      {f.edtCertFile, "Cert.crt", kCertFilter, kCertTitle},
      {f.edtPrivateKeyFile, "PrivateKey.pem", "PEM Certificate files (*.pem)|*.pem|All Files|*.*",
       "Select Private Key file"},
      {f.edtCAFiles, "", kCertFilter, kCertTitle},
  };
  for (const auto& b : buttons) {
    Dialogs.Clear();
    // A leftover name shows whether the button really sets the start name; without it, an unset
    // name and the empty default would look alike.
    f.OpenDialog1.FileName = QStringLiteral("from before");
    // The first answer picks a file and the second cancels, one for each of the two clicks below.
    // The path need not exist, as it is only put into the edit.
    Dialogs.FileAnswers.push_back(QStringLiteral("/srv/a/picked.pem"));
    Dialogs.FileAnswers.push_back(std::nullopt);
    b.edit->RightButton()->trigger();
    b.edit->RightButton()->trigger();  // cancelled: the edit keeps the first answer
    ASSERT_EQ(Dialogs.FileDialogs.size(), 2u);
    EXPECT_EQ(Dialogs.FileDialogs[0].FileName, b.defaultName) << b.title.toStdString();
    EXPECT_EQ(Dialogs.FileDialogs[0].Filter, b.filter);
    EXPECT_EQ(Dialogs.FileDialogs[0].Title, b.title);
    // On the second click the edit is no longer empty, so its text takes the place of the default
    // name.
    EXPECT_EQ(Dialogs.FileDialogs[1].FileName, "/srv/a/picked.pem") << "starts at the named file";
    EXPECT_EQ(b.edit->text(), "/srv/a/picked.pem");
    b.edit->clear();
  }
}

TEST_F(ConvertPage, CertificateButtonFillsAnEmptyOutputFolder) {
  TfrmMain& f = Form();
  // Blanks alone count as an empty folder, so the chosen certificate's folder is filled in, with
  // its trailing delimiter.
  f.edtSavePFXTo->setText(QStringLiteral("   "));
  Dialogs.FileAnswers.push_back(InQ("site.crt"));
  f.edtCertFile->RightButton()->trigger();
  EXPECT_EQ(f.edtSavePFXTo->text(), TempPath("in dir/"));

  // A folder already there stays.
  f.edtSavePFXTo->setText(QStringLiteral("/srv/out"));
  // Besides leaving the output folder alone, this puts /elsewhere/site.crt into the certificate
  // edit, which the cancelled dialog below relies on.
  Dialogs.FileAnswers.push_back(QStringLiteral("/elsewhere/site.crt"));
  f.edtCertFile->RightButton()->trigger();
  EXPECT_EQ(f.edtSavePFXTo->text(), "/srv/out");

  // Also when the dialog is cancelled, from the name in the edit; a name without a folder
  // gives an empty folder.
  f.edtSavePFXTo->clear();
  Dialogs.FileAnswers.push_back(std::nullopt);
  f.edtCertFile->RightButton()->trigger();
  EXPECT_EQ(f.edtSavePFXTo->text(), "/elsewhere/");
  f.edtSavePFXTo->clear();
  f.edtCertFile->setText(QStringLiteral("site.crt"));
  Dialogs.FileAnswers.push_back(std::nullopt);
  f.edtCertFile->RightButton()->trigger();
  EXPECT_EQ(f.edtSavePFXTo->text(), "");

  // The folder dialog's answer has no trailing delimiter; the page adds it, so "/srv/pfx" becomes
  // "/srv/pfx/".
  Dialogs.FolderAnswers.push_back(QStringLiteral("/srv/pfx"));
  f.edtSavePFXTo->RightButton()->trigger();
  EXPECT_EQ(f.edtSavePFXTo->text(), "/srv/pfx/");
}

TEST_F(ConvertPage, PKCS12ChecksRunInOrderBeforeTheConversion) {
  // An existing file of length zero, to tell the check for an empty key file from the check for a
  // missing one.
  WriteFile(In("empty.key"), "");
  // Each case spoils a filled form and names the one message expected. Several cases break more
  // than one field on purpose: the message then shows which check comes first. A new check needs a
  // row that also breaks the fields checked after it.
  struct TCase {
    std::function<void(TfrmMain&)> change;
    QString message;
  } cases[] = {
      {[](TfrmMain& f) {
         // All three required fields are blank here, yet only the certificate is reported. A
         // single blank counts as empty.
         f.edtCertFile->setText(QStringLiteral(" "));
         f.edtPrivateKeyFile->clear();
         f.edtSavePFXTo->clear();
       },
       "Certificate File must be informed."},
      {[](TfrmMain& f) {
         f.edtPrivateKeyFile->clear();
         f.edtSavePFXTo->clear();
       },
       "Private Key File must be informed."},
      {[](TfrmMain& f) { f.edtSavePFXTo->setText(QStringLiteral("\t")); },
       "Save To must be informed."},
      {[this](TfrmMain& f) {
         // Both files are missing, and the certificate file is the one reported; the next case has
         // only the key missing.
         f.edtCertFile->setText(InQ("none.crt"));
         f.edtPrivateKeyFile->setText(InQ("none.key"));
       },
       QString("Certificate File \"%1\" does not exist.").arg(InQ("none.crt"))},
      {[this](TfrmMain& f) { f.edtPrivateKeyFile->setText(InQ("none.key")); },
       QString("Private Key File \"%1\" does not exist.").arg(InQ("none.key"))},
      {[this](TfrmMain& f) { f.edtPrivateKeyFile->setText(InQ("empty.key")); },
       QString("Private Key File \"%1\" is an empty file.").arg(InQ("empty.key"))},
  };
  for (const auto& c : cases) {
    // Filling the form again undoes the previous case's change, so the rows do not depend on each
    // other.
    TfrmMain& f = FilledForm();
    c.change(f);
    Dialogs.Clear();
    f.Button5->click();
    // Exactly one message shows that the first failed check ends the conversion instead of
    // collecting further errors.
    ASSERT_EQ(Dialogs.Messages.size(), 1u) << c.message.toStdString();
    EXPECT_EQ(Dialogs.Messages[0].Text, c.message);
    EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_FALSE(fs::exists(Temp / "out" / "site.pfx"));
  }
}

TEST_F(ConvertPage, PKCS12FromTrimmedNamesWithPasswordAsTyped) {
  TfrmMain& f = FilledForm();
  f.edtCertFile->setText("  " + InQ("site.crt") + " ");
  f.edtPrivateKeyFile->setText(" " + InQ("site.key"));
  // The CA field holds quoted names separated by commas. ca2 stands before ca1 so that the
  // subjects read back below show that the order given is kept, not sorted.
  f.edtCAFiles->setText(QString(" \"%1\",\"%2\" ").arg(InQ("ca2.crt"), InQ("ca1.crt")));
  f.edtSavePFXTo->setText(" " + TempPath("out") + " ");  // no trailing delimiter
  f.edtPassword->setText(QStringLiteral(" secret "));
  f.edtFriendlyName->setText(QStringLiteral("My Site"));
  f.Button5->click();

  const fs::path pfx = Temp / "out" / "site.pfx";
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("\n").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text,
            QString("Certificate file \"%1\" successfully created.").arg(TempPath("out/site.pfx")));
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation);
  // The certificate of the key comes first, then the CA certificates in the order of the field.
  EXPECT_EQ(PKCS12Subjects(pfx, " secret "), (std::vector<std::string>{"site", "ca2", "ca1"}));
  EXPECT_TRUE(PKCS12Subjects(pfx, "secret").empty()) << "the blanks belong to the password";
  const auto info = RunCommand("openssl pkcs12 -nokeys -passin " + Quoted("pass: secret ") +
                               " -in " + Quoted(pfx.string()));
  EXPECT_NE(info.Output.find("friendlyName: My Site"), std::string::npos) << info.Output;
  // The keys are compared by their public halves, since the text of the exported private key
  // carries extra attributes. Error output is part of Output, so a message from either openssl
  // call would also break the equality.
  const auto key = RunCommand("openssl pkcs12 -nocerts -nodes -passin " + Quoted("pass: secret ") +
                              " -in " + Quoted(pfx.string()) + " | openssl pkey -pubout");
  const auto expectedKey =
      RunCommand("openssl pkey -pubout -in " + Quoted(In("site.key").string()));
  EXPECT_EQ(key.Output, expectedKey.Output);

  // An existing file of the same name is replaced without asking; without CA files the file
  // holds the certificate alone.
  Dialogs.Clear();
  // The name and password stay as they were, so the second conversion writes the same site.pfx
  // again.
  f.edtCAFiles->clear();
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(PKCS12Subjects(pfx, " secret "), std::vector<std::string>{"site"});
}

TEST_F(ConvertPage, PKCS12FailureKeepsTheExistingFile) {
  TfrmMain& f = FilledForm();
  f.edtPrivateKeyFile->setText(InQ("ca1.key"));  // not the certificate's key
  // Known content in the output file shows whether a failed conversion touched it: it must not be
  // emptied or replaced before the PKCS#12 data exists.
  WriteFile(Temp / "out" / "site.pfx", "previous");
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("[OpenSSL] Error calling PKCS12_create(): \r\n"))
      << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(ReadFile(Temp / "out" / "site.pfx"), "previous");

  // An output folder that does not exist is not created.
  Dialogs.Clear();
  // The matching key is put back, so the missing folder is the only thing left to fail.
  f.edtPrivateKeyFile->setText(InQ("site.key"));
  f.edtSavePFXTo->setText(TempPath("no such folder"));
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith(
      QString("[OpenSSL] Could not create file \"%1\".").arg(TempPath("no such folder/site.pfx"))))
      << Dialogs.Messages[0].Text.toStdString();
  EXPECT_FALSE(fs::exists(Temp / "no such folder"));
}

TEST_F(ConvertPage, ProtectedKeyAsksItsPassPhraseInAMaskedBox) {
  // The same key as site.key, only encrypted, so the unprotected file can serve as the expected
  // value at the end of the test.
  const auto enc = RunCommand("cd " + Quoted((Temp / "in dir").string()) +
                              " && openssl pkey -in site.key -aes256 -passout pass:s3cret"
                              " -out enc.key");
  ASSERT_EQ(enc.ExitCode, 0) << enc.Output;
  TfrmMain& f = FilledForm();
  f.edtPrivateKeyFile->setText(InQ("enc.key"));
  const fs::path pfx = Temp / "out" / "site.pfx";
  const QString prompt = QString("Pass phrase of the private key file \"%1\":").arg(InQ("enc.key"));

  // A wrong pass phrase says so; the box is masked and asked once.
  WriteFile(pfx, "previous");
  Dialogs.InputAnswers.push_back(QStringLiteral("wrong"));
  f.Button5->click();
  // One entry means that a wrong pass phrase ends the conversion and does not open the box again.
  ASSERT_EQ(Dialogs.Inputs.size(), 1u);
  EXPECT_TRUE(Dialogs.Inputs[0].Masked);
  EXPECT_EQ(Dialogs.Inputs[0].Caption, "Private Key File");
  EXPECT_EQ(Dialogs.Inputs[0].Prompt, prompt);
  EXPECT_TRUE(Dialogs.Inputs[0].Initial.isEmpty());
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            QString("Wrong pass phrase for the private key file \"%1\"").arg(InQ("enc.key")));
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(ReadFile(pfx), "previous");

  // Cancel ends the conversion without a word.
  Dialogs.Clear();
  // Cancel is an empty optional, which is different from an empty pass phrase.
  Dialogs.InputAnswers.push_back(std::nullopt);
  f.Button5->click();
  EXPECT_EQ(Dialogs.Inputs.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_EQ(ReadFile(pfx), "previous");

  // The right one converts; the PKCS#12 holds the key.
  Dialogs.Clear();
  Dialogs.InputAnswers.push_back(QStringLiteral("s3cret"));
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation);
  // The output is opened with "pw" from the password field; the pass phrase s3cret belongs to the
  // key file alone.
  const auto key = RunCommand("openssl pkcs12 -nocerts -nodes -passin pass:pw -in " +
                              Quoted(pfx.string()) + " | openssl pkey -pubout");
  const auto expectedKey =
      RunCommand("openssl pkey -pubout -in " + Quoted(In("site.key").string()));
  EXPECT_EQ(key.Output, expectedKey.Output);
}

TEST_F(ConvertPage, FullChainAndDERCertificatesConvert) {
  // A full chain in the certificate field: the certificate of the key, then the others.
  WriteFile(In("fullchain.pem"), ReadFile(In("ca1.crt")) + ReadFile(In("site.crt")));
  RunCommand("openssl x509 -outform DER -in " + Quoted(In("ca2.crt").string()) + " -out " +
             Quoted(In("ca2.cer").string()));
  TfrmMain& f = FilledForm();
  f.edtCertFile->setText(InQ("fullchain.pem"));
  f.edtCAFiles->setText("\"" + InQ("ca2.cer") + "\"");  // the folder name has a blank
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("\n").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtInformation)
      << Dialogs.Messages[0].Text.toStdString();
  // site leads because it fits the key, ca1 follows from the chain file and ca2 from the CA field.
  // The output is named after fullchain.pem.
  EXPECT_EQ(PKCS12Subjects(Temp / "out" / "fullchain.pfx", "pw"),
            (std::vector<std::string>{"site", "ca1", "ca2"}));

  // PEM to DER of a DER file ("*.cer" is usually DER) writes the same certificate.
  fs::copy_file(In("ca2.cer"), In("copy.crt"));
  Dialogs.Clear();
  Dialogs.FileAnswers.push_back(InQ("copy.crt"));
  f.btnConvertToDER->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(ReadFile(In("copy.cer")), OracleDER(In("ca2.crt")));
}

TEST_F(ConvertPage, ClearButtonEmptiesEveryField) {
  TfrmMain& f = FilledForm();
  // FilledForm leaves the CA and friendly name fields empty, so they get a text first; otherwise
  // their check would prove nothing.
  f.edtCAFiles->setText(InQ("ca1.crt"));
  f.edtFriendlyName->setText(QStringLiteral("x"));
  f.Button6->click();
  // The casts give the list a single element type, which a braced list in a range-based for needs.
  for (QLineEdit* e :
       {static_cast<QLineEdit*>(f.edtCertFile), static_cast<QLineEdit*>(f.edtPrivateKeyFile),
        static_cast<QLineEdit*>(f.edtCAFiles), static_cast<QLineEdit*>(f.edtSavePFXTo),
        f.edtPassword, f.edtFriendlyName})
    EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
}

}  // namespace kvtest

namespace kvtest {

// Runs in a process of its own (started by UnboundCrypto.EveryToolkitActionReportsTheReason):
// the window opens without the crypto library, and each action of the generation and
// conversion pages reports why instead of calling into it.
TEST_F(AppTest, UnboundCryptoActions) {
  // In an ordinary run this test is skipped; the parent test looks for that word in the output to
  // be sure that it really ran.
  if (kUnboundCrypto == nullptr) GTEST_SKIP() << "runs in its own process";
  // Must be set before Form(), because opening the window is what tries the library and reports
  // the failure.
  Env.OpenSSLLibrary = kUnboundCrypto;
  // The library's name appears twice: once in the program's own sentence and once at the start of
  // the loader's error text in the brackets.
  const std::string reason = std::string("Could not load the OpenSSL library \"") + kUnboundCrypto +
                             "\" (" + kUnboundCrypto +
                             ": cannot open shared object file: No such file or directory)";
  TfrmMain& f = Form();
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << "the start-up reports the failure";
  EXPECT_EQ(Dialogs.Messages[0].Text, QString::fromStdString(reason));
  const QString report =
      QString::fromStdString("[OpenSSL] The OpenSSL library is not available: " + reason);

  // The self-signed certificate and the request share the same fields and Button3, so one loop
  // covers both.
  for (int i = 0; i < 2; ++i) {
    TfrmMain& g = Form();
    (i == 0 ? g.btnGenerateSelfSigned : g.btnGenerateCertificateRequest)->click();
    g.cbCountryCode->setEditText(QStringLiteral("GB"));
    g.edCity->setText(QStringLiteral("Dover"));
    g.edOrganization->setText(QStringLiteral("Org"));
    g.edOrganizationalUnit->setText(QStringLiteral("Ops"));
    g.edDomain2->setText(QStringLiteral("example.org"));
    g.edEmail2->setText(QStringLiteral("a@example.org"));
    g.edSaveRequestTo->setText(TempPath("gen"));
    Dialogs.Clear();
    g.Button3->click();
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    EXPECT_EQ(Dialogs.Messages[0].Text, report);
    // The report must come before any output is prepared, so not even the target folder is made.
    EXPECT_FALSE(std::filesystem::exists(Temp / "gen"));
  }

  // The links ask for nothing before they report.
  for (QPushButton* link : {f.btnGenerateKeyPair, f.btnConvertToDER}) {
    Dialogs.Clear();
    link->click();
    ASSERT_EQ(Dialogs.Messages.size(), 1u) << link->objectName().toStdString();
    EXPECT_EQ(Dialogs.Messages[0].Text, report);
    EXPECT_TRUE(Dialogs.FileDialogs.empty());
    EXPECT_TRUE(Dialogs.FolderDialogs.empty());
  }

  // The files must exist and not be empty, or the field checks would report first and hide the
  // library's message.
  WriteFile(Temp / "c.pem", "not read");
  WriteFile(Temp / "k.pem", "not read");
  f.btnConvertToPKCS12->click();
  f.edtCertFile->setText(TempPath("c.pem"));
  f.edtPrivateKeyFile->setText(TempPath("k.pem"));
  f.edtSavePFXTo->setText(TempPath(""));
  Dialogs.Clear();
  f.Button5->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, report);
  EXPECT_FALSE(std::filesystem::exists(Temp / "c.pfx"));
}

TEST(UnboundCrypto, EveryToolkitActionReportsTheReason) {
  // The child's filter already leaves this test out; the check also keeps it from starting another
  // process when the variable is set from outside.
  if (kUnboundCrypto != nullptr) GTEST_SKIP();
  // The link is resolved here, in this process: inside the shell command /proc/self would mean
  // another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable is set for the child alone. It has to be there from the start, since
  // kUnboundCrypto reads it before main runs.
  const auto r = RunCommand("KV_TEST_UNBOUND_CRYPTO=libkv-no-such-crypto.so.3 " + Quoted(self) +
                            " --gtest_filter=AppTest.UnboundCryptoActions");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // An exit code of 0 is not enough, because a skipped test also ends with it. The text must show
  // that one test ran and passed.
  EXPECT_NE(r.Output.find("[  PASSED  ] 1 test."), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("SKIPPED"), std::string::npos) << r.Output;
}

}  // namespace kvtest
