// The binding pages and the PFX install reach the served files: adding a binding writes its
// live files and runs the deploy hooks (a failing hook is shown, the binding stands), deleting
// it removes them.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "KVDeploy.h"
#include "KVGuid.h"
#include "StoreTestSupport.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

class DeployPages : public StoreAppTest {
 protected:
  void SetUp() override {
    StoreAppTest::SetUp();
    A = MakeChain("web01");
    HashA = kv::InstallPFXCertificate(PfxFile(A, "a.pfx", "pw").toStdString(), "pw", "MY");
    fs::create_directories(kv::DeployHooksFolder());
    const std::string hook = kv::DeployHooksFolder() + "/10-fails";
    std::ofstream(hook) << "#!/bin/sh\necho \"reload refused for $KV_DEPLOY_ENDPOINT\" >&2\nexit 1\n";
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
  f.edtIpAddrOrHostName->setText(QStringLiteral("Web01.Example.Test"));
  f.edtPortNumber->setText(QStringLiteral("443"));
  f.edtThumbprint->setText(QString::fromStdString(kv::BytesToHex(HashA)));
  f.edtAppId->setText(QStringLiteral("{4DC3E181-E14B-4A21-B022-59FC669B0914}"));
  f.Button7->click();
  const std::string live = Env.MachineDataDir + "/live/web01.example.test-443";
  EXPECT_TRUE(fs::is_regular_file(live + "/fullchain.pem"));
  EXPECT_TRUE(fs::is_regular_file(live + "/privkey.pem"));
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text, "Binding successfully added.");
  EXPECT_EQ(Dialogs.Messages[1].Type, kv::TMsgDlgType::mtWarning);
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("10-fails")) << Dialogs.Messages[1].Text.toStdString();
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("reload refused for Web01.Example.Test:443"));

  Dialogs.Clear();
  f.btnSslBinding->click();
  ASSERT_EQ(f.lvBindings->Count(), 1);
  f.lvBindings->setItemIndex(0);
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(f.lvBindings->Count(), 0);
  EXPECT_FALSE(fs::exists(live));
  ASSERT_EQ(Dialogs.Messages.size(), 2u);  // the question, then the hook's failure
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("reload refused"));
}

TEST_F(DeployPages, TheBindingOfAPfxInstallIsServed) {
  fs::remove(kv::DeployHooksFolder() + "/10-fails");
  Chain b = MakeChain("site-two");
  kv::TfrmMain& f = Form();
  Dialogs.FileAnswers = {PfxFile(b, "two.pfx", "")};
  Dialogs.InputAnswers = {QString()};
  f.btnInstall->click();
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Certificate installed successfully"});
  const std::string live = Env.MachineDataDir + "/live/127.0.0.1:446";
  std::ifstream in(live + "/cert.pem");
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* served = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(Sha1Hex(served), Sha1Hex(b.leaf.get()));
  X509_free(served);
}

}  // namespace kvtest
