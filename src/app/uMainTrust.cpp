// Trusting a certificate as a root of the machine, and the rows of the trust store.
#include <QAction>
#include <QPushButton>
#include <QTabBar>

#include "KVBackground.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVMachineStore.h"
#include "KVTrustStore.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

// Makes a selected certificate a trusted root of the machine, and holds helpers the other store
// actions share: finding the selected identity, reporting deploy problems and marking the rows of
// the trust store. The trust action asks first, adds the certificate to "Root", then brings the
// served files up to date, and only after that reloads the list and reports. Wiring up these
// actions also connects the revoke action.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

const QString kCrlf = QStringLiteral("\r\n");

}  // namespace

void TfrmMain::ConnectTrustActions() {
  // Either control may be absent: its member is then null and is left unconnected, while the other
  // one still works.
  miTrustAsRoot = frmMain->findChild<QAction*>(QStringLiteral("miTrustAsRoot"));
  btnTrustAsRoot = frmMain->findChild<QPushButton*>(QStringLiteral("btnTrustAsRoot"));
  if (miTrustAsRoot) OnTriggered(miTrustAsRoot, &TfrmMain::miTrustAsRootClick);
  if (btnTrustAsRoot) OnClick(btnTrustAsRoot, &TfrmMain::miTrustAsRootClick);
  ConnectRevokeAction();
}

const CERT_ID* TfrmMain::SelectedCertificateId() const {
  TKVListItem* item = lvCerts->Selected();
  if (!item) return nullptr;
  // The pointer form of any_cast gives null for a row that carries something else, where the
  // reference form would throw. The result belongs to the row, so callers must not keep it past a
  // reload of the list.
  const auto* rowId = std::any_cast<std::shared_ptr<CERT_ID>>(&item->Data);
  return rowId ? rowId->get() : nullptr;
}

void TfrmMain::miTrustAsRootClick() {
  ShowPage(pgStores);
  const QString storeName =
      tcStores->currentIndex() >= 0 ? tcStores->tabText(tcStores->currentIndex()) : QString();
  const CERT_ID* id = SelectedCertificateId();
  if (!id) {
    ShowInfo(QStringLiteral("Plese select one certificate"));
    return;
  }
  TCertificatePtr cert = FindCertificateById(*OpenSystemStore(storeName.toStdString(), true), *id);
  const QString subject = Q(cert->SimpleDisplayName(false));
  const QString name = subject.isEmpty() ? QStringLiteral("The selected certificate")
                                         : QStringLiteral("\"") + subject + QStringLiteral("\"");
  const std::string root = GetMachineDataRoot();
  // Leaving here keeps a repeated request from asking again and from writing to the store.
  if (trust::IsTrusted(root, cert->Thumbprint())) {
    ShowInfo(name + QStringLiteral(" is a trusted root of this machine already."));
    return;
  }
  // The promise that every program will trust what it issued holds for a self-signed
  // certificate authority only; for anything else the question says what will not.
  const std::string warning = trust::AnchorWarning(*cert);
  // An empty warning means a self-signed certificate authority, the one case in which the broad
  // promise is true.
  const QString consequence =
      warning.empty() ? QStringLiteral(
                            "Every program of the machine (openssl, curl, Python, web "
                            "browsers that use the system's trust) will then trust every "
                            "certificate it issues.")
                      : Q(warning);
  if (!Confirm(QStringLiteral("Trust ") + name + QStringLiteral(" as a root on this machine?") +
                   kCrlf + consequence,
               mbNo))
    return;
  TDeployReport report;
  {
    // The block ends before the messages below, so the hourglass is gone by the time they wait for
    // the user.
    TKVHourglass hourglass;
    // The certificate must be in the store before the files are synced, or the chains would be
    // built without it.
    OpenSystemStore("Root", false)->Add(*cert, TAddDisposition::ReplaceExisting);
    // Chains that end in it may now be longer: the served files follow.
    report = RunAwayFromGui(BusyIndicatorForWork(), [] { return SyncLiveFiles(); });
  }
  // Other tabs show rows this did not change. The reload may drop the row that id points into, so
  // from here on only name and cert are used.
  if (storeName == QStringLiteral("Root")) tcStoresChange();
  const TTrustStoreSettings settings = TrustStoreSettingsFor(root);
  // The path is put together here from the settings: a directory "/a" and a thumbprint "12ab" give
  // "/a/kvcertificatemanager-12ab.crt".
  QString text =
      name + QStringLiteral(" is now trusted as a root on this machine.") + kCrlf +
      QStringLiteral("Written to ") +
      Q(settings.LocalAnchorsDir + "/kvcertificatemanager-" + cert->Thumbprint() + ".crt") +
      QStringLiteral(", and the system bundle was rebuilt.");
  // Problems of the sync do not undo the trust; they are added to the success text and make it a
  // warning.
  for (const auto& p : report.Problems) text += kCrlf + Q(p);
  if (report.Ok()) {
    ShowInfo(text);
  } else {
    ShowWarning(text);
  }
}

void TfrmMain::ReportDeployProblems(const TDeployReport& AReport) {
  // A report without problems stays silent, so callers can pass theirs on unconditionally.
  if (AReport.Ok()) return;
  QString text = QStringLiteral("The binding stands, but serving it needs attention:");
  for (const auto& p : AReport.Problems) text += kCrlf + Q(p);
  ShowWarning(text);
}

// Expects the rows of "Root" in the list, freshly read: the note is appended to the tip, so a
// second run over the same rows would show it twice.
void TfrmMain::MarkTrustAnchorRows() {
  const std::string root = GetMachineDataRoot();
  for (int i = 0; i < lvCerts->Count(); ++i) {
    TKVListItem* item = lvCerts->Item(i);
    const std::string thumb = item->SubItem(3).toStdString();
    if (trust::IsLocalAnchor(root, thumb)) continue;
    const QString note =
        QStringLiteral("A trust anchor of the package \"ca-certificates\" (read-only)");
    // An existing tip is kept: "x" becomes "x", a line break and the note.
    const QString& tip = item->ToolTip();
    item->setToolTip(tip.isEmpty() ? note : tip + QStringLiteral("\n") + note);
  }
}

}  // namespace kv
