// The binding pages and the PFX install reach the served files: adding a binding writes its
// live files and runs the deploy hooks (a failing hook is shown, the binding stands), deleting
// it removes them.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "KVDeploy.h"
#include "KVGuid.h"
#include "KVLERenewalConf.h"
#include "StoreTestSupport.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

// Starts each test with an installed certificate and a deploy hook that fails. Tests that expect a
// clean run remove the hook first.
class DeployPages : public StoreAppTest {
 protected:
  void SetUp() override {
    StoreAppTest::SetUp();
    A = MakeChain("web01");
    // The returned hash identifies the certificate from here on: as hex text in the thumbprint
    // field and the renewal mark, as bytes for DeployBinding.
    HashA = kv::InstallPFXCertificate(PfxFile(A, "a.pfx", "pw").toStdString(), "pw", "MY");
    fs::create_directories(kv::DeployHooksFolder());
    const std::string hook = kv::DeployHooksFolder() + "/10-fails";
    // The hook writes its endpoint to the error output, so the tests can see that the variable was
    // passed and that the text reached the user. The stream is closed at the end of the statement,
    // before the mode is changed.
    std::ofstream(hook)
        << "#!/bin/sh\necho \"reload refused for $KV_DEPLOY_ENDPOINT\" >&2\nexit 1\n";
    // This is mode 0755; a newly written file has no execute permission, and the hook needs it to
    // run.
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  Chain A;
  kv::TBytes HashA;
};

}  // namespace

TEST_F(DeployPages, AddAndDeleteOnTheBindingPages) {
  kv::TfrmMain& f = Form();
  f.btnAddBinding->click();
  f.cbIpOrHostName->setCurrentIndex(0);
  // The mixed case is deliberate: the live folder's name is in lower case, while the hook gets the
  // name as typed.
  f.edtIpAddrOrHostName->setText(QStringLiteral("Web01.Example.Test"));
  f.edtPortNumber->setText(QStringLiteral("443"));
  f.edtThumbprint->setText(QString::fromStdString(kv::BytesToHex(HashA)));
  f.edtAppId->setText(QStringLiteral("{4DC3E181-E14B-4A21-B022-59FC669B0914}"));
  f.Button7->click();
  const std::string live = Env.MachineDataDir + "/live/web01.example.test-443";
  EXPECT_TRUE(fs::is_regular_file(live + "/fullchain.pem"));
  EXPECT_TRUE(fs::is_regular_file(live + "/privkey.pem"));
  // The success comes first and the hook's failure follows as a warning, so a failing hook does
  // not undo the binding.
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text, "Binding successfully added.");
  EXPECT_EQ(Dialogs.Messages[1].Type, kv::TMsgDlgType::mtWarning);
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("10-fails"))
      << Dialogs.Messages[1].Text.toStdString();
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("reload refused for Web01.Example.Test:443"));

  Dialogs.Clear();
  f.btnSslBinding->click();
  ASSERT_EQ(f.lvBindings->Count(), 1);
  f.lvBindings->setItemIndex(0);
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(f.lvBindings->Count(), 0);
  // The whole live folder goes with the binding, although the hook fails again on deletion.
  EXPECT_FALSE(fs::exists(live));
  ASSERT_EQ(Dialogs.Messages.size(), 2u);  // the question, then the hook's failure
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("reload refused"));
}

TEST_F(DeployPages, TheBindingOfAPfxInstallIsServed) {
  fs::remove(kv::DeployHooksFolder() + "/10-fails");
  Chain b = MakeChain("site-two");
  kv::TfrmMain& f = Form();
  Dialogs.FileAnswers = {PfxFile(b, "two.pfx", "")};
  // An empty string is an answer, not a cancel: the PFX was made with an empty password.
  Dialogs.InputAnswers = {QString()};
  f.btnInstall->click();
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Certificate installed successfully"});
  // Installing also binds this address. An IP endpoint's folder keeps the colon, while a host
  // name's folder has a dash before the port.
  const std::string live = Env.MachineDataDir + "/live/127.0.0.1:446";
  std::ifstream in(live + "/cert.pem");
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  // The BIO reads the string's memory in place, so pem must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* served = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(served, nullptr);
  // Equal SHA-1 hashes show that the served certificate is the one just installed, not the
  // fixture's.
  EXPECT_EQ(Sha1Hex(served), Sha1Hex(b.leaf.get()));
  X509_free(served);
}

// The store page deletes a bound and marked certificate only after a question that says so,
// and then takes its bindings, live files and mark with it.
TEST_F(DeployPages, DeletingABoundAndMarkedCertificateNamesWhatGoesWithIt) {
  fs::remove(kv::DeployHooksFolder() + "/10-fails");
  const auto host = kv::TDeployEndpoint::FromHostName("www.kvtest.example", 443);
  // The binding and the mark are made directly, before the window opens, so the test depends on
  // the store page alone.
  kv::DeployBinding(host, HashA, kv::CreateGUID());
  kv::TKVRenewalConf mark;
  mark.Domain = "kvtest.example";
  mark.AcmeURL = "https://acme.example/directory";
  mark.Email = "admin@kvtest.example";
  mark.WorkingDir = Env.MachineDataDir + "/work/";
  mark.ChallengeDir = Env.MachineDataDir + "/challenge/";
  // The thumbprint links the mark to the installed certificate; the question's text about renewal
  // depends on it.
  mark.Thumbprint = kv::BytesToHex(HashA);
  kv::MarkForRenewal(Env.MachineDataDir, mark);
  kv::TfrmMain& f = Form();
  f.lvCerts->setItemIndex(RowOf(f.lvCerts, "web01"));
  Dialogs.Answers = {kv::TModalResult::mrNo};
  f.btnDelete->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  const QString question = Dialogs.Messages[0].Text;
  EXPECT_TRUE(question.contains("bound to www.kvtest.example:443")) << question.toStdString();
  EXPECT_TRUE(question.contains("marked for renewal as kvtest.example")) << question.toStdString();
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, kv::mbNo);
  // After No the binding must still be there.
  EXPECT_EQ(kv::ListBindings().size(), 1u);

  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDelete->click();
  // Messages was not cleared, so the count goes on: the first question, the second question and
  // the report, which is at index 2.
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  const QString report = Dialogs.Messages[2].Text;
  EXPECT_TRUE(report.contains("Removed the binding of www.kvtest.example:443"))
      << report.toStdString();
  EXPECT_TRUE(report.contains("Removed the renewal mark of kvtest.example"))
      << report.toStdString();
  EXPECT_TRUE(kv::ListBindings().empty());
  EXPECT_FALSE(fs::exists(kv::LiveFolder(host)));
  EXPECT_FALSE(fs::exists(kv::RenewalConfPath(Env.MachineDataDir, "kvtest.example")));
  // -1 means that no row shows the name any more.
  EXPECT_EQ(RowOf(f.lvCerts, "web01"), -1);
}

// While a deploy hook runs, the window's thread goes on with its events: a timer of the window
// ticks during the binding's click.
TEST_F(DeployPages, TheWindowIsNotHeldWhileAHookRuns) {
  fs::remove(kv::DeployHooksFolder() + "/10-fails");
  // One second is long against the timer's 10 ms, so many ticks fit in if events are handled
  // meanwhile.
  const std::string hook = kv::DeployHooksFolder() + "/20-slow";
  std::ofstream(hook) << "#!/bin/sh\nsleep 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  kv::TfrmMain& f = Form();
  int ticks = 0;
  QTimer timer;
  // The timer fires only while this thread handles events, so a click that blocked until the hook
  // ended would leave the count at 0.
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  f.btnAddBinding->click();
  f.cbIpOrHostName->setCurrentIndex(0);
  f.edtIpAddrOrHostName->setText(QStringLiteral("web01.example.test"));
  f.edtPortNumber->setText(QStringLiteral("443"));
  f.edtThumbprint->setText(QString::fromStdString(kv::BytesToHex(HashA)));
  f.edtAppId->setText(QStringLiteral("{4DC3E181-E14B-4A21-B022-59FC669B0914}"));
  f.Button7->click();
  timer.stop();
  // The success message alone shows that the slow hook ended without a failure.
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Binding successfully added."});
  EXPECT_GT(ticks, 0) << "the hook ran on the window's thread";
  EXPECT_EQ(kv::ListBindings().size(), 1u);
}

}  // namespace kvtest
