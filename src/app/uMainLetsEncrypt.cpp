// Let's Encrypt page: one ACME request on a worker thread, its challenge prompt and its end.
//
// While a request runs, Button1 is disabled: a second request would write the same files of
// the shared folders, so the page takes one at a time. The button comes back when the
// request's end handler runs, also after an abort.
#include <string.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "KV.Common.AppInfo.h"
#include "KV.Common.Strings.h"
#include "KVDnsChallengeWidget.h"
#include "KVInstallLayout.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "KVProfileBox.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

QString IncludeTrailingPathDelimiter(const QString& APath) {
  return APath.endsWith(QLatin1Char('/')) ? APath : APath + QLatin1Char('/');
}

// A secret field's text as a secret: the UTF-8 bytes on the way are wiped too.
TKVSecret SecretOf(const QString& AText) {
  QByteArray utf8 = AText.toUtf8();
  std::string text;
  text.reserve(static_cast<size_t>(utf8.size()));
  text.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
  if (!utf8.isEmpty()) explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
  return TKVSecret(std::move(text));
}

std::string ToStd(const QString& AText) {
  return AText.toUtf8().toStdString();
}

// Creates the folder with all missing parents; raises "Cannot create directory "<text>"".
void ForceDirectoriesOrRaise(const QString& AText) {
  std::error_code ec;
  const std::filesystem::path dir(ToStd(AText));
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec))
    throw Exception(ToStd(QStringLiteral("Cannot create directory \"%1\"").arg(AText)));
}

// Calls that workers hand to the user-interface thread, waiting to run. The calls travel through
// this list under its lock (not inside the queued event), and each ends under the same lock, so
// what the call and the worker see of each other is ordered by a lock a thread checker knows.
struct THandOver {
  const std::function<void()>* Call = nullptr;
  bool Ran = false;
};
std::mutex gHandOverLock;
std::vector<THandOver*> gHandOvers;

// On the user-interface thread: runs every call handed over so far.
void RunHandOvers() {
  for (;;) {
    THandOver* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(gHandOverLock);
      if (gHandOvers.empty()) return;
      next = gHandOvers.front();
      gHandOvers.erase(gHandOvers.begin());
    }
    (*next->Call)();  // the synchronizer's call catches what it raises
    std::lock_guard<std::mutex> lock(gHandOverLock);
    next->Ran = true;
  }
}

// The hand-over of the request's worker to the user-interface thread: the call runs in the
// application's thread and the worker waits for it. Without an application nothing runs.
void InstallUIHandOver() {
  TKVThreadBase::SetSynchronizer([](const std::function<void()>& ACall) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
      ACall();
      return;
    }
    THandOver handOver{&ACall};
    {
      std::lock_guard<std::mutex> lock(gHandOverLock);
      gHandOvers.push_back(&handOver);
    }
    // Returns when the event has run, or when it was dropped unrun (the application ending).
    QMetaObject::invokeMethod(app, &RunHandOvers, Qt::BlockingQueuedConnection);
    std::lock_guard<std::mutex> lock(gHandOverLock);
    if (!handOver.Ran)
      gHandOvers.erase(std::remove(gHandOvers.begin(), gHandOvers.end(), &handOver),
                       gHandOvers.end());
  });
}

// An ACME directory address, as the request reads it: one that does not end in "/".
bool IsDirectoryAddress(const QString& AText) {
  return !AText.isEmpty() && !AText.endsWith(QLatin1Char('/'));
}

// What the worker's abort check reads: the window's flag while the window exists. When the
// window goes, the check says stop.
struct TLEAbortLink {
  std::mutex Lock;
  const std::atomic<bool>* Aborted = nullptr;
};

}  // namespace

void TfrmMain::ConnectLetsEncryptPage() {
  OnClick(btnReqLetsEncrypt, &TfrmMain::btnReqLetsEncryptClick);
  OnClick(Button1, &TfrmMain::Button1Click);
  OnClick(Button2, &TfrmMain::Button2Click);
  OnRightButton(edWorkingDir, &TfrmMain::edWorkingDirRightButtonClick);
  OnRightButton(edChallengeDir, &TfrmMain::edChallengeDirRightButtonClick);
  // clicked: the user's clicks only, not a state set by the program.
  OnClick(cbDebugLog, &TfrmMain::cbDebugLogClick);
  // "Renew automatically": while ticked, the page says what an unattended renewal needs of the
  // challenge folder.
  auto* renewAuto = findChild<QCheckBox*>(QStringLiteral("cbRenewAuto"));
  auto* renewNote = findChild<QLabel*>(QStringLiteral("lblRenewAutoNote"));
  if (renewAuto != nullptr && renewNote != nullptr) {
    renewNote->setVisible(renewAuto->isChecked());
    connect(renewAuto, &QCheckBox::toggled, renewNote, &QWidget::setVisible);
  }
  // The external account binding belongs to directory addresses: its rows show only while the
  // service box holds one.
  QList<QWidget*> eabRows;
  for (const char* name :
       {"lblEABKeyId", "edEABKeyId", "lblEABHMACKey", "edEABHMACKey", "lblEABNote"})
    if (auto* w = findChild<QWidget*>(QString::fromLatin1(name))) eabRows << w;
  auto showEAB = [this, eabRows] {
    const bool directory = IsDirectoryAddress(cbACME->currentText());
    for (QWidget* w : eabRows) w->setVisible(directory);
  };
  connect(cbACME, &QComboBox::currentTextChanged, this, showEAB);
  showEAB();
  // The challenge type and, for dns-01, its provider and settings (KVDnsChallengeWidget.h).
  QWidget* tabAfter = findChild<QWidget*>(QStringLiteral("cbLEServeWith"));
  if (tabAfter == nullptr) tabAfter = findChild<QWidget*>(QStringLiteral("edEABHMACKey"));
  AttachDnsChallenge(renewAuto, tabAfter, Button1);
  // The CA's certificate profiles, read from its directory when the box is opened.
  auto* keyType = findChild<QComboBox*>(QStringLiteral("cbKeyType"));
  if (auto* grid =
          keyType ? qobject_cast<QGridLayout*>(keyType->parentWidget()->layout()) : nullptr) {
    QWidget* before = Button1->previousInFocusChain();
    cbLEProfile = TKVProfileBox::AddRow(grid, QStringLiteral("cbLEProfile"));
    cbLEProfile->SetIndicator(ActivityIndicator1);
    // Its row is the last one: Tab reaches it just before the request button.
    QWidget::setTabOrder(before, cbLEProfile);
    QWidget::setTabOrder(cbLEProfile, Button1);
    QWidget::setTabOrder(Button1, Button2);
    auto follow = [this] {
      const QString url = cbACME->currentText().trimmed();
      cbLEProfile->SetDirectory(IsDirectoryAddress(url) ? url : QString());
    };
    connect(cbACME, &QComboBox::currentTextChanged, this, follow);
    follow();
  }
}

void TfrmMain::LoadLetsEncryptDefaults() {
  // Beside the program in its build tree; in the machine's (or the user's) data folder when
  // installed (KVInstallLayout.h).
  TKVFolderFacts facts;
  facts.AppPath = AppPath();
  facts.Installed = IsInstalledProgram(facts.AppPath);
  facts.MachineDataDir = FEnvironment.MachineDataDir;
  facts.MachineDataChangeable = MachineDataChangeable();
  facts.UserDataDir = FEnvironment.UserDataDir.empty() ? UserDataDir() : FEnvironment.UserDataDir;
  facts.DocumentsDir =
      FEnvironment.DocumentsDir.empty() ? UserDocumentsDir() : FEnvironment.DocumentsDir;
  const TKVDefaultFolders folders = DefaultFolders(facts);
  FWorkingDir = IncludeTrailingPathDelimiter(QString::fromStdString(folders.WorkingDir));
  edWorkingDir->setText(FWorkingDir);
  edSaveRequestTo->setText(QString::fromStdString(folders.SaveRequestTo));
  FChallengeDir = IncludeTrailingPathDelimiter(QString::fromStdString(folders.ChallengeDir));
  edChallengeDir->setText(FChallengeDir);

  std::string acmeURL, email, domain;
  bool indyServer = false, includeWWW = false;
  TKVLetsEncrypt::ReadUIConfig(ToStd(FWorkingDir), acmeURL, email, domain, indyServer, includeWWW);

  if (!acmeURL.empty()) {
    int found = -1;
    for (int i = 0; i < cbACME->count() && found < 0; ++i) {
      if (CompareTextNoCase(ToStd(cbACME->itemText(i)), acmeURL) == 0) found = i;
    }
    cbACME->setCurrentIndex(found);
    // A base address that matches no item leaves the combo empty; a directory address (one that
    // does not end in "/") was typed by the user and comes back as it was typed.
    if (found < 0)
      cbACME->setEditText(acmeURL.back() == '/' ? QString() : QString::fromStdString(acmeURL));
  }
  if (auto* keyType = findChild<QComboBox*>(QStringLiteral("cbKeyType")))
    keyType->setCurrentIndex(
        TKVLetsEncrypt::ReadUIKeyType(ToStd(FWorkingDir)) == TKVCertKeyType::ECDSAP256 ? 1 : 0);
  if (auto* keyId = findChild<QLineEdit*>(QStringLiteral("edEABKeyId")))
    keyId->setText(QString::fromStdString(TKVLetsEncrypt::ReadUIEABKeyId(ToStd(FWorkingDir))));
  edDomain->setText(QString::fromUtf8(domain));
  edEmail->setText(QString::fromUtf8(email));
  cbIncludeWWW->setChecked(includeWWW);
  if (indyServer) cbWebServerType->setCurrentIndex(1);
}

TKVCertKeyType TfrmMain::SelectedKeyType() const {
  const auto* keyType = findChild<QComboBox*>(QStringLiteral("cbKeyType"));
  return keyType != nullptr && keyType->currentIndex() == 1 ? TKVCertKeyType::ECDSAP256
                                                            : TKVCertKeyType::RSA4096;
}

void TfrmMain::btnReqLetsEncryptClick() {
  ShowPage(pgLetsEncrypt);
}

void TfrmMain::Button1Click() {
  if (!Button1->isEnabled()) return;  // a request is running
  CheckRequired(cbACME->currentText(), QStringLiteral("Let's Encrypt URL"));
  if (const std::string problem = CAAddressProblem(ToStd(cbACME->currentText())); !problem.empty())
    throw Exception(problem);
  CheckRequired(edDomain->text(), QStringLiteral("Domain"));
  CheckRequired(edEmail->text(), QStringLiteral("Account E-mail"));
  CheckRequired(edWorkingDir->text(), QStringLiteral("Working Directory"));
  // dns-01 writes no challenge files: its settings are checked instead.
  const auto* dns = findChild<TKVDnsChallengeWidget*>(QStringLiteral("wDnsChallenge"));
  const bool dns01 = dns != nullptr && dns->IsDns01();
  if (dns01) {
    dns->Settings().Check();
  } else {
    CheckRequired(edChallengeDir->text(), QStringLiteral("Challenge Directory"));
    if (CompareTextNoCase(ToStd(edWorkingDir->text()), ToStd(edChallengeDir->text())) == 0)
      throw Exception("Working Directory and Challenge Directory must be different");
  }
  ForceDirectoriesOrRaise(edWorkingDir->text());
  if (!dns01) ForceDirectoriesOrRaise(edChallengeDir->text());

  FAborted = false;
  FWorkingDir = edWorkingDir->text();
  FChallengeDir = edChallengeDir->text();
  ActivityIndicator1->StartAnimation();
  Button1->setEnabled(false);
  try {
    RequestLECertificate();
  } catch (...) {
    Button1->setEnabled(true);
    ActivityIndicator1->StopAnimation();
    throw;
  }
}

void TfrmMain::Button2Click() {
  FAborted = true;
  ShowPage(FSavedPage);
}

void TfrmMain::edWorkingDirRightButtonClick(QObject* /*Sender*/) {
  SaveDirDlg.DefaultFolder = FWorkingDir;
  if (Execute(SaveDirDlg)) edWorkingDir->setText(IncludeTrailingPathDelimiter(SaveDirDlg.FileName));
}

void TfrmMain::edChallengeDirRightButtonClick(QObject* /*Sender*/) {
  SaveDirDlg.DefaultFolder = FChallengeDir;
  if (Execute(SaveDirDlg))
    edChallengeDir->setText(IncludeTrailingPathDelimiter(SaveDirDlg.FileName));
}

void TfrmMain::cbDebugLogClick() {
  if (cbDebugLog->isChecked()) ShowWarning(cbDebugLog->toolTip());
}

void TfrmMain::RequestLECertificate() {
  InstallUIHandOver();

  auto link = std::make_shared<TLEAbortLink>();
  link->Aborted = &FAborted;
  // `destroyed` comes before the window's memory is given back.
  connect(this, &QObject::destroyed, [link] {
    std::lock_guard<std::mutex> lock(link->Lock);
    link->Aborted = nullptr;
  });
  auto checkAborted = [link]() {
    std::lock_guard<std::mutex> lock(link->Lock);
    return link->Aborted == nullptr || link->Aborted->load();
  };

  // Both run on the user-interface thread, handed over by the worker.
  const QPointer<TfrmMain> form(this);
  auto receiveChallenge = [form](const std::string& AFileNames) {
    return form ? form->ConfirmChallengeFiles(QString::fromUtf8(AFileNames)) : false;
  };
  // With "Renew automatically" ticked, a successful request is marked for renewal with the
  // values it was started with.
  std::optional<TKVRenewalConf> renewal;
  TKVRenewalConf conf;
  conf.Domain = ToStd(edDomain->text().trimmed());
  conf.IncludeWWW = cbIncludeWWW->isChecked();
  conf.AcmeURL = ToStd(cbACME->currentText().trimmed());
  conf.Email = ToStd(edEmail->text().trimmed());
  conf.WorkingDir = ToStd(FWorkingDir.trimmed());
  conf.ChallengeDir = ToStd(FChallengeDir.trimmed());
  conf.IndyServer = cbWebServerType->currentIndex() == 1;
  conf.KeyType = KeyTypeName(SelectedKeyType());
  // dns-01: the solver reads the key file (or checks the hook) now, so a refused file stops
  // the request before it starts; the mark keeps the settings, never the secret.
  std::shared_ptr<TKVLEChallengeSolver> solver;
  if (const auto* dns = findChild<TKVDnsChallengeWidget*>(QStringLiteral("wDnsChallenge"));
      dns != nullptr && dns->IsDns01()) {
    const TKVDnsSettings settings = dns->Settings();
    solver = MakeDnsSolver(settings);
    conf.Dns = RenewalDnsOf(settings);
    conf.ChallengeDir.clear();
  }
  if (cbLEProfile != nullptr) conf.Profile = cbLEProfile->SelectedProfile();
  if (auto* renewAuto = findChild<QCheckBox*>(QStringLiteral("cbRenewAuto"));
      renewAuto != nullptr && renewAuto->isChecked())
    renewal = conf;
  const std::string machineDataDir = FEnvironment.MachineDataDir;

  auto terminate = [form, renewal, conf, machineDataDir](const std::exception* AException,
                                                         const TKVLEOutcome* AOutcome) {
    if (!form) return;
    const bool issued = AException == nullptr && AOutcome != nullptr && AOutcome->Issued;
    QString markError;
    if (issued && renewal && !form->FAborted) {
      try {
        MarkForRenewal(machineDataDir, *renewal);
      } catch (const std::exception& e) {
        markError = QString::fromUtf8(e.what());
      }
    }
    std::exception_ptr error;
    if (AException != nullptr) {
      // The exception dies with the thread: keep its kind and message.
      error = dynamic_cast<const EAbort*>(AException) != nullptr
                  ? std::make_exception_ptr(EAbort(AException->what()))
              : dynamic_cast<const EKVLECancelled*>(AException) != nullptr
                  ? std::make_exception_ptr(EKVLECancelled(AException->what()))
                  : std::make_exception_ptr(Exception(AException->what()));
    }
    form->LERequestEnded(error, issued ? &AOutcome->Files : nullptr);
    if (!markError.isEmpty())
      form->ShowError(QStringLiteral("The request was not marked for renewal: ") + markError);
    // The one step from the obtained files to a served certificate (uMainDeploy.cpp).
    if (issued && form && !form->FAborted)
      form->RunHandler([&] { form->OfferInstallAndBind(AOutcome->Files, conf); });
  };

  TKVLERequest request;
  request.AcmeURL = ToStd(cbACME->currentText());
  request.AcctEmail = ToStd(edEmail->text());
  request.Domain = ToStd(edDomain->text());
  request.IncludeWWW = cbIncludeWWW->isChecked();
  request.WorkingDir = ToStd(FWorkingDir);
  request.ChallengeDir = solver ? std::string() : ToStd(FChallengeDir);
  request.ChallengeSolver = solver;
  request.IndyServer = cbWebServerType->currentIndex() == 1;
  request.DebugLog = cbDebugLog->isChecked();
  request.KeyType = SelectedKeyType();
  request.Profile = conf.Profile;
  // The binding goes with directory addresses only, whose page shows its fields. The HMAC key
  // travels with the request alone: not into the renewal mark, not into any message.
  if (IsDirectoryAddress(cbACME->currentText())) {
    if (auto* keyId = findChild<QLineEdit*>(QStringLiteral("edEABKeyId")))
      request.EABKeyId = ToStd(keyId->text());
    if (auto* hmacKey = findChild<QLineEdit*>(QStringLiteral("edEABHMACKey")))
      request.EABHMACKey = SecretOf(hmacKey->text());
  }
  request.OnReceiveChallenge = receiveChallenge;
  request.OnCheckAborted = checkAborted;
  const TKVLetsEncryptHelper::TRequestTuning tuning = TKVLetsEncryptHelper::Tuning();
  request.SleepTime = tuning.SleepTime;
  request.MaxRetries = tuning.MaxRetries;
  TKVLetsEncryptHelper::GetLECertificate(request, terminate, true);
}

bool TfrmMain::ConfirmChallengeFiles(const QString& AFileNames) {
  if (FAborted) return false;
  ActivityIndicator1->StopAnimation();
  const QStringList names = AFileNames.split(QLatin1Char(','));  // keeps the empty last entry
  const QString crlf = QStringLiteral("\r\n");
  QString message = QStringLiteral("The following challenge files were saved in folder: ") +
                    FChallengeDir + crlf + crlf;
  for (const QString& name : names) message += name + crlf;
  message += crlf + QStringLiteral("Copy all files to your web server and click OK to continue. ") +
             crlf + QStringLiteral("Click cancel to abort.");
  // Where the authority looks for them.
  message += crlf + crlf +
             QStringLiteral(
                 "The web server must serve each file under the web path "
                 "/.well-known/acme-challenge/ of the domain, named as listed.");
  const bool answer =
      FDialogs.MessageDlg(this, QStringLiteral("Information"), message, TMsgDlgType::mtInformation,
                          mbOK | mbCancel, mbOK) == TModalResult::mrOk;
  if (answer) ActivityIndicator1->StartAnimation();
  return answer;
}

void TfrmMain::LERequestEnded(std::exception_ptr AError, const TKVLEResultFiles* AFiles) {
  Button1->setEnabled(true);  // the request is over, whatever the flag says
  if (FAborted) return;
  ActivityIndicator1->StopAnimation();
  QString errorMessage;
  bool failed = false;
  if (AError) {
    try {
      std::rethrow_exception(AError);
    } catch (const EAbort&) {
      // The silent abort counts as an ordinary end.
    } catch (const EKVLECancelled&) {
      ShowInfo(QStringLiteral("The certificate request was cancelled."));
      return;
    } catch (const std::exception& e) {
      failed = true;
      errorMessage = QString::fromUtf8(e.what());
    } catch (...) {
      failed = true;
      errorMessage = QStringLiteral("Unknown error");
    }
  }
  if (failed) {
    ShowError(QStringLiteral("Error executing requesting LE certificate: ") + errorMessage);
  } else {
    QString message = QStringLiteral("A new Let's Encrypt certificate was saved in folder ") +
                      FWorkingDir + QStringLiteral("\r\n") +
                      QStringLiteral("and is ready to be used in your web server.");
    // The file web servers such as nginx and Apache take: the certificate and its chain.
    if (AFiles != nullptr && !AFiles->FullChain.empty())
      message += QStringLiteral("\r\n\r\nCertificate with its chain: ") +
                 QString::fromStdString(AFiles->FullChain);
    ShowInfo(message);
  }
}

}  // namespace kv
