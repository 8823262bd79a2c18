// The Renewals page: its rows from the marks and their records, the days left coloured as the
// store list colours expiry, the last message in full, "Stop renewing" (asked first), and
// "Try without changing anything" and "Renew now" against the test CA.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>

// Fills the machine data folder with marks, records, certificates and bindings, then checks what
// the Renewals page and the binding check make of them. Mark builds a configuration that a test
// saves before the form is shown, and Row finds the list row for a name. The tests look rows up
// again after a refresh or an action instead of keeping old pointers. Where a renewal really runs,
// the test CA and the challenge web server have to be started and the client pointed at the CA's
// certificate first.
#define KV_TEST_ACME_SERVER_MODULE KV_TEST_BINARY_DIR "/tests/acme/libkv_test_acme_server.so"
#include "AppTestFixture.h"
#include "KV.HTTP.Client.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewalRecord.h"
#include "KVRenewalsPage.h"
#include "acme/TestAcmeServer.h"
#include "deploy/ChildProcess.h"
#include "platform/KVTestCerts.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using Page = kv::TKVRenewalsPage;

class RenewalsPageTest : public AppTest {
 protected:
  void TearDown() override {
    // Worker threads may still use the servers, so they are waited for before the servers are
    // destroyed.
    EXPECT_TRUE(kv::TKVThreadBase::WaitForThreads(std::chrono::seconds(60)));
    Web.reset();
    CA.reset();
    kv::TKVHTTPClient::SetDefaultCAFile("");
    AppTest::TearDown();
  }
  Page& RenewalsPage() { return *Form().findChild<Page*>(QStringLiteral("tabRenewals")); }
  // Returns the first row with this text in the name column, or nullptr if there is none.
  QTreeWidgetItem* Row(const QString& name) {
    QTreeWidget* list = RenewalsPage().lvRenewals;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(Page::colNames) == name) return list->topLevelItem(i);
    return nullptr;
  }
  // Names the work and challenge folders without creating them, and leaves the thumbprint unset. A
  // test that needs either has to add it.
  kv::TKVRenewalConf Mark(const std::string& domain, const std::string& acmeURL) {
    kv::TKVRenewalConf m;
    m.Domain = domain;
    m.AcmeURL = acmeURL;
    m.Email = "admin@example.test";
    m.WorkingDir = (Temp / "work" / domain).string() + "/";
    m.ChallengeDir = (Temp / "challenge").string() + "/";
    return m;
  }

  std::unique_ptr<TestAcmeServer> CA;
  std::unique_ptr<TestChallengeWebServer> Web;
};

TEST_F(RenewalsPageTest, RowsColoursTheLastMessageAndStopRenewing) {
  // The install and the binding below happen before the form exists, so the root is set here
  // first.
  kv::SetMachineDataRoot(Env.MachineDataDir);
  Chain c = MakeChain("web01");
  WriteFile((Temp / "a.pfx").string(), MakePfx("", c.leafKey.get(), c.leaf.get(), {}));
  const kv::TBytes hash = kv::InstallPFXCertificate((Temp / "a.pfx").string(), "", "MY");
  // This binding has the host and port that the endpoints column and the details are expected to
  // show.
  kv::DeployBinding(kv::TDeployEndpoint::FromHostName("web01.example.test", 443), hash,
                    kv::StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}"));
  kv::TKVRenewalConf web = Mark("web01.example.test", "https://acme.example.test/dir");
  // The thumbprint ties the mark to the installed certificate. The second mark has none, so its
  // days left show as "-".
  web.Thumbprint = kv::BytesToHex(hash);
  kv::MarkForRenewal(Env.MachineDataDir, web);
  kv::MarkForRenewal(Env.MachineDataDir, Mark("other.example.test", "https://ca.example.test/dir"));
  kv::TKVRenewalRecord failed;
  // This is 2030-03-17 17:46:40 UTC; the row shows it without the seconds.
  failed.LastAttempt = 1900000000;
  failed.Outcome = "failed";
  // The line break is CR LF here, while the details box gives it back as a plain line feed.
  failed.Message = "renewal failed: TKVLetsEncrypt.NewOrder: the CA said no\r\nsecond line";
  failed.Failing = true;
  kv::SaveRenewalRecord(Env.MachineDataDir, "web01.example.test", failed);

  std::tm to{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c.leaf.get()), &to);
  // timegm reads the fields as UTC, which is what the certificate holds; mktime would shift them
  // by the local time zone.
  const std::time_t notAfter = timegm(&to);
  kv::TfrmMain& f = ShownForm();
  Page& page = RenewalsPage();
  // Leaves 10 * 86400 + 60 = 864060 seconds, which is 10 whole days. The spare minute keeps the
  // value off the day boundary. It is set before the page is opened so that the rows are computed
  // from it.
  page.Now = notAfter - 10 * 86400 - 60;
  f.btnRenewals->click();
  EXPECT_EQ(f.pcMain->currentWidget(), &page);
  ASSERT_EQ(page.lvRenewals->topLevelItemCount(), 2);
  QTreeWidgetItem* row = Row("web01.example.test");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(Page::colDaysLeft), "10");
  EXPECT_EQ(row->background(Page::colDaysLeft).color(), QColor(0xFF, 0xF4, 0xCE));  // soon
  EXPECT_EQ(row->text(Page::colOutcome), "Failed");
  EXPECT_EQ(row->text(Page::colLastAttempt), "2030-03-17 17:46");
  EXPECT_EQ(row->text(Page::colEndpoints), "web01.example.test:443");
  // The column shows the host of the directory address, without scheme and path.
  EXPECT_EQ(row->text(Page::colCA), "acme.example.test");
  EXPECT_EQ(Row("other.example.test")->text(Page::colDaysLeft), "-");
  EXPECT_EQ(Row("other.example.test")->text(Page::colOutcome), "Never tried");

  // Selecting the row is what fills the details box read next.
  page.lvRenewals->setCurrentItem(row);
  const QString details = page.memRenewalDetails->toPlainText();
  EXPECT_TRUE(details.contains("Attention: the last renewal failed")) << details.toStdString();
  EXPECT_TRUE(details.contains("the CA said no\nsecond line")) << details.toStdString();
  EXPECT_TRUE(details.contains("web01.example.test:443")) << details.toStdString();

  // One day past the end: -86400 / 86400 = -1. The new time shows once Refresh has rebuilt the
  // rows.
  page.Now = notAfter + 86400;
  page.Refresh();
  EXPECT_EQ(Row("web01.example.test")->text(Page::colDaysLeft), "-1");
  EXPECT_EQ(Row("web01.example.test")->background(Page::colDaysLeft).color(),
            QColor(0xFD, 0xE7, 0xE9));                   // expired
  EXPECT_EQ(page.SelectedName(), "web01.example.test");  // the selection stays

  // Asked first: No keeps the mark, Yes removes it with its record.
  const std::string markFile = Env.MachineDataDir + "/renewal/web01.example.test.conf";
  // Answers are queued before the click, because the question is asked while the click is being
  // handled.
  Dialogs.Answers.push_back(kv::TModalResult::mrNo);
  page.btnStopRenewing->click();
  EXPECT_TRUE(fs::exists(markFile));
  Dialogs.Answers.push_back(kv::TModalResult::mrYes);
  page.btnStopRenewing->click();
  EXPECT_FALSE(fs::exists(markFile));
  EXPECT_FALSE(fs::exists(Env.MachineDataDir + "/renewal/web01.example.test.record"));
  EXPECT_EQ(page.lvRenewals->topLevelItemCount(), 1);
  // The two questions are the whole list, so a removal that worked adds no message of its own.
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("Stop renewing web01.example.test?"));
}

TEST_F(RenewalsPageTest, TryWithoutChangingAnythingThenRenewNow) {
  fs::create_directories(Temp / "ca");
  fs::create_directories(Temp / "challenge");
  CA = MakeTestAcmeServer((Temp / "ca").string());
  CA->Start();
  Web = MakeTestChallengeWebServer((Temp / "challenge").string());
  Web->Start();
  CA->SetHttp01Port(Web->Port());
  kv::TKVHTTPClient::SetDefaultCAFile(CA->CAFile());
  // Mark only names this folder, so it is made here, before the page renews into it.
  fs::create_directories(Temp / "work" / "shop.example.test");
  kv::MarkForRenewal(Env.MachineDataDir, Mark("shop.example.test", CA->DirectoryURL()));

  kv::TfrmMain& f = ShownForm();
  f.btnRenewals->click();
  Page& page = RenewalsPage();
  // Nothing was clicked in the list: the page selects its single row itself, and the buttons below
  // act on that selection.
  ASSERT_EQ(page.SelectedName(), "shop.example.test");
  page.btnRenewDryRun->click();
  // Checked straight after the click, so the run has to be over when click returns. ASSERT stops
  // the test here, as back() on an empty list is undefined.
  ASSERT_FALSE(Dialogs.Messages.empty());
  EXPECT_TRUE(
      Dialogs.Messages.back().Text.startsWith("shop.example.test: dry run: obtained certificate "))
      << Dialogs.Messages.back().Text.toStdString();
  EXPECT_EQ(Row("shop.example.test")->text(Page::colOutcome), "Trial run succeeded");
  EXPECT_EQ(Row("shop.example.test")->text(Page::colDaysLeft), "-");  // nothing installed

  page.btnRenewNow->click();
  EXPECT_TRUE(Dialogs.Messages.back().Text.startsWith("shop.example.test: renewed: certificate "))
      << Dialogs.Messages.back().Text.toStdString();
  EXPECT_EQ(Row("shop.example.test")->text(Page::colOutcome), "Renewed");
  // Unlike the trial run, this one installs its certificate, so there is an expiry date to count
  // from.
  EXPECT_NE(Row("shop.example.test")->text(Page::colDaysLeft), "-");
  EXPECT_TRUE(page.memRenewalDetails->toPlainText().contains("renewed: certificate"));
}

}  // namespace

}  // namespace kvtest

namespace kvtest {
namespace {

// "Check" on the binding pages: what the selected endpoint serves (here nothing listens).
TEST_F(RenewalsPageTest, CheckTellsWhatTheSelectedEndpointServes) {
  kv::SetMachineDataRoot(Env.MachineDataDir);
  Chain c = MakeChain("web01");
  WriteFile((Temp / "a.pfx").string(), MakePfx("", c.leafKey.get(), c.leaf.get(), {}));
  const kv::TBytes hash = kv::InstallPFXCertificate((Temp / "a.pfx").string(), "", "MY");
  const int port = FreeLoopbackPort();  // free a moment ago: nothing listens there
  kv::DeployBinding(kv::TDeployEndpoint::FromIpEndpoint("127.0.0.1:" + std::to_string(port)), hash,
                    kv::StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}"));
  kv::TfrmMain& f = ShownForm();
  f.btnSslBinding->click();
  // Clears the selection so that the first check has nothing to work on and asks for a binding.
  f.lvBindings->setCurrentItem(nullptr);
  f.btnCheckBinding->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, "Please select a binding to check.");
  f.lvBindings->setCurrentItem(f.lvBindings->Item(0));
  // The menu entry leads to the same check as the button, now with a binding selected.
  f.miCheckBinding->trigger();
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_EQ(Dialogs.Messages[1].Type, kv::TMsgDlgType::mtWarning);
  EXPECT_TRUE(Dialogs.Messages[1].Text.startsWith(
      QStringLiteral("127.0.0.1:%1: not reachable (127.0.0.1:%1: ").arg(port)))
      << Dialogs.Messages[1].Text.toStdString();
}

}  // namespace
}  // namespace kvtest
