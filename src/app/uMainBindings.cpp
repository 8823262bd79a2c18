// SSL binding pages: the binding list and the new-binding form.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::ConnectBindingsPage() {
  OnClick(btnSslBinding, &TfrmMain::btnSslBindingClick);
  OnClick(btnAddBinding, &TfrmMain::btnAddBindingClick);
  OnClick(btnDeleteBinding, &TfrmMain::btnDeleteBindingClick);
  OnTriggered(ShowCertificate1, &TfrmMain::ShowCertificate1Click);
  OnClick(Button7, &TfrmMain::Button7Click);
  OnRightButton(edtThumbprint, &TfrmMain::edtThumbprintRightButtonClick);
  OnRightButton(edtAppId, &TfrmMain::edtAppIdRightButtonClick);
  // activated: the user's choices only, not the selection made by FormCreate.
  connect(cbIpOrHostName, &QComboBox::activated, this,
          [this](int) { RunHandler([this] { cbIpOrHostNameChange(); }); });
  connect(lvBindings, &TKVListView::ColumnClick, this,
          [this](int column) { RunHandler([this, column] { lvBindingsColumnClick(column); }); });
  lvBindings->OnCompare = [this](TKVListItem* a, TKVListItem* b) {
    return lvBindingsCompare(a, b);
  };
  // MenuItem1, MenuItem3, Label2 and Button8 are wired with the binding pages.
}

void TfrmMain::LoadBindingList() {
  // The binding list lands with the SSL binding pages.
}

void TfrmMain::btnSslBindingClick() {
  ShowPage(pgBindings);
  // Refreshing the list lands with the SSL binding pages.
}

void TfrmMain::btnAddBindingClick() {
  ShowPage(pgAddBinding);
  edtIpAddrOrHostName->setFocus();
}

void TfrmMain::btnDeleteBindingClick() {
  ShowPage(pgBindings);
  // Deletion lands with the SSL binding pages.
}

void TfrmMain::ShowCertificate1Click() {
  // The certificate viewer lands with the SSL binding pages.
}

void TfrmMain::lvBindingsColumnClick(int /*Column*/) {
  // Sorting lands with the SSL binding pages.
}

int TfrmMain::lvBindingsCompare(TKVListItem* /*Item1*/, TKVListItem* /*Item2*/) {
  return 0;
}

void TfrmMain::Button7Click() {
  // Adding a binding lands with the SSL binding pages.
}

void TfrmMain::edtThumbprintRightButtonClick(QObject* /*Sender*/) {
  // The certificate picker lands with the SSL binding pages.
}

void TfrmMain::edtAppIdRightButtonClick(QObject* /*Sender*/) {
  // A new application id lands with the SSL binding pages.
}

void TfrmMain::cbIpOrHostNameChange() {
  // The version rule lands with the SSL binding pages.
}

}  // namespace kv
