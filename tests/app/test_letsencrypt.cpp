// The Let's Encrypt page: its defaults, its checks and folders, and whole requests driven
// through the window and the scripted dialogs against the loopback test CA.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

// The test CA and its web server live in a module loaded after the toolkit's initialisation.
#define KV_TEST_ACME_SERVER_MODULE KV_TEST_BINARY_DIR "/tests/acme/libkv_test_acme_server.so"
#include "AppTestFixture.h"
#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVCertStore.h"
#include "KVLEClasses.h"
#include "KVProfileBox.h"
#include "KVResources.h"
#include "KVStyles.h"
#include "KVWidgets.h"
#include "acme/TestAcmeServer.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using kv::TModalResult;
using kv::TMsgDlgType;

// Message texts are compared whole in these tests, so the line break has to be the exact pair the
// page puts in them.
const QString kCRLF = QStringLiteral("\r\n");
// Tells the challenge prompt apart from the other messages of a request, so that a handler or
// check can pick it out by its start.
const QString kPromptStart = QStringLiteral("The following challenge files were saved in folder: ");

// Creates the parent folders first, because opening a stream does not. Binary mode keeps a "\r\n"
// in the text as it is given.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The error code overload makes a missing folder give an empty list instead of an exception. The
// iteration order of a folder is unspecified, so the names are sorted to give a stable result.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where pictures of the page go: the folder named by KV_SCREENS_DIR, or nowhere.
QString ScreensDir() {
  // An unset variable gives an empty string, which turns SaveScreen into a no-op and leaves the
  // style alone in SetUp.
  return qEnvironmentVariable("KV_SCREENS_DIR");
}

// A picture of the window with the message box the user sees on top of it, as the program's
// own dialogs would show it.
void SaveScreen(QWidget& window, const kv::TShownMessage* box, const QString& name) {
  // The scripted dialogs record a message without drawing it, so a real box is built from the
  // record, drawn, and painted over the grabbed window. A null box saves the window alone.
  const QString dir = ScreensDir();
  if (dir.isEmpty()) return;
  QPixmap picture = window.grab();
  if (box != nullptr) {
    QMessageBox real(&window);
    real.setWindowTitle(box->Title);
    // The message carries "\r\n", while the box needs plain "\n" to break its lines.
    real.setText(QString(box->Text).replace(kCRLF, QStringLiteral("\n")));
    real.setIcon(QMessageBox::Information);
    if (box->Buttons & kv::mbOK) real.addButton(QMessageBox::Ok);
    if (box->Buttons & kv::mbCancel) real.addButton(QMessageBox::Cancel);
    real.show();
    // The box must handle its pending layout and paint events before it is grabbed; show() alone
    // only queues them.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QPixmap boxPicture = real.grab();
    QPainter painter(&picture);
    // Darkens the window a little, with alpha 60 of 255, so that the box stands out from it.
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    // Centres the box: a picture 1000 wide and a box 400 wide give x = (1000 - 400) / 2 = 300.
    painter.drawPixmap((picture.width() - boxPicture.width()) / 2,
                       (picture.height() - boxPicture.height()) / 2, boxPicture);
    real.hide();
  }
  picture.save(dir + QStringLiteral("/") + name);
}

// Fixture for the page's tests. SetUp picks folders without creating them; a test that needs the
// CA calls StartCA before FilledPage, clicks Button1 and lets WaitForEnd run the events.
// Process-wide settings, namely the CA file and the tuning, are put back in TearDown so that they
// do not reach the next test.
class LetsEncryptPageTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    kv::InitOpenSSL();
    if (!ScreensDir().isEmpty())
      kv::TrySetStyle(*qApp, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), Dialogs);
    // Paths only: the tests of the checks rely on neither folder existing until the page creates
    // it.
    Work = TempPath("le-work/");
    Challenge = TempPath("le-challenge/");
    // The tuning is static and so shared by the whole process. TearDown restores the defaults, and
    // a test may set other values after this.
    kv::TKVLetsEncryptHelper::SetTuning({50, 18});
  }

  void TearDown() override {
    // A test may end early through an ASSERT while its request still runs; the window has to see
    // the end of it before anything below is taken down.
    if (FForm) WaitForEnd();
    // Worker threads may still be talking to the CA or the web server, so they must be finished
    // before those two objects are destroyed.
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    // Resetting an empty pointer does nothing, so tests that never called StartCA pass through
    // here as well.
    Web.reset();
    CA.reset();
    kv::TKVHTTPClient::SetDefaultCAFile("");
    kv::TKVLetsEncryptHelper::SetTuning({});
    AppTest::TearDown();
  }

  // The test CA, its web server serving the challenge folder, and the client trusting it.
  void StartCA() {
    // Both folders must exist before the servers that are given them are made.
    fs::create_directories(Temp / "ca");
    fs::create_directories(Challenge.toStdString());
    CA = MakeTestAcmeServer((Temp / "ca").string());
    CA->Start();
    Web = MakeTestChallengeWebServer(Challenge.toStdString());
    Web->Start();
    // The web server's port is asked for after its Start, and the CA then fetches challenge files
    // from that port instead of the standard one for HTTP.
    CA->SetHttp01Port(Web->Port());
    // Without this the client would not accept the certificate of the test CA's own HTTPS server.
    kv::TKVHTTPClient::SetDefaultCAFile(CA->CAFile());
  }

  // The page filled as a user fills it.
  kv::TfrmMain& FilledPage(const QString& url) {
    // The page is opened before it is filled, because opening it selects the staging address when
    // the address is empty. All five fields are written each time, so a value spoiled by an
    // earlier case does not carry over.
    kv::TfrmMain& f = ShownForm();
    f.btnReqLetsEncrypt->click();
    f.cbACME->setEditText(url);
    f.edDomain->setText(QStringLiteral("example.test"));
    f.edEmail->setText(QStringLiteral("admin@example.test"));
    f.edWorkingDir->setText(Work);
    f.edChallengeDir->setText(Challenge);
    return f;
  }

  // Runs the window's events until the request has ended (Button1 is back).
  void WaitForEnd() {
    // qWaitFor keeps the event loop running, which the prompt and the end of the request need in
    // order to reach the window. It returns as soon as the button is enabled, or fails after 120
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return FForm->Button1->isEnabled(); }, 120000))
        << "the request did not end";
  }

  // The first line shows the folder as it was typed, while the file path needs a closing
  // delimiter, so one is added if missing. The file name is the domain with its dot replaced:
  // "example.test" becomes "example_test-fullchain.pem".
  QString SuccessText() const {
    const QString folder = Work.endsWith(QLatin1Char('/')) ? Work : Work + QLatin1Char('/');
    return QStringLiteral("A new Let's Encrypt certificate was saved in folder ") + Work + kCRLF +
           QStringLiteral("and is ready to be used in your web server.") + kCRLF + kCRLF +
           QStringLiteral("Certificate with its chain: ") + folder +
           QStringLiteral("example_test-fullchain.pem");
  }

  // Set in SetUp and typed into the page by FilledPage; StartCA also gives the challenge folder to
  // the web server, so page and server must keep using the same one.
  QString Work, Challenge;
  std::unique_ptr<TestAcmeServer> CA;
  std::unique_ptr<TestChallengeWebServer> Web;
};

}  // namespace

TEST_F(LetsEncryptPageTest, DefaultsWithoutAConfigurationFile) {
  kv::TfrmMain& f = Form();
  const QString app = QString::fromStdString(Env.AppPath);
  // The working folder and the folder for saved requests share one default.
  EXPECT_EQ(f.edWorkingDir->text(), app + "acme-config/");
  EXPECT_EQ(f.edSaveRequestTo->text(), app + "acme-config/");
  EXPECT_EQ(f.edChallengeDir->text(), app + "acme-challenge/");
  EXPECT_EQ(Peer::FWorkingDir(f), app + "acme-config/");
  EXPECT_EQ(Peer::FChallengeDir(f), app + "acme-challenge/");
  EXPECT_EQ(f.cbACME->currentIndex(), 1);  // the default address is the staging one
  EXPECT_EQ(f.cbACME->currentText(), QString::fromLatin1(kv::kLEStagingURL));
  EXPECT_EQ(f.edDomain->text(), "");
  EXPECT_EQ(f.edEmail->text(), "");
  EXPECT_FALSE(f.cbIncludeWWW->isChecked());
  EXPECT_EQ(f.cbWebServerType->currentIndex(), 2);
  // Nothing is created at start-up.
  EXPECT_FALSE(fs::exists(Env.AppPath + "acme-config"));
  // The folders are made when a request starts, not when the window does.
  EXPECT_FALSE(fs::exists(Env.AppPath + "acme-challenge"));
}

TEST_F(LetsEncryptPageTest, LastSettingsFromTheConfigurationFile) {
  // One saved configuration and what the page must show for it. The first row is in capitals and
  // must still find item 0, so addresses are matched without regard to case. The third is an
  // unknown address on a named host, which leaves the text empty, while the fourth, a loopback
  // address, is kept as typed text.
  struct Case {
    std::string url;
    int index;         // the item selected; -1: none
    const char* text;  // the text shown when no item is selected
    bool indy;
  } cases[] = {
      {"HTTPS://ACME-V02.API.LETSENCRYPT.ORG/ACME/", 0, "", true},
      {"https://acme-staging-v02.api.letsencrypt.org/acme/", 1, "", false},
      {"https://ca.example.test/acme/", -1, "", false},
      {"https://127.0.0.1:14000/dir", -1, "https://127.0.0.1:14000/dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The file has to be in place before the window is built, since the window takes its last
    // settings from it.
    WriteText(fs::path(Env.AppPath) / "acme-config" / "LE_Config.ini",
              "[LE]\r\nurl=" + c.url + "\r\nIndyServer=" + (c.indy ? "1" : "0") +
                  "\r\nacct_email=me@example.test\r\n[ORDER]\r\nDomain=example.test\r\nwww=1\r\n");
    // Drops the window of the previous case; otherwise Form() would hand back one that had read
    // the older file.
    FForm.reset();
    kv::TfrmMain& f = Form();
    EXPECT_EQ(f.cbACME->currentIndex(), c.index);
    if (c.index < 0) {
      EXPECT_EQ(f.cbACME->currentText(), c.text);
    }
    EXPECT_EQ(f.edDomain->text(), "example.test");
    EXPECT_EQ(f.edEmail->text(), "me@example.test");
    EXPECT_TRUE(f.cbIncludeWWW->isChecked());
    // The IndyServer value picks the web server type: 1 gives item 1, and 0 gives item 2, the same
    // as the default without a file.
    EXPECT_EQ(f.cbWebServerType->currentIndex(), c.indy ? 1 : 2);
    if (c.index < 0) {
      // Opening the page selects item 1 for an empty address and keeps a typed one.
      f.btnReqLetsEncrypt->click();
      // The third case has an empty text, so opening the page moves the index from -1 to 1; the
      // fourth has a typed address and stays at -1.
      EXPECT_EQ(f.cbACME->currentIndex(), *c.text ? -1 : 1);
      if (*c.text) {
        EXPECT_EQ(f.cbACME->currentText(), c.text);
      }
    }
  }
}

// Each row starts from a fully valid page and spoils it, so the message shown belongs to that one
// fault. A blank or a tab counts as empty, and two folders that differ only in case count as the
// same.
TEST_F(LetsEncryptPageTest, ChecksComeFirstInTheirOrder) {
  struct Case {
    const char* name;
    // A std::function is needed because some rows capture the fixture to reach Work; a plain
    // function pointer cannot hold a capture.
    std::function<void(kv::TfrmMain&)> spoil;
    QString message;
  } cases[] = {
      {"url", [](kv::TfrmMain& f) { f.cbACME->setEditText(" "); },
       "Let's Encrypt URL must be informed."},
      {"domain", [](kv::TfrmMain& f) { f.edDomain->clear(); }, "Domain must be informed."},
      {"email", [](kv::TfrmMain& f) { f.edEmail->setText("\t"); },
       "Account E-mail must be informed."},
      {"working", [](kv::TfrmMain& f) { f.edWorkingDir->clear(); },
       "Working Directory must be informed."},
      {"challenge", [](kv::TfrmMain& f) { f.edChallengeDir->clear(); },
       "Challenge Directory must be informed."},
      {"same folders", [this](kv::TfrmMain& f) { f.edChallengeDir->setText(Work.toUpper()); },
       "Working Directory and Challenge Directory must be different."},
      // Checked before the folders are compared.
      {"domain and same folders",
       [this](kv::TfrmMain& f) {
         // Two faults at once: the domain's message must win, and the folders must not be reported
         // as well.
         f.edDomain->clear();
         f.edChallengeDir->setText(Work);
       },
       "Domain must be informed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up in the fixture, so they are cleared for the count of one to hold in each
    // case.
    Dialogs.Clear();
    kv::TfrmMain& f = FilledPage("https://127.0.0.1:1/acme/");
    c.spoil(f);
    f.Button1->click();
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    EXPECT_EQ(Dialogs.Messages[0].Text, c.message);
    EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_TRUE(f.Button1->isEnabled());  // no request started
    // A failed check must leave the disk untouched, so the folders may be created only after the
    // last check has passed.
    EXPECT_FALSE(fs::exists(Work.toStdString()));
    EXPECT_FALSE(fs::exists(Challenge.toStdString()));
  }
}

TEST_F(LetsEncryptPageTest, FoldersThatCannotBeCreated) {
  // A regular file stands where a parent folder is needed, so creating "plain-file/sub/" fails
  // whatever rights the user running the test has.
  WriteText(Temp / "plain-file", "x");
  const QString blocked = TempPath("plain-file/sub/");
  kv::TfrmMain& f = FilledPage("https://127.0.0.1:1/acme/");
  f.edWorkingDir->setText(blocked);
  f.Button1->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, "Cannot create directory \"" + blocked + "\"");
  // The working folder is created first, and its failure ends the attempt before the challenge
  // folder is tried.
  EXPECT_FALSE(fs::exists(Challenge.toStdString()));

  // The working folder stays when only the challenge folder fails.
  Dialogs.Clear();
  f.edWorkingDir->setText(Work);
  f.edChallengeDir->setText(blocked);
  f.Button1->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, "Cannot create directory \"" + blocked + "\"");
  EXPECT_TRUE(fs::is_directory(Work.toStdString()));
  EXPECT_TRUE(f.Button1->isEnabled());
}

// Follows one request from the click to the saved files: the prompt with the challenge files, the
// success message, then the install question. What holds only while the prompt is open is recorded
// in OnMessage and checked after the end.
TEST_F(LetsEncryptPageTest, AWholeRequestThroughThePage) {
  StartCA();
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->BaseURL()));
  f.cbWebServerType->setCurrentIndex(1);
  // The answers are queued before the click, in the order of the questions, because the dialogs
  // come up while WaitForEnd is running.
  Dialogs.Answers.push_back(TModalResult::mrOk);
  Dialogs.Answers.push_back(TModalResult::mrNo);  // no install into "MY"
  // Both flags start as true, the opposite of what is expected, so the checks fail if the handler
  // never saw the prompt.
  bool indicatorDuringPrompt = true;
  bool button1DuringPrompt = true;
  std::vector<std::string> challengeFiles;
  Dialogs.OnMessage = [&](const kv::TShownMessage& m) {
    // The other messages of the request also come through here and must not overwrite what was
    // recorded at the prompt.
    if (!m.Text.startsWith(kPromptStart)) return;
    indicatorDuringPrompt = f.ActivityIndicator1->Animate();
    button1DuringPrompt = f.Button1->isEnabled();
    // The files are listed now because they need not outlast the request.
    challengeFiles = FilesIn(Challenge.toStdString());
    SaveScreen(f, &m, QStringLiteral("letsencrypt-challenge-prompt.png"));
  };

  f.Button1->click();
  // Running: the indicator turns, and a second request cannot be started.
  EXPECT_TRUE(f.ActivityIndicator1->Animate());
  EXPECT_FALSE(f.Button1->isEnabled());
  EXPECT_FALSE(Peer::FAborted(f));
  WaitForEnd();

  // An ASSERT, since the checks below index into the list; on failure it prints the texts that did
  // come.
  ASSERT_EQ(Dialogs.Messages.size(), 3u) << Dialogs.MessageTexts().join("|").toStdString();
  const kv::TShownMessage& prompt = Dialogs.Messages[0];
  // One domain without the "www" name needs one challenge, hence one file, whose name the prompt
  // must list.
  ASSERT_EQ(challengeFiles.size(), 1u);
  EXPECT_EQ(prompt.Text, kPromptStart + Challenge + kCRLF + kCRLF +
                             QString::fromStdString(challengeFiles[0]) + kCRLF + kCRLF + kCRLF +
                             "Copy all files to your web server and click OK to continue. " +
                             kCRLF + "Click cancel to abort." + kCRLF + kCRLF +
                             "The web server must serve each file under the web path "
                             "/.well-known/acme-challenge/ of the domain, named as listed.");
  EXPECT_EQ(prompt.Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(prompt.Buttons, kv::mbOK | kv::mbCancel);
  // While the user is being asked, the indicator rests, but the button stays disabled because the
  // request is still open.
  EXPECT_FALSE(indicatorDuringPrompt);
  EXPECT_FALSE(button1DuringPrompt);

  EXPECT_EQ(Dialogs.Messages[1].Text, SuccessText());
  EXPECT_EQ(Dialogs.Messages[1].Type, TMsgDlgType::mtInformation);
  // Then the one question of the step to a served certificate; No leaves everything.
  EXPECT_TRUE(Dialogs.Messages[2].Text.startsWith(
      "Install the obtained certificate with its key and chain into the personal store \"MY\""))
      << Dialogs.Messages[2].Text.toStdString();
  EXPECT_EQ(Dialogs.Messages[2].DefaultButton, kv::mbYes);
  // The answer was No, although Yes is the default button, so the personal store must still be
  // empty.
  kv::TCertList mine;
  kv::ListCertificates("MY", &mine);
  EXPECT_TRUE(mine.empty());
  EXPECT_FALSE(f.ActivityIndicator1->Animate());
  EXPECT_TRUE(f.Button1->isEnabled());
  SaveScreen(f, &Dialogs.Messages[1], QStringLiteral("letsencrypt-success.png"));

  // The request was the page's: its values and folders, issued for real.
  EXPECT_TRUE(CA->Violations().empty());
  EXPECT_EQ(CA->LastCSRNames(), std::vector<std::string>{"example.test"});
  // Shows that the CA really fetched the challenge file from the web server; the exact number of
  // fetches is left open.
  EXPECT_GT(CA->ValidationFetches(), 0);
  // Only the presence of these names is checked, so the folder may hold more, such as the full
  // chain file named in the success message.
  const std::vector<std::string> files = FilesIn(Work.toStdString());
  for (const char* name : {"example_test.crt", "example_test_private.pem", "LE.crt", "cert.pem",
                           "root.pem", "key.pem", "LE_Config.ini", "LE_Account_Cert_4096.pem"})
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
}

TEST_F(LetsEncryptPageTest, TheCAsRefusalIsShownAsAnError) {
  StartCA();
  // The problem is set before the click so that the first order meets it. No answers are queued,
  // as the request ends before a prompt could appear.
  CA->InjectProblem(AcmeStep::Order, 400, "rejectedIdentifier", "no certificates for this test");
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->BaseURL()));
  f.Button1->click();
  WaitForEnd();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  const kv::TShownMessage& m = Dialogs.Messages[0];
  EXPECT_EQ(m.Type, TMsgDlgType::mtError);
  // The start of the text and the CA's own detail are compared, and the wording between them is
  // left free.
  EXPECT_TRUE(m.Text.startsWith("Error executing requesting LE certificate: TKVLetsEncrypt."))
      << m.Text.toStdString();
  EXPECT_TRUE(m.Text.contains("no certificates for this test")) << m.Text.toStdString();
  EXPECT_FALSE(f.ActivityIndicator1->Animate());
}

TEST_F(LetsEncryptPageTest, CancelInThePromptEndsTheRequest) {
  StartCA();
  // Replaces the values from SetUp for this test; TearDown restores the defaults.
  kv::TKVLetsEncryptHelper::SetTuning({20, 2});
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->BaseURL()));
  Dialogs.Answers.push_back(TModalResult::mrCancel);
  f.Button1->click();
  WaitForEnd();
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith(kPromptStart));
  EXPECT_EQ(Dialogs.Messages[1].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(Dialogs.Messages[1].Text, "The certificate request was cancelled.");
  EXPECT_EQ(CA->Count(AcmeStep::Challenge), 0);        // no notice reached the CA
  EXPECT_EQ(CA->Count(AcmeStep::Order), 1);            // and no polling followed
  // is_empty throws for a missing path, so this relies on the folder itself staying, as StartCA
  // created it.
  EXPECT_TRUE(fs::is_empty(Challenge.toStdString()));  // the challenge files are gone
  // Cancel in the prompt is reported as a cancelled request; the abort flag belongs to Button2
  // alone, whose requests end without a message.
  EXPECT_FALSE(Peer::FAborted(f));
}

TEST_F(LetsEncryptPageTest, AnAbortedRequestIsNotReported) {
  StartCA();
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->BaseURL()));
  // Both clicks run without a turn of the event loop between them, so the abort is in place before
  // any dialog could be shown.
  f.Button1->click();
  f.Button2->click();  // before the worker's first step
  EXPECT_TRUE(Peer::FAborted(f));
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgStores);  // back to the list page opened last
  EXPECT_FALSE(f.ActivityIndicator1->Animate());
  // The page has already been left, but the worker still has to end; only then does Button1 come
  // back.
  WaitForEnd();
  EXPECT_TRUE(Dialogs.Messages.empty()) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_EQ(CA->Count(AcmeStep::Order), 0);

  // The next request clears the flag and runs to its end.
  Dialogs.Answers.push_back(TModalResult::mrOk);
  Dialogs.Answers.push_back(TModalResult::mrNo);  // no install into "MY"
  // The abort left this page, so it is opened again. The fields keep their values, and opening
  // does not replace a typed address.
  f.btnReqLetsEncrypt->click();
  f.Button1->click();
  EXPECT_FALSE(Peer::FAborted(f));
  WaitForEnd();
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  EXPECT_EQ(Dialogs.Messages[1].Text, SuccessText());
}

TEST_F(LetsEncryptPageTest, AbortWithoutARequestOnlyReturns) {
  kv::TfrmMain& f = ShownForm();
  // Visiting the bindings page first makes it the one to return to, in contrast to the test above,
  // which ends on the stores page.
  f.btnSslBinding->click();
  f.btnReqLetsEncrypt->click();
  f.Button2->click();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgBindings);
  EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(LetsEncryptPageTest, FolderButtonsStartAtTheFolderAndAddTheDelimiter) {
  kv::TfrmMain& f = Form();
  // One entry for each dialog in order; nullopt stands for a cancelled one.
  Dialogs.FolderAnswers = {QStringLiteral("/srv/acme"), std::nullopt,
                           QStringLiteral("/srv/www/challenge/")};
  emit f.edWorkingDir->RightButtonClick(f.edWorkingDir);
  EXPECT_EQ(f.edWorkingDir->text(), "/srv/acme/");
  emit f.edWorkingDir->RightButtonClick(f.edWorkingDir);  // cancelled: unchanged
  EXPECT_EQ(f.edWorkingDir->text(), "/srv/acme/");
  emit f.edChallengeDir->RightButtonClick(f.edChallengeDir);
  // The answer already ends in a delimiter, and a second one must not be added.
  EXPECT_EQ(f.edChallengeDir->text(), "/srv/www/challenge/");
  ASSERT_EQ(Dialogs.FolderDialogs.size(), 3u);
  const QString app = QString::fromStdString(Env.AppPath);
  EXPECT_EQ(Dialogs.FolderDialogs[0].DefaultFolder, app + "acme-config/");
  // The cancelled dialog was recorded too, so the challenge folder's dialog is the third, at index
  // 2.
  EXPECT_EQ(Dialogs.FolderDialogs[2].DefaultFolder, app + "acme-challenge/");
}

TEST_F(LetsEncryptPageTest, TickingTheDebugLogWarnsEachTime) {
  kv::TfrmMain& f = ShownForm();
  f.btnReqLetsEncrypt->click();
  // Three clicks tick the box twice, which must give two warnings; the click that clears it gives
  // none.
  for (int i = 0; i < 3; ++i) f.cbDebugLog->click();  // on, off, on
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  for (const auto& m : Dialogs.Messages) {
    EXPECT_EQ(m.Type, TMsgDlgType::mtWarning);
    EXPECT_EQ(m.Text, f.cbDebugLog->toolTip());
  }
  // Guards the comparison above, which would also hold if both texts were empty.
  EXPECT_FALSE(f.cbDebugLog->toolTip().isEmpty());
}

// A directory address shows the two fields of an external account binding, the HMAC key
// masked; the request sends the binding, and the key id comes back from "LE_Config.ini" in
// the next window while the HMAC key is in no file and does not come back.
TEST_F(LetsEncryptPageTest, TheExternalAccountBindingOfADirectoryAddress) {
  StartCA();
  const std::string o = CA->Origin();
  // The directory names its own endpoint paths and demands an external account binding. It is set
  // before the page makes its request, so the client works from these addresses.
  CA->SetDirectoryBody(nlohmann::json({{"newNonce", o + "/dir-api/nonce-plz"},
                                       {"newAccount", o + "/dir-api/sign-me-up"},
                                       {"newOrder", o + "/dir-api/order-plz"},
                                       {"meta", {{"externalAccountRequired", true}}}})
                           .dump());
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->BaseURL()));
  // The fields are looked up by object name; findChild gives null for an unknown name, hence the
  // asserts before first use.
  auto* keyId = f.findChild<QLineEdit*>(QStringLiteral("edEABKeyId"));
  auto* hmacKey = f.findChild<QLineEdit*>(QStringLiteral("edEABHMACKey"));
  ASSERT_NE(keyId, nullptr);
  ASSERT_NE(hmacKey, nullptr);
  EXPECT_EQ(hmacKey->echoMode(), QLineEdit::Password);
  // A base address has no binding: the fields are not shown.
  EXPECT_FALSE(keyId->isVisible());
  EXPECT_FALSE(hmacKey->isVisible());
  // Changing the address alone must show the fields, without opening the page again.
  f.cbACME->setEditText(QString::fromStdString(CA->DirectoryURL()));
  EXPECT_TRUE(keyId->isVisible());
  EXPECT_TRUE(hmacKey->isVisible());
  // Tab goes from the certificate key to the two fields, the rows below them (web server,
  // challenge, profile), then to the request button.
  auto* keyType = f.findChild<QWidget*>(QStringLiteral("cbKeyType"));
  ASSERT_NE(keyType, nullptr);
  keyType->setFocus(Qt::TabFocusReason);
  QStringList walked;
  for (int i = 0; i < 6; ++i) {
    // Each key goes to the widget that has the focus at that moment, so six presses walk six steps
    // along the tab chain.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(walked, QStringList({"edEABKeyId", "edEABHMACKey", "cbLEServeWith", "cbChallengeType",
                                 "cbLEProfile", "Button1"}));

  // A fixed text that is looked for later in the messages and in the files, where it must not turn
  // up.
  const QString secret = QStringLiteral("c2KydkD6IGwgMBNuo4K8KH8sKBRfVB0odIWfa9OnsLl");
  // The application's own configuration folder is used instead of Work, because that is where the
  // next window looks for its last settings.
  const QString work = QString::fromStdString(Env.AppPath) + "acme-config/";
  f.edWorkingDir->setText(work);
  keyId->setText(QStringLiteral("kid-7"));
  hmacKey->setText(secret);
  // The display text is what is painted, so it must differ from the value while the field is
  // masked.
  EXPECT_NE(hmacKey->displayText(), secret);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  SaveScreen(f, nullptr, QStringLiteral("letsencrypt-directory-eab.png"));
  Dialogs.Answers.push_back(TModalResult::mrOk);
  Dialogs.Answers.push_back(TModalResult::mrNo);  // no install into "MY"
  f.Button1->click();
  WaitForEnd();
  ASSERT_EQ(Dialogs.Messages.size(), 3u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_TRUE(Dialogs.Messages[1].Text.startsWith("A new Let's Encrypt certificate was saved"))
      << Dialogs.Messages[1].Text.toStdString();
  for (const auto& m : Dialogs.Messages) EXPECT_FALSE(m.Text.contains(secret));
  // The account request carried the binding with the field's key id.
  std::string binding;
  // The loop keeps the payload of the last account request, overwriting any earlier one.
  for (const auto& r : CA->Requests())
    if (r.step == AcmeStep::Account) binding = r.payload;
  // A payload without the field gives a null value here, so the assert below fails and prints the
  // payload instead of an exception being thrown.
  const nlohmann::json eab =
      nlohmann::json::parse(binding).value("externalAccountBinding", nlohmann::json());
  ASSERT_TRUE(eab.is_object()) << binding;
  EXPECT_NE(binding.find(R"("protected":")"), std::string::npos);

  // Every file the request left: the key id is saved, the HMAC key is not.
  EXPECT_EQ(kv::TKVLetsEncrypt::ReadUIEABKeyId(work.toStdString()), "kid-7");
  for (const fs::path& folder : {fs::path(work.toStdString()), Temp / "machine"}) {
    // With the error code, a folder that does not exist counts as having no files.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      if (e.is_regular_file()) {
        EXPECT_EQ(ReadFile(e.path()).find(secret.toStdString()), std::string::npos) << e.path();
      }
    }
  }

  // Destroys the window so that nothing held in memory can fill the new one; what it shows comes
  // from the saved file.
  FForm.reset();
  kv::TfrmMain& again = ShownForm();
  again.btnReqLetsEncrypt->click();
  EXPECT_EQ(again.cbACME->currentText(), QString::fromStdString(CA->DirectoryURL()));
  auto* keyIdAgain = again.findChild<QLineEdit*>(QStringLiteral("edEABKeyId"));
  auto* hmacKeyAgain = again.findChild<QLineEdit*>(QStringLiteral("edEABHMACKey"));
  ASSERT_NE(keyIdAgain, nullptr);
  ASSERT_NE(hmacKeyAgain, nullptr);
  EXPECT_EQ(keyIdAgain->text(), "kid-7");
  // The field is visible but empty, so the user has to enter the HMAC key again.
  EXPECT_EQ(hmacKeyAgain->text(), "");
  EXPECT_TRUE(hmacKeyAgain->isVisible());
}

// The "Profile" box lists the CA's profiles with their descriptions, and the request asks for
// the one chosen; a base address offers the CA's default only.
TEST_F(LetsEncryptPageTest, TheProfileBoxOffersTheCAsProfiles) {
  StartCA();
  // The second profile also gives a lifetime in seconds: 45 * 24 * 3600 = 3888000, which is 45
  // days.
  CA->SetProfiles({{"classic", "The certificates of old, 90 days"},
                   {"tlsserver", "Certificates for TLS servers, 45 days", 45L * 24 * 3600}});
  kv::TfrmMain& f = FilledPage(QString::fromStdString(CA->DirectoryURL()));
  auto* box = f.findChild<kv::TKVProfileBox*>(QStringLiteral("cbLEProfile"));
  ASSERT_NE(box, nullptr);
  auto* note = f.findChild<QLabel*>(QStringLiteral("lblcbLEProfileNote"));
  ASSERT_NE(note, nullptr);
  // The single entry is the CA's default, which is there without asking the CA.
  EXPECT_EQ(box->count(), 1);  // nothing asked before the box is opened
  box->Refresh();
  // The default entry plus the two profiles of the CA.
  ASSERT_EQ(box->count(), 3);
  EXPECT_EQ(box->itemText(0), "CA default");
  EXPECT_EQ(box->itemText(2),
            QString::fromUtf8("tlsserver \u2014 Certificates for TLS servers, 45 days"));
  EXPECT_EQ(note->text(), "The CA offers 2 profiles; without one it issues its default.");
  // The profile is chosen and read back by its bare name, although the item's text also holds the
  // description; the note then changes from the count to that description.
  box->SelectProfile(QStringLiteral("tlsserver"));
  EXPECT_EQ(box->SelectedProfile(), "tlsserver");
  EXPECT_EQ(note->text(), "Certificates for TLS servers, 45 days");
  // Climbs through the parents and scrolls each scroll area on the way, so that the note is in
  // view for the picture.
  for (QWidget* w = box->parentWidget(); w != nullptr; w = w->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(note);
  SaveScreen(f, nullptr, QStringLiteral("letsencrypt-profile.png"));

  Dialogs.Answers.push_back(TModalResult::mrOk);
  Dialogs.Answers.push_back(TModalResult::mrNo);
  f.Button1->click();
  WaitForEnd();
  // One order was placed, and it carried the bare profile name.
  EXPECT_EQ(CA->OrderProfiles(), std::vector<std::string>{"tlsserver"});
  EXPECT_TRUE(CA->Violations().empty());

  // A base address has no directory: the CA's default only.
  f.cbACME->setEditText(QString::fromStdString(CA->BaseURL()));
  // Refreshing for a base address must drop the two profiles and the earlier choice, leaving an
  // empty profile name.
  box->Refresh();
  EXPECT_EQ(box->count(), 1);
  EXPECT_EQ(box->SelectedProfile(), "");
}

}  // namespace kvtest
