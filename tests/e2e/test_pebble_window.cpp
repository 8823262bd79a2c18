// Whole requests against Pebble through the window: the Let's Encrypt page with a typed
// directory address, its challenge prompt answered OK, its end messages.
#ifdef KV_E2E_WITH_WINDOW

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "KVLEClasses.h"
#include "PebbleEnvironment.h"
#include "app/AppTestFixture.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

const QString kPromptStart = QStringLiteral("The following challenge files were saved in folder: ");

class PebbleWindow : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    Work = Temp / "work";
    Challenge = Temp / "challenge";
    PebbleEnvironment::Pebble()->WebServer().SetFolder(Challenge);
  }

  void TearDown() override {
    if (FForm) EXPECT_TRUE(QTest::qWaitFor([&] { return FForm->Button1->isEnabled(); }, 180000));
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    // Later requests of this program that run without a window hand nothing over.
    kv::TKVThreadBase::SetSynchronizer(nullptr);
    AppTest::TearDown();
  }

  // Fills the page as a user does, starts the request, answers the prompt with OK and waits
  // for the end message; returns that message.
  kv::TShownMessage Request(bool www, int webServerType) {
    kv::TfrmMain& f = ShownForm();
    f.btnReqLetsEncrypt->click();
    f.cbACME->setEditText(QString::fromStdString(PebbleEnvironment::Pebble()->DirectoryURL()));
    f.edDomain->setText(QStringLiteral("kvtest.example"));
    f.cbIncludeWWW->setChecked(www);
    f.edEmail->setText(QStringLiteral("admin@kvtest.example"));
    f.edWorkingDir->setText(QString::fromStdString(Work.string()) + "/");
    f.edChallengeDir->setText(QString::fromStdString(Challenge.string()) + "/");
    f.cbWebServerType->setCurrentIndex(webServerType);
    Dialogs.Clear();
    // OK to the challenge prompt, when there is one: an order whose names Pebble validated
    // before may be ready at once.
    Dialogs.OnMessage = [this](const kv::TShownMessage& m) {
      if (m.Text.startsWith(kPromptStart)) Dialogs.Answers.push_back(kv::TModalResult::mrOk);
    };
    f.Button1->click();
    EXPECT_FALSE(f.Button1->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 180000))
        << "the request did not end";
    EXPECT_FALSE(f.ActivityIndicator1->Animate());
    if (Dialogs.Messages.empty()) return {};
    return Dialogs.Messages.back();
  }

  fs::path Work, Challenge;
};

}  // namespace

TEST_F(PebbleWindow, IssuesForANameWithWwwAndReusesTheAccount) {
  const kv::TShownMessage first = Request(true, 1);
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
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
  EXPECT_EQ(account.rfind(accounts, 0), 0u) << account;

  const kv::TShownMessage second = Request(false, 2);
  EXPECT_EQ(second.Text, first.Text);
  EXPECT_EQ(ConfigValue(Work, "acct_id"), account);
  ExpectIssued(Work, "kvtest.example", {"kvtest.example"});
}

TEST_F(PebbleWindow, AnUnservedChallengeIsReportedWithTheCAsReason) {
  PebbleEnvironment::Pebble()->WebServer().Stop();
  const kv::TShownMessage end = Request(false, 2);
  PebbleEnvironment::Pebble()->WebServer().Start();
  EXPECT_EQ(end.Type, kv::TMsgDlgType::mtError);
  EXPECT_TRUE(end.Text.startsWith("Error executing requesting LE certificate: "))
      << end.Text.toStdString();
  EXPECT_TRUE(end.Text.contains("connection refused")) << end.Text.toStdString();
}

}  // namespace kvtest

#endif  // KV_E2E_WITH_WINDOW
