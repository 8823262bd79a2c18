// Certificate store page: the store tabs, the certificate list and its actions.
#include <QAction>
#include <QBrush>
#include <QCoreApplication>
#include <QColor>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <ctime>
#include <memory>

#include "CertificateDialogs.h"
#include "KVBackground.h"
#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVCertificateUse.h"
#include "KVDateFormat.h"
#include "KVDeploy.h"
#include "KVGuid.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"
#include "KVTrustStore.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

const QString kPfxFilter =
    QStringLiteral("PKCS12 (PFX) Certificate files (*.pfx)|*.pfx|All Files|*.*");
// DER first (the default), then Base64 PEM.
const QString kCertFilter = QStringLiteral(
    "DER encoded binary X.509 (*.cer)|*.cer|Base-64 encoded X.509 (*.pem)|*.pem|All Files|*.*");
constexpr int kPemFilter = 2;
const QString kCannotBeUndone = QStringLiteral("This operation can''t be undone.");

// Rows of certificates that run out soon, and of expired ones.
constexpr int64_t kWarningSeconds = 30 * 86400;
const QColor kWarningBack(0xFF, 0xF4, 0xCE), kWarningText(0x6B, 0x45, 0x00);
const QColor kErrorBack(0xFD, 0xE7, 0xE9), kErrorText(0xA4, 0x26, 0x2C);

// The identity record a row carries (shared only with the row itself).
using TRowCertId = std::shared_ptr<CERT_ID>;

const CERT_ID* RowCertId(const TKVListItem* item) {
  if (!item) return nullptr;
  const auto* id = std::any_cast<TRowCertId>(&item->Data);
  return id ? id->get() : nullptr;
}

// Releases the row's record through FreeCertId.
void ReleaseRowCertId(TKVListItem* item) {
  if (item) item->Data.reset();
}

std::string S(const QString& text) {
  return text.toStdString();
}
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// The warning and error colours of rows that expire within 30 days or have expired, and the
// days left in the row's tooltip.
void MarkExpiry(TKVListItem* item, std::time_t now) {
  int64_t days = 0;
  bool expired = false;
  if (!ExpiryDaysLeft(item->SubItem(1), now, days, expired)) return;
  const QString tip = ExpiryDaysText(days, expired);
  const bool soon = !expired && days * 86400 < kWarningSeconds;
  for (int c = 0; c < item->columnCount(); ++c) {
    item->setToolTip(c, tip);
    if (expired || soon) {
      item->setBackground(c, QBrush(expired ? kErrorBack : kWarningBack));
      item->setForeground(c, QBrush(expired ? kErrorText : kWarningText));
    }
  }
}

// The expiry moment of a row, worked out once when the row is added and kept as the expiry
// column's sort key; false for an empty (or unreadable) text.
constexpr int kExpiryKeyRole = Qt::UserRole + 1;

void SetExpiryKey(TKVListItem* item) {
  std::tm t{};
  if (TryStrToDateTime(S(item->SubItem(1)), t))
    item->setData(2, kExpiryKeyRole, QVariant::fromValue<qint64>(timegm(&t)));
}

bool ExpiryMoment(const TKVListItem* item, std::time_t& at) {
  const QVariant key = item->data(2, kExpiryKeyRole);
  if (!key.isValid()) return false;
  at = static_cast<std::time_t>(key.toLongLong());
  return true;
}

// Paints a row's own background (the expiry colours) under the text, which the style sheet's
// item rule would otherwise leave out.
class TRowColourDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QVariant back = index.data(Qt::BackgroundRole);
    if (back.canConvert<QBrush>() && !(option.state & QStyle::State_Selected))
      painter->fillRect(option.rect, back.value<QBrush>());
    QStyledItemDelegate::paint(painter, option, index);
  }
};

// Columns as wide as their texts (as far as the first thousand rows show them), within
// reason; the last one takes the rest.
void FitColumns(TKVListView* view) {
  constexpr int kMaxWidth = 320;
  for (int c = 0; c + 1 < view->columnCount(); ++c) {
    view->resizeColumnToContents(c);
    if (view->columnWidth(c) > kMaxWidth) view->setColumnWidth(c, kMaxWidth);
  }
}

// Runs the side panel's busy indicator from construction to destruction (also when an error
// leaves).
class TInstallBusy {
 public:
  explicit TInstallBusy(TKVActivityIndicator* indicator) : FIndicator(indicator) {
    FIndicator->StartAnimation();
    QCoreApplication::processEvents();
  }
  ~TInstallBusy() { FIndicator->StopAnimation(); }
  TInstallBusy(const TInstallBusy&) = delete;
  TInstallBusy& operator=(const TInstallBusy&) = delete;

 private:
  TKVActivityIndicator* FIndicator;
};

}  // namespace

void TfrmMain::ConnectStoresPage() {
  SetMachineDataRoot(FEnvironment.MachineDataDir);
  InstallCertificateDialogs(*this);
  OnClick(Label1, &TfrmMain::Label1Click);
  OnClick(btnInstall, &TfrmMain::tbInstallClick);
  OnClick(btnExport, &TfrmMain::tbExportClick);
  OnClick(btnDelete, &TfrmMain::tbDeleteClick);
  OnClick(btnProperties, &TfrmMain::miPropertiesClick);
  OnTriggered(miProperties, &TfrmMain::miPropertiesClick);
  OnTriggered(Export1, &TfrmMain::tbExportClick);
  OnTriggered(Delete1, &TfrmMain::tbDeleteClick);
  OnTriggered(CopyThubmnailtoClipboard1, &TfrmMain::CopyThubmnailtoClipboard1Click);
  ConnectTrustActions();
  // currentChanged also fires when the program changes the tabs: fill them under a
  // QSignalBlocker.
  connect(tcStores, &QTabBar::currentChanged, this,
          [this](int) { RunHandler([this] { tcStoresChange(); }); });
  connect(lvCerts, &TKVListView::ColumnClick, this,
          [this](int column) { RunHandler([this, column] { lvCertsColumnClick(column); }); });
  lvCerts->OnCompare = [this](TKVListItem* a, TKVListItem* b) { return lvCertsCompare(a, b); };
  lvCerts->setItemDelegate(new TRowColourDelegate(lvCerts));
}

void TfrmMain::FillStoreTabsStep() {
  // This system can always enumerate its stores.
  std::vector<std::string> names;
  EnumSystemStores(&names);
  const QSignalBlocker block(tcStores);
  while (tcStores->count() > 0) tcStores->removeTab(0);
  for (const auto& name : names) tcStores->addTab(Q(name));
  if (tcStores->count() > 0) tcStores->setCurrentIndex(0);
  // A tab bar that is not shown yet does not tell its layout that it has grown.
  tcStores->updateGeometry();
}

void TfrmMain::tcStoresChange() {
  for (int i = 0; i < lvCerts->Count(); ++i) ReleaseRowCertId(lvCerts->Item(i));
  lvCerts->clear();
  const QString store =
      tcStores->currentIndex() >= 0 ? tcStores->tabText(tcStores->currentIndex()) : QString();
  TCertList rows;
  ListCertificates(S(store), &rows);  // a store that cannot be read shows what was gathered
  if (rows.empty()) return;
  const std::time_t now = std::time(nullptr);
  lvCerts->BeginUpdate();
  for (auto& row : rows) {
    const std::vector<std::string> fields = SplitCommaText(row.Text);
    QStringList sub;
    for (size_t i = 1; i < 5; ++i) sub << (i < fields.size() ? Q(fields[i]) : QString());
    TKVListItem* item = lvCerts->AddItem(fields.empty() ? QString() : Q(fields[0]), sub);
    item->Data = TRowCertId(row.Id.release(), TCertIdDeleter{});
    SetExpiryKey(item);
    MarkExpiry(item, now);
  }
  if (store == QStringLiteral("Root")) MarkTrustAnchorRows();
  // A sort chosen before holds for the new rows too.
  if (lvCerts->SortType() == TKVListView::TSortType::stText)
    lvCerts->setSortType(TKVListView::TSortType::stText);
  FitColumns(lvCerts);
  lvCerts->EndUpdate();
}

void TfrmMain::lvCertsColumnClick(int Column) {
  lvCerts->setSortType(TKVListView::TSortType::stNone);
  if (Column == SortedColumn) {
    Descending = !Descending;
  } else {
    SortedColumn = Column;
    Descending = false;
  }
  lvCerts->setSortType(TKVListView::TSortType::stText);
  lvCerts->ShowSortIndicator(Column, Descending);
}

int TfrmMain::lvCertsCompare(TKVListItem* Item1, TKVListItem* Item2) {
  int result = 0;
  if (SortedColumn == 0) {
    result = CompareTextNoCase(S(Item1->Caption()), S(Item2->Caption()));
  } else if (SortedColumn == 2) {
    std::time_t a = 0, b = 0;
    const bool hasA = ExpiryMoment(Item1, a), hasB = ExpiryMoment(Item2, b);
    if (!hasA || !hasB) {
      result = hasA == hasB ? 0 : (hasA ? 1 : -1);  // no date counts as the earliest
    } else {
      result = a < b ? -1 : (a > b ? 1 : 0);
    }
  } else {
    result =
        CompareTextNoCase(S(Item1->SubItem(SortedColumn - 1)), S(Item2->SubItem(SortedColumn - 1)));
  }
  return Descending ? -result : result;
}

void TfrmMain::Label1Click() {
  ShowPage(pgStores);
  tcStoresChange();
}

void TfrmMain::tbInstallClick() {
  ShowPage(pgStores);
  OpenDialog1.Filter = kPfxFilter;
  OpenDialog1.Title = QStringLiteral("Select a certificate file");
  if (!Execute(OpenDialog1)) return;
  QString password;
  if (!InputQuery(QStringLiteral("Certificat password"), QStringLiteral("Password:"), password,
                  true))
    return;
  bool keyInstalled = false;
  TDeployReport deployed;
  {
    // Reading a PKCS#12 file derives its keys, which may take a while.
    TKVHourglass hourglass;
    TInstallBusy busy(ActivityIndicator1);
    const TBytes hash =
        InstallPFXCertificate(S(OpenDialog1.FileName), S(password), "MY", &keyInstalled);
    password.fill(QLatin1Char(' '));
    // A certificate without its private key cannot be bound: say so instead of letting the
    // binding fail after the certificates went in. The binding comes with the files that web
    // servers read, and the deploy hooks run.
    // Certificates of the file may complete the chains of other bindings. The hooks run away
    // from the window's thread.
    if (keyInstalled)
      deployed = RunAwayFromGui(nullptr, [&hash] {
        TDeployReport r =
            DeployBinding(TDeployEndpoint::FromIpEndpoint("127.0.0.1:446"), hash, CreateGUID());
        r.Append(SyncLiveFiles());
        return r;
      });
  }
  tcStoresChange();
  if (!keyInstalled) {
    ShowWarning(QStringLiteral(
        "The certificates of the file were installed, but the file held no private key, so no "
        "binding to 127.0.0.1:446 was made."));
    return;
  }
  ShowInfo(QStringLiteral("Certificate installed successfully"));
  ReportDeployProblems(deployed);
}

void TfrmMain::tbExportClick() {
  ShowPage(pgStores);
  TKVListItem* item = lvCerts->Selected();
  const CERT_ID* id = RowCertId(item);
  if (!item || !id) {
    ShowInfo(QStringLiteral("Plese select one certificate to export"));
    return;
  }
  SaveDialog1.Title = QStringLiteral("Save Certificate As");
  SaveDialog1.Filter = kCertFilter;
  SaveDialog1.FileName = item->Caption() + QStringLiteral(".cer");
  SaveDialog1.FilterIndex = 1;
  if (!Execute(SaveDialog1)) return;
  const std::string store = S(tcStores->tabText(tcStores->currentIndex()));
  // PEM when the user chose it, or named the file so.
  const bool pem = SaveDialog1.FilterIndex == kPemFilter ||
                   SaveDialog1.FileName.endsWith(QStringLiteral(".pem"), Qt::CaseInsensitive);
  const uint32_t rc = ExportCertificate(store, *id, S(SaveDialog1.FileName),
                                        pem ? TExportFormat::Pem : TExportFormat::Der);
  if (rc != 0) {
    ShowError(QStringLiteral("Certificate could not be exported: ") + SystemErrorText(rc));
  } else {
    ShowInfo(QStringLiteral("Certificate exported successfully"));
  }
}

void TfrmMain::tbDeleteClick() {
  ShowPage(pgStores);
  TKVListItem* item = lvCerts->Selected();
  const CERT_ID* id = RowCertId(item);
  if (!item || !id) {
    ShowInfo(QStringLiteral("Plese select one certificate to delete"));
    return;
  }
  const std::string store = S(tcStores->tabText(tcStores->currentIndex()));
  const QString subject = Q(GetSubjectById(store, *id));
  const QString name = subject.isEmpty() ? QStringLiteral("selected certificate")
                                         : QStringLiteral("\"") + subject + QStringLiteral("\"");
  // A certificate that is bound or marked for renewal: the question says what goes with it.
  const TBytes hash = GetCertificateHashById(store, *id);
  const TCertificateUse use = FindCertificateUse(store, hash);
  QString question = QStringLiteral("Are you sure you want to delete ") + name +
                     QStringLiteral(" certificate?") + QStringLiteral("\r\n");
  if (use.InUse()) question += Q(use.Description()) + QStringLiteral("\r\n");
  if (!Confirm(question + kCannotBeUndone, mbNo)) return;
  if (use.InUse()) {
    const TDeployReport removed = RunAwayFromGui(ActivityIndicator1, [&store, &hash] {
      TDeployReport r = DeleteCertificateWithUses(store, hash);
      r.Append(SyncLiveFiles());
      return r;
    });
    tcStoresChange();
    const QString text = Q(removed.Text());
    if (removed.Ok()) {
      ShowInfo(text);
    } else {
      ShowWarning(text);
    }
    return;
  }
  const uint32_t rc = DeleteCertificate(store, *id);
  if (rc != 0) {
    QString text = QStringLiteral("Certificate could not be deleted: ") + SystemErrorText(rc);
    if (rc == err::kAccessDenied && store == "Root")
      text += QStringLiteral("\r\n") + Q(kDistributionAnchorText);
    ShowError(text);
    return;
  }
  ReleaseRowCertId(item);
  delete item;
  // A chain that ran through it changed.
  ReportDeployProblems(RunAwayFromGui(ActivityIndicator1, [] { return SyncLiveFiles(); }));
}

void TfrmMain::miPropertiesClick() {
  ShowPage(pgStores);
  const CERT_ID* id = RowCertId(lvCerts->Selected());
  if (!id) {
    ShowInfo(QStringLiteral("Plese select one certificate"));
    return;
  }
  ShowCertificateById(static_cast<QWidget*>(this), S(tcStores->tabText(tcStores->currentIndex())),
                      *id);
}

void TfrmMain::CopyThubmnailtoClipboard1Click() {
  ShowPage(pgStores);
  const CERT_ID* id = RowCertId(lvCerts->Selected());
  if (!id) {
    ShowInfo(QStringLiteral("Plese select one certificate"));
    return;
  }
  const TBytes hash = GetCertificateHashById(S(tcStores->tabText(tcStores->currentIndex())), *id);
  SetClipboardText(Q(BytesToHex(hash)));
  ShowInfo(QStringLiteral("Certificate thumbprint copied to clipboard"));
}

}  // namespace kv
