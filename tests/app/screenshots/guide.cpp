// Takes the pictures of the guide from the real window, driven through its own handlers:
//   app_guide_screenshots <folder>
// It generates self-signed certificates on the generation page, converts them to PKCS#12 on
// the conversion page, installs them from the store page and binds one on the binding page,
// all in a temporary machine folder; then it photographs every page, the certificate viewer
// and the notice of a window without the rights. Run it under xvfb-run (scripts/screenshots).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>

#include "../ScriptedDialogs.h"
#include "CertificateDialogs.h"
#include "KV.OpenSSL.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVLERenewalConf.h"
#include "KVRenewalRecord.h"
#include "KVResources.h"
#include "KVStyles.h"
#include "KVWebServerChoice.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace {

QString gFolder;
int gFailures = 0;

void Settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

void Save(QWidget* w, const QString& name) {
  Settle();
  const QString file = QStringLiteral("%1/%2.png").arg(gFolder, name);
  if (!w->grab().save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    ++gFailures;
  } else {
    std::printf("%s\n", qPrintable(file));
  }
}

// Scripted answers, and a picture of the message box it is asked to photograph.
class TGuideDialogs : public kv::TScriptedDialogs {
 public:
  QString NextMessagePicture;  // the name of the picture of the next message box

  kv::TModalResult MessageDlg(QWidget* parent, const QString& title, const QString& text,
                              kv::TMsgDlgType type, kv::TMsgDlgButtons buttons,
                              kv::TMsgDlgBtn defaultButton) override {
    std::printf("message: %s\n", qPrintable(text));
    if (!NextMessagePicture.isEmpty()) {
      QMessageBox box(parent);
      box.setWindowTitle(title);
      box.setText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
      box.setIcon(type == kv::TMsgDlgType::mtWarning        ? QMessageBox::Warning
                  : type == kv::TMsgDlgType::mtError        ? QMessageBox::Critical
                  : type == kv::TMsgDlgType::mtConfirmation ? QMessageBox::Question
                                                            : QMessageBox::Information);
      QMessageBox::StandardButtons qt;
      if (buttons & kv::mbYes) qt |= QMessageBox::Yes;
      if (buttons & kv::mbNo) qt |= QMessageBox::No;
      if (buttons & kv::mbOK) qt |= QMessageBox::Ok;
      if (buttons & kv::mbCancel) qt |= QMessageBox::Cancel;
      box.setStandardButtons(qt);
      box.show();
      Save(&box, NextMessagePicture);
      NextMessagePicture.clear();
    }
    return kv::TScriptedDialogs::MessageDlg(parent, title, text, type, buttons, defaultButton);
  }
};

// A self-signed certificate for `domain` from the generation page, made into a PKCS#12 file
// on the conversion page; returns the file.
QString MakePfx(kv::TfrmMain& w, const QString& dir, const QString& domain) {
  w.btnGenerateSelfSigned->click();
  w.cbCountryCode->setEditText(QStringLiteral("GB"));
  w.edState->setText(QStringLiteral("Kent"));
  w.edCity->setText(QStringLiteral("Dover"));
  w.edOrganization->setText(QStringLiteral("Example Shop Ltd"));
  w.edOrganizationalUnit->setText(QStringLiteral("IT"));
  w.edDomain2->setText(domain);
  w.edEmail2->setText(QStringLiteral("admin@example.org"));
  const QString out = dir + QLatin1Char('/') + domain + QLatin1Char('/');
  w.edSaveRequestTo->setText(out);
  w.Button3->click();
  w.btnConvertToPKCS12->click();
  w.edtCertFile->setText(out + QStringLiteral("Cert.pem"));
  w.edtPrivateKeyFile->setText(out + QStringLiteral("PrivateKey.pem"));
  w.edtCAFiles->clear();
  w.edtSavePFXTo->setText(out);
  w.edtPassword->setText(QStringLiteral("secret"));
  w.edtFriendlyName->setText(domain);
  w.Button5->click();
  return out + QStringLiteral("Cert.pfx");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kv::kApplicationTitle));
  try {
    kv::InitOpenSSL();
  } catch (...) {
  }
  kv::SetLayoutPassPhrase(QStringLiteral(KV_LAYOUT_PASSPHRASE));
  gFolder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(gFolder);
  TGuideDialogs dialogs;
  dialogs.StrictAnswers = false;
  kv::TrySetStyle(app, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), dialogs);

  QTemporaryDir root;
  kv::TKVAppEnvironment env;
  env.AppPath = root.path().toStdString() + "/app/";
  env.MachineDataDir = root.path().toStdString() + "/machine";
  env.MachineDataChangeable = true;
  QDir().mkpath(QString::fromStdString(env.AppPath));
  {
    kv::TfrmMain w(dialogs, env);
    w.show();
    Settle();

    // Certificates made, converted and installed by the program itself.
    const QString work = root.path() + QStringLiteral("/work");
    for (const char* domain : {"shop.example.org", "mail.example.org", "intranet.example.org"}) {
      const QString pfx = MakePfx(w, work, QString::fromLatin1(domain));
      dialogs.FileAnswers.push_back(pfx);
      dialogs.InputAnswers.push_back(QStringLiteral("secret"));
      w.btnInstall->click();
    }
    // A host-name binding of the shop's certificate.
    QString shopThumbprint;
    for (int i = 0; i < w.lvCerts->Count(); ++i)
      if (w.lvCerts->Item(i)->Caption() == QLatin1String("shop.example.org"))
        shopThumbprint = w.lvCerts->Item(i)->SubItem(3);
    w.btnAddBinding->click();
    w.cbIpOrHostName->setCurrentIndex(0);
    w.edtIpAddrOrHostName->setText(QStringLiteral("shop.example.org"));
    w.edtPortNumber->setText(QStringLiteral("443"));
    w.edtThumbprint->setText(shopThumbprint);
    w.edtAppId->RightButton()->trigger();
    auto* serveWith = w.findChild<kv::TKVWebServerChoice*>(QStringLiteral("cbBindWebServer"));
    if (serveWith) serveWith->SetKind(kv::TWebServerKind::Nginx);
    Save(&w, QStringLiteral("add-binding"));
    // The picture's machine folder is a temporary one: no site goes into this machine's nginx.
    if (serveWith) serveWith->SetKind(kv::TWebServerKind::None);
    w.Button7->click();

    // The pages as a user finds them.
    w.Label1->click();
    for (int i = 0; i < w.lvCerts->Count(); ++i)
      if (w.lvCerts->Item(i)->Caption() == QLatin1String("shop.example.org"))
        w.lvCerts->setCurrentItem(w.lvCerts->Item(i));
    Save(&w, QStringLiteral("stores"));

    // The viewer of the selected certificate: its general, details and path tabs.
    dialogs.ModalAnswers.push_back([](QDialog& d) {
      auto* viewer = qobject_cast<kv::TKVCertificateViewer*>(&d);
      d.show();
      Save(&d, QStringLiteral("viewer-general"));
      if (viewer) {
        viewer->Tabs->setCurrentIndex(1);
        Save(&d, QStringLiteral("viewer-details"));
        viewer->Tabs->setCurrentIndex(2);
        Save(&d, QStringLiteral("viewer-path"));
      }
      return int(QDialog::Rejected);
    });
    w.btnProperties->click();

    w.btnSslBinding->click();
    Save(&w, QStringLiteral("bindings"));

    w.btnReqLetsEncrypt->click();
    w.cbACME->setCurrentIndex(1);
    w.edDomain->setText(QStringLiteral("shop.example.org"));
    w.edEmail->setText(QStringLiteral("admin@example.org"));
    w.edWorkingDir->setText(QStringLiteral("/var/lib/kvcertificatemanager/acme-config/"));
    w.edChallengeDir->setText(QStringLiteral("/var/www/html/.well-known/acme-challenge/"));
    if (auto* serveWith = w.findChild<kv::TKVWebServerChoice*>(QStringLiteral("cbLEServeWith")))
      serveWith->SetKind(kv::TWebServerKind::Nginx);
    Save(&w, QStringLiteral("letsencrypt"));
    // Another authority by its directory address, with an external account binding.
    w.cbACME->setEditText(QStringLiteral("https://acme.example.net/directory"));
    if (auto* keyId = w.findChild<QLineEdit*>(QStringLiteral("edEABKeyId")))
      keyId->setText(QStringLiteral("kid-4f7c2a"));
    if (auto* hmacKey = w.findChild<QLineEdit*>(QStringLiteral("edEABHMACKey")))
      hmacKey->setText(QStringLiteral("not-a-real-key-only-for-the-picture-0123456"));
    if (auto* body = w.findChild<QScrollArea*>(QStringLiteral("TabSheet2Scroll"))) {
      Settle();
      body->verticalScrollBar()->setValue(body->verticalScrollBar()->maximum());
    }
    Save(&w, QStringLiteral("letsencrypt-eab"));

    w.btnGenerateCertificateRequest->click();
    w.edDomain2->setText(QStringLiteral("www.example.org"));
    w.edSaveRequestTo->setText(QDir::homePath() + QStringLiteral("/Documents/"));
    Save(&w, QStringLiteral("generate"));

    w.btnConvertToPKCS12->click();
    Save(&w, QStringLiteral("convert"));

    w.LinkLabel2->click();
    Save(&w, QStringLiteral("about"));

    // Two requests renewed unattended: the shop's last renewal failed, the mail server's was
    // not due.
    const std::time_t now = std::time(nullptr);
    const auto mark = [&](const char* domain, const std::string& thumbprint) {
      kv::TKVRenewalConf m;
      m.Domain = domain;
      m.IncludeWWW = true;
      m.AcmeURL = "https://acme-v02.api.letsencrypt.org/directory";
      m.Email = "admin@example.org";
      m.WorkingDir = "/var/lib/kvcertificatemanager/acme/" + std::string(domain) + "/";
      m.ChallengeDir = "/var/www/html/.well-known/acme-challenge/";
      m.KeyType = "ecdsa-p256";
      m.Thumbprint = thumbprint;
      kv::MarkForRenewal(env.MachineDataDir, m);
    };
    mark("shop.example.org", shopThumbprint.toStdString());
    mark("mail.example.org", "");
    kv::TKVRenewalRecord failed;
    failed.LastAttempt = now - 3 * 3600;
    failed.Outcome = "failed";
    failed.Message =
        "renewal failed: TKVLetsEncrypt.ReadDirectory: Error code 0: Failed to connect to "
        "acme-v02.api.letsencrypt.org port 443 after 30001 ms: Timeout was reached; the "
        "certificate in use (" +
        shopThumbprint.toStdString() +
        ") stays; 1 failure, next "
        "attempt in an hour";
    failed.Failing = true;
    failed.FailureAlerted = failed.LastAttempt;
    failed.NextAttempt = now + 3600;
    failed.Probes = {
        {"shop.example.org:443", "bound", "serves the bound certificate", now - 86400}};
    kv::SaveRenewalRecord(env.MachineDataDir, "shop.example.org", failed);
    kv::TKVRenewalRecord notDue;
    notDue.LastAttempt = now - 3 * 3600;
    notDue.Outcome = "dry-run";
    notDue.Message =
        "dry run: obtained certificate 3f2a… expiring in 90 days; nothing installed or bound";
    kv::SaveRenewalRecord(env.MachineDataDir, "mail.example.org", notDue);
    w.btnRenewals->click();
    if (auto* list = w.findChild<QTreeWidget*>(QStringLiteral("lvRenewals")))
      list->setCurrentItem(list->topLevelItem(1));
    Save(&w, QStringLiteral("renewals"));
  }

  // A window without the rights on the machine folder: its notice and its disabled links.
  env.MachineDataChangeable = false;
  {
    kv::TfrmMain w(dialogs, env);
    w.show();
    dialogs.NextMessagePicture = QStringLiteral("rights-notice");
    Settle();
    Save(&w, QStringLiteral("read-only"));
  }
  return gFailures == 0 ? 0 : 1;
}
