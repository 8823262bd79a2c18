/*
 * Builds two modal Qt dialogs, one that shows a certificate on four tabs and one that picks a
 * certificate from a store, and registers the handlers that open them. The viewer's constructor
 * renders the certificate into widgets at once, so the tabs afterwards work on stored text alone.
 * The picker keeps only text rows and returns a thumbprint, which the Select handler turns back
 * into a certificate of the same store. The expiry helpers separate calculation from wording:
 * ExpiryDaysLeft yields a day count and an expired flag, and ExpiryDaysText takes that pair.
 */
#include "CertificateDialogs.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <ctime>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KVCertDetails.h"
#include "KVCertStore.h"
#include "KVDateFormat.h"
#include "KVDialogs.h"
#include "uMain.h"

namespace kv {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// A fixed-width font, also under the style sheet (which names the font of every widget).
void SetFixedWidth(QWidget* w) {
  w->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  w->setProperty("kvRole", QStringLiteral("mono"));
}

QLabel* ValueLabel(QWidget* parent, const QString& name, bool mono = false) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setWordWrap(true);
  if (mono) SetFixedWidth(l);
  return l;
}

QString DateText(bool (TMachineCertificate::*get)(std::tm&) const, const TMachineCertificate& c) {
  std::tm t{};
  // A date that cannot be read gives an empty text, without the UTC suffix.
  if (!(c.*get)(t)) return {};
  return Q(DateTimeToStr(t)) + QStringLiteral(" UTC");
}

}  // namespace

QString ExpiryDaysText(int64_t days, bool expired) {
  if (expired) {
    // Past days arrive negative: -3 becomes "Expired 3 days ago".
    const int64_t ago = -days;
    if (ago <= 0) return QStringLiteral("Expired today");
    return ago == 1 ? QStringLiteral("Expired 1 day ago")
                    : QStringLiteral("Expired %1 days ago").arg(ago);
  }
  if (days == 0) return QStringLiteral("Expires today");
  return days == 1 ? QStringLiteral("1 day left") : QStringLiteral("%1 days left").arg(days);
}

bool ExpiryDaysLeft(const QString& expiryText, std::time_t now, int64_t& days, bool& expired) {
  std::tm t{};
  // A text that does not parse leaves days and expired untouched, so callers must test the result
  // before using them.
  if (!TryStrToDateTime(expiryText.toStdString(), t)) return false;
  const std::time_t at = timegm(&t);
  const int64_t remaining = static_cast<int64_t>(at) - static_cast<int64_t>(now);
  // 90000 seconds left give 1 day, and 3600 give 0, shown as "Expires today". One hour past the
  // expiry, -3600, gives -((3600 + 86399) / 86400) = -1, shown as "Expired 1 day ago".
  expired = remaining <= 0;
  // Whole days, rounded toward the past.
  days = remaining >= 0 ? remaining / 86400 : -((-remaining + 86399) / 86400);
  return true;
}

// ---- viewer -----------------------------------------------------------------------------------

TKVCertificateViewer::TKVCertificateViewer(const TMachineCertificate& cert,
                                           const std::string& storeName, IKVDialogs& dialogs,
                                           QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("CertificateViewer"));
  setWindowTitle(QStringLiteral("Certificate"));
  resize(620, 640);
  auto* layout = new QVBoxLayout(this);
  // Tabs must exist before the Build calls, as each makes its page a child of it; the order of
  // those calls is the order of the tabs.
  Tabs = new QTabWidget(this);
  Tabs->setObjectName(QStringLiteral("Tabs"));
  layout->addWidget(Tabs);
  BuildGeneral(cert, storeName);
  BuildDetails(cert);
  BuildChain(cert);
  BuildPem(cert, dialogs);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

void TKVCertificateViewer::BuildGeneral(const TMachineCertificate& cert,
                                        const std::string& storeName) {
  auto* page = new QWidget(Tabs);
  auto* v = new QVBoxLayout(page);
  auto* title = new QLabel(QStringLiteral("Certificate Information"), page);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.35);
  big.setBold(true);
  title->setFont(big);
  v->addWidget(title);
  auto* purposes = ValueLabel(page, QStringLiteral("Purposes"));
  v->addWidget(purposes);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignLeft);
  IssuedTo = ValueLabel(page, QStringLiteral("IssuedTo"));
  IssuedBy = ValueLabel(page, QStringLiteral("IssuedBy"));
  ValidFrom = ValueLabel(page, QStringLiteral("ValidFrom"));
  ValidTo = ValueLabel(page, QStringLiteral("ValidTo"));
  Status = ValueLabel(page, QStringLiteral("Status"));
  Sha1 = ValueLabel(page, QStringLiteral("Sha1"), true);
  Sha256 = ValueLabel(page, QStringLiteral("Sha256"), true);
  IssuedTo->setText(Q(GetCertNameText(&cert, false)));
  IssuedBy->setText(Q(GetCertNameText(&cert, true)));
  ValidFrom->setText(DateText(&TMachineCertificate::NotBefore, cert));
  ValidTo->setText(DateText(&TMachineCertificate::NotAfter, cert));
  Sha1->setText(Q(Sha1Fingerprint(cert)));
  Sha256->setText(Q(Sha256Fingerprint(cert)));
  int64_t days = 0;
  bool expired = false;
  // Status stays empty when the expiry text cannot be read, which the chain check below allows
  // for.
  if (ExpiryDaysLeft(Q(GetExpiryText(&cert)), std::time(nullptr), days, expired)) {
    std::tm from{};
    // A start date in the future takes precedence over the expiry. One that cannot be read makes
    // notYet false, so the expiry alone decides.
    const bool notYet = cert.NotBefore(from) && timegm(&from) > std::time(nullptr);
    Status->setText(notYet    ? QStringLiteral("Not valid yet")
                    : expired ? QStringLiteral("Expired (%1)").arg(ExpiryDaysText(days, true))
                              : QStringLiteral("Valid (%1)").arg(ExpiryDaysText(days, false)));
  }
  // A chain that does not reach a self-signed root in the machine's stores, as the path tab
  // says it.
  const std::vector<TCertificatePtr> chain = CertificateChain(cert);
  // The last entry is the topmost issuer found. If it is not self-issued, the issuer it names is
  // the missing one; the note goes on a line of its own so that the validity result stays visible.
  if (!chain.empty() && !IsSelfIssued(*chain.back())) {
    const QString missing =
        QStringLiteral("Chain incomplete: the issuer \"%1\" is not in the machine's stores.")
            .arg(Q(GetCertNameText(chain.back().get(), true)));
    Status->setText(Status->text().isEmpty() ? missing
                                             : Status->text() + QLatin1Char('\n') + missing);
  }
  form->addRow(QStringLiteral("Issued to:"), IssuedTo);
  form->addRow(QStringLiteral("Issued by:"), IssuedBy);
  form->addRow(QStringLiteral("Valid from:"), ValidFrom);
  form->addRow(QStringLiteral("Valid to:"), ValidTo);
  form->addRow(QStringLiteral("Status:"), Status);
  form->addRow(QStringLiteral("SHA-1 fingerprint:"), Sha1);
  form->addRow(QStringLiteral("SHA-256 fingerprint:"), Sha256);
  v->addLayout(form);

  // What the certificate is for, from its extended key usage.
  QString uses;
  // The match depends on the exact name CertificateFields gives this field, so a renamed field
  // must be changed here too.
  for (const auto& f : CertificateFields(cert))
    if (f.Name == "Extended Key Usage") uses = Q(f.Value);
  // Without that field, a self-issued certificate is described as good for all issuance purposes;
  // for others the label is hidden.
  if (uses.isEmpty() && IsSelfIssued(cert)) uses = QStringLiteral("All issuance purposes");
  purposes->setText(uses.isEmpty()
                        ? QString()
                        : QStringLiteral("This certificate is intended for: %1").arg(uses));
  purposes->setVisible(!uses.isEmpty());

  PrivateKeyNote = ValueLabel(page, QStringLiteral("PrivateKeyNote"));
  bool hasKey = false;
  // Opening the store or asking it for the key may throw; the viewer then still opens and shows
  // the text for no key.
  try {
    hasKey = TMachineStore::Open(storeName, true)->HasPrivateKey(cert.Sha1Hash());
  } catch (const std::exception&) {
  }
  PrivateKeyNote->setText(hasKey ? QStringLiteral("You have a private key that corresponds to this "
                                                  "certificate.")
                                 : QStringLiteral("The machine holds no private key for this "
                                                  "certificate."));
  v->addSpacing(8);
  v->addWidget(PrivateKeyNote);
  v->addStretch(1);
  auto* where = new QLabel(QStringLiteral("Store: %1").arg(Q(storeName)), page);
  where->setObjectName(QStringLiteral("StoreName"));
  v->addWidget(where);
  Tabs->addTab(page, QStringLiteral("General"));
}

void TKVCertificateViewer::BuildDetails(const TMachineCertificate& cert) {
  auto* page = new QWidget(Tabs);
  auto* v = new QVBoxLayout(page);
  auto* split = new QSplitter(Qt::Vertical, page);
  Fields = new QTreeWidget(split);
  Fields->setObjectName(QStringLiteral("Fields"));
  Fields->setRootIsDecorated(false);
  Fields->setUniformRowHeights(true);
  Fields->setHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
  Fields->header()->setStretchLastSection(true);
  Fields->setColumnWidth(0, 200);
  FieldValue = new QPlainTextEdit(split);
  FieldValue->setObjectName(QStringLiteral("FieldValue"));
  FieldValue->setReadOnly(true);
  SetFixedWidth(FieldValue);
  // Each row carries its long text in UserRole, where the selection handler below finds it without
  // needing the certificate again.
  for (const auto& f : CertificateFields(cert)) {
    auto* item = new QTreeWidgetItem(Fields, {Q(f.Name), Q(f.Value)});
    item->setData(0, Qt::UserRole, Q(f.Detail));
    item->setToolTip(1, Q(f.Value));
  }
  connect(Fields, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
            FieldValue->setPlainText(item ? item->data(0, Qt::UserRole).toString() : QString());
          });
  // Selecting the first row after the connect runs the handler, which fills the lower pane;
  // selected earlier, the pane would start empty.
  if (Fields->topLevelItemCount() > 0) Fields->setCurrentItem(Fields->topLevelItem(0));
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  v->addWidget(split);
  Tabs->addTab(page, QStringLiteral("Details"));
}

void TKVCertificateViewer::BuildChain(const TMachineCertificate& cert) {
  auto* page = new QWidget(Tabs);
  auto* v = new QVBoxLayout(page);
  Chain = new QTreeWidget(page);
  Chain->setObjectName(QStringLiteral("Chain"));
  Chain->setHeaderHidden(true);
  ChainNote = ValueLabel(page, QStringLiteral("ChainNote"));
  const std::vector<TCertificatePtr> chain = CertificateChain(cert);
  // The chain runs from the certificate up to its topmost issuer, so it is walked backwards and
  // each item becomes the parent of the next. A chain of leaf, intermediate and root gives the
  // root at the top level, the intermediate under it and the leaf deepest. After the loop, parent
  // is the leaf's item, which is then selected.
  QTreeWidgetItem* parent = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    QString name = Q(GetCertNameText(it->get(), false));
    if (name.isEmpty()) name = Q(NameText(**it, false));
    auto* item = parent ? new QTreeWidgetItem(parent, {name}) : new QTreeWidgetItem(Chain, {name});
    item->setToolTip(0, Q((*it)->Thumbprint()));
    item->setData(0, Qt::UserRole, Q((*it)->StoreName()));
    parent = item;
  }
  Chain->expandAll();
  if (parent) Chain->setCurrentItem(parent);
  const TMachineCertificate& top = *chain.back();
  // A single self-issued entry is its own root, and a longer chain ending in one is complete.
  // Otherwise the note names the issuer that the top entry asks for.
  if (IsSelfIssued(top)) {
    ChainNote->setText(chain.size() == 1
                           ? QStringLiteral("This certificate is self-signed.")
                           : QStringLiteral("The whole chain, up to \"%1\", is in the machine's "
                                            "stores.")
                                 .arg(Q(GetCertNameText(&top, false))));
  } else {
    ChainNote->setText(QStringLiteral("The issuer \"%1\" is not in the machine's stores.")
                           .arg(Q(GetCertNameText(&top, true))));
  }
  v->addWidget(Chain);
  v->addWidget(ChainNote);
  Tabs->addTab(page, QStringLiteral("Certification Path"));
}

void TKVCertificateViewer::BuildPem(const TMachineCertificate& cert, IKVDialogs& dialogs) {
  auto* page = new QWidget(Tabs);
  auto* v = new QVBoxLayout(page);
  Pem = new QPlainTextEdit(page);
  Pem->setObjectName(QStringLiteral("Pem"));
  Pem->setReadOnly(true);
  SetFixedWidth(Pem);
  Pem->setPlainText(Q(CertificatePem(cert)));
  CopyPem = new QPushButton(QStringLiteral("Copy to clipboard"), page);
  CopyPem->setObjectName(QStringLiteral("CopyPem"));
  // The handler holds dialogs by reference, so that object must outlive the viewer. The text comes
  // from the read-only editor, not from the certificate.
  connect(CopyPem, &QPushButton::clicked, this,
          [this, &dialogs] { dialogs.SetClipboardText(Pem->toPlainText()); });
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(CopyPem);
  v->addWidget(Pem);
  v->addLayout(row);
  Tabs->addTab(page, QStringLiteral("PEM"));
}

// ---- picker -----------------------------------------------------------------------------------

TKVCertificatePicker::TKVCertificatePicker(const TMachineStore& store, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("CertificatePicker"));
  setWindowTitle(QStringLiteral("Select a certificate"));
  resize(760, 420);
  auto* v = new QVBoxLayout(this);
  auto* prompt = new QLabel(
      QStringLiteral("Select a certificate of the store \"%1\":").arg(Q(store.Name())), this);
  v->addWidget(prompt);
  List = new QTreeWidget(this);
  List->setObjectName(QStringLiteral("List"));
  List->setRootIsDecorated(false);
  List->setUniformRowHeights(true);
  List->setHeaderLabels({QStringLiteral("Issued to"), QStringLiteral("Issued by"),
                         QStringLiteral("Expiration date"), QStringLiteral("Thumbprint")});
  List->setColumnWidth(0, 200);
  List->setColumnWidth(1, 180);
  List->setColumnWidth(2, 150);
  // SelectedThumbprint reads the thumbprint back from column 3, so a change in the order of these
  // columns must be made there as well.
  store.Enumerate([this](TCertificatePtr c) {
    new QTreeWidgetItem(List,
                        {Q(GetCertNameText(c.get(), false)), Q(GetCertNameText(c.get(), true)),
                         Q(GetExpiryText(c.get())), Q(GetThumbprintText(c.get()))});
    return true;
  });
  v->addWidget(List);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  OkButton = buttons->button(QDialogButtonBox::Ok);
  CancelButton = buttons->button(QDialogButtonBox::Cancel);
  // No row is current yet, so OK starts disabled; the handler below enables it once a row becomes
  // current and disables it if none is.
  OkButton->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(
      List, &QTreeWidget::currentItemChanged, this,
      [this](QTreeWidgetItem* item, QTreeWidgetItem*) { OkButton->setEnabled(item != nullptr); });
  connect(List, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
  v->addWidget(buttons);
}

QString TKVCertificatePicker::SelectedThumbprint() const {
  const QTreeWidgetItem* item = List->currentItem();
  return item ? item->text(3) : QString();
}

// ---- registration -----------------------------------------------------------------------------

void InstallCertificateDialogs(TfrmMain& form) {
  // The handlers are stored beyond this call and may run after the window is gone. QPointer turns
  // null when the window is destroyed, so they can throw a clear error instead of using a dangling
  // reference.
  QPointer<TfrmMain> window(&form);
  TCertificateDialogs d;
  d.View = [window](void* parent, const TMachineCertificate& cert, const std::string& store) {
    if (!window) throw Exception("The certificate viewer needs the program's window");
    // The void pointer must have been made from a QWidget pointer: the cast back does no
    // adjustment or type check. A null parent falls back to the main window.
    QWidget* owner = parent ? static_cast<QWidget*>(parent) : window.data();
    // The viewer lives on the stack, so ExecModal must not return before the dialog is closed.
    TKVCertificateViewer viewer(cert, store, window->Dialogs(), owner);
    window->Dialogs().ExecModal(viewer);
  };
  d.Select = [window](const TMachineStore& store) -> TCertificatePtr {
    if (!window) throw Exception("The certificate picker needs the program's window");
    TKVCertificatePicker picker(store, window.data());
    // Cancelling or closing the picker gives a null pointer, which callers must take as no choice
    // made.
    if (window->Dialogs().ExecModal(picker) != QDialog::Accepted) return nullptr;
    // The picker hands back hex text, while the store searches by raw bytes: the 40 digits of a
    // SHA-1 thumbprint become 20 bytes.
    const TBytes hash = HexToBytes(picker.SelectedThumbprint().toStdString());
    return store.FindBySha1(hash.data(), hash.size());
  };
  RegisterCertificateDialogs(std::move(d));
}

}  // namespace kv
