// The web servers of this machine on the window's pages: the "Web server" choices, and the
// sites written, removed and reloaded with the bindings.
#include <QGridLayout>
#include <QLineEdit>

#include "KVWebServerChoice.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::AddWebServerChoices() {
  if (auto* grid = qobject_cast<QGridLayout*>(edtPortNumber->parentWidget()->layout()))
    cbBindWebServer = TKVWebServerChoice::AddRow(grid, QStringLiteral("cbBindWebServer"),
                                                 QStringLiteral("Web server"));
  if (auto* grid = qobject_cast<QGridLayout*>(edChallengeDir->parentWidget()->layout()))
    cbLEServeWith = TKVWebServerChoice::AddRow(grid, QStringLiteral("cbLEServeWith"),
                                               QStringLiteral("Install and serve with"));
}

TDeployReport TfrmMain::ServeBound(TWebServerKind AKind, const std::vector<TSiteRequest>& ASites) {
  TDeployReport report;
  try {
    if (AKind != TWebServerKind::None) return ServeBindings(AKind, ASites);
    // Files only: a server whose own configuration names the files is reloaded.
    std::vector<TDeployEndpoint> endpoints;
    for (const auto& s : ASites) endpoints.push_back(s.Endpoint);
    return ReloadServersFor(endpoints);
  } catch (const std::exception& e) {
    report.Problems.push_back(e.what());
  }
  return report;
}

TDeployReport TfrmMain::RemoveServedSites(const TDeployEndpoint& AEndpoint) {
  try {
    return RemoveSites({AEndpoint});
  } catch (const std::exception& e) {
    TDeployReport report;
    report.Problems.push_back(e.what());
    return report;
  }
}

void TfrmMain::ShowWebServerReport(const TDeployReport& AReport) {
  const QString text = WebServerReportText(AReport);
  if (text.isEmpty()) return;
  if (AReport.Ok()) {
    ShowInfo(text);
  } else {
    ShowWarning(text);
  }
}

}  // namespace kv
