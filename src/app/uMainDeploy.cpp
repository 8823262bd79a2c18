// From an ACME request to a served certificate: installing the obtained files into "MY" and
// binding the request's names on port 443.
#include <QString>
#include <QStringList>

#include "KVBackground.h"
#include "KVDeploy.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "KVObtainedDeploy.h"
#include "KVWebServerChoice.h"
#include "uMain.h"

namespace kv {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

constexpr uint16_t kHttpsPort = 443;

}  // namespace

void TfrmMain::OfferInstallAndBind(const TKVLEResultFiles& AFiles, const TKVRenewalConf& ARequest) {
  const std::vector<std::string> names = ARequest.Names();
  if (names.empty() || AFiles.Certificate.empty() || AFiles.PrivateKey.empty()) return;
  QStringList shown;
  for (const auto& n : names) shown << Q(n);
  const QString crlf = QStringLiteral("\r\n");
  const TWebServerKind server = cbLEServeWith ? cbLEServeWith->Kind() : TWebServerKind::None;
  const QString serve = server == TWebServerKind::None
                            ? QString()
                            : QStringLiteral(", and serve it with ") + cbLEServeWith->currentText();
  if (!Confirm(QStringLiteral("Install the obtained certificate with its key and chain into the "
                              "personal store \"MY\" and bind it to ") +
                   shown.join(QStringLiteral(" and ")) + QStringLiteral(" on port 443") + serve +
                   QStringLiteral("?"),
               mbYes))
    return;

  TObtainedDeployment deployed;
  QString markNote;
  {
    TKVHourglass hourglass;
    // A renewal later replaces what was installed and bound here.
    // The deploy hooks run away from the window's thread. The request's own indicator (and
    // its button) are the request's business: this runs after its end.
    deployed = RunAwayFromGui(nullptr, [&] {
      return DeployObtainedCertificate(FEnvironment.MachineDataDir,
                                       {AFiles.Certificate, AFiles.PrivateKey, AFiles.Chain},
                                       ARequest, DefaultEndpoints(ARequest, kHttpsPort), true);
    });
    if (!deployed.MarkFile.empty())
      markNote = QStringLiteral("Marked for renewal: ") + Q(deployed.MarkFile);
    std::vector<TSiteRequest> sites;
    for (const auto& e : deployed.Bound) sites.push_back({e, ARequest.ChallengeDir});
    deployed.Report.Append(ServeBound(server, sites));
  }
  const TInstalledCertificate& installed = deployed.Installed;
  const TDeployReport& report = deployed.Report;
  QString text = QStringLiteral("Installed \"") + Q(installed.Subject) +
                 QStringLiteral("\" (thumbprint ") + Q(installed.Thumbprint) +
                 QStringLiteral(") with its private key and ") +
                 QString::number(installed.ChainCertificates) +
                 QStringLiteral(" chain certificate(s) into the store \"MY\".");
  for (const auto& line : report.Done) text += crlf + Q(line);
  if (!markNote.isEmpty()) text += crlf + markNote;
  for (const auto& line : report.Problems) text += crlf + Q(line);
  if (report.Ok()) {
    ShowInfo(text);
  } else {
    ShowWarning(text);
  }
}

}  // namespace kv
