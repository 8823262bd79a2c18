// The Let's Encrypt page's challenge type: dns-01 with its provider and settings, checked
// before any request; wildcard names refused with http-01, naming dns-01.
#include <sys/stat.h>

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <chrono>
#include <fstream>

#include "AppTestFixture.h"
#include "KVDnsChallengeWidget.h"
#include "KVLEClasses.h"
#include "KVResources.h"
#include "KVStyles.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// Clicks Button1 on a page filled with a plain name and a wildcard, then reads the outcome from
// the messages in Dialogs and from the folders under Temp. Page() comes first in each test, since
// it shows the form that Child() then searches by object name. One test walks through the dns-01
// settings and spoils them one at a time; the other keeps the default challenge type. TearDown()
// lets a request and its threads end before the fixture goes away.
class DnsChallengePageTest : public AppTest {
 protected:
  // The service address is port 1 on the loopback interface, so a request that got past the checks
  // would not leave this machine. The http-01 test relies on the wildcard in edDomain.
  kv::TfrmMain& Page() {
    kv::TfrmMain& f = ShownForm();
    f.btnReqLetsEncrypt->click();
    f.cbACME->setEditText(QStringLiteral("https://127.0.0.1:1/dir"));
    f.edDomain->setText(QStringLiteral("kvtest.example *.kvtest.example"));
    f.edEmail->setText(QStringLiteral("admin@kvtest.example"));
    f.edWorkingDir->setText(TempPath("le-work/"));
    f.edChallengeDir->setText(TempPath("le-challenge/"));
    return f;
  }
  template <typename T>
  T* Child(const char* name) {
    // ASSERT cannot be used in a function that returns a value, so a caller must test the pointer
    // itself before using it.
    T* w = Form().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // qWaitFor keeps the event loop running while a request winds up, so it comes before the plain
  // wait for threads. A test that made no form has no button to wait for.
  void TearDown() override {
    if (FForm) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return FForm->Button1->isEnabled(); }, 60000));
    }
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    AppTest::TearDown();
  }
};

TEST_F(DnsChallengePageTest, Dns01ShowsItsProviderSettingsAndNeedsNoChallengeDirectory) {
  kv::TfrmMain& f = Page();
  auto* type = Child<QComboBox>("cbChallengeType");
  auto* provider = Child<QComboBox>("cbDnsProvider");
  auto* server = Child<QLineEdit>("edDnsServer");
  auto* keyFile = Child<QLineEdit>("edDnsKeyFile");
  auto* hook = Child<QLineEdit>("edDnsHook");
  ASSERT_TRUE(type && provider && server && keyFile && hook);
  EXPECT_EQ(type->currentIndex(), 0);
  EXPECT_FALSE(server->isVisible());
  type->setCurrentIndex(1);
  EXPECT_TRUE(server->isVisible());
  EXPECT_TRUE(keyFile->isVisible());
  EXPECT_FALSE(hook->isVisible());
  provider->setCurrentIndex(1);
  EXPECT_FALSE(server->isVisible());
  EXPECT_TRUE(hook->isVisible());
  provider->setCurrentIndex(0);

  // A key file that others may read stops the request before it starts; the challenge
  // directory is not asked for.
  const std::string key = (Temp / "acme.key").string();
  std::ofstream(key)
      << "key \"acme\" { algorithm hmac-sha256; secret \"c2VjcmV0LXRzaWcta2V5IQ==\"; };\n";
  ::chmod(key.c_str(), 0644);
  f.edChallengeDir->clear();
  server->setText(QStringLiteral("127.0.0.1:5353"));
  keyFile->setText(QString::fromStdString(key));
  // Skipped when KV_SCREENS_DIR is unset or empty. Otherwise the page is scrolled down to
  // seDnsWait and pending events run, so that the picture shows the finished layout.
  if (!qEnvironmentVariable("KV_SCREENS_DIR").isEmpty()) {
    kv::TrySetStyle(*qApp, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), Dialogs);
    for (QWidget* w = type->parentWidget(); w != nullptr; w = w->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(w))
        scroll->ensureWidgetVisible(Child<QWidget>("seDnsWait"));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    f.grab().save(qEnvironmentVariable("KV_SCREENS_DIR") +
                  QStringLiteral("/letsencrypt-dns01.png"));
  }
  f.Button1->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("|").toStdString();
  const QString text = Dialogs.Messages[0].Text;
  EXPECT_TRUE(text.contains("(mode 0644); make it owner-only: chmod 600")) << text.toStdString();
  // The message must not quote the secret. The search text leaves out the closing "==", so a copy
  // without the padding is caught too.
  EXPECT_FALSE(text.contains("c2VjcmV0LXRzaWcta2V5IQ")) << text.toStdString();
  EXPECT_TRUE(f.Button1->isEnabled());
  EXPECT_FALSE(f.ActivityIndicator1->Animate());
  EXPECT_FALSE(fs::exists(Temp / "le-challenge"));

  // Missing settings are named before anything is made.
  Dialogs.Clear();
  server->clear();
  f.Button1->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.contains("needs the DNS server"))
      << Dialogs.Messages[0].Text.toStdString();
}

TEST_F(DnsChallengePageTest, AWildcardWithHttp01IsRefusedNamingDns01) {
  kv::TfrmMain& f = Page();
  f.Button1->click();
  // Waiting for the button lets the check hold even when the refusal arrives after the click has
  // returned.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 60000));
  ASSERT_EQ(Dialogs.Messages.size(), 1u) << Dialogs.MessageTexts().join("|").toStdString();
  const QString text = Dialogs.Messages[0].Text;
  EXPECT_TRUE(text.contains("\"*.kvtest.example\" can only be validated with the dns-01 challenge"))
      << text.toStdString();
  EXPECT_FALSE(fs::exists(Temp / "le-challenge" / "LE_Config.ini"));
}

}  // namespace
}  // namespace kvtest
