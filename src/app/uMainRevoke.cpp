// Revoking a certificate obtained by ACME at the CA that issued it, from the store page.
#include <QAction>
#include <QTabBar>

#include "KVBackground.h"
#include "KVCertStore.h"
#include "KVRevokeCertificate.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

// Revokes the certificate selected on the store page and reports what followed from it. The
// handler goes through its checks in order: a selected row, the store "MY" with a renewal mark for
// the thumbprint, then the user's consent; each can end it before the CA is contacted. The
// revocation itself runs away from the window's thread, and its outcome is turned into one message
// that grows line by line.
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

const QString kCrlf = QStringLiteral("\r\n");

}  // namespace

void TfrmMain::ConnectRevokeAction() {
  // The action is looked up by its object name; a form without it simply gets no handler.
  if (auto* revoke = frmMain->findChild<QAction*>(QStringLiteral("miRevoke")))
    OnTriggered(revoke, &TfrmMain::miRevokeClick);
}

void TfrmMain::miRevokeClick() {
  ShowPage(pgStores);
  // Without a current tab the index is -1 and the name stays empty, which can never pass the test
  // for "MY" below.
  const QString storeName =
      tcStores->currentIndex() >= 0 ? tcStores->tabText(tcStores->currentIndex()) : QString();
  // The pointer leads into the data of the selected row, so it is good only while that row exists;
  // what is needed later is read from the certificate into locals.
  const CERT_ID* id = SelectedCertificateId();
  if (!id) {
    ShowInfo(QStringLiteral("Plese select one certificate"));
    return;
  }
  const std::string store = storeName.toStdString();
  const TCertificatePtr cert = FindCertificateById(*OpenSystemStore(store, true), *id);
  const std::string thumbprint = cert->Thumbprint();
  const std::string root = GetMachineDataRoot();
  const QString subject = Q(cert->SimpleDisplayName(false));
  // The CA and the account are those of the request that obtained it, as its mark records.
  if (store != "MY" || !FindRenewalMarkOf(root, thumbprint)) {
    ShowInfo(QStringLiteral("Revocation is offered for a certificate of the store \"MY\" that a "
                            "request of this machine obtained by ACME (a renewal mark names it). "
                            "For another certificate, name its CA: kvcm revoke ") +
             Q(thumbprint) + QStringLiteral(" --server <directory URL>"));
    return;
  }
  if (!Confirm(QStringLiteral("Revoke \"") + subject +
                   QStringLiteral("\" at the CA that issued it?") + kCrlf +
                   QStringLiteral("A revoked certificate cannot be used again, and its renewal "
                                  "stops.") +
                   kCrlf + QStringLiteral("This operation can''t be undone."),
               mbNo))
    return;
  // Capturing by reference holds because the call hands back the result of the work, so both
  // strings outlive it.
  const TRevokeOutcome outcome = RunAwayFromGui(ActivityIndicator1, [&root, &thumbprint] {
    return RevokeMachineCertificate(root, thumbprint, -1);
  });
  // A certificate that was revoked before counts as an outcome, not as an error: only the wording
  // changes, and the lines about the mark and the bindings follow in both cases.
  QString text = QStringLiteral("\"") + subject +
                 (outcome.AlreadyRevoked ? QStringLiteral("\" was revoked already at ")
                                         : QStringLiteral("\" is revoked at ")) +
                 Q(outcome.AcmeURL) + QStringLiteral(".");
  if (!outcome.UnmarkedFile.empty())
    text += kCrlf + QStringLiteral("Its renewal mark was removed: ") + Q(outcome.UnmarkedFile);
  for (const TDeployEndpoint& e : outcome.StillBound)
    text += kCrlf + QStringLiteral("It is still bound to ") + Q(e.Text()) +
            QStringLiteral(": bind another certificate there.");
  // One remaining binding is enough to turn the message into a warning, since that endpoint still
  // needs another certificate.
  if (outcome.StillBound.empty()) {
    ShowInfo(text);
  } else {
    ShowWarning(text);
  }
}

}  // namespace kv
