// The binding list's action "Request a certificate for this address": for an IP binding, the
// Let's Encrypt page filled with the binding's address (RFC 8738 certificates are validated by
// http-01 on port 80 of the address, and need an ACME directory address).
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <any>

#include "KVBindingList.h"
#include "KVLEIdentifiers.h"
#include "KVListView.h"
#include "uMain.h"

namespace kv {

namespace {

// The address of an IP binding's endpoint text ("192.0.2.10:443", "[2001:db8::1]:443").
QString AddressOf(const QString& AEndpoint) {
  const qsizetype colon = AEndpoint.lastIndexOf(QLatin1Char(':'));
  QString address = colon < 0 ? AEndpoint : AEndpoint.left(colon);
  if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
    address = address.mid(1, address.size() - 2);
  return address;
}

}  // namespace

void TfrmMain::AddBindingRequestAction() {
  auto* action = new QAction(QStringLiteral("Request a certificate for this address"), this);
  action->setObjectName(QStringLiteral("RequestForAddress1"));
  if (popupBindings != nullptr) popupBindings->addAction(action);
  // Offered for a binding of one IP address only.
  auto update = [this, action] {
    TKVListItem* item = lvBindings->Selected();
    bool ip = false;
    if (item != nullptr && item->Data.has_value()) {
      const int* kind = std::any_cast<int>(&item->Data);
      const std::string address = AddressOf(item->Caption()).toStdString();
      ip = kind != nullptr && *kind == kIpBinding && IsIPAddress(address) && address != "0.0.0.0" &&
           address != "::";
    }
    action->setEnabled(ip);
  };
  if (popupBindings != nullptr) connect(popupBindings, &QMenu::aboutToShow, this, update);
  connect(action, &QAction::triggered, this,
          [this] { RunHandler([this] { RequestForSelectedAddress(); }); });
  update();
}

void TfrmMain::RequestForSelectedAddress() {
  TKVListItem* item = lvBindings->Selected();
  const QString address = item ? AddressOf(item->Caption()) : QString();
  if (address.isEmpty() || !IsIPAddress(address.toStdString())) {
    ShowInfo(QStringLiteral("Please select a binding of an IP address."));
    return;
  }
  if (address == QLatin1String("0.0.0.0") || address == QLatin1String("::")) {
    ShowInfo(QStringLiteral("A certificate names one address: select the binding of an address, "
                            "not of every address (") +
             address + QStringLiteral(")."));
    return;
  }
  btnReqLetsEncrypt->click();
  edDomain->setText(address);
  cbIncludeWWW->setChecked(false);
  // IP address certificates are ordered through an ACME directory.
  if (cbACME->currentText().endsWith(QLatin1Char('/')))
    cbACME->setEditText(QStringLiteral("https://acme-v02.api.letsencrypt.org/directory"));
}

}  // namespace kv
