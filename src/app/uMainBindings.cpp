// SSL binding pages: the binding list and the new-binding form.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVBackground.h"
#include "KVBindingList.h"
#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVGuid.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"
#include "KVWebServerChoice.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

// Drives the binding list page and the form that adds a binding. LoadBindingList fills the list
// through FBindingList only when that object reports its rows as out of date, then sorts and sizes
// the columns. Adding and deleting both describe the binding as a TDeployEndpoint, run the slow
// work through RunAwayFromGui, report the deploy result and then deal with the web server's sites.
// The sort state, SortedColumnBinding and Descending, is shared by the header click and the
// compare function.
const QString kCannotBeUndone = QStringLiteral("This operation can''t be undone.");

// Qt's toStdString gives UTF-8, and Q below reads UTF-8 back, so non-ASCII text survives the round
// trip.
std::string S(const QString& text) {
  return text.toStdString();
}
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// The pointer form of any_cast gives null instead of throwing when Data is empty or holds another
// type, so such a row, like a null item, has kind 0.
int RowKind(const TKVListItem* item) {
  const int* kind = item ? std::any_cast<int>(&item->Data) : nullptr;
  return kind ? *kind : 0;
}

// A decimal integer (an optional sign, then digits); `fallback` for any other text.
int64_t StrToIntDef(const QString& text, int64_t fallback) {
  // Parsed as 64 bits and then limited to the 32-bit range, so a long number is refused rather
  // than wrapped: "4294967739" gives the fallback, not 443.
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok, 10);
  if (!ok || v < INT32_MIN || v > INT32_MAX) return fallback;
  return v;
}

// Columns as wide as their texts (as far as the first thousand rows show them), within
// reason; the last one takes the rest.
void FitColumns(TKVListView* view) {
  constexpr int kMaxWidth = 320;
  // The bound c + 1 leaves the last column alone: of four columns, 0 to 2 are sized. A view with
  // one column or none is not touched.
  for (int c = 0; c + 1 < view->columnCount(); ++c) {
    view->resizeColumnToContents(c);
    if (view->columnWidth(c) > kMaxWidth) view->setColumnWidth(c, kMaxWidth);
  }
}

}  // namespace

// The widgets must exist by now. Call this once: a second call would repeat the direct connects
// below and run their handlers twice for one signal.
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
  // The list asks this function for the order of two rows while it sorts by text, so it has to be
  // set before the first sort.
  lvBindings->OnCompare = [this](TKVListItem* a, TKVListItem* b) {
    return lvBindingsCompare(a, b);
  };
  // The popup menu adds and deletes; the add page's links lead back to the list.
  OnTriggered(MenuItem1, &TfrmMain::btnAddBindingClick);
  OnTriggered(MenuItem3, &TfrmMain::btnDeleteBindingClick);
  OnClick(Label2, &TfrmMain::btnSslBindingClick);
  OnClick(Button8, &TfrmMain::btnSslBindingClick);
  // This reads the list's selection at once to set the action's state, so lvBindings has to exist
  // here.
  AddBindingRequestAction();
}

void TfrmMain::PrepareBindingList() {
  FBindingList->Forget();
}

// The same FIsWin81 goes to the check and to the load, so both speak of the same kind of list. An
// empty list keeps its column widths, as there is no text to fit.
void TfrmMain::LoadBindingList() {
  if (FBindingList->Current(FIsWin81)) return;  // nothing changed on disk since
  FBindingList->Load(lvBindings, FIsWin81);
  SortBindingList();
  if (lvBindings->Count() > 0) FitColumns(lvBindings);
}

void TfrmMain::SortBindingList() {
  // A sort chosen before holds for the new rows too.
  if (lvBindings->SortType() == TKVListView::TSortType::stText)
    lvBindings->setSortType(TKVListView::TSortType::stText);
}

void TfrmMain::btnSslBindingClick() {
  ShowPage(pgBindings);
  LoadBindingList();
}

void TfrmMain::btnAddBindingClick() {
  ShowPage(pgAddBinding);
  edtIpAddrOrHostName->setFocus();
}

// Serves both the button and the popup menu. The binding is removed first, then the list is loaded
// again, and the web server's sites are removed last.
void TfrmMain::btnDeleteBindingClick() {
  ShowPage(pgBindings);
  TKVListItem* item = lvBindings->Selected();
  // No selection and a row without text both end in an empty caption, so one check covers them.
  const QString caption = item ? item->Caption() : QString();
  if (caption.isEmpty()) {
    ShowInfo(QStringLiteral("Please select a binding to delete."));
    return;
  }
  if (!Confirm(QStringLiteral("Are you sure you want to delete \"") + caption +
                   QStringLiteral("\" binding?") + QStringLiteral("\r\n") + kCannotBeUndone,
               mbNo))
    return;
  // Hash, store, kind and caption are copied from the row now, because LoadBindingList below may
  // refill the list and item must not be used after it. Column 1 holds the thumbprint and column 3
  // the store name.
  const TBytes hash = HexToBytes(S(item->SubItem(1)));
  const std::string store = S(item->SubItem(3));
  const bool hostRow = RowKind(item) == kHostNameBinding;
  TDeployReport deployed;  // unbinding also removes the served files and runs the hooks
  if (RowKind(item) == kHostNameBinding) {
    // The last colon separates the port: "example.com:443" splits at index 11 into "example.com"
    // and 443.
    const qsizetype colon = caption.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
      ShowError(QStringLiteral("Port can't be extracted from binding information"));
      return;
    }
    const int64_t port = StrToIntDef(caption.mid(colon + 1), 0);
    const TDeployEndpoint e =
        TDeployEndpoint::FromHostName(S(caption.left(colon)), static_cast<uint16_t>(port));
    deployed =
        RunAwayFromGui(BusyIndicatorForWork(), [&] { return RemoveBinding(e, hash, store); });
  } else {
    // An IP row's caption already is a whole endpoint, address and port, so it is passed on
    // unsplit.
    const TDeployEndpoint e = TDeployEndpoint::FromIpEndpoint(S(caption));
    deployed =
        RunAwayFromGui(BusyIndicatorForWork(), [&] { return RemoveBinding(e, hash, store); });
  }
  LoadBindingList();
  ReportDeployProblems(deployed);
  // Built from the saved caption and kind, as the row may be gone after the reload.
  const TDeployEndpoint removed = TDeployEndpoint::FromListText(S(caption), hostRow);
  ShowWebServerReport(
      RunAwayFromGui(ActivityIndicator1, [&] { return RemoveServedSites(removed); }));
}

void TfrmMain::ShowCertificate1Click() {
  TKVListItem* item = lvBindings->Selected();
  if (!item) {
    ShowInfo(QStringLiteral("No binding is selected"));
    return;
  }
  const QString thumbprint = item->SubItem(1), store = item->SubItem(3);
  // A row without a thumbprint or a store has no certificate to look up, so nothing is shown.
  if (thumbprint.isEmpty() || store.isEmpty()) return;
  ShowCertificateByHash(static_cast<QWidget*>(this), S(store), HexToBytes(S(thumbprint)));
}

void TfrmMain::lvBindingsColumnClick(int Column) {
  // Sorting is switched off while the column and direction change, and switching it on again sorts
  // with the new values. Clicking column 2 twice sorts it ascending, then descending; a click on
  // column 0 then starts ascending again.
  lvBindings->setSortType(TKVListView::TSortType::stNone);
  if (Column == SortedColumnBinding) {
    Descending = !Descending;
  } else {
    SortedColumnBinding = Column;
    Descending = false;
  }
  lvBindings->setSortType(TKVListView::TSortType::stText);
  lvBindings->ShowSortIndicator(Column, Descending);
}

int TfrmMain::lvBindingsCompare(TKVListItem* Item1, TKVListItem* Item2) {
  const int result =
      CompareTextNoCaseQ(Item1->text(SortedColumnBinding), Item2->text(SortedColumnBinding));
  // Negating turns the order round, and equal texts stay equal at 0.
  return Descending ? -result : result;
}

// All fields are checked and parsed before DeployBinding runs, so a bad entry ends the method with
// nothing bound.
void TfrmMain::Button7Click() {
  CheckRequired(edtIpAddrOrHostName->text(), QStringLiteral("IP Address or Host Name"));
  CheckRequired(edtPortNumber->text(), QStringLiteral("Port Number"));
  CheckRequired(edtThumbprint->text(), QStringLiteral("Certificate Thumbprint"));
  CheckRequired(edtAppId->text(), QStringLiteral("Application ID"));
  // The fallback -1 lies outside the valid range, so text that is no number fails the same check
  // as 0 or 65536.
  const int64_t port = StrToIntDef(Q(Trim(S(edtPortNumber->text()))), -1);
  if (port < 1 || port > 65535) throw Exception("Port numer is not valid");
  const std::string thumbprint = Trim(S(edtThumbprint->text()));
  const std::string appIdText = Trim(S(edtAppId->text()));
  std::string address = Trim(S(edtIpAddrOrHostName->text()));
  const TBytes hash = HexToBytes(thumbprint);
  TGUID appId;
  if (!TryStringToGUID(appIdText, appId))
    throw Exception("'" + appIdText + "' is not a valid GUID value");
  // Binding also writes the files that web servers read and runs the deploy hooks.
  TDeployEndpoint endpoint;
  // Index 0 means a host name, any other index an IP address. cbIpOrHostNameChange keeps the user
  // from staying on 0 where host names are not supported.
  if (cbIpOrHostName->currentIndex() == 0) {
    endpoint = TDeployEndpoint::FromHostName(address, static_cast<uint16_t>(port));
  } else {
    // An IPv6 address takes its port after brackets.
    if (address.find(':') != std::string::npos && address.front() != '[')
      address = "[" + address + "]";
    endpoint = TDeployEndpoint::FromIpEndpoint(address + ":" + std::to_string(port));
  }
  const TDeployReport deployed =
      RunAwayFromGui(ActivityIndicator1, [&] { return DeployBinding(endpoint, hash, appId); });
  // Reached only when DeployBinding returned without an exception. Problems in the steps around
  // the binding come in the report that follows.
  ShowInfo(QStringLiteral("Binding successfully added."));
  ReportDeployProblems(deployed);
  // The choice box may be absent, which counts as no web server.
  const TWebServerKind server = cbBindWebServer ? cbBindWebServer->Kind() : TWebServerKind::None;
  ShowWebServerReport(RunAwayFromGui(ActivityIndicator1, [&] {
    return ServeBound(server, {{endpoint, ""}});
  }));
}

void TfrmMain::edtThumbprintRightButtonClick(QObject* /*Sender*/) {
  const std::string thumbprint = SelectCertificate("MY");
  // An empty result means that no certificate was chosen, and the field keeps its text.
  if (!thumbprint.empty()) edtThumbprint->setText(Q(thumbprint));
}

void TfrmMain::edtAppIdRightButtonClick(QObject* /*Sender*/) {
  // Each click puts a new GUID in place of the field's text.
  edtAppId->setText(Q(GUIDToString(CreateGUID())));
}

void TfrmMain::cbIpOrHostNameChange() {
  if (cbIpOrHostName->currentIndex() == 0 && !FIsWin81) {
    ShowError(QStringLiteral("Only Windows 8.1/2016 and newer support host name binding"));
    // Setting the index from code does not emit activated, so this handler is not entered again.
    cbIpOrHostName->setCurrentIndex(1);
  }
}

}  // namespace kv
