// Whole requests against Pebble through the window: the Let's Encrypt page with a typed
// directory address, its challenge prompt answered OK, its end messages.
#ifdef KV_E2E_WITH_WINDOW

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "KVCertStore.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "PebbleEnvironment.h"
#include "app/AppTestFixture.h"
#include "cli/CliTestSupport.h"
#include "deploy/NginxServer.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

// The opening words of a box tell what it is: the handler in Request picks its answer by the first
// two prefixes, and the search for the end message skips the last two. If the window's wording
// changes, a prompt goes without its answer or the wrong box is taken for the end message.
const QString kPromptStart = QStringLiteral("The following challenge files were saved in folder: ");
const QString kInstallStart = QStringLiteral("Install the obtained certificate");
const QString kInstalledStart = QStringLiteral("Installed \"");

// With KV_SCREENS_DIR set: a picture of the window with the message box on top of it.
void SaveWithBox(QWidget& window, const kv::TShownMessage& box, const QString& name) {
  const QString dir = qEnvironmentVariable("KV_SCREENS_DIR");
  if (dir.isEmpty()) return;
  // The window is grabbed before the box exists. The box is built again from the recorded message,
  // grabbed separately and painted on top.
  QPixmap picture = window.grab();
  QMessageBox real(&window);
  real.setWindowTitle(box.Title);
  real.setText(QString(box.Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  real.setIcon(box.Type == kv::TMsgDlgType::mtConfirmation ? QMessageBox::Question
                                                           : QMessageBox::Information);
  // Buttons is a set of bits, so a question with Yes and No passes two of these tests.
  if (box.Buttons & kv::mbYes) real.setDefaultButton(real.addButton(QMessageBox::Yes));
  if (box.Buttons & kv::mbNo) real.addButton(QMessageBox::No);
  if (box.Buttons & kv::mbOK) real.addButton(QMessageBox::Ok);
  real.show();
  // show() only queues the layout and painting. A few passes of the event loop let them happen
  // before the box is grabbed, since handling one event can post another.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const QPixmap boxPicture = real.grab();
  QPainter painter(&picture);
  painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
  // Half of the spare width and height centres the box: in a window 1000 wide, a box of 400 starts
  // at x = 300.
  painter.drawPixmap((picture.width() - boxPicture.width()) / 2,
                     (picture.height() - boxPicture.height()) / 2, boxPicture);
  real.hide();
  picture.save(dir + QStringLiteral("/") + name);
}

// Each test drives the real page against the one Pebble that the tests share, with its own folders
// under Temp. SetUp points the shared web server at this test's challenge folder, Request carries
// one request from the filled page to its end message, and TearDown lets the request's thread
// finish before the window goes.
class PebbleWindow : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure here skips the test body, but TearDown still runs, so TearDown must cope
    // with a form that was never made.
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    Work = Temp / "work";
    Challenge = Temp / "challenge";
    PebbleEnvironment::Pebble()->WebServer().SetFolder(Challenge);
  }

  void TearDown() override {
    if (FForm) {
      // A test that stopped at a failed ASSERT may leave a request running. qWaitFor keeps the
      // event loop turning, so the request can still hand its results to the window and enable the
      // button again.
      EXPECT_TRUE(QTest::qWaitFor([&] { return FForm->Button1->isEnabled(); }, 180000));
    }
    // The threads must end before the synchronizer is taken away and the base class cleans up,
    // because until then they may still hand calls to the window.
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    // Later requests of this program that run without a window hand nothing over.
    kv::TKVThreadBase::SetSynchronizer(nullptr);
    AppTest::TearDown();
  }

  // Fills the page as a user does, starts the request, answers the prompt with OK and waits
  // for the end message; returns that message.
  kv::TShownMessage Request(bool www, int webServerType,
                            kv::TModalResult install = kv::TModalResult::mrNo) {
    kv::TfrmMain& f = ShownForm();
    f.btnReqLetsEncrypt->click();
    f.cbACME->setEditText(QString::fromStdString(PebbleEnvironment::Pebble()->DirectoryURL()));
    f.edDomain->setText(QStringLiteral("kvtest.example"));
    f.cbIncludeWWW->setChecked(www);
    f.edEmail->setText(QStringLiteral("admin@kvtest.example"));
    f.edWorkingDir->setText(QString::fromStdString(Work.string()) + "/");
    f.edChallengeDir->setText(QString::fromStdString(Challenge.string()) + "/");
    f.cbWebServerType->setCurrentIndex(webServerType);
    // Cleared for each request, so that the messages examined afterwards, and their count, belong
    // to this one alone.
    Dialogs.Clear();
    // OK to the challenge prompt, when there is one: an order whose names Pebble validated
    // before may be ready at once.
    Dialogs.OnMessage = [this, install](const kv::TShownMessage& m) {
      // The answer is queued only when its box really appears. Queued in advance, the OK meant for
      // a challenge prompt that never came would be taken by the next question.
      if (m.Text.startsWith(kPromptStart)) Dialogs.Answers.push_back(kv::TModalResult::mrOk);
      // The question after a request: install into "MY" and bind the names on port 443?
      if (m.Text.startsWith(kInstallStart)) Dialogs.Answers.push_back(install);
    };
    f.Button1->click();
    // The disabled button is the sign that the request runs. Without this check, the wait below
    // would succeed at once for a request that never started.
    EXPECT_FALSE(f.Button1->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 180000))
        << "the request did not end; shown: " << Dialogs.MessageTexts().join("|").toStdString();
    EXPECT_FALSE(f.ActivityIndicator1->Animate());
    // The end message: the last one before the question that follows a success.
    for (auto it = Dialogs.Messages.rbegin(); it != Dialogs.Messages.rend(); ++it)
      if (!it->Text.startsWith(kInstallStart) && !it->Text.startsWith(kInstalledStart)) return *it;
    // Reached when no end message was shown; the caller's checks on the text then fail.
    return {};
  }

  fs::path Work, Challenge;
};

}  // namespace

TEST_F(PebbleWindow, IssuesForANameWithWwwAndReusesTheAccount) {
  const kv::TShownMessage first = Request(true, 1);
  // The three are the challenge prompt, the end message and the install question, which gets No by
  // default, so no report of an installation follows.
  ASSERT_EQ(Dialogs.Messages.size(), 3u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith(kPromptStart));
  EXPECT_EQ(first.Type, kv::TMsgDlgType::mtInformation);
  EXPECT_EQ(first.Text, "A new Let's Encrypt certificate was saved in folder " +
                            QString::fromStdString(Work.string()) + "/\r\n" +
                            "and is ready to be used in your web server.\r\n\r\n" +
                            "Certificate with its chain: " + QString::fromStdString(Work.string()) +
                            "/kvtest_example-fullchain.pem");
  ExpectIssued(Work, "kvtest.example", {"kvtest.example", "www.kvtest.example"});
  for (const char* copy : {"cert.pem", "root.pem", "key.pem"})
    EXPECT_TRUE(fs::is_regular_file(Work / copy)) << copy;
  const std::string account = ConfigValue(Work, "acct_id");
  const std::string accounts =
      "https://127.0.0.1:" + std::to_string(PebbleEnvironment::Pebble()->Ports().acme) +
      "/my-account/";
  // rfind with position 0 can match only at the start, so this tests that the account URL begins
  // with Pebble's account address.
  EXPECT_EQ(account.rfind(accounts, 0), 0u) << account;

  const kv::TShownMessage second = Request(false, 2);
  EXPECT_EQ(second.Text, first.Text);
  EXPECT_EQ(ConfigValue(Work, "acct_id"), account);
  ExpectIssued(Work, "kvtest.example", {"kvtest.example"});
}

// From the request to a served certificate in one step: Yes to the question installs the
// issued certificate into "MY", binds the names on port 443, and a real nginx serving the
// live files by $ssl_server_name presents it.
TEST_F(PebbleWindow, YesInstallsAndBindsAndNginxServesTheIssuedCertificate) {
  // This is mode 0755. An nginx started as root runs its workers as another user, and they must be
  // able to pass through Temp to read the live files.
  fs::permissions(Temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const uint16_t port = FreeLoopbackPort();
  const std::string live = Env.MachineDataDir + "/live";
  TNginx nginx((Temp / "nginx").string(),
               "  server {\n"
               "    listen 127.0.0.1:" +
                   std::to_string(port) + " ssl;\n" + "    ssl_certificate " + live +
                   "/$ssl_server_name-443/fullchain.pem;\n" + "    ssl_certificate_key " + live +
                   "/$ssl_server_name-443/privkey.pem;\n" +
                   "    return 200 \"served\\n\";\n"
                   "  }\n");
  ASSERT_FALSE(nginx.Program().empty()) << "nginx was not found: install the package nginx-light";
  ASSERT_TRUE(nginx.Start({port})) << nginx.ErrorLog();

  const kv::TShownMessage end = Request(true, 2, kv::TModalResult::mrYes);
  // Yes adds a fourth message to the usual three: prompt, end message, question, then the report
  // of the installation.
  ASSERT_EQ(Dialogs.Messages.size(), 4u) << Dialogs.MessageTexts().join("|").toStdString();
  const kv::TShownMessage& question = Dialogs.Messages[2];
  EXPECT_EQ(question.Text,
            "Install the obtained certificate with its key and chain into the personal store "
            "\"MY\" and bind it to kvtest.example and www.kvtest.example on port 443?");
  EXPECT_EQ(question.DefaultButton, kv::mbYes);
  const kv::TShownMessage& done = Dialogs.Messages[3];
  EXPECT_EQ(done.Type, kv::TMsgDlgType::mtInformation) << done.Text.toStdString();
  EXPECT_TRUE(done.Text.contains("Bound kvtest.example:443")) << done.Text.toStdString();
  EXPECT_TRUE(done.Text.contains("Marked for renewal: ")) << done.Text.toStdString();
  SaveWithBox(*FForm, question, QStringLiteral("letsencrypt-install-question.png"));
  SaveWithBox(*FForm, done, QStringLiteral("letsencrypt-installed-and-bound.png"));

  // What nginx presents for each name is the issued certificate, verified up its chain.
  BIO* b = BIO_new_file((Work / "kvtest_example.crt").c_str(), "r");
  ASSERT_NE(b, nullptr);
  X509* issued = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(issued, nullptr);
  // This thumbprint ties the rest together: nginx, the list of "MY" and the renewal mark must all
  // name the same certificate.
  const std::string thumb = Sha1Hex(issued);
  X509_free(issued);
  std::vector<X509Ptr> chain;
  b = BIO_new_file((Work / "LE.crt").c_str(), "r");
  // Reads one certificate after another until none is left; if the file could not be opened, b is
  // null and the loop ends at once.
  while (X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr)
    chain.emplace_back(x);
  BIO_free(b);
  // Reading past the last certificate leaves an error in OpenSSL's queue, which later TLS calls in
  // this thread could mistake for their own.
  ERR_clear_error();
  std::vector<X509*> anchors;
  // These are borrowed pointers; chain owns the certificates and must outlive anchors.
  for (auto& x : chain) anchors.push_back(x.get());
  ASSERT_FALSE(anchors.empty());
  std::string served;
  for (const char* name : {"kvtest.example", "www.kvtest.example"})
    EXPECT_TRUE(ServesWithin(port, name, anchors, thumb, served)) << name << ": " << served << "\n"
                                                                  << nginx.ErrorLog();
  kv::TCertList mine;
  kv::ListCertificates("MY", &mine);
  bool inMy = false;
  for (const auto& row : mine) inMy = inMy || row.Text.find(thumb) != std::string::npos;
  EXPECT_TRUE(inMy);
  const kv::TKVRenewalConf mark =
      kv::LoadRenewalConf(kv::RenewalConfPath(Env.MachineDataDir, "kvtest.example"));
  EXPECT_EQ(mark.Thumbprint, thumb);
  // One endpoint for each name, both on port 443.
  EXPECT_EQ(mark.Endpoints.size(), 2u);
  nginx.Stop();
}

TEST_F(PebbleWindow, AnUnservedChallengeIsReportedWithTheCAsReason) {
  PebbleEnvironment::Pebble()->WebServer().Stop();
  const kv::TShownMessage end = Request(false, 2);
  // Started again before the checks, because the other tests use the same web server.
  PebbleEnvironment::Pebble()->WebServer().Start();
  EXPECT_EQ(end.Type, kv::TMsgDlgType::mtError);
  EXPECT_TRUE(end.Text.startsWith("Error executing requesting LE certificate: "))
      << end.Text.toStdString();
  EXPECT_TRUE(end.Text.contains("connection refused")) << end.Text.toStdString();
}

#ifdef KV_CLI_PROGRAM
TEST_F(PebbleWindow, TheStorePageRevokesACertificateObtainedByACME) {
  // Obtained, bound and marked by kvcm on the window's machine folder.
  PebbleServer& pebble = *PebbleEnvironment::Pebble();
  const fs::path webroot = Temp / "www";
  fs::create_directories(webroot / ".well-known" / "acme-challenge");
  // Replaces the folder set in SetUp: kvcm is given the web root, and the server serves the
  // challenge folder beneath it.
  pebble.WebServer().SetFolder(webroot / ".well-known" / "acme-challenge");
  const TCliRun obtained =
      RunKvcm({"request", "--domain", "kvtest.example", "--email", "admin@kvtest.example",
               "--webroot", webroot.string(), "--server", pebble.DirectoryURL(), "--ca-file",
               pebble.ListenerCAFile(), "--poll-seconds", "1", "--data-dir", Env.MachineDataDir});
  ASSERT_EQ(obtained.rc, 0) << obtained.out << obtained.err;
  const std::string markFile = kv::RenewalConfPath(Env.MachineDataDir, "kvtest.example");
  ASSERT_TRUE(fs::exists(markFile));
  kv::TfrmMain& f = Form();
  f.Label1Click();  // the store page, its list filled again
  for (int i = 0; i < f.tcStores->count(); ++i)
    if (f.tcStores->tabText(i) == QStringLiteral("MY")) f.tcStores->setCurrentIndex(i);
  for (int i = 0; i < f.lvCerts->Count(); ++i)
    if (f.lvCerts->Item(i)->Caption() == QStringLiteral("kvtest.example"))
      f.lvCerts->setItemIndex(i);
  // Both loops pass silently when nothing matches, so a missing tab or certificate shows up here.
  ASSERT_NE(f.lvCerts->Selected(), nullptr);
  auto* revoke = f.findChild<QAction*>(QStringLiteral("miRevoke"));
  ASSERT_NE(revoke, nullptr);
  Dialogs.Clear();
  Dialogs.Answers = {kv::TModalResult::mrYes};
  revoke->trigger();
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("Revoke \"kvtest.example\" at the CA"));
  // The preselected button is No, unlike the install question, which offers Yes.
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, kv::mbNo);
  EXPECT_TRUE(Dialogs.Messages[1].Text.startsWith(
      "\"kvtest.example\" is revoked at " +
      QString::fromStdString(PebbleEnvironment::Pebble()->DirectoryURL())))
      << Dialogs.Messages[1].Text.toStdString();
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("It is still bound to kvtest.example:443"));
  // Revoking leaves the binding in place but removes the renewal mark.
  EXPECT_FALSE(fs::exists(markFile));
}
#endif  // KV_CLI_PROGRAM

}  // namespace kvtest

#endif  // KV_E2E_WITH_WINDOW
