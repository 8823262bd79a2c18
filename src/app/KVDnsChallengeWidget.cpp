/*
 * Builds the form that chooses between http-01 and dns-01, and turns its dns-01 fields into a
 * TKVDnsSettings and back. The current indexes of the two combo boxes drive the rest: they decide
 * which rows show, which fields Settings copies and what IsDns01 answers, so the order in which
 * their entries are added is part of the logic. A change of either index, by the user or through
 * SetSettings, runs UpdateRows, and a change of challenge type is then signalled.
 * AttachDnsChallenge creates the widget inside the grid of an existing page and threads its inputs
 * into that page's tab order.
 */
#include "KVDnsChallengeWidget.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kv {
namespace {

// AParent owns the returned edit and deletes it. AName is read as Latin-1.
QLineEdit* NewEdit(QWidget* AParent, const char* AName, const QString& APlaceholder,
                   const QString& ATip) {
  auto* edit = new QLineEdit(AParent);
  edit->setObjectName(QString::fromLatin1(AName));
  edit->setPlaceholderText(APlaceholder);
  edit->setToolTip(ATip);
  return edit;
}

}  // namespace

TKVDnsChallengeWidget::TKVDnsChallengeWidget(QWidget* AParent) : QWidget(AParent) {
  setObjectName(QStringLiteral("wDnsChallenge"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  cbChallengeType = new QComboBox(this);
  cbChallengeType->setObjectName(QStringLiteral("cbChallengeType"));
  // IsDns01 and SetSettings rely on index 0 being http-01 and index 1 being dns-01; an entry
  // inserted before them would change what both mean.
  cbChallengeType->addItem(QStringLiteral("http-01: files in the challenge directory"));
  cbChallengeType->addItem(QStringLiteral("dns-01: TXT records in the domain's DNS (wildcards)"));
  cbChallengeType->setToolTip(QStringLiteral(
      "http-01 needs port 80 of every name open to the authority. dns-01 proves the names "
      "through TXT records \"_acme-challenge.<name>\" instead: it works for wildcard names "
      "(*.example.org), internal hosts and servers without a web server."));
  outer->addWidget(cbChallengeType);

  // All dns-01 rows sit in this one panel, so UpdateRows can hide them together and leave just the
  // combo box above.
  pnlDns = new QWidget(this);
  pnlDns->setObjectName(QStringLiteral("pnlDns"));
  FForm = new QFormLayout(pnlDns);
  FForm->setContentsMargins(0, 4, 0, 0);
  cbDnsProvider = new QComboBox(pnlDns);
  cbDnsProvider->setObjectName(QStringLiteral("cbDnsProvider"));
  // Index 0 is RFC 2136 and index 1 the hook. UpdateRows and Settings test for 0 and treat
  // anything else as the hook.
  cbDnsProvider->addItem(QStringLiteral("RFC 2136 dynamic update (BIND, Knot, PowerDNS, ...)"));
  cbDnsProvider->addItem(QStringLiteral("Hook program (any DNS provider's API)"));
  FForm->addRow(QStringLiteral("DNS provider"), cbDnsProvider);
  edDnsServer = NewEdit(pnlDns, "edDnsServer", QStringLiteral("192.0.2.53 or ns1.example.org:53"),
                        QStringLiteral("The primary DNS server of the zone, which takes the "
                                       "updates (address or name, port 53 unless given)"));
  FForm->addRow(QStringLiteral("DNS server"), edDnsServer);
  edDnsKeyFile =
      NewEdit(pnlDns, "edDnsKeyFile", QStringLiteral("/etc/kvcertificatemanager/acme.key"),
              QStringLiteral("The TSIG key file that BIND's tsig-keygen wrote "
                             "(hmac-sha256). It must be readable by its owner only "
                             "(chmod 600): its secret is read from it at each "
                             "request and renewal and kept nowhere else."));
  FForm->addRow(QStringLiteral("TSIG key file"), edDnsKeyFile);
  edDnsKeyName = NewEdit(pnlDns, "edDnsKeyName", QStringLiteral("the file's first key"),
                         QStringLiteral("The name of the key in the file, when it holds several"));
  FForm->addRow(QStringLiteral("Key name"), edDnsKeyName);
  edDnsHook = NewEdit(pnlDns, "edDnsHook", QStringLiteral("/usr/local/sbin/kv-dns-hook"),
                      QStringLiteral("Run as HOOK add|remove RECORD VALUE, with KV_DNS_ACTION, "
                                     "KV_DNS_RECORD, KV_DNS_VALUE, KV_DNS_ZONE in its environment. "
                                     "Owned by root and writable by nobody else."));
  FForm->addRow(QStringLiteral("Hook program"), edDnsHook);
  edDnsZone = NewEdit(pnlDns, "edDnsZone", QStringLiteral("found from the SOA record"),
                      QStringLiteral("The zone that holds the records; empty: found from DNS"));
  FForm->addRow(QStringLiteral("Zone"), edDnsZone);
  edDnsResolver = NewEdit(pnlDns, "edDnsResolver", QStringLiteral("the machine's resolvers"),
                          QStringLiteral("The resolver asked for CNAME, SOA and NS records "
                                         "(address[:port]); empty: /etc/resolv.conf"));
  FForm->addRow(QStringLiteral("Resolver"), edDnsResolver);
  seDnsNameServerPort = new QSpinBox(pnlDns);
  seDnsNameServerPort->setObjectName(QStringLiteral("seDnsNameServerPort"));
  // This range lets Settings cast the value to uint16_t without loss.
  seDnsNameServerPort->setRange(1, 65535);
  seDnsNameServerPort->setValue(53);
  seDnsNameServerPort->setToolTip(
      QStringLiteral("The port the zone's authoritative name servers answer on"));
  FForm->addRow(QStringLiteral("Name server port"), seDnsNameServerPort);
  seDnsWait = new QSpinBox(pnlDns);
  seDnsWait->setObjectName(QStringLiteral("seDnsWait"));
  // A spin box pulls a value outside its range to the nearest end, so SetSettings with 0 seconds
  // shows 1 and with 5000 shows 3600.
  seDnsWait->setRange(1, 3600);
  seDnsWait->setValue(120);
  seDnsWait->setSuffix(QStringLiteral(" s"));
  seDnsWait->setToolTip(QStringLiteral(
      "Before the authority is told, every name server of the zone (its NS records) must give "
      "the value; the request fails naming the server that did not within this time"));
  FForm->addRow(QStringLiteral("Wait for all servers"), seDnsWait);
  lblDnsNote = new QLabel(pnlDns);
  lblDnsNote->setObjectName(QStringLiteral("lblDnsNote"));
  lblDnsNote->setProperty("kvRole", QStringLiteral("note"));
  lblDnsNote->setWordWrap(true);
  lblDnsNote->setText(QStringLiteral(
      "Each name gets the TXT record _acme-challenge.<name> (a wildcard *.example.org that of "
      "example.org), written where a CNAME of that name points. Every record is removed when "
      "the request ends. The challenge directory is not used."));
  FForm->addRow(lblDnsNote);
  outer->addWidget(pnlDns);

  // Connected only now because the first addItem moves a combo box from index -1 to 0, which would
  // have run UpdateRows before the fields existed. The rows are updated before the signal goes
  // out, so a listener meets the new layout.
  connect(cbChallengeType, &QComboBox::currentIndexChanged, this, [this] {
    UpdateRows();
    emit ChallengeTypeChanged(IsDns01());
  });
  connect(cbDnsProvider, &QComboBox::currentIndexChanged, this, [this] { UpdateRows(); });
  // No index change has been handled yet, so the starting state (http-01, panel hidden) has to be
  // applied by hand.
  UpdateRows();
}

bool TKVDnsChallengeWidget::IsDns01() const {
  return cbChallengeType->currentIndex() == 1;
}

void TKVDnsChallengeWidget::UpdateRows() {
  pnlDns->setVisible(IsDns01());
  const bool rfc2136 = cbDnsProvider->currentIndex() == 0;
  for (QWidget* w : {static_cast<QWidget*>(edDnsServer), static_cast<QWidget*>(edDnsKeyFile),
                     static_cast<QWidget*>(edDnsKeyName)}) {
    w->setVisible(rfc2136);
    // The form layout does not hide a label along with its field; without this the text would stay
    // behind beside an empty place.
    if (QWidget* label = FForm->labelForField(w)) label->setVisible(rfc2136);
  }
  edDnsHook->setVisible(!rfc2136);
  if (QWidget* label = FForm->labelForField(edDnsHook)) label->setVisible(!rfc2136);
}

// Copies the fields of the chosen provider only; what was typed for the other one is left out and
// those members keep their defaults. The challenge type is not consulted: a provider is filled in
// under http-01 too, so IsDns01 has to tell whether the settings apply.
TKVDnsSettings TKVDnsChallengeWidget::Settings() const {
  TKVDnsSettings s;
  // Blanks around a pasted value are cut, so a field of spaces counts as empty.
  const auto text = [](const QLineEdit* e) { return e->text().trimmed().toUtf8().toStdString(); };
  if (cbDnsProvider->currentIndex() == 0) {
    s.Provider = kDnsProviderRfc2136;
    s.Server = text(edDnsServer);
    s.KeyFile = text(edDnsKeyFile);
    s.KeyName = text(edDnsKeyName);
  } else {
    s.Provider = kDnsProviderHook;
    s.HookPath = text(edDnsHook);
  }
  s.Zone = text(edDnsZone);
  s.Resolver = text(edDnsResolver);
  s.NameServerPort = static_cast<uint16_t>(seDnsNameServerPort->value());
  s.PropagationSeconds = seDnsWait->value();
  return s;
}

// Every text field is overwritten, so a value that is empty in ASettings clears what stood there.
// ChallengeTypeChanged, if the type changes, goes out before the texts are filled in.
void TKVDnsChallengeWidget::SetSettings(const TKVDnsSettings& ASettings) {
  const auto set = [](QLineEdit* e, const std::string& v) {
    e->setText(QString::fromStdString(v));
  };
  // An empty Provider stands for http-01.
  cbChallengeType->setCurrentIndex(ASettings.Provider.empty() ? 0 : 1);
  // Any provider but the hook, the empty one included, selects RFC 2136.
  cbDnsProvider->setCurrentIndex(ASettings.Provider == kDnsProviderHook ? 1 : 0);
  set(edDnsServer, ASettings.Server);
  set(edDnsKeyFile, ASettings.KeyFile);
  set(edDnsKeyName, ASettings.KeyName);
  set(edDnsHook, ASettings.HookPath);
  set(edDnsZone, ASettings.Zone);
  set(edDnsResolver, ASettings.Resolver);
  seDnsNameServerPort->setValue(ASettings.NameServerPort);
  seDnsWait->setValue(ASettings.PropagationSeconds);
  UpdateRows();
}

// All checks come before the first widget is created, so a null result leaves the page as it was.
TKVDnsChallengeWidget* AttachDnsChallenge(QWidget* ABelow, QWidget* ATabAfter,
                                          QWidget* ATabBefore) {
  if (ABelow == nullptr || ABelow->parentWidget() == nullptr) return nullptr;
  // The cast gives null both for a parent without a layout and for a layout of another kind.
  auto* grid = qobject_cast<QGridLayout*>(ABelow->parentWidget()->layout());
  if (grid == nullptr) return nullptr;
  const int index = grid->indexOf(ABelow);
  if (index < 0) return nullptr;
  int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
  // Only the column and its span are used. With ABelow in column 1 spanning 2 columns of a grid of
  // 5 rows, the label goes to row 5, column 0, and the widget to row 5, column 1, spanning 2.
  grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
  // A row of its own at the end of the grid keeps the rows of the layout where they are.
  const int newRow = grid->rowCount();
  auto* widget = new TKVDnsChallengeWidget(ABelow->parentWidget());
  auto* label = new QLabel(QStringLiteral("Challenge"), ABelow->parentWidget());
  label->setObjectName(QStringLiteral("lblChallengeType"));
  // The combo box is a private member, so it is found by its object name; the name here must match
  // the one the constructor sets.
  label->setBuddy(widget->findChild<QComboBox*>(QStringLiteral("cbChallengeType")));
  grid->addWidget(label, newRow, 0, Qt::AlignTop);
  grid->addWidget(widget, newRow, column, 1, columnSpan);
  QWidget* previous = ATabAfter;
  // setTabOrder links just two widgets, so the chain is built in pairs: each accepted child is put
  // after `previous` and then becomes `previous` itself. With a null ATabAfter the first child
  // starts the chain without a link before it.
  for (QWidget* w : widget->findChildren<QWidget*>()) {
    if (w->focusPolicy() == Qt::NoFocus || qobject_cast<QLabel*>(w) != nullptr) continue;
    if (previous != nullptr) QWidget::setTabOrder(previous, w);
    previous = w;
  }
  if (previous != nullptr && ATabBefore != nullptr) QWidget::setTabOrder(previous, ATabBefore);
  return widget;
}

}  // namespace kv
