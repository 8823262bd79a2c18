// The window's "Trust as a root on this machine" and the Root tab of the trust store. The
// window's machine folder is a temporary one, so its trust setup is a private one that the
// real update-ca-certificates keeps.
#include <QAction>
#include <QPushButton>

#include "KVResources.h"
#include "KVStyles.h"
#include "KVTrustStore.h"
#include "StoreTestSupport.h"

using namespace kvtest;

namespace {

// Drives the main window's trust commands and its Root tab, then checks anchor files, row counts
// and recorded messages. A test queues the answer to a confirmation in Dialogs.Answers before the
// click that asks for it, and reads the outcome through LastMessage. Two tests work on the trust
// setup derived from Env.MachineDataDir. The third points the trust store settings at the system's
// own setup, which is why TearDown resets them.
class TrustPage : public StoreAppTest {
 protected:
  void SetUp() override {
    StoreAppTest::SetUp();
    // Only the screenshots need the style, so it is applied just when KV_SCREENS_DIR names a
    // folder for them.
    if (!qEnvironmentVariable("KV_SCREENS_DIR").isEmpty())
      kv::TrySetStyle(*qApp, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), Dialogs);
  }
  // No later test may find the system's trust store set.
  void TearDown() override {
    kv::SetTrustStoreSettings(std::nullopt);
    StoreAppTest::TearDown();
  }
  void SelectStore(kv::TfrmMain& f, const QString& name) {
    for (int i = 0; i < f.tcStores->count(); ++i)
      if (f.tcStores->tabText(i) == name) f.tcStores->setCurrentIndex(i);
    // A fatal assertion in a helper ends only the helper: the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(f.tcStores->tabText(f.tcStores->currentIndex()), name);
  }
  void SelectRow(kv::TfrmMain& f, const QString& caption) {
    // The loop does not stop at a match, so of several rows with the same caption the last one
    // ends up selected.
    for (int i = 0; i < f.lvCerts->Count(); ++i)
      if (f.lvCerts->Item(i)->Caption() == caption) f.lvCerts->setItemIndex(i);
    ASSERT_EQ(f.lvCerts->Selected()->Caption(), caption);
  }
  QString LastMessage() const {
    return Dialogs.Messages.empty() ? QString() : Dialogs.Messages.back().Text;
  }
};

TEST_F(TrustPage, TrustFromMYThenRemoveFromRoot) {
  CertParams p;
  p.subject = {{"CN", "Office Root"}};
  p.ca = true;
  const std::string thumb = AddCert(p, "MY");
  const std::string anchors = kv::TrustStoreSettingsFor(Env.MachineDataDir).LocalAnchorsDir;
  // The file name carries the thumbprint, so its presence on disk shows whether this very
  // certificate is a local anchor.
  const std::string file = anchors + "/kvcertificatemanager-" + thumb + ".crt";
  kv::TfrmMain& f = Form();
  // No row has been selected yet, so the click must end in this message.
  f.btnTrustAsRoot->click();
  EXPECT_EQ(LastMessage(), "Plese select one certificate");

  SelectRow(f, "Office Root");
  // The menu action and the button run the same operation: the action is answered No here, the
  // button Yes further down.
  Dialogs.Answers = {kv::TModalResult::mrNo};
  f.miTrustAsRoot->trigger();
  EXPECT_FALSE(std::filesystem::exists(file)) << "No changes nothing";
  ASSERT_FALSE(Dialogs.Messages.empty());
  EXPECT_TRUE(LastMessage().startsWith("Trust \"Office Root\" as a root on this machine?"));

  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnTrustAsRoot->click();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(LastMessage().startsWith("\"Office Root\" is now trusted as a root on this machine."))
      << LastMessage().toStdString();
  f.btnTrustAsRoot->click();
  EXPECT_EQ(LastMessage(), "\"Office Root\" is a trusted root of this machine already.");

  SelectStore(f, "Root");
  ASSERT_EQ(f.lvCerts->Count(), 1);
  SelectRow(f, "Office Root");
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDelete->click();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(f.lvCerts->Count(), 0);
}

TEST_F(TrustPage, ADistributionAnchorIsRefusedNamingItsPackage) {
  // One anchor of the distribution in the private trust setup's bundle.
  const kv::TTrustStoreSettings s = kv::TrustStoreSettingsFor(Env.MachineDataDir);
  // BIO_new_file creates the file but not its folder, so the folder has to exist first.
  std::filesystem::create_directories(std::filesystem::path(s.BundleFile).parent_path());
  KeyPtr k = NewKey();
  CertParams p;
  p.subject = {{"CN", "Distribution Root"}};
  p.ca = true;
  X509Ptr x = MakeCert(p, k.get());
  BIO* b = BIO_new_file(s.BundleFile.c_str(), "w");
  PEM_write_bio_X509(b, x.get());
  BIO_free(b);
  kv::TfrmMain& f = Form();
  SelectStore(f, "Root");
  ASSERT_EQ(f.lvCerts->Count(), 1);
  EXPECT_NE(f.lvCerts->Item(0)->toolTip(0).toStdString().find("ca-certificates"),
            std::string::npos);
  SelectRow(f, "Distribution Root");
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDelete->click();
  ASSERT_FALSE(Dialogs.Messages.empty());
  // The question was answered Yes, so the refusal comes from the deletion itself, and the row has
  // to stay.
  EXPECT_EQ(Dialogs.Messages.back().Type, kv::TMsgDlgType::mtError);
  EXPECT_TRUE(LastMessage().startsWith("Certificate could not be deleted: Access is denied\r\n"));
  EXPECT_NE(LastMessage().toStdString().find("package \"ca-certificates\""), std::string::npos);
  EXPECT_EQ(f.lvCerts->Count(), 1);
}

// The Root tab of a window whose trust store is the system's own (read, never written here):
// one row per anchor of the system bundle, each marked read-only.
TEST_F(TrustPage, RootTabListsTheSystemsAnchors) {
  const kv::TTrustStoreSettings system = kv::TrustStoreSettingsFor(KV_MACHINE_DATA_DIR);
  kv::SetTrustStoreSettings(system);
  size_t anchors = 0;
  kv::trust::Enumerate(KV_MACHINE_DATA_DIR, [&](kv::TCertificatePtr) {
    ++anchors;
    return true;
  });
  // A nearly empty bundle would make the row comparison below prove little, hence the lower bound.
  ASSERT_GT(anchors, 50u) << system.BundleFile << " (package ca-certificates)";
  kv::TfrmMain& f = ShownForm();
  SelectStore(f, "Root");
  EXPECT_EQ(static_cast<size_t>(f.lvCerts->Count()), anchors);
  if (const QString dir = qEnvironmentVariable("KV_SCREENS_DIR"); !dir.isEmpty()) {
    f.resize(1200, 760);
    // Several rounds of event handling let the resize and its repaint take effect before the
    // window is grabbed.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    f.grab().save(dir + QStringLiteral("/root-tab-system-anchors.png"));
  }
}

}  // namespace
