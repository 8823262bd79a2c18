// "Renew automatically" on the Let's Encrypt page: the note about the challenge folder, and the
// renewal mark a successful request leaves in the machine data folder.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>

// Runs the Let's Encrypt page of the real form against a local test CA and a local challenge web
// server, and checks the renewal mark that a request does or does not leave behind. The fixture
// owns the paths and both servers. Request starts the servers, queues the dialog answers, fills in
// the page, clicks and waits for the end, so a test has just to read the recorded messages and the
// mark file afterwards. TearDown undoes the static settings that SetUp and Request change.
#define KV_TEST_ACME_SERVER_MODULE KV_TEST_BINARY_DIR "/tests/acme/libkv_test_acme_server.so"
#include "AppTestFixture.h"
#include "KV.HTTP.Client.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "acme/TestAcmeServer.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

class RenewAutomaticallyTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The trailing slash is part of the value: the mark is later compared with these exact
    // strings.
    Work = TempPath("le-work/");
    Challenge = TempPath("le-challenge/");
    kv::TKVLetsEncryptHelper::SetTuning({50, 18});
  }

  void TearDown() override {
    // Waits before the servers go, as a request still running would lose its CA in the middle.
    // EXPECT rather than ASSERT lets the rest of the clean-up run after a timeout.
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    Web.reset();
    CA.reset();
    kv::TKVHTTPClient::SetDefaultCAFile("");
    kv::TKVLetsEncryptHelper::SetTuning({});
    AppTest::TearDown();
  }

  QCheckBox* Box() { return Form().findChild<QCheckBox*>(QStringLiteral("cbRenewAuto")); }
  QLabel* Note() { return Form().findChild<QLabel*>(QStringLiteral("lblRenewAutoNote")); }
  std::string MarkFile() const { return Env.MachineDataDir + "/renewal/example.test.conf"; }

  // A whole request through the page against the test CA, the prompt answered with OK.
  void Request(bool renewAutomatically, bool refused = false) {
    fs::create_directories(Temp / "ca");
    fs::create_directories(Challenge.toStdString());
    CA = MakeTestAcmeServer((Temp / "ca").string());
    CA->Start();
    Web = MakeTestChallengeWebServer(Challenge.toStdString());
    Web->Start();
    // The port is known once the web server has started. An http-01 check goes to port 80 by
    // default, so the CA has to be told.
    CA->SetHttp01Port(Web->Port());
    // Has to be set before the click, or the client would not accept the test CA's own
    // certificate.
    kv::TKVHTTPClient::SetDefaultCAFile(CA->CAFile());
    if (refused) {
      // The order fails before any prompt appears, so this branch queues no answers.
      CA->InjectProblem(AcmeStep::Order, 400, "rejectedIdentifier", "refused for the test");
    } else {
      Dialogs.Answers.push_back(kv::TModalResult::mrOk);
      Dialogs.Answers.push_back(kv::TModalResult::mrNo);  // no install into "MY"
    }

    kv::TfrmMain& f = ShownForm();
    f.btnReqLetsEncrypt->click();
    f.cbACME->setEditText(QString::fromStdString(CA->BaseURL()));
    f.edDomain->setText(QStringLiteral("example.test"));
    f.edEmail->setText(QStringLiteral("admin@example.test"));
    f.edWorkingDir->setText(Work);
    f.edChallengeDir->setText(Challenge);
    f.cbIncludeWWW->setChecked(true);
    Box()->setChecked(renewAutomatically);
    f.Button1->click();
    // Values changed while the request runs do not enter its mark.
    f.edEmail->setText(QStringLiteral("changed@example.test"));
    // The button being enabled again marks the end of the request. The wait keeps handling events
    // for up to 120 seconds. A failed ASSERT here leaves Request but not the test that called it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 120000));
  }

  QString Work, Challenge;
  std::unique_ptr<TestAcmeServer> CA;
  std::unique_ptr<TestChallengeWebServer> Web;
};

}  // namespace

TEST_F(RenewAutomaticallyTest, TickingTheBoxSaysWhatTheChallengeFolderMustBe) {
  kv::TfrmMain& f = ShownForm();
  f.btnReqLetsEncrypt->click();
  ASSERT_NE(Box(), nullptr);
  ASSERT_NE(Note(), nullptr);
  EXPECT_EQ(Box()->text(), "Renew automatically");
  EXPECT_FALSE(Box()->isChecked());
  EXPECT_FALSE(Note()->isVisible());
  Box()->click();
  EXPECT_TRUE(Note()->isVisible());
  EXPECT_TRUE(Note()->text().contains("/.well-known/acme-challenge/"))
      << Note()->text().toStdString();
  EXPECT_TRUE(Note()->text().contains("web root")) << Note()->text().toStdString();
  // Saves a picture of the page if the variable names a folder, and has no effect on the result.
  if (const QString dir = qEnvironmentVariable("KV_SCREENS_DIR"); !dir.isEmpty())
    f.grab().save(dir + QStringLiteral("/letsencrypt-renew-automatically.png"));
  Box()->click();
  EXPECT_FALSE(Note()->isVisible());
  EXPECT_TRUE(Dialogs.Messages.empty());  // the page says it; no message box
}

TEST_F(RenewAutomaticallyTest, ASuccessfulRequestWithTheBoxTickedIsMarked) {
  Request(true);
  ASSERT_EQ(Dialogs.Messages.size(), 3u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_EQ(Dialogs.Messages[1].Type, kv::TMsgDlgType::mtInformation);
  ASSERT_TRUE(fs::is_regular_file(MarkFile()));
  const kv::TKVRenewalConf c = kv::LoadRenewalConf(MarkFile());
  EXPECT_EQ(c.Domain, "example.test");
  EXPECT_TRUE(c.IncludeWWW);
  EXPECT_EQ(c.AcmeURL, CA->BaseURL());
  // Request has overwritten the field by now, so this proves that the values were taken at the
  // click.
  EXPECT_EQ(c.Email, "admin@example.test");
  EXPECT_EQ(c.WorkingDir, Work.toStdString());
  EXPECT_EQ(c.ChallengeDir, Challenge.toStdString());
  EXPECT_EQ(c.KeyType, "rsa4096");
  EXPECT_TRUE(c.Endpoints.empty());
}

TEST_F(RenewAutomaticallyTest, NoMarkWithoutTheBoxOrAfterAFailedRequest) {
  Request(false);
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  EXPECT_FALSE(fs::exists(MarkFile()));
  // The second request needs a new form, an empty message list and new servers. Without the Clear
  // the count below would include the first three messages.
  FForm.reset();
  Dialogs.Clear();
  Web.reset();
  CA.reset();

  // The box is ticked this time, so the refusal alone accounts for the missing mark.
  Request(true, /*refused=*/true);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, kv::TMsgDlgType::mtError);
  EXPECT_FALSE(fs::exists(MarkFile()));
}
}  // namespace kvtest
