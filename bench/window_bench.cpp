// The window with big lists against plain Qt over the same row texts, in one program: a
// machine whose "MY" store holds 50,000 certificates, whose "WebHosting" store holds 10,000
// and whose binding table holds 100,000 bindings. The plain list is a table model over a
// vector of string lists, a QSortFilterProxyModel and a QTreeView, on a page of a tab widget
// like the window's; each pair of figures comes from the same run. Offscreen platform.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/ScriptedDialogs.h"
#include "../tests/platform/KVTestCerts.h"
#include "KV.OpenSSL.h"
#include "KVBindingList.h"
#include "KVBuildConfig.h"
#include "KVCertStore.h"
#include "KVComponentStreamReader.h"
#include "KVMachineStore.h"
#include "KVStoreLists.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace {

using namespace kvtest;

constexpr int kMyCerts = 50000;
constexpr int kHostingCerts = 10000;
// Twice kMyCerts, so the table loop in Fixture gives each "MY" certificate exactly two bindings.
constexpr int kBindings = 100000;

constexpr const char* kTableHeader = "# KVCertificateManager HTTP SSL configuration, version 1\n";

std::string Endpoint(int i) {
  if (i % 2 == 0)
    return "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
           std::to_string(i % 256) + ":443";
  return "site" + std::to_string(i) + ".example.test:443";
}

// The certificates of a store written directly in the stores' format; their thumbprints.
std::vector<std::string> WriteStore(const std::string& folder, int count, const char* prefix,
                                    EVP_PKEY* key, X509* ca, EVP_PKEY* caKey) {
  std::filesystem::create_directories(folder);
  // Position i holds the thumbprint of certificate i; the binding table picks its certificates by
  // that index.
  std::vector<std::string> thumbs;
  for (int i = 0; i < count; ++i) {
    CertParams s;
    s.subject = {{"O", "Bench Hosting"},
                 {"CN", std::string(prefix) + std::to_string(i) + ".example.test"}};
    // The last three bytes spell i, so no two certificates of a store share a serial number. The
    // first byte runs from 0x10 to 0xd7 and is never zero. For i = 300 the bytes are 0x74, 0x00,
    // 0x01, 0x2c.
    s.serial = {static_cast<uint8_t>(0x10 + i % 200), static_cast<uint8_t>(i >> 16),
                static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    // Expiry dates spread over years, some of them soon or past (the coloured rows).
    s.notAfter = std::to_string(2024 + i % 12) + "0" + std::to_string(1 + i % 9) + "15120000Z";
    X509Ptr x = MakeCert(s, key, ca, caKey);
    const std::string thumb = Sha1Hex(x.get());
    WriteFile(folder + "/" + thumb + ".cer", Der(x.get()));
    thumbs.push_back(thumb);
  }
  return thumbs;
}

// Built once by Shared() and used by all the benchmarks, since making the certificates takes far
// longer than most measurements. The window's page, store tab, sort and filter therefore carry
// over from one benchmark to the next, so those that sort, filter or change tabs choose their page
// first.
struct Fixture {
  TempDir root;
  kv::TScriptedDialogs dialogs;
  // Declared after dialogs and root, so it is destroyed before them: the window goes while the
  // dialogs it was constructed with and its data folder still exist.
  std::unique_ptr<kv::TfrmMain> form;
  double firstBindingsMs = 0;

  Fixture() {
    // Has to come before the QApplication, which picks its platform plugin while it is
    // constructed. A platform already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps a reference to argc and uses argv for as long as it lives.
    static int argc = 1;
    static char name[] = "kv_bench_window";
    static char* argv[] = {name, nullptr};
    // Not deleted on purpose of lifetime: the form and the plain list are destroyed with the
    // statics at exit, and widgets need a living application until then.
    new QApplication(argc, argv);
    kv::SetLayoutPassPhrase(QStringLiteral(KV_LAYOUT_PASSPHRASE));
    kv::InitOpenSSL();
    // One key pair serves all the certificates, so each of the 60,000 costs a signature but no key
    // generation.
    KeyPtr key = NewKey(), caKey = NewKey();
    CertParams ca;
    ca.subject = {{"O", "Bench"}, {"CN", "Bench CA"}};
    ca.ca = true;
    X509Ptr caCert = MakeCert(ca, caKey.get());
    const std::string stores = root.Path() + "/stores";
    const auto my =
        WriteStore(stores + "/MY", kMyCerts, "host", key.get(), caCert.get(), caKey.get());
    WriteStore(stores + "/WebHosting", kHostingCerts, "web", key.get(), caCert.get(), caKey.get());
    std::string table = kTableHeader;
    // Row i takes certificate i modulo 50,000, so rows 3 and 50003 both name my[3]. The fields are
    // separated by tabs, and two of them are left empty near the end.
    for (int i = 0; i < kBindings; ++i)
      table += (i % 2 == 0 ? "ip\t" : "sni\t") + Endpoint(i) + "\t" +
               my[static_cast<size_t>(i) % my.size()] +
               "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0\n";
    std::filesystem::create_directories(root.Path() + "/httpsys");
    WriteFile(root.Path() + "/httpsys/sslbindings.conf", Bytes(table.begin(), table.end()));
    // The files are older than a look's margin: an unchanged store is one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kv::TKVAppEnvironment env;
    env.MachineDataDir = root.Path();
    env.AppPath = root.Path() + "/";
    env.MachineDataChangeable = true;
    dialogs.StrictAnswers = false;
    form = std::make_unique<kv::TfrmMain>(dialogs, env);
    form->resize(1024, 700);
    form->show();
    Settle();
    // The first switch to the binding page can only be seen once, before any benchmark loop
    // repeats it, so it is timed by hand here and reported later as first_show_ms.
    const auto start = std::chrono::steady_clock::now();
    form->btnSslBinding->click();
    Settle();
    firstBindingsMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  // Handles the pending events in three passes, because handling one event (a layout, say) can
  // post others (a repaint) that a single pass may leave behind. The timed sections end with it so
  // that the deferred work counts too.
  static void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  // Selects the store tab by its text; a name that no tab has leaves the selection as it is.
  void ShowStore(const QString& name) {
    for (int i = 0; i < form->tcStores->count(); ++i)
      if (form->tcStores->tabText(i) == name) form->tcStores->setCurrentIndex(i);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// ---- the plain list ---------------------------------------------------------------------------

class TPlainModel : public QAbstractTableModel {
 public:
  QStringList Headers;
  // Filled directly, without any reset signal, so the rows must be complete before a proxy takes
  // the model, as Plain and BM_RowMemory take care to do.
  QVector<QStringList> Rows;
  int rowCount(const QModelIndex& p = {}) const override {
    // A valid parent is a row, and rows have no children here; without the zero the tree view
    // would find the whole list again below each row.
    return p.isValid() ? 0 : static_cast<int>(Rows.size());
  }
  int columnCount(const QModelIndex& p = {}) const override {
    return p.isValid() ? 0 : static_cast<int>(Headers.size());
  }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole || !i.isValid()) return {};
    // value() gives an empty text for a row with too few columns, where indexing would go out of
    // range.
    return Rows[i.row()].value(i.column());
  }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    return o == Qt::Horizontal && role == Qt::DisplayRole ? Headers.value(s) : QVariant();
  }
};

// The rows of a window list as plain string lists.
QVector<QStringList> RowTexts(kv::TKVListView* view) {
  QVector<QStringList> rows;
  rows.reserve(view->Count());
  for (int i = 0; i < view->Count(); ++i) {
    QStringList r;
    for (int c = 0; c < view->columnCount(); ++c) {
      // Deep copies, as a list made from the same data would hold them.
      const QString& t = view->Item(i)->text(c);
      // A plain copy of a QString shares its text with the source, and BM_RowMemory would then
      // count the characters as costing nothing.
      r << QString(t.constData(), t.size());
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// A window of two pages like the window's: a page of three store lists under a tab bar and a
// page with the binding list, each a view over a sort/filter proxy.
struct Plain {
  QTabWidget pages;
  // The index is also the tab's index: stores[0] is "MY" and stores[1] is "WebHosting", in the
  // order in which the tabs are added.
  TPlainModel stores[2], bindings;
  QSortFilterProxyModel storeProxy, bindingProxy;
  // The views and the tab bar belong to pages through their parent widgets, so nothing here
  // deletes them.
  QTreeView* storeView;
  QTreeView* bindingView;
  QTabBar* tabs;

  Plain() {
    kv::TfrmMain& f = *Shared().form;
    // lvCerts shows whichever store is selected, so each store is selected before its rows are
    // copied. "MY" comes last, which leaves the window on the store that BM_RowMemory copies
    // again.
    Shared().ShowStore(QStringLiteral("WebHosting"));
    stores[1].Headers =
        stores[0].Headers = {"Subject", "Issuer", "Expires", "Serial number", "Thumbprint"};
    stores[1].Rows = RowTexts(f.lvCerts);
    Shared().ShowStore(QStringLiteral("MY"));
    stores[0].Rows = RowTexts(f.lvCerts);
    bindings.Headers = {"Endpoint", "Subject", "Thumbprint", "Application ID", "Store"};
    bindings.Rows = RowTexts(f.lvBindings);
    for (QSortFilterProxyModel* p : {&storeProxy, &bindingProxy}) {
      // Column -1 makes the filter look at all columns of a row.
      p->setFilterKeyColumn(-1);
      p->setFilterCaseSensitivity(Qt::CaseInsensitive);
      p->setSortCaseSensitivity(Qt::CaseInsensitive);
    }
    storeProxy.setSourceModel(&stores[0]);
    bindingProxy.setSourceModel(&bindings);
    auto* storePage = new QWidget;
    auto* layout = new QVBoxLayout(storePage);
    tabs = new QTabBar;
    tabs->addTab("MY");
    tabs->addTab("WebHosting");
    layout->addWidget(tabs);
    storeView = new QTreeView;
    layout->addWidget(storeView);
    auto* bindingPage = new QWidget;
    auto* bl = new QVBoxLayout(bindingPage);
    bindingView = new QTreeView;
    bl->addWidget(bindingView);
    for (QTreeView* v : {storeView, bindingView}) {
      v->setRootIsDecorated(false);
      // Lets the view measure one row and use its height for all; otherwise it would have to ask
      // for the heights of 100,000 rows.
      v->setUniformRowHeights(true);
      v->setAlternatingRowColors(true);
      v->setSelectionBehavior(QAbstractItemView::SelectRows);
    }
    storeView->setModel(&storeProxy);
    bindingView->setModel(&bindingProxy);
    // The same column widths as the window's lists, kept when the tab changes.
    auto widths = [](QTreeView* v, kv::TKVListView* like) {
      for (int c = 0; c < like->columnCount(); ++c) v->setColumnWidth(c, like->columnWidth(c));
    };
    // Only after setModel, since a header without a model has no columns to size.
    widths(storeView, f.lvCerts);
    widths(bindingView, f.lvBindings);
    // Connected after the tabs are added, so adding them does not run it. widths is captured by
    // value because the local is gone when the constructor returns; the form behind f lives in the
    // Fixture, which outlives this object.
    QObject::connect(tabs, &QTabBar::currentChanged, &pages, [this, widths, &f](int i) {
      storeProxy.setSourceModel(&stores[i]);
      widths(storeView, f.lvCerts);
    });
    pages.addTab(storePage, "Stores");
    pages.addTab(bindingPage, "Bindings");
    pages.resize(1024, 700);
    pages.show();
    Fixture::Settle();
  }
};

// The constructor calls Shared(), so the Fixture is complete first and, statics being destroyed in
// reverse order, goes last.
Plain& PlainList() {
  static Plain p;
  return p;
}

// ---- switching to the binding page --------------------------------------------------------------

void BM_WindowSwitchToBindings_100k(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    f.form->Label1->click();  // back to the store page
    Fixture::Settle();
    state.ResumeTiming();
    f.form->btnSslBinding->click();
    Fixture::Settle();
  }
  // A list that is filtered or only partly filled would give a flattering time, so the result is
  // dropped unless all the bindings are there.
  if (f.form->lvBindings->Count() != kBindings) state.SkipWithError("bindings not listed whole");
  state.counters["first_show_ms"] = f.firstBindingsMs;
}
BENCHMARK(BM_WindowSwitchToBindings_100k)->Unit(benchmark::kMillisecond);

void BM_PlainSwitchToBindings_100k(benchmark::State& state) {
  // Built outside the loop, so the copying of all the rows is not timed.
  Plain& p = PlainList();
  for (auto _ : state) {
    state.PauseTiming();
    p.pages.setCurrentIndex(0);
    Fixture::Settle();
    state.ResumeTiming();
    p.pages.setCurrentIndex(1);
    Fixture::Settle();
  }
}
BENCHMARK(BM_PlainSwitchToBindings_100k)->Unit(benchmark::kMillisecond);

// ---- sorting ------------------------------------------------------------------------------------

// Each iteration one header click: subject, then thumbprint, then subject again...
void BM_WindowSortBindings_100k(benchmark::State& state) {
  Fixture& f = Shared();
  f.form->btnSslBinding->click();
  int column = 1;
  for (auto _ : state) {
    // Sends the header's signal directly, so the window's own handler does the sorting without a
    // simulated mouse click.
    emit f.form->lvBindings->ColumnClick(column);
    Fixture::Settle();
    column = column == 1 ? 2 : 1;
  }
}
BENCHMARK(BM_WindowSortBindings_100k)->Unit(benchmark::kMillisecond);

void BM_PlainSortBindings_100k(benchmark::State& state) {
  Plain& p = PlainList();
  p.pages.setCurrentIndex(1);
  int column = 1;
  for (auto _ : state) {
    p.bindingProxy.sort(column, Qt::AscendingOrder);
    Fixture::Settle();
    // The proxy returns at once when asked for the column and order it already has, so alternating
    // 1, 2, 1 makes each call a real sort.
    column = column == 1 ? 2 : 1;
  }
  // Column -1 brings back the source order, so the filter benchmark that follows does not also pay
  // for keeping rows sorted.
  p.bindingProxy.sort(-1);
}
BENCHMARK(BM_PlainSortBindings_100k)->Unit(benchmark::kMillisecond);

void BM_WindowSortCerts_50k(benchmark::State& state) {
  Fixture& f = Shared();
  f.form->Label1->click();
  f.ShowStore(QStringLiteral("MY"));
  int column = 0;
  for (auto _ : state) {
    emit f.form->lvCerts->ColumnClick(column);
    Fixture::Settle();
    // Column 0 is the subject and column 4 the thumbprint.
    column = column == 0 ? 4 : 0;
  }
}
BENCHMARK(BM_WindowSortCerts_50k)->Unit(benchmark::kMillisecond);

void BM_PlainSortCerts_50k(benchmark::State& state) {
  Plain& p = PlainList();
  p.pages.setCurrentIndex(0);
  p.tabs->setCurrentIndex(0);
  int column = 0;
  for (auto _ : state) {
    p.storeProxy.sort(column, Qt::AscendingOrder);
    Fixture::Settle();
    column = column == 0 ? 4 : 0;
  }
  p.storeProxy.sort(-1);
}
BENCHMARK(BM_PlainSortCerts_50k)->Unit(benchmark::kMillisecond);

// ---- filtering ----------------------------------------------------------------------------------

// One keystroke per iteration: "s", "si", ... "site12345", then back to empty.
const QString kTyped = QStringLiteral("site12345");

void BM_WindowFilterBindings_100k(benchmark::State& state) {
  Fixture& f = Shared();
  f.form->btnSslBinding->click();
  qsizetype n = 0;
  for (auto _ : state) {
    // Runs through 1 to 9 and then 0, a cycle of ten iterations. At 9 the endpoint of binding
    // 12345 is the only one that still matches; at 0 all the rows return.
    n = n == kTyped.size() ? 0 : n + 1;
    f.form->edBindingFilter->setText(kTyped.left(n));
    Fixture::Settle();
  }
  f.form->edBindingFilter->clear();
}
BENCHMARK(BM_WindowFilterBindings_100k)->Unit(benchmark::kMillisecond);

void BM_PlainFilterBindings_100k(benchmark::State& state) {
  Plain& p = PlainList();
  p.pages.setCurrentIndex(1);
  qsizetype n = 0;
  for (auto _ : state) {
    n = n == kTyped.size() ? 0 : n + 1;
    p.bindingProxy.setFilterFixedString(kTyped.left(n));
    Fixture::Settle();
  }
  p.bindingProxy.setFilterFixedString(QString());
}
BENCHMARK(BM_PlainFilterBindings_100k)->Unit(benchmark::kMillisecond);

// ---- back to a store tab that did not change -----------------------------------------------

void BM_WindowBackToStoreTab_50k(benchmark::State& state) {
  Fixture& f = Shared();
  f.form->Label1->click();
  for (auto _ : state) {
    state.PauseTiming();
    f.ShowStore(QStringLiteral("WebHosting"));
    Fixture::Settle();
    state.ResumeTiming();
    f.ShowStore(QStringLiteral("MY"));
    Fixture::Settle();
  }
  if (f.form->lvCerts->Count() != kMyCerts) state.SkipWithError("store not listed whole");
}
BENCHMARK(BM_WindowBackToStoreTab_50k)->Unit(benchmark::kMillisecond);

void BM_PlainBackToStoreTab_50k(benchmark::State& state) {
  Plain& p = PlainList();
  p.pages.setCurrentIndex(0);
  for (auto _ : state) {
    state.PauseTiming();
    p.tabs->setCurrentIndex(1);
    Fixture::Settle();
    state.ResumeTiming();
    p.tabs->setCurrentIndex(0);
    Fixture::Settle();
  }
}
BENCHMARK(BM_PlainBackToStoreTab_50k)->Unit(benchmark::kMillisecond);

// ---- memory per row -----------------------------------------------------------------------------

size_t HeapInUse() {
  malloc_trim(0);
  // mallinfo2 counts in size_t, while the int fields of the older mallinfo wrap on large heaps.
  return mallinfo2().uordblks;
}

// Heap held per row by each list: the window's rows (read anew into a list of their own) and
// the plain list's rows, each with its proxy and view.
void BM_RowMemory(benchmark::State& state) {
  Fixture& f = Shared();
  // Builds the plain list now if no benchmark has yet, so that its memory is not counted in the
  // first difference below.
  PlainList();
  double windowStore = 0, windowBinding = 0, plainStore = 0, plainBinding = 0;
  for (auto _ : state) {
    {
      // Each list lives in a block of its own and is gone before the next block takes its starting
      // figure. The second reading is made while the model and the view are both alive.
      const size_t before = HeapInUse();
      kv::TKVListView view;
      view.setColumns(QStringLiteral("Subject|Issuer|Expires|Serial number|Thumbprint"));
      kv::TKVListModel model;
      kv::TKVStoreLists::Fill(model, "MY", std::time(nullptr));
      view.SetListModel(&model);
      windowStore = static_cast<double>(HeapInUse() - before) / model.Count();
      // The model is declared after the view and so is destroyed first; detaching it keeps the
      // view from holding a model that no longer exists.
      view.SetListModel(nullptr);
    }
    {
      const size_t before = HeapInUse();
      TPlainModel model;
      model.Headers = PlainList().stores[0].Headers;
      model.Rows = RowTexts(f.form->lvCerts);
      QSortFilterProxyModel proxy;
      proxy.setSourceModel(&model);
      QTreeView view;
      view.setModel(&proxy);
      plainStore = static_cast<double>(HeapInUse() - before) / model.Rows.size();
    }
    {
      const size_t before = HeapInUse();
      kv::TKVListView view;
      view.setColumns(QStringLiteral("Endpoint|Subject|Thumbprint|Application ID|Store"));
      kv::TKVBindingList list;
      list.Load(&view, true);
      windowBinding = static_cast<double>(HeapInUse() - before) / view.Count();
    }
    {
      const size_t before = HeapInUse();
      TPlainModel model;
      model.Headers = PlainList().bindings.Headers;
      model.Rows = RowTexts(f.form->lvBindings);
      QSortFilterProxyModel proxy;
      proxy.setSourceModel(&model);
      QTreeView view;
      view.setModel(&proxy);
      plainBinding = static_cast<double>(HeapInUse() - before) / model.Rows.size();
    }
  }
  state.counters["window_store_B_per_row"] = windowStore;
  state.counters["plain_store_B_per_row"] = plainStore;
  state.counters["window_binding_B_per_row"] = windowBinding;
  state.counters["plain_binding_B_per_row"] = plainBinding;
}
// The counters are the result and the time is not, so one pass is enough.
BENCHMARK(BM_RowMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
