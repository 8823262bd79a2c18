// A dns-01 request through the window: the Let's Encrypt page with dns-01 and RFC 2136 chosen,
// against Pebble asking a real BIND 9; marked for renewal with the page's settings.
#ifdef KV_E2E_WITH_WINDOW

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <chrono>

#include "DnsPebble.h"
#include "KV.HTTP.Client.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "PebbleEnvironment.h"
#include "app/AppTestFixture.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

class PebbleWindowDns : public AppTest {
 protected:
  // Starting Pebble and BIND is done once for the suite; tests reach both through the static CA.
  static void SetUpTestSuite() { CA = new TDnsPebble(); }
  static void TearDownTestSuite() {
    delete CA;
    CA = nullptr;
  }
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_NE(CA->Pebble(), nullptr) << CA->Error();
    // This default is process-wide. It lets HTTPS clients without a CA file of their own trust
    // Pebble's listener, and TearDown has to clear it again.
    kv::TKVHTTPClient::SetDefaultCAFile(CA->Pebble()->ListenerCAFile());
  }
  void TearDown() override {
    // Button1 is enabled again once the request is over. A test that stopped early on a failed
    // assertion may leave one running, so up to 180 s are allowed before the teardown goes on.
    if (FForm) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return FForm->Button1->isEnabled(); }, 180000));
    }
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    // Cleared only after the wait for the threads, so that a worker still finishing finds its
    // synchronizer in place.
    kv::TKVThreadBase::SetSynchronizer(nullptr);
    kv::TKVHTTPClient::SetDefaultCAFile("");
    AppTest::TearDown();
  }
  template <typename T>
  T* Child(const char* name) {
    return Form().findChild<T*>(QString::fromLatin1(name));
  }
  static TDnsPebble* CA;
};
TDnsPebble* PebbleWindowDns::CA = nullptr;

TEST_F(PebbleWindowDns, AWildcardThroughThePageIsIssuedAndMarkedWithItsDnsSettings) {
  TBindServer& bind = CA->Bind();
  const fs::path work = Temp / "work";
  kv::TfrmMain& f = ShownForm();
  f.btnReqLetsEncrypt->click();
  f.cbACME->setEditText(QString::fromStdString(CA->Pebble()->DirectoryURL()));
  f.edDomain->setText(QStringLiteral("kvtest.example *.kvtest.example"));
  f.edEmail->setText(QStringLiteral("admin@kvtest.example"));
  f.edWorkingDir->setText(QString::fromStdString(work.string()) + "/");
  // With dns-01 no challenge folder is used; the empty ChallengeDir in the renewal mark at the end
  // follows from this.
  f.edChallengeDir->clear();
  auto* renew = Child<QCheckBox>("cbRenewAuto");
  ASSERT_NE(renew, nullptr);
  renew->setChecked(true);
  auto* type = Child<QComboBox>("cbChallengeType");
  ASSERT_NE(type, nullptr);
  // The second entry is dns-01. It is chosen before the DNS fields are filled in.
  type->setCurrentIndex(1);
  Child<QLineEdit>("edDnsServer")->setText(QString::fromStdString(bind.Address()));
  Child<QLineEdit>("edDnsKeyFile")->setText(QString::fromStdString(bind.KeyFile()));
  Child<QLineEdit>("edDnsResolver")->setText(QString::fromStdString(bind.Address()));
  Child<QSpinBox>("seDnsNameServerPort")->setValue(bind.Port());
  // Only a message with a No button gets an answer queued; a plain notice adds none, which would
  // otherwise be left for a later question.
  Dialogs.OnMessage = [this](const kv::TShownMessage& m) {
    // No to the question after the request (install into "MY" and bind).
    if (m.Buttons & kv::mbNo) Dialogs.Answers.push_back(kv::TModalResult::mrNo);
  };
  f.Button1->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 180000));
  const QStringList texts = Dialogs.MessageTexts();
  ASSERT_FALSE(texts.isEmpty());
  EXPECT_TRUE(texts[0].startsWith("A new Let's Encrypt certificate was saved in folder"))
      << texts.join("|").toStdString();
  // No challenge prompt: nothing to copy with dns-01.
  for (const QString& t : texts) EXPECT_FALSE(t.contains("challenge files")) << t.toStdString();
  const std::string crt = (work / "kvtest_example.crt").string();
  std::string output;
  EXPECT_TRUE(
      OpenSSLVerify(CA->Pebble()->RootFile(), CA->Pebble()->IntermediateFile(), crt, output))
      << output;
  // The comparison covers the order too: the wildcard comes first here, although the page was
  // given it second.
  EXPECT_EQ(CertificateNames(crt),
            (std::vector<std::string>{"*.kvtest.example", "kvtest.example"}));
  // Both names are validated at this one TXT name, since a wildcard drops its "*." for the
  // challenge. An empty answer shows that the records were removed afterwards.
  EXPECT_EQ(bind.Dig("TXT", "_acme-challenge.kvtest.example"), "");
  // The mark is named after the first domain typed, without the wildcard.
  const kv::TKVRenewalConf mark =
      kv::LoadRenewalConf(Env.MachineDataDir + "/renewal/kvtest.example.conf");
  EXPECT_EQ(mark.Dns.Provider, "rfc2136");
  EXPECT_EQ(mark.Dns.Server, bind.Address());
  EXPECT_EQ(mark.Dns.KeyFile, bind.KeyFile());
  EXPECT_EQ(mark.ChallengeDir, "");
}

}  // namespace
}  // namespace kvtest

#endif
