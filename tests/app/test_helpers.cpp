// The window's shared helpers and its default error report.
#include <sys/stat.h>

#include <fstream>

#include "AppTestFixture.h"
#include "KV.Common.RTL.h"
#include "KVException.h"

using namespace kv;
using namespace kvtest;

// Checks the window's helpers at two levels. The input checks, file size, system error text,
// full-stop rule and filter conversion are called directly on TfrmMain or as free functions,
// without a window. Message boxes, confirmations, file dialogs and the default error report go
// through a form, whose dialogs are answered from queues in Dialogs and recorded there. A test
// therefore fills the answers first, calls the form, then reads what was recorded. The fixture
// adds only a way to put real files into the temporary folder.
class HelpersTest : public AppTest {
 protected:
  QString WriteFile(const std::string& name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out. Binary mode keeps the byte count equal to the
    // content's length, which the size checks rely on.
    std::ofstream(Temp / name, std::ios::binary) << content;
    return TempPath(name);
  }
};

// Turns the outcome of a call into text, so that one table can hold both passing and failing
// cases. Only Exception and types derived from it are caught; anything else escapes and fails the
// test.
static std::string RaisedBy(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(CheckRequired, RefusesTextsOfBlanksAndControlCharacters) {
  // Characters up to the space count as blank, control codes such as 0x01 and 0x1F included. The
  // no-break space U+00A0 passes, so a trim that strips all Unicode white space would break this
  // table.
  struct Case {
    QString text;
    bool passes;
  } cases[] = {
      {"", false},     {"   ", false},  {"\t\r\n", false}, {QString("\x01 \x1f"), false},
      {"a", true},     {"  a  ", true}, {" .", true},      {QString::fromUtf8("\u00a0"), true},
      {"\t0\t", true},
  };
  for (const Case& c : cases) {
    const std::string raised = RaisedBy([&] { TfrmMain::CheckRequired(c.text, "Domain"); });
    EXPECT_EQ(raised, c.passes ? "(nothing raised)" : "Domain must be informed")
        << c.text.toStdString();
  }
}

TEST_F(HelpersTest, CheckInputFileNamesTheFileAndWhatIsWrong) {
  const QString missing = TempPath("missing.pem");
  const QString empty = WriteFile("empty.pem", "");
  const QString full = WriteFile("cert.pem", "-----BEGIN");
  // The folder gets a certificate-like name, so only its being a folder can cause the refusal. It
  // is reported as not existing, the same as an empty name.
  std::filesystem::create_directory(Temp / "folder.pem");
  const QString folder = TempPath("folder.pem");
  struct Case {
    QString name;
    std::string raised;
  } cases[] = {
      {missing, "Certificate File \"" + missing.toStdString() + "\" does not exist"},
      {folder, "Certificate File \"" + folder.toStdString() + "\" does not exist"},
      {"", "Certificate File \"\" does not exist"},
      {empty, "Certificate File \"" + empty.toStdString() + "\" is an empty file"},
      {full, "(nothing raised)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedBy([&] { TfrmMain::CheckInputFile(c.name, "Certificate File"); }), c.raised);
  }
}

// A file that exists but cannot be opened for reading passes the check.
TEST_F(HelpersTest, CheckInputFilePassesAFileThatCannotBeRead) {
  const QString locked = WriteFile("locked.pem", "data");
  // Mode 0 stops an ordinary user from opening the file, yet its size of 4 can still be read. Root
  // is not bound by the mode bits.
  ASSERT_EQ(::chmod(locked.toUtf8().constData(), 0), 0);
  EXPECT_NO_THROW(TfrmMain::CheckInputFile(locked, "Private Key File"));
  EXPECT_EQ(TfrmMain::FileSize64(locked), 4);
}

TEST_F(HelpersTest, FileSize64) {
  // Zero is a real answer for an empty file; -1 is kept for names that lead to no regular file.
  EXPECT_EQ(TfrmMain::FileSize64(WriteFile("five", "12345")), 5);
  EXPECT_EQ(TfrmMain::FileSize64(WriteFile("zero", "")), 0);
  EXPECT_EQ(TfrmMain::FileSize64(TempPath("none")), -1);
  EXPECT_EQ(TfrmMain::FileSize64(TempPath("")), -1);  // the folder itself
  EXPECT_EQ(TfrmMain::FileSize64(""), -1);
}

TEST(SystemErrorTextHelper, GivesTheSystemTextOrTheUnknownCode) {
  EXPECT_EQ(TfrmMain::SystemErrorText(2), "The system cannot find the file specified");
  EXPECT_EQ(TfrmMain::SystemErrorText(0x80092004u), "Cannot find object or property");
  // A code without a system text falls back to its value in upper-case hexadecimal.
  EXPECT_EQ(TfrmMain::SystemErrorText(0xDEAD), "Unknown error 0xDEAD");
}

TEST(IsWin81OrLater, AnswersYes) {
  EXPECT_TRUE(TfrmMain::IsWin81OrLater());
}

// The full-stop rule: a full stop is added when the last character's code is above that of
// ".", so letters, digits, "/" and ":" get one; quotation marks, parentheses, "!" and "-" do
// not.
TEST(ErrorReportText, AppliesTheFullStopRuleToTheInnermostMessage) {
  // The full stop has code 46. "!" (33), the quotation mark (34), ")" (41) and "-" (45) lie below
  // it and stay bare; "/" (47), digits (from 48) and ":" (58) lie above and get one. A final "."
  // is not above itself, so it is never doubled. An empty message stays empty.
  struct Case {
    std::string message;
    QString shown;
  } cases[] = {
      {"Domain must be informed", "Domain must be informed."},
      {"Port numer is not valid", "Port numer is not valid."},
      {"Code 42", "Code 42."},
      {"Cannot create directory \"/x\"", "Cannot create directory \"/x\""},
      {"Failed (see log)", "Failed (see log)"},
      {"Already ends.", "Already ends."},
      {"Stop!", "Stop!"},
      {"dash-", "dash-"},
      {"folder/", "folder/."},
      {"reason:", "reason:."},
      {"caf\xC3\xA9", QString::fromUtf8("caf\u00e9.")},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto text = TfrmMain::ErrorReportText(std::make_exception_ptr(Exception(c.message)));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.shown) << c.message;
  }
  EXPECT_EQ(TfrmMain::ErrorReportText(std::make_exception_ptr(EKVException("details"))),
            "details.");
  EXPECT_EQ(TfrmMain::ErrorReportText(std::make_exception_ptr(EOSError(5, "Access is denied"))),
            "Access is denied.");
  // A thrown value that is no exception object still gets a report, with the full stop added.
  EXPECT_EQ(TfrmMain::ErrorReportText(std::make_exception_ptr(42)), "Unknown error.");
  // EAbort gives no text at all, which differs from the empty text of an empty message: the caller
  // has nothing to show.
  EXPECT_FALSE(TfrmMain::ErrorReportText(std::make_exception_ptr(EAbort("Operation aborted"))));
}

TEST(ErrorReportText, ShowsTheInnermostOfWrappedErrors) {
  std::exception_ptr wrapped;
  try {
    try {
      throw Exception("bad key file \"k.pem\"");
    } catch (...) {
      // throw_with_nested attaches the exception being handled at that moment, so it has to be
      // called inside this catch block.
      std::throw_with_nested(Exception("Could not install"));
    }
  } catch (...) {
    wrapped = std::current_exception();
  }
  // The outer "Could not install" is dropped, and the closing quotation mark keeps the full stop
  // away.
  EXPECT_EQ(TfrmMain::ErrorReportText(wrapped), "bad key file \"k.pem\"");
}

TEST_F(HelpersTest, DefaultErrorReportShowsAnErrorBoxTitledWithTheApplication) {
  TfrmMain& f = Form();
  f.RunHandler(
      [] { throw Exception("Working Directory and Challenge Directory must be different"); });
  // The abort must add no box, so the count below stays at one for both calls.
  f.RunHandler([] { throw EAbort("Operation aborted"); });
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  const TShownMessage& m = Dialogs.Messages[0];
  EXPECT_EQ(m.Title, "KVCertificateManager");
  EXPECT_EQ(m.Text, "Working Directory and Challenge Directory must be different.");
  EXPECT_EQ(m.Type, TMsgDlgType::mtError);
  EXPECT_EQ(m.Buttons, mbOK);
}

TEST_F(HelpersTest, MessageBoxesCarryTheTitleOfTheirKind) {
  TfrmMain& f = Form();
  f.ShowInfo("i");
  f.ShowWarning("w");
  f.ShowError("e");
  struct Expect {
    const char* title;
    TMsgDlgType type;
    const char* text;
  } expected[] = {{"Information", TMsgDlgType::mtInformation, "i"},
                  {"Warning", TMsgDlgType::mtWarning, "w"},
                  {"Error", TMsgDlgType::mtError, "e"}};
  // Stops the test on a wrong count, since the loop would otherwise index past the end of the
  // list.
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Dialogs.Messages[i].Title, expected[i].title);
    EXPECT_EQ(Dialogs.Messages[i].Type, expected[i].type);
    EXPECT_EQ(Dialogs.Messages[i].Text, expected[i].text);
    EXPECT_EQ(Dialogs.Messages[i].Buttons, mbOK);
  }
}

TEST_F(HelpersTest, ConfirmIsTrueOnlyForYes) {
  TfrmMain& f = Form();
  // The answers are used up in order, one for each call to Confirm. The third is a cancel while
  // Yes is the default button, which shows that the default does not decide the result.
  Dialogs.Answers = {TModalResult::mrYes, TModalResult::mrNo, TModalResult::mrCancel};
  EXPECT_TRUE(f.Confirm("Delete?", mbNo));
  EXPECT_FALSE(f.Confirm("Delete?", mbNo));
  EXPECT_FALSE(f.Confirm("Delete?", mbYes));
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  EXPECT_EQ(Dialogs.Messages[0].Title, "Confirm");
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(Dialogs.Messages[0].Buttons, mbYes | mbNo);
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, mbNo);
  EXPECT_EQ(Dialogs.Messages[2].DefaultButton, mbYes);
}

TEST_F(HelpersTest, DialogsGoThroughTheSeamWithTheirState) {
  TfrmMain& f = Form();
  f.OpenDialog1.Filter = "PKCS12 (PFX) Certificate files (*.pfx)|*.pfx|All Files|*.*";
  f.OpenDialog1.Title = "Select a certificate file";
  // An empty optional stands for a cancelled dialog.
  Dialogs.FileAnswers = {QString("/tmp/a.pfx"), std::nullopt};
  EXPECT_TRUE(f.Execute(f.OpenDialog1));
  EXPECT_EQ(f.OpenDialog1.FileName, "/tmp/a.pfx");
  EXPECT_FALSE(f.Execute(f.OpenDialog1));
  EXPECT_EQ(f.OpenDialog1.FileName, "/tmp/a.pfx");  // a cancel leaves the name
  ASSERT_EQ(Dialogs.FileDialogs.size(), 2u);
  EXPECT_EQ(Dialogs.FileDialogs[0].Kind, TKVFileDialog::TKind::Open);
  EXPECT_EQ(Dialogs.FileDialogs[0].Title, "Select a certificate file");
  EXPECT_EQ(f.SaveDialog1.Kind, TKVFileDialog::TKind::Save);

  Dialogs.FolderAnswers = {QString("/srv/keys")};
  EXPECT_TRUE(f.Execute(f.SaveDirDlg));
  EXPECT_EQ(f.SaveDirDlg.FileName, "/srv/keys");

  Dialogs.InputAnswers = {QString("secret")};
  QString value;
  EXPECT_TRUE(f.InputQuery("Certificat password", "Password:", value, true));
  EXPECT_EQ(value, "secret");
  ASSERT_EQ(Dialogs.Inputs.size(), 1u);
  EXPECT_TRUE(Dialogs.Inputs[0].Masked);

  f.SetClipboardText("3f1e");
  EXPECT_EQ(Dialogs.Clipboard, "3f1e");
}

TEST(QtNameFilters, TurnsTheProgramsFiltersIntoQtFilters) {
  // The input alternates labels and patterns, parted by "|". Each pattern goes in parentheses
  // after its label, even when the label already lists it, with ";" turned into a space. "*.*"
  // becomes "*", because as a plain wildcard it would ask for a dot in the name.
  EXPECT_EQ(
      QtNameFilters("Certificate files (*.pem, *.cer, *.crt)|*.pem;*.cer;*.crt|All Files|*.*"),
      (QStringList{"Certificate files (*.pem, *.cer, *.crt) (*.pem *.cer *.crt)",
                   "All Files (*)"}));
  EXPECT_EQ(QtNameFilters("PEM Certificate files (*.pem)|*.pem"),
            (QStringList{"PEM Certificate files (*.pem) (*.pem)"}));
  EXPECT_TRUE(QtNameFilters("").isEmpty());
}
