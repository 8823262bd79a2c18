// The "Web server" choice of the add-binding page with a real nginx of the test's own: the site
// is written and served, what was done is shown, an existing site's two lines are shown, and
// deleting the binding takes its site away.
#include <QComboBox>
#include <QLineEdit>
#include <filesystem>

#include "KVWebServer.h"
#include "KVWebServerChoice.h"
#include "StoreTestSupport.h"
#include "deploy/NginxServer.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;

// Runs the add-binding page against a private nginx process and checks the messages, the served
// certificate and the list of managed sites. SetUp installs a PKCS#12 certificate, writes web
// server settings that describe the private nginx, and then starts it. Add fills in the page with
// that certificate's hash and the reserved Port, so a test supplies only the host name. TearDown
// stops nginx before the base fixture is torn down.
class WebServerChoice : public StoreAppTest {
 protected:
  void SetUp() override {
    StoreAppTest::SetUp();
    ::chmod(Temp.c_str(), 0755);
    A = MakeChain("web01");
    HashA = kv::InstallPFXCertificate(PfxFile(A, "a.pfx", "pw").toStdString(), "pw", "MY");
    Prefix = (Temp / "nginx").string();
    // Another process can take a free port before nginx binds it, so a failed start is repeated
    // with fresh ports, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Port = FreeLoopbackPort();
      // Port is kept for the binding under test, base serves the placeholder server that lets
      // nginx start without a site, and http goes into the settings as http_port.
      const uint16_t base = FreeLoopbackPort(), http = FreeLoopbackPort();
      // The include line makes files in sites-enabled part of the configuration, so a site added
      // there later is picked up when nginx reloads.
      Nginx = std::make_unique<TNginx>(
          Prefix, "  server { listen 127.0.0.1:" + std::to_string(base) +
                      "; return 200; }\n  include " + Prefix + "/sites-enabled/*;\n");
      ASSERT_FALSE(Nginx->Program().empty()) << "nginx was not found: install nginx-light";
      fs::create_directories(Prefix + "/sites-available");
      fs::create_directories(Prefix + "/sites-enabled");
      std::string command;
      // The settings hold the command as a single value, so the argument list is joined with
      // single spaces.
      for (const auto& a : Nginx->Command()) command += (command.empty() ? "" : " ") + a;
      fs::create_directories(Env.MachineDataDir);
      WriteText(kv::WebServerSettingsFile(),
                "[nginx]\nroot = " + Prefix + "\ncommand = " + command +
                    "\nlisten = 127.0.0.1\nhttp_port = " + std::to_string(http) +
                    "\ndocument_root = " + (Temp / "www").string() + "\n");
      // Success leaves SetUp from inside the loop; only five failed starts reach FAIL below.
      if (Nginx->Start({base})) return;
      Nginx->Stop();
    }
    FAIL() << "nginx did not start: " << Nginx->ErrorLog();
  }
  void TearDown() override {
    // Nginx is still null when SetUp ended before its loop.
    if (Nginx) Nginx->Stop();
    StoreAppTest::TearDown();
  }

  void Add(kv::TfrmMain& f, const QString& host) {
    f.MenuItem1->trigger();
    f.cbIpOrHostName->setCurrentIndex(0);
    f.edtIpAddrOrHostName->setText(host);
    f.edtPortNumber->setText(QString::number(Port));
    f.edtThumbprint->setText(QString::fromStdString(kv::BytesToHex(HashA)));
    f.edtAppId->setText("{4DC3E181-E14B-4A21-B022-59FC669B0914}");
    f.Button7->click();
  }

  Chain A;
  kv::TBytes HashA;
  std::string Prefix;
  uint16_t Port = 0;
  std::unique_ptr<TNginx> Nginx;
};

}  // namespace

TEST_F(WebServerChoice, NginxOnThisMachineServesTheNewBindingAndLosesItsSiteWithIt) {
  kv::TfrmMain& f = Form();
  auto* choice = f.findChild<kv::TKVWebServerChoice*>("cbBindWebServer");
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->Kind(), kv::TWebServerKind::None) << "files only until the user chooses";
  QStringList items;
  for (int i = 0; i < choice->count(); ++i) items << choice->itemText(i);
  EXPECT_EQ(items, (QStringList{"files only", "nginx on this machine", "Apache on this machine"}));
  EXPECT_NE(f.findChild<kv::TKVWebServerChoice*>("cbLEServeWith"), nullptr);

  choice->SetKind(kv::TWebServerKind::Nginx);
  Add(f, "web01.example.test");
  // The binding's own message comes first and the web server's report second, and the indexes
  // below rely on that order.
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_EQ(Dialogs.Messages[0].Text, "Binding successfully added.");
  const QString done = Dialogs.Messages[1].Text;
  EXPECT_EQ(Dialogs.Messages[1].Type, kv::TMsgDlgType::mtInformation) << done.toStdString();
  EXPECT_TRUE(done.contains("Wrote the nginx site " + QString::fromStdString(Prefix)))
      << done.toStdString();
  EXPECT_TRUE(done.contains("Reloaded nginx")) << done.toStdString();
  std::string served;
  // The check is given the chain's own root and the leaf's SHA-1, which ties the answer on Port to
  // the installed certificate and not just to any TLS server.
  EXPECT_TRUE(
      ServesWithin(Port, "web01.example.test", {A.root.get()}, Sha1Hex(A.leaf.get()), served))
      << served;

  // Deleting the binding removes its site.
  f.Label2->click();
  ASSERT_EQ(f.lvBindings->Count(), 1);
  f.lvBindings->setItemIndex(0);
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDeleteBinding->click();
  // Two messages came from adding the binding and two more from deleting it, so the site's removal
  // is the last, at index 3.
  ASSERT_EQ(Dialogs.Messages.size(), 4u) << Dialogs.MessageTexts().join("|").toStdString();
  EXPECT_TRUE(Dialogs.Messages[3].Text.contains("Removed the nginx site"))
      << Dialogs.Messages[3].Text.toStdString();
  EXPECT_TRUE(kv::ListManagedSites(kv::TWebServerKind::Nginx).empty());
}

TEST_F(WebServerChoice, AnExistingSiteOfTheNameIsLeftAloneAndItsTwoLinesAreShown) {
  // This site is written straight into the folder after nginx has started, so its server_name has
  // to be found in the configuration on disk.
  WriteText(Prefix + "/sites-enabled/shop",
            "server {\n  listen 127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
                ";\n  server_name web01.example.test;\n}\n");
  kv::TfrmMain& f = Form();
  f.findChild<kv::TKVWebServerChoice*>("cbBindWebServer")->SetKind(kv::TWebServerKind::Nginx);
  Add(f, "web01.example.test");
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << Dialogs.MessageTexts().join("|").toStdString();
  const std::string shown = Dialogs.Messages[1].Text.toStdString();
  const std::string live =
      kv::LiveFolder(kv::TDeployEndpoint::FromHostName("web01.example.test", Port));
  // The run of spaces that aligns the two values is part of the compared text.
  EXPECT_NE(shown.find("ssl_certificate     " + live + "/fullchain.pem;"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("ssl_certificate_key " + live + "/privkey.pem;"), std::string::npos)
      << shown;
  // An empty list shows that no managed site was written beside the existing one.
  EXPECT_TRUE(kv::ListManagedSites(kv::TWebServerKind::Nginx).empty());
}

}  // namespace kvtest
