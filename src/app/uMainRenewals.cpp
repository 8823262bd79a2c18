// The Renewals page and its link, and the binding pages' "Check" of what an endpoint serves.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <ctime>

#include "KVBackground.h"
#include "KVEndpointProbe.h"
#include "KVRenewalNotes.h"
#include "KVRenewalsPage.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

// Adds the Renewals page and the side panel links that reach it and check a binding. Building and
// use are separate: AddRenewalsPage creates the tab, links and menu entry once, and the two click
// handlers then work on what it left in the form's members. A check takes its endpoint from the
// caption of the selected binding, probes it away from the window's thread, and stores the result
// under the machine data directory, from which the Renewals page shows it.
QPushButton* NewLink(QWidget* AParent, const QString& AName, const QString& AText,
                     const QString& ATip) {
  auto* link = new QPushButton(AText, AParent);
  link->setObjectName(AName);
  link->setToolTip(ATip);
  link->setFlat(true);
  link->setFocusPolicy(Qt::TabFocus);
  link->setProperty("kvRole", QStringLiteral("link"));
  return link;
}

// Puts the link into the side panel right after `AAfter`.
void InsertLink(QWidget* APanel, QWidget* AAfter, QPushButton* ALink) {
  // The cast gives null for a panel whose layout is no box layout; the link then stays a child of
  // the panel without a place in it.
  auto* links = qobject_cast<QBoxLayout*>(APanel->layout());
  if (links == nullptr) return;
  // indexOf gives -1 for a widget the layout does not hold, so the link then lands at index 0, the
  // top; after a widget at index 4 it goes to 5.
  links->insertWidget(links->indexOf(AAfter) + 1, ALink);
}

}  // namespace

void TfrmMain::AddRenewalsPage() {
  FRenewalsPage = new TKVRenewalsPage(*this, pcMain);
  // The page goes in at the index that ShowPage is given later, so the tabs before it must exist
  // already.
  pcMain->insertTab(pgRenewals, FRenewalsPage, QStringLiteral("Renewals"));
  btnRenewals = NewLink(pnlLinks, QStringLiteral("btnRenewals"), QStringLiteral("Renewals"),
                        QStringLiteral("The requests renewed unattended and how their last "
                                       "renewal went"));
  InsertLink(pnlLinks, btnReqLetsEncrypt, btnRenewals);
  OnClick(btnRenewals, &TfrmMain::btnRenewalsClick);

  btnCheckBinding = NewLink(pnlLinks, QStringLiteral("btnCheckBinding"), QStringLiteral("Check"),
                            QStringLiteral("Connect to the selected endpoint and compare what it "
                                           "serves with the bound certificate"));
  InsertLink(pnlLinks, btnDeleteBinding, btnCheckBinding);
  OnClick(btnCheckBinding, &TfrmMain::btnCheckBindingClick);
  miCheckBinding = popupBindings->addAction(QStringLiteral("Check what it serves"));
  miCheckBinding->setObjectName(QStringLiteral("miCheckBinding"));
  OnTriggered(miCheckBinding, &TfrmMain::btnCheckBindingClick);
}

void TfrmMain::btnRenewalsClick() {
  ShowPage(pgRenewals);
  FRenewalsPage->Refresh();
}

void TfrmMain::btnCheckBindingClick() {
  ShowPage(pgBindings);
  TKVListItem* item = lvBindings->Selected();
  const QString caption = item ? item->Caption() : QString();
  // No selection and a row without a caption both end here, before any connection is made.
  if (caption.isEmpty()) {
    ShowInfo(QStringLiteral("Please select a binding to check."));
    return;
  }
  const std::string endpoint = caption.toStdString();
  const std::string data = FEnvironment.MachineDataDir;
  // The work holds its own copies of the endpoint and the directory, so it reads neither widgets
  // nor members of the form from the other thread.
  const TKVProbeResult r = RunAwayFromGui(ActivityIndicator1, [endpoint, data] {
    const std::vector<TKVProbeResult> results = ProbeBindings({endpoint});
    NoteProbes(data, results, std::time(nullptr));  // the Renewals page shows it
    // One endpoint was asked for, so its result is the first; at() throws on an empty list instead
    // of reading past it.
    return results.at(0);
  });
  const QString text = caption + QStringLiteral(": ") + QString::fromStdString(r.Text());
  // Any verdict other than Bound is shown as a warning, with the same text.
  if (r.Verdict == TKVProbeResult::TVerdict::Bound)
    ShowInfo(text);
  else
    ShowWarning(text);
}

}  // namespace kv
