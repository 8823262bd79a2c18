// Certificate store page: the store tabs, the certificate list and its actions.
#include <QAction>
#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <ctime>
#include <memory>

#include "CertificateDialogs.h"
#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KVBackground.h"
#include "KVCertStore.h"
#include "KVCertificateUse.h"
#include "KVDateFormat.h"
#include "KVDeploy.h"
#include "KVGuid.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"
#include "KVStoreLists.h"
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

// The identity record a row carries (shared only with the row itself).
using TRowCertId = std::shared_ptr<CERT_ID>;

const CERT_ID* RowCertId(const TKVListItem* item) {
  if (!item) return nullptr;
  const auto* id = std::any_cast<TRowCertId>(&item->Data);
  return id ? id->get() : nullptr;
}

std::string S(const QString& text) {
  return text.toStdString();
}
QString Q(const std::string& text) {
  return QString::fromStdString(text);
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
  const QString store =
      tcStores->currentIndex() >= 0 ? tcStores->tabText(tcStores->currentIndex()) : QString();
  // A store that did not change on disk since its rows were read shows them again.
  bool fresh = false;
  TKVListModel* rows = FStoreLists->Rows(store, fresh);
  lvCerts->SetListModel(rows);
  if (fresh && store == QStringLiteral("Root")) MarkTrustAnchorRows();
  // A sort chosen before holds for the new rows too.
  const int sortState = SortedColumn * 2 + (Descending ? 1 : 0);
  if (lvCerts->SortType() == TKVListView::TSortType::stText &&
      FStoreLists->SortState(store) != sortState) {
    lvCerts->setSortType(TKVListView::TSortType::stText);
    FStoreLists->SetSortState(store, sortState);
  }
  if (fresh && lvCerts->Count() > 0) FitColumns(lvCerts);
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
  if (tcStores->currentIndex() >= 0)
    FStoreLists->SetSortState(tcStores->tabText(tcStores->currentIndex()),
                              SortedColumn * 2 + (Descending ? 1 : 0));
}

int TfrmMain::lvCertsCompare(TKVListItem* Item1, TKVListItem* Item2) {
  int result = 0;
  if (SortedColumn == 2) {
    const bool hasA = Item1->HasSortKey(), hasB = Item2->HasSortKey();
    if (!hasA || !hasB) {
      result = hasA == hasB ? 0 : (hasA ? 1 : -1);  // no date counts as the earliest
    } else {
      const int64_t a = Item1->SortKey(), b = Item2->SortKey();
      result = a < b ? -1 : (a > b ? 1 : 0);
    }
  } else {
    result = CompareTextNoCaseQ(Item1->text(SortedColumn), Item2->text(SortedColumn));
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
    const TDeployReport removed = RunAwayFromGui(BusyIndicatorForWork(), [&store, &hash] {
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
  lvCerts->RemoveItem(item);  // its identity record goes with it
  // A chain that ran through it changed.
  ReportDeployProblems(RunAwayFromGui(BusyIndicatorForWork(), [] { return SyncLiveFiles(); }));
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
