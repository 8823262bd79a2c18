// Certificate store page: the store tabs, the certificate list and its actions.
#include <QAction>
#include <QPushButton>
#include <QTabBar>

#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::ConnectStoresPage() {
  OnClick(Label1, &TfrmMain::Label1Click);
  OnClick(btnInstall, &TfrmMain::tbInstallClick);
  OnClick(btnExport, &TfrmMain::tbExportClick);
  OnClick(btnDelete, &TfrmMain::tbDeleteClick);
  OnClick(btnProperties, &TfrmMain::miPropertiesClick);
  OnTriggered(miProperties, &TfrmMain::miPropertiesClick);
  OnTriggered(Export1, &TfrmMain::tbExportClick);
  OnTriggered(Delete1, &TfrmMain::tbDeleteClick);
  OnTriggered(CopyThubmnailtoClipboard1, &TfrmMain::CopyThubmnailtoClipboard1Click);
  // currentChanged also fires when the program changes the tabs: fill them under a
  // QSignalBlocker.
  connect(tcStores, &QTabBar::currentChanged, this,
          [this](int) { RunHandler([this] { tcStoresChange(); }); });
  connect(lvCerts, &TKVListView::ColumnClick, this,
          [this](int column) { RunHandler([this, column] { lvCertsColumnClick(column); }); });
  lvCerts->OnCompare = [this](TKVListItem* a, TKVListItem* b) { return lvCertsCompare(a, b); };
}

void TfrmMain::FillStoreTabsStep() {
  // The store tabs land with the certificate store page.
}

void TfrmMain::tcStoresChange() {
  // The certificate list lands with the certificate store page.
}

void TfrmMain::lvCertsColumnClick(int /*Column*/) {
  // Sorting lands with the certificate store page.
}

int TfrmMain::lvCertsCompare(TKVListItem* /*Item1*/, TKVListItem* /*Item2*/) {
  return 0;
}

void TfrmMain::Label1Click() {
  ShowPage(pgStores);
  // Reloading the list lands with the certificate store page.
}

void TfrmMain::tbInstallClick() {
  ShowPage(pgStores);
  // Installing a PFX file lands with the certificate store page.
}

void TfrmMain::tbExportClick() {
  ShowPage(pgStores);
  // Export lands with the certificate store page.
}

void TfrmMain::tbDeleteClick() {
  ShowPage(pgStores);
  // Deletion lands with the certificate store page.
}

void TfrmMain::miPropertiesClick() {
  ShowPage(pgStores);
  // The certificate viewer lands with the certificate store page.
}

void TfrmMain::CopyThubmnailtoClipboard1Click() {
  ShowPage(pgStores);
  // Copying the thumbprint lands with the certificate store page.
}

}  // namespace kv
