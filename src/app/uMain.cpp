/*
 * Builds the main window from the TFRMMAIN layout and runs it. The constructor loads the widget
 * tree, binds its named controls to fields, adapts and connects them, runs the start-up steps and
 * last switches off what the user has no rights for. Handlers connected through OnClick,
 * OnTriggered and OnRightButton run inside RunHandler, which turns an escaping exception into an
 * error box. FClickedButton and FWorkButton tie the side panel's busy indicator to the button that
 * began the work, since that work can outlast the click.
 */
#include "uMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "KV.Common.AppInfo.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Threads.h"
#include "KVArtwork.h"
#include "KVBindingList.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVDateFormat.h"
#include "KVInstallLayout.h"
#include "KVResources.h"
#include "KVStoreLists.h"
#include "KVWidgets.h"

namespace kv {

namespace {

constexpr int kHintHidePauseMs = 10000;

// Searches the whole tree under root by class and name. A control of another class counts as
// missing, and the throw ends the window's creation here instead of leaving a null pointer for a
// later click.
template <class T>
T* Require(QObject* root, const char* name) {
  T* child = root->findChild<T*>(QString::fromLatin1(name));
  if (!child) {
    throw Exception(std::string("The window layout has no ") + T::staticMetaObject.className() +
                    " named \"" + name + "\"");
  }
  return child;
}

}  // namespace

// ---- TKVHourglass ---------------------------------------------------------------------------

TKVHourglass::TKVHourglass() {
  // Override cursors are stacked, so nested hourglasses each take back their own. Processing
  // events lets the cursor show before the work blocks the thread; it also means that waiting
  // events are handled inside this constructor.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
}

TKVHourglass::~TKVHourglass() {
  QApplication::restoreOverrideCursor();
}

// ---- Creation -------------------------------------------------------------------------------

TfrmMain::TfrmMain(IKVDialogs& dialogs, TKVAppEnvironment environment, QWidget* parent)
    : QWidget(parent),
      FDialogs(dialogs),
      FEnvironment(std::move(environment)),
      FStoreLists(std::make_unique<TKVStoreLists>()),
      FBindingList(std::make_unique<TKVBindingList>()) {
  setObjectName(QStringLiteral("TfrmMain"));
  InitOpenSSLEarly();
  // value_or evaluates its argument in any case: the folder is probed even when the environment
  // brings its own answer, which then wins.
  FMachineDataChangeable = FEnvironment.MachineDataChangeable.value_or(
      CanChangeMachineData(FEnvironment.MachineDataDir));
  // The order is fixed: BindControls searches the tree that LoadLayout built, and the later steps
  // use the fields it fills. ApplyMachineRights comes after FormCreate so that its switching off
  // has the last word.
  LoadLayout();
  BindControls();
  AddRenewalsPage();
  DecorateFrame();
  ConnectFrame();
  FormCreate();
  ApplyMachineRights();
}

// The members, FStoreLists among them, are destroyed after this body, and the child widgets later
// still, by QWidget. Without this call the view would outlive the rows it shows.
TfrmMain::~TfrmMain() {
  // The list shows its own rows again before the rows of the stores go.
  lvCerts->SetListModel(nullptr);
}

void TfrmMain::LoadLayout() {
  // Holds the global name-space lock until the function ends, also when one of the throws below
  // leaves it.
  struct TWriteLock {
    IReadWriteSync& sync = GlobalNameSpace();
    TWriteLock() { sync.BeginWrite(); }
    ~TWriteLock() { sync.EndWrite(); }
  } lock;
  const TKVResourceModule& module =
      FEnvironment.Resources ? *FEnvironment.Resources : KVBuiltInResources();
  QByteArray stream;
  if (!ReadComponentResource(module, "TFRMMAIN", stream)) {
    throw Exception("Resource TFRMMAIN not found");
  }
  QByteArray document = stream.mid(4);
  // The buffer reads from document without copying it, so document is declared first and outlives
  // it.
  QBuffer buffer(&document);
  buffer.open(QIODevice::ReadOnly);
  TKVUiLoader loader;
  QWidget* root = loader.load(&buffer, this);
  if (!root) {
    throw Exception("The window layout cannot be built: " + loader.errorString().toStdString());
  }
  frmMain = root;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(root);
  setWindowTitle(root->windowTitle());
  // The designed size of the layout is the window's size at creation.
  resize(root->size());
}

void TfrmMain::BindControls() {
// The field's name is also the object name searched for in the layout. Renaming one without the
// other compiles, but the window then fails to open with the message from Require.
#define KV_BIND(type, name) name = Require<type>(frmMain, #name)
  KV_BIND(QFrame, pnl1);
  KV_BIND(QWidget, pnlLinks);
  KV_BIND(TKVImage, Image1);
  KV_BIND(TKVActivityIndicator, ActivityIndicator1);
  KV_BIND(QTabWidget, pcMain);
  KV_BIND(QWidget, TabSheet1);
  KV_BIND(QWidget, TabSheet2);
  KV_BIND(QWidget, TabSheet3);
  KV_BIND(QWidget, TabSheet4);
  KV_BIND(QWidget, tabSSLBinding);
  KV_BIND(QWidget, tabAddBinding);
  KV_BIND(QWidget, tabAbout);
  KV_BIND(QPushButton, Label1);
  KV_BIND(QPushButton, btnInstall);
  KV_BIND(QPushButton, btnExport);
  KV_BIND(QPushButton, btnDelete);
  KV_BIND(QPushButton, btnProperties);
  KV_BIND(QPushButton, btnReqLetsEncrypt);
  KV_BIND(QPushButton, btnGenerateSelfSigned);
  KV_BIND(QPushButton, btnGenerateCertificateRequest);
  KV_BIND(QPushButton, btnGenerateKeyPair);
  KV_BIND(QPushButton, btnConvertToPKCS12);
  KV_BIND(QPushButton, btnConvertToDER);
  KV_BIND(QPushButton, btnSslBinding);
  KV_BIND(QPushButton, btnAddBinding);
  KV_BIND(QPushButton, btnDeleteBinding);
  KV_BIND(QPushButton, LinkLabel2);

  KV_BIND(QTabBar, tcStores);
  KV_BIND(TKVListView, lvCerts);
  KV_BIND(QLineEdit, edCertFilter);
  KV_BIND(QMenu, popupCert);
  KV_BIND(QAction, miProperties);
  KV_BIND(QAction, Export1);
  KV_BIND(QAction, Delete1);
  KV_BIND(QAction, CopyThubmnailtoClipboard1);

  KV_BIND(QGroupBox, GroupBox1);
  KV_BIND(QLabel, Label3);
  KV_BIND(QLabel, Label4);
  KV_BIND(QLabel, Label5);
  KV_BIND(QLabel, Label6);
  KV_BIND(QLabel, Label7);
  KV_BIND(QLabel, Label24);
  KV_BIND(QComboBox, cbACME);
  KV_BIND(QLineEdit, edDomain);
  KV_BIND(QCheckBox, cbIncludeWWW);
  KV_BIND(QLineEdit, edEmail);
  KV_BIND(TKVButtonedEdit, edWorkingDir);
  KV_BIND(TKVButtonedEdit, edChallengeDir);
  KV_BIND(QComboBox, cbWebServerType);
  KV_BIND(QCheckBox, cbDebugLog);
  KV_BIND(QPushButton, Button1);
  KV_BIND(QPushButton, Button2);

  KV_BIND(QGroupBox, gb2);
  KV_BIND(QLabel, Label8);
  KV_BIND(QLabel, Label9);
  KV_BIND(QLabel, Label10);
  KV_BIND(QLabel, Label11);
  KV_BIND(QLabel, Label12);
  KV_BIND(QLabel, Label13);
  KV_BIND(QLabel, Label14);
  KV_BIND(QLabel, Label15);
  KV_BIND(QComboBox, cbCountryCode);
  KV_BIND(QLineEdit, edState);
  KV_BIND(QLineEdit, edCity);
  KV_BIND(QLineEdit, edOrganization);
  KV_BIND(QLineEdit, edOrganizationalUnit);
  KV_BIND(QLineEdit, edDomain2);
  KV_BIND(QCheckBox, cbIncludeWWW2);
  KV_BIND(QLineEdit, edEmail2);
  KV_BIND(TKVButtonedEdit, edSaveRequestTo);
  KV_BIND(QPushButton, Button3);
  KV_BIND(QPushButton, Button4);

  KV_BIND(QGroupBox, GroupBox2);
  KV_BIND(QLabel, Label16);
  KV_BIND(QLabel, Label17);
  KV_BIND(QLabel, Label18);
  KV_BIND(QLabel, Label19);
  KV_BIND(QLabel, Label20);
  KV_BIND(QLabel, Label23);
  KV_BIND(TKVButtonedEdit, edtCertFile);
  KV_BIND(TKVButtonedEdit, edtPrivateKeyFile);
  KV_BIND(TKVButtonedEdit, edtCAFiles);
  KV_BIND(TKVButtonedEdit, edtSavePFXTo);
  KV_BIND(QLineEdit, edtPassword);
  KV_BIND(QLineEdit, edtFriendlyName);
  KV_BIND(QPushButton, Button5);
  KV_BIND(QPushButton, Button6);

  KV_BIND(TKVListView, lvBindings);
  KV_BIND(QLineEdit, edBindingFilter);
  KV_BIND(QMenu, popupBindings);
  KV_BIND(QAction, MenuItem1);
  KV_BIND(QAction, MenuItem3);
  KV_BIND(QAction, N1);
  KV_BIND(QAction, ShowCertificate1);
  KV_BIND(QPushButton, Label2);
  KV_BIND(QComboBox, cbIpOrHostName);
  KV_BIND(QLineEdit, edtIpAddrOrHostName);
  KV_BIND(QLineEdit, edtPortNumber);
  KV_BIND(TKVButtonedEdit, edtThumbprint);
  KV_BIND(TKVButtonedEdit, edtAppId);
  KV_BIND(QPushButton, Button7);
  KV_BIND(QPushButton, Button8);

  KV_BIND(TKVImage, Image2);
  KV_BIND(TKVImage, Image3);
  KV_BIND(QGroupBox, GroupBox4);
  KV_BIND(QLabel, StaticText1);
  KV_BIND(QLabel, StaticText2);
  KV_BIND(QLabel, StaticText3);
  KV_BIND(QLabel, StaticText4);
  KV_BIND(QLabel, StaticText5);
  KV_BIND(QLabel, StaticText6);
  KV_BIND(QLabel, StaticText7);
  KV_BIND(QPushButton, btnVelmoraLink);
  KV_BIND(QPushButton, LinkLabel1);
  KV_BIND(QPushButton, LinkLabel3);
  KV_BIND(QPushButton, LinkLabel4);
  KV_BIND(QPushButton, LinkLabel5);
#undef KV_BIND
}

// What the layout cannot say: the separator, the lists' menus, the version text, cursors.
void TfrmMain::DecorateFrame() {
  N1->setSeparator(true);
  lvCerts->setPopupMenu(popupCert);
  lvBindings->setPopupMenu(popupBindings);
  StaticText2->setText(QStringLiteral("Version %1").arg(QLatin1String(KV_APP_VERSION)));
  for (QPushButton* b : frmMain->findChildren<QPushButton*>()) {
    if (b->property("kvRole").isValid()) b->setCursor(Qt::PointingHandCursor);
  }
  // eventFilter gets the panel's resizes, to place the logo and links, and the page control's
  // keys, to block its own page switching.
  pnl1->installEventFilter(this);
  pcMain->installEventFilter(this);
  AddWebServerChoices();
  // The installed icon theme's picture, else the program's own emblem.
  QIcon emblem;
  for (int px : {16, 32, 48, 64, 128, 256})
    emblem.addPixmap(PaintArtwork(QStringLiteral("emblem"), QSize(px, px), 1.0));
  setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kProgramFileName), emblem));

  // The side panel's links scroll when the window is too low for them all.
  FLinksTop = pnlLinks->y();
  // FLinksTop had to be read before this: setWidget makes pnlLinks a child of the viewport, and
  // its y would then count from there.
  FLinksScroll = new QScrollArea(pnl1);
  FLinksScroll->setObjectName(QStringLiteral("pnlLinksScroll"));
  FLinksScroll->setFrameShape(QFrame::NoFrame);
  FLinksScroll->setFocusPolicy(Qt::NoFocus);
  FLinksScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FLinksScroll->setWidgetResizable(true);
  FLinksScroll->viewport()->setAutoFillBackground(false);
  FLinksScroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                     "{ background: transparent; }"));
  FLinksScroll->setWidget(pnlLinks);
  // Behind its siblings, so that the logo and the indicator stay in front where they overlap.
  FLinksScroll->lower();
  AssignLinkMnemonics();

  // A page taller than the window scrolls: its layout and fields move into a scrolled body
  // (named <page>Body); the page itself stays the page of pcMain.
  for (int i = 0; i < pcMain->count(); ++i) {
    // The controls are bound by now; the moves below change their parents, and the bound fields go
    // on pointing at the same widgets.
    QWidget* page = pcMain->widget(i);
    if (!page->layout()) continue;
    auto* body = new QWidget;
    body->setObjectName(page->objectName() + QStringLiteral("Body"));
    body->setLayout(page->layout());  // takes the layout and the widgets it holds
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(page->objectName() + QStringLiteral("Scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes from field to field, not to the frame
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                       "{ background: transparent; }"));
    scroll->setWidget(body);
    // A widget holds one layout at a time, so this one can be set only after body took the old
    // one.
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(scroll);
  }

  // What an empty list says.
  lvCerts->setEmptyText(QStringLiteral("No certificates in this store"));
  lvCerts->setNoMatchText(QStringLiteral("No certificates match the filter"));
  lvBindings->setEmptyText(QStringLiteral("No SSL bindings on this machine"));
  lvBindings->setNoMatchText(QStringLiteral("No bindings match the filter"));
  // Enter in the service box runs the request; it adds no item to the list of services.
  cbACME->setInsertPolicy(QComboBox::NoInsert);
  DescribeLetsEncryptChoices();
}

namespace {

// A note under a field of a grid row: the field and the note share the field's cell.
QLabel* AddNoteUnder(QWidget* field, const QString& name) {
  auto* note = new QLabel;
  note->setObjectName(name);
  note->setProperty("kvRole", QStringLiteral("note"));
  note->setWordWrap(true);
  QWidget* parent = field->parentWidget();
  auto* cell = new QWidget(parent);
  auto* v = new QVBoxLayout(cell);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(3);
  auto* grid = qobject_cast<QGridLayout*>(parent->layout());
  int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
  // Read before replaceWidget, after which the grid no longer holds the field. A field in a nested
  // layout has index -1 here; row and column then keep their -1 and no caption is touched.
  if (grid) grid->getItemPosition(grid->indexOf(field), &row, &column, &rowSpan, &columnSpan);
  QLayoutItem* old = parent->layout() ? parent->layout()->replaceWidget(field, cell) : nullptr;
  if (old) {
    delete old;  // the field's former place; the field itself moves into the cell
    v->addWidget(field);
    v->addWidget(note);
    // The row's caption stays level with the field, not with the middle of field and note.
    if (QLayoutItem* caption = grid && column > 0 ? grid->itemAtPosition(row, 0) : nullptr) {
      caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      if (QWidget* label = caption->widget()) label->setMinimumHeight(field->sizeHint().height());
    }
  } else {
    delete cell;  // not in a layout: the note goes below the field
    note->setParent(parent);
    note->move(field->x(), field->geometry().bottom() + 3);
  }
  return note;
}

}  // namespace

QString TfrmMain::ACMEServiceNote(const QString& AService) {
  const QString service = AService.trimmed();
  if (service.isEmpty())
    return QStringLiteral(
        "Choose a service, or type the directory address of another ACME "
        "authority.");
  // The staging host's name does not contain the production host's, so neither test can catch the
  // other's address.
  if (service.contains(QLatin1String("acme-staging-v02.api.letsencrypt.org"), Qt::CaseInsensitive))
    return QStringLiteral(
        "Let's Encrypt staging: test certificates that no browser trusts, "
        "with generous rate limits. Try a new setup here first.");
  if (service.contains(QLatin1String("acme-v02.api.letsencrypt.org"), Qt::CaseInsensitive))
    return QStringLiteral(
        "Let's Encrypt production: certificates that browsers trust. Its rate "
        "limits are strict: a new setup is best tried on staging first.");
  // The final slash alone tells a base address from a directory address; whether the text is an
  // address at all is not checked.
  if (service.endsWith(QLatin1Char('/')))
    return QStringLiteral("The base address of another ACME v2 service.");
  return QStringLiteral("The directory address of an ACME (RFC 8555) certificate authority.");
}

QString TfrmMain::WebServerTypeNote(int AIndex) {
  const QString files = QStringLiteral(
      "Writes <domain>.crt, <domain>_private.pem and the issuer's LE.crt into the working "
      "folder");
  // The indexes follow the order of the items in the layout, so reordering those means changing
  // these cases. No selection, index -1, gets the plain sentence.
  switch (AIndex) {
    case 1:
      return files + QStringLiteral(
                         ", and the copies this server reads: cert.pem, root.pem "
                         "and key.pem.");
    case 0:
    case 2:
      return files + QStringLiteral(
                         "; install and bind the certificate, or point the server "
                         "at these files.");
    default:
      return files + QLatin1Char('.');
  }
}

// What the service items and the web server types are, said under their boxes and in the
// items' tooltips; the items themselves stay the addresses and names.
void TfrmMain::DescribeLetsEncryptChoices() {
  for (int i = 0; i < cbACME->count(); ++i)
    cbACME->setItemData(i, ACMEServiceNote(cbACME->itemText(i)), Qt::ToolTipRole);
  QLabel* serviceNote = AddNoteUnder(cbACME, QStringLiteral("lblACMEServiceNote"));
  auto showService = [this, serviceNote] {
    serviceNote->setText(ACMEServiceNote(cbACME->currentText()));
  };
  // With the note as context object the connection ends when the note is destroyed. Connecting
  // does not report the present text, hence the direct call that follows.
  connect(cbACME, &QComboBox::currentTextChanged, serviceNote, showService);
  showService();

  cbWebServerType->setToolTip(QStringLiteral(
      "The kind of web server that will use the certificate. It decides which files the request "
      "writes: only the Indy server also gets cert.pem, root.pem and key.pem."));
  for (int i = 0; i < cbWebServerType->count(); ++i)
    cbWebServerType->setItemData(i, WebServerTypeNote(i), Qt::ToolTipRole);
  QLabel* serverNote = AddNoteUnder(cbWebServerType, QStringLiteral("lblWebServerTypeNote"));
  auto showServer = [this, serverNote] {
    serverNote->setText(WebServerTypeNote(cbWebServerType->currentIndex()));
  };
  connect(cbWebServerType, &QComboBox::currentIndexChanged, serverNote, showServer);
  // FormCreate selects another item later; if that changes the index, the connection brings the
  // note up to date.
  showServer();
}

// Each link of the side panel gets an Alt key: the first letter of one of its words that no
// link above it took, else any free letter of its text.
void TfrmMain::AssignLinkMnemonics() {
  QSet<QChar> taken;
  for (int i = 0; i < pnlLinks->layout()->count(); ++i) {
    auto* link = qobject_cast<QPushButton*>(pnlLinks->layout()->itemAt(i)->widget());
    if (!link || link->text().contains(QLatin1Char('&'))) continue;
    const QString text = link->text();
    int at = -1;
    // Pass 0 tries the starts of words, pass 1 any letter. After "Install" took i, "Import" finds
    // its first letter taken in both passes and gets m, giving "I&mport".
    for (int pass = 0; pass < 2 && at < 0; ++pass) {
      for (int c = 0; c < text.size() && at < 0; ++c) {
        const bool wordStart = c == 0 || !text[c - 1].isLetterOrNumber();
        if (!text[c].isLetter() || (pass == 0 && !wordStart)) continue;
        if (!taken.contains(text[c].toLower())) at = c;
      }
    }
    // With no free letter left in its text the link goes without a key.
    if (at < 0) continue;
    taken.insert(text[at].toLower());
    link->setText(text.left(at) + QLatin1Char('&') + text.mid(at));
  }
}

void TfrmMain::ConnectFrame() {
  OnClick(LinkLabel2, &TfrmMain::LinkLabel2Click);
  OnClick(btnVelmoraLink, &TfrmMain::btnVelmoraLinkClick);
  OnClick(LinkLabel1, &TfrmMain::LinkLabel1Click);
  OnClick(LinkLabel3, &TfrmMain::LinkLabel3Click);
  OnClick(LinkLabel4, &TfrmMain::LinkLabel4Click);
  OnClick(LinkLabel5, &TfrmMain::LinkLabel5Click);
  connect(Image1, &TKVImage::Click, this, [this] { RunHandler([this] { Image1Click(); }); });
  connect(Image3, &TKVImage::Click, this, [this] { RunHandler([this] { Image3Click(); }); });
  ConnectGeneratePage();
  ConnectConvertPage();
  ConnectLetsEncryptPage();
  ConnectStoresPage();
  ConnectBindingsPage();
  ConnectKeyboard();
  // Code that does long work has just the panel's indicator to start and stop; the ring beside the
  // clicked button follows from this signal.
  connect(ActivityIndicator1, &TKVActivityIndicator::AnimationChanged, this,
          [this](bool on) { FollowBusyIndicator(on); });
}

void TfrmMain::OnClick(QAbstractButton* AButton, void (TfrmMain::*AHandler)()) {
  connect(AButton, &QAbstractButton::clicked, this, [this, AButton, AHandler] {
    // A handler can open a dialog with an event loop of its own, in which another button is
    // clicked. Saving the outer button and putting it back keeps the two clicks apart.
    QAbstractButton* const outer = FClickedButton;
    FClickedButton = AButton;
    // RunHandler lets no exception out, so the two lines after it run even when the handler fails.
    RunHandler([this, AHandler] { (this->*AHandler)(); });
    FClickedButton = outer;
    EndClick(AButton);
  });
}

// ---- Keyboard -------------------------------------------------------------------------------

namespace {

// Finds the box layout (under `layout`) that holds `w`, and w's index in it.
QBoxLayout* BoxLayoutOf(QLayout* layout, QWidget* w, int& index) {
  if (!layout) return nullptr;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == w) {
      index = i;
      // For a widget held by a grid this is null although index is set, so callers must test the
      // pointer.
      return qobject_cast<QBoxLayout*>(layout);
    }
    if (QBoxLayout* inner = BoxLayoutOf(item->layout(), w, index)) return inner;
  }
  return nullptr;
}

}  // namespace

void TfrmMain::ConnectKeyboard() {
  auto shortcut = [this](const QKeySequence& keys, QWidget* on, Qt::ShortcutContext context,
                         std::function<void()> run) {
    auto* s = new QShortcut(keys, on);
    s->setContext(context);
    connect(s, &QShortcut::activated, this, [this, run] { RunHandler(run); });
  };
  // F5: the list of the page shown, read again.
  shortcut(QKeySequence(Qt::Key_F5), this, Qt::WindowShortcut, [this] {
    // click() does nothing on a disabled button, so F5 cannot start a reading whose button is
    // switched off.
    if (pcMain->currentIndex() == pgStores) Label1->click();
    if (pcMain->currentIndex() == pgBindings) btnSslBinding->click();
  });
  // Ctrl+F: the filter over the list shown.
  shortcut(QKeySequence::Find, this, Qt::WindowShortcut, [this] {
    QLineEdit* filter = pcMain->currentIndex() == pgStores     ? edCertFilter
                        : pcMain->currentIndex() == pgBindings ? edBindingFilter
                                                               : nullptr;
    if (!filter) return;
    filter->setFocus(Qt::ShortcutFocusReason);
    filter->selectAll();
  });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this, Qt::WindowShortcut, [this] { close(); });

  // The lists: Delete deletes the selected row (through the menu's item, so with its question,
  // and not while the item is disabled); Enter and a double click open the row's certificate.
  struct TListKeys {
    TKVListView* view;
    QLineEdit* filter;
    QAction* remove;
    QAction* open;
  };
  for (const TListKeys& l : {TListKeys{lvCerts, edCertFilter, Delete1, miProperties},
                             TListKeys{lvBindings, edBindingFilter, MenuItem3, ShowCertificate1}}) {
    l.remove->setShortcut(QKeySequence::Delete);
    // Delete counts only while the list itself has the focus; in the filter it still edits text.
    // This context works for the widgets an action is added to, hence addAction.
    l.remove->setShortcutContext(Qt::WidgetShortcut);
    l.view->addAction(l.remove);
    // Copied out of l, which is gone after the loop while the lambdas live on.
    QAction* open = l.open;
    // Return is the main key, Enter the one on the keypad. In a list the shortcut takes the key
    // before keyPressEvent could click a main button.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
      shortcut(QKeySequence(key), l.view, Qt::WidgetShortcut, [open] { open->trigger(); });
    connect(l.view, &QAbstractItemView::doubleClicked, this, [open] { open->trigger(); });
    connect(l.filter, &QLineEdit::textChanged, l.view, &TKVListView::setFilterText);
    l.filter->installEventFilter(this);
  }
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The keypad's Enter carries the keypad modifier, which is masked out; with Shift, Ctrl or Alt
  // the key is left to QWidget.
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // A focused button takes Enter as a click; any other field runs the page's main button.
    QPushButton* target = qobject_cast<QPushButton*>(QApplication::focusWidget());
    // The focus may be on a field, on nothing or in another window; in these cases the page's main
    // button is the target.
    if (!target || !isAncestorOf(target)) target = MainButton(pcMain->currentIndex());
    if (target) {
      event->accept();
      // The key counts as handled even if the target is disabled and click() does nothing.
      target->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

QPushButton* TfrmMain::MainButton(int APage) const {
  switch (APage) {
    case pgLetsEncrypt:
      return Button1;
    case pgGenerate:
      return Button3;
    case pgConvert:
      return Button5;
    case pgAddBinding:
      return Button7;
    // The remaining pages have no main button, and keyPressEvent then passes the key on.
    default:
      return nullptr;
  }
}

// ---- The busy indicator beside the button that started the work -------------------------------

TKVActivityIndicator* TfrmMain::BesideIndicator(const QAbstractButton* AButton) const {
  // Null, as FWorkButton may be before any work, is simply a key that is not found.
  return FBesideIndicators.value(AButton, nullptr);
}

// Runs when the panel's indicator starts or stops. A start disables the clicked button and shows a
// ring beside it. A stop hides the ring but does not enable the button: EndClick does that for
// work done within the click, and work that goes on does it at its own end.
void TfrmMain::FollowBusyIndicator(bool AOn) {
  // Work started from the side panel has the panel's own indicator beside its link.
  if (AOn && FClickedButton && pnl1->isAncestorOf(FClickedButton)) return;
  // Work that no click started (what follows a request's end on the window's thread) has no
  // button to hold: the button of the last click is not taken, since no click would give it
  // back.
  if (AOn && !FClickedButton) return;
  if (AOn && FClickedButton && FClickedButton != FWorkButton) {
    // One button is followed at a time. When another takes over, the earlier one's ring stops, but
    // whether that button is enabled is not touched.
    if (TKVActivityIndicator* old = BesideIndicator(FWorkButton)) old->StopAnimation();
    FWorkButton = FClickedButton;
  }
  if (!FWorkButton) return;
  if (AOn) FWorkButton->setEnabled(false);
  TKVActivityIndicator* beside = BesideIndicator(FWorkButton);
  // Made at the button's first work and kept in FBesideIndicators for later ones.
  if (!beside && AOn) {
    // At the end of the button's row, so that nothing moves when it shows.
    beside = new TKVActivityIndicator(FWorkButton->parentWidget());
    beside->setObjectName(FWorkButton->objectName() + QStringLiteral("Busy"));
    beside->setFixedSize(24, 24);
    int index = -1;
    QBoxLayout* row = BoxLayoutOf(FWorkButton->parentWidget()->layout(), FWorkButton, index);
    if (row) {
      int last = index;
      // Finds the last widget of the row and skips stretches. In a row of button, button, stretch,
      // started from index 0, last becomes 1 and the ring goes in at 2, before the stretch.
      for (int i = index + 1; i < row->count(); ++i)
        if (row->itemAt(i)->widget()) last = i;
      row->insertWidget(last + 1, beside, 0, Qt::AlignVCenter);
    } else {
      beside->move(FWorkButton->geometry().right() + 8,
                   FWorkButton->geometry().center().y() - beside->height() / 2);
    }
    FBesideIndicators.insert(FWorkButton, beside);
  }
  if (!beside) return;
  beside->setVisible(AOn);
  beside->setAnimate(AOn);
}

void TfrmMain::EndClick(QAbstractButton* AButton) {
  // Work done within the click gives its button back; work that goes on (a request on its
  // worker) keeps it until the work's own end.
  const bool withoutRights = !FMachineDataChangeable && MachineChangingControls().contains(AButton);
  // A panel indicator still turning means the work has outlived the click. A button that
  // ApplyMachineRights switched off is not given back here.
  if (AButton == FWorkButton && !ActivityIndicator1->Animate() && !withoutRights)
    AButton->setEnabled(true);
}

void TfrmMain::OnTriggered(QAction* AAction, void (TfrmMain::*AHandler)()) {
  // Does not set FClickedButton, so work started from a menu shows no ring of its own and disables
  // no button.
  connect(AAction, &QAction::triggered, this,
          [this, AHandler] { RunHandler([this, AHandler] { (this->*AHandler)(); }); });
}

void TfrmMain::OnRightButton(TKVButtonedEdit* AEdit, void (TfrmMain::*AHandler)(QObject*)) {
  connect(AEdit, &TKVButtonedEdit::RightButtonClick, this, [this, AHandler](QObject* Sender) {
    RunHandler([this, AHandler, Sender] { (this->*AHandler)(Sender); });
  });
}

// Comes after the signals are connected, so the selections made here already reach the notes under
// the boxes. The tooltip time applies to the widgets that exist by now, not to later ones.
void TfrmMain::FormCreate() {
  // 1. The designed size is the smallest the window can be dragged to.
  FMinWidth = width();
  FMinHeight = height();
  ApplyMinTrackSize();
  // 2. Hints stay ten seconds.
  for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(kHintHidePauseMs);
  // 3. Host-name bindings need the newer system.
  FIsWin81 = IsWin81OrLater();
  if (!FIsWin81) cbIpOrHostName->setCurrentIndex(1);
  // 4.
  cbWebServerType->setCurrentIndex(2);
  // 5. Dates of the certificate list are written and compared in this format.
  FormatSettings().ShortDateFormat = "dd-mmm-yyyy";
  // 6. Pages are switched by the links alone.
  pcMain->tabBar()->hide();
  pcMain->setCurrentIndex(pgStores);

  // 7 to 11: the subsystems' start-up; a failing step is reported and ends the sequence.
  struct TStep {
    int number;
    void (TfrmMain::*run)();
  };
  static constexpr TStep kSteps[] = {
      {7, &TfrmMain::InitOpenSSLStep},          {8, &TfrmMain::FillStoreTabsStep},
      {9, &TfrmMain::tcStoresChange},           {10, &TfrmMain::PrepareBindingList},
      {11, &TfrmMain::LoadLetsEncryptDefaults},
  };
  // If step 9 throws, steps 10 and 11 are left out, but the error is shown here and goes no
  // further: the constructor finishes and the window still opens. An exception from OnStartupStep
  // counts as a failed step.
  try {
    for (const TStep& step : kSteps) {
      if (FEnvironment.OnStartupStep) FEnvironment.OnStartupStep(step.number);
      (this->*step.run)();
    }
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TfrmMain::ApplyMinTrackSize() {
  setMinimumSize(FMinWidth, FMinHeight);
}

void TfrmMain::FormResize() {
  const QRect client = pnl1->contentsRect();
  // With a client height of 600, a logo 40 high goes to y 550 and an indicator 32 high to 510.
  // Links that begin at 100 then get 510 - 4 - 100 = 406 pixels.
  Image1->move((client.width() - Image1->width()) / 2, client.height() - Image1->height() - 10);
  // The indicator sits above the logo, and the links take the height above the indicator.
  ActivityIndicator1->move((client.width() - ActivityIndicator1->width()) / 2,
                           Image1->y() - ActivityIndicator1->height() - 8);
  // The scroll area exists only from DecorateFrame on. In a very low window the height is held at
  // 0 instead of going negative.
  if (FLinksScroll)
    FLinksScroll->setGeometry(0, FLinksTop, client.width(),
                              std::max(0, ActivityIndicator1->y() - 4 - FLinksTop));
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  RunHandler([this] { FormResize(); });
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  // The window's own resizeEvent can come before the layouts give the panel its new size, so the
  // panel's resize places things again.
  if (watched == pnl1 && event->type() == QEvent::Resize) {
    RunHandler([this] { FormResize(); });
  } else if ((watched == edCertFilter || watched == edBindingFilter) &&
             event->type() == QEvent::KeyPress &&
             static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
    // Down from a filter goes to the first row it shows.
    TKVListView* view = watched == edCertFilter ? lvCerts : lvBindings;
    // Rows the filter hides are passed over. If none is shown, the current row stays as it was and
    // just the focus moves.
    for (int i = 0; i < view->Count(); ++i) {
      if (view->Item(i)->isHidden()) continue;
      view->setCurrentItem(view->Item(i));
      break;
    }
    view->setFocus(Qt::TabFocusReason);
    return true;
  } else if (watched == pcMain && event->type() == QEvent::KeyPress) {
    // The page control's own keys (Ctrl+Tab, Ctrl+PgUp/PgDn) would switch pages past ShowPage.
    const auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl+Shift+Tab arrives as Backtab. Returning true swallows the key; other Ctrl keys go on as
    // usual.
    if (key->modifiers() & Qt::ControlModifier) {
      switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
          return true;
        default:
          break;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

std::string TfrmMain::AppPath() const {
  return FEnvironment.AppPath.empty() ? TKVAppInfo::GetAppPath() : FEnvironment.AppPath;
}

// ---- Rights on the machine data folder ------------------------------------------------------

QList<QObject*> TfrmMain::MachineChangingControls() const {
  // Used by ApplyMachineRights to switch off and by EndClick to keep off. A new button or menu
  // item that changes machine data must be added here, or it stays usable without the rights.
  return {btnInstall,       btnDelete, Delete1, btnAddBinding,  MenuItem1,
          btnDeleteBinding, MenuItem3, Button7, btnTrustAsRoot, miTrustAsRoot};
}

QString TfrmMain::MachineRightsNotice() const {
  const QString crlf = QStringLiteral("\r\n");
  return QStringLiteral(
             "This program is running without the rights to change the machine's "
             "certificate stores and SSL bindings (%1). You can look at them, but "
             "installing, deleting and binding certificates are switched off.")
             .arg(QString::fromStdString(FEnvironment.MachineDataDir)) +
         crlf + crlf +
         QStringLiteral(
             "To change them, start the program as root, for example from a "
             "terminal with:") +
         crlf + QStringLiteral("    sudo -E %1").arg(QString::fromLatin1(kProgramFileName));
}

void TfrmMain::ApplyMachineRights() {
  if (FMachineDataChangeable) return;
  const QString tip = QStringLiteral("Needs the rights to change %1: start the program as root.")
                          .arg(QString::fromStdString(FEnvironment.MachineDataDir));
  for (QObject* o : MachineChangingControls()) {
    // Widgets and actions share no base class with setEnabled, so each kind is handled apart.
    if (auto* w = qobject_cast<QWidget*>(o)) {
      w->setEnabled(false);
      w->setToolTip(tip);
    } else if (auto* a = qobject_cast<QAction*>(o)) {
      a->setEnabled(false);
      a->setToolTip(tip);
    }
  }
  // Once, when the window is up: the message loop's first turn.
  QTimer::singleShot(0, this, [this] { ShowWarning(MachineRightsNotice()); });
}

// ---- Pages ----------------------------------------------------------------------------------

void TfrmMain::ShowPage(int AIndex) {
  const int active = pcMain->currentIndex();
  // Remembers the last list page left. Going from the stores to the add-binding page and on to
  // About keeps the stores page here, since the other two are not recorded.
  if (active == pgStores || active == pgBindings) FSavedPage = active;
  pcMain->setCurrentIndex(AIndex);
  // The bindings are listed when their page is first shown.
  if (AIndex == pgBindings && !FBindingList->Loaded()) LoadBindingList();
  // The signal this sends reaches FollowBusyIndicator, so a ring beside a button stops as well.
  ActivityIndicator1->StopAnimation();
  if (AIndex == pgLetsEncrypt) {
    edDomain->setFocus();
    // Chosen only for an empty box, so an address typed earlier is still there on coming back.
    if (cbACME->currentText().isEmpty()) cbACME->setCurrentIndex(1);
  } else if (AIndex == pgGenerate) {
    cbCountryCode->setFocus();
  }
}

void TfrmMain::LinkLabel2Click() {
  ShowPage(pgAbout);
}

void TfrmMain::Image1Click() {
  OpenURL(QStringLiteral(KV_URL_PRODUCT));
}
void TfrmMain::btnVelmoraLinkClick() {
  OpenURL(QStringLiteral(KV_URL_PRODUCT));
}
void TfrmMain::LinkLabel3Click() {
  OpenURL(QStringLiteral(KV_URL_TOOL));
}
void TfrmMain::LinkLabel1Click() {
  OpenURL(QStringLiteral(KV_URL_FORUMS));
}
void TfrmMain::LinkLabel4Click() {
  OpenURL(QStringLiteral(KV_URL_CHAT));
}
void TfrmMain::LinkLabel5Click() {
  OpenURL(QStringLiteral(KV_URL_SOCIAL));
}
void TfrmMain::Image3Click() {
  OpenURL(QStringLiteral(KV_URL_VENDOR));
}

// ---- Helpers --------------------------------------------------------------------------------

void TfrmMain::MessageBox(const QString& ATitle, const QString& AMessage, TMsgDlgType AType) {
  FDialogs.MessageDlg(this, ATitle, AMessage, AType, mbOK, mbOK);
}

void TfrmMain::ShowInfo(const QString& AMessage) {
  MessageBox(QStringLiteral("Information"), AMessage, TMsgDlgType::mtInformation);
}

void TfrmMain::ShowWarning(const QString& AMessage) {
  MessageBox(QStringLiteral("Warning"), AMessage, TMsgDlgType::mtWarning);
}

void TfrmMain::ShowError(const QString& AMessage) {
  MessageBox(QStringLiteral("Error"), AMessage, TMsgDlgType::mtError);
}

bool TfrmMain::Confirm(const QString& AMessage, TMsgDlgBtn ADefaultButton) {
  // Whatever is not Yes, closing the box included, counts as no.
  return FDialogs.MessageDlg(this, QStringLiteral("Confirm"), AMessage, TMsgDlgType::mtConfirmation,
                             mbYes | mbNo, ADefaultButton) == TModalResult::mrYes;
}

QString TfrmMain::SystemErrorText(uint32_t ACode) {
  // The kv:: is needed: without it the name would find this member, which would call itself
  // without end.
  return QString::fromStdString(kv::SystemErrorText(ACode));
}

// Gives -1 for a folder or for a name that cannot be opened, so that 0 stands for an existing
// empty file.
int64_t TfrmMain::FileSize64(const QString& AFileName) {
  // O_PATH opens without asking for any access, as far as the folders can be searched.
  const QByteArray name = AFileName.toUtf8();
  const int fd = ::open(name.constData(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void TfrmMain::CheckRequired(const QString& AText, const QString& ACaption) {
  // Codes up to 32, which are the space, tabs, line breaks and other control characters, count as
  // blank. An empty text or "   " throws, while " a" passes at its second character.
  for (QChar c : AText) {
    if (c.unicode() > 32) return;
  }
  throw Exception((ACaption + QStringLiteral(" must be informed")).toStdString());
}

void TfrmMain::CheckInputFile(const QString& AFileName, const QString& ACaption) {
  const QFileInfo info(AFileName);
  const QString head = ACaption + QStringLiteral(" \"") + AFileName + QStringLiteral("\" ");
  // A folder gets the same message as a missing file.
  if (AFileName.isEmpty() || !info.exists() || info.isDir()) {
    throw Exception((head + QStringLiteral("does not exist")).toStdString());
  }
  // Refuses a size of 0 alone; -1 says that the size could not be learned, not that the file is
  // empty.
  if (FileSize64(AFileName) == 0) {
    throw Exception((head + QStringLiteral("is an empty file")).toStdString());
  }
}

// Every feature the version check gates is supported here.
bool TfrmMain::IsWin81OrLater() {
  return true;
}

// No value means that nothing is to be shown, as for EAbort; an empty text would still be shown.
std::optional<QString> TfrmMain::ErrorReportText(std::exception_ptr AError) {
  QString message;
  try {
    std::rethrow_exception(AError);
  } catch (const EAbort&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    // Where an exception wraps another, the innermost one gives the text and the outer messages
    // are dropped. If the innermost is an EAbort, the whole chain stays silent.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested && nested->nested_ptr()) {
      return ErrorReportText(nested->nested_ptr());
    }
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error");
  }
  // A last character with a code above that of '.', 46, gets a full stop: "not found" becomes "not
  // found.". Texts ending in '.', '!' (33) or ')' (41) stay as they are.
  if (!message.isEmpty() && message.back().unicode() > '.') message += QLatin1Char('.');
  return message;
}

void TfrmMain::HandleException(std::exception_ptr AError) noexcept {
  // The function is noexcept, so an exception from the dialog would end the program if it were not
  // caught here.
  try {
    const std::optional<QString> text = ErrorReportText(AError);
    if (!text) return;
    FDialogs.MessageDlg(this, QString::fromLatin1(kApplicationTitle), *text, TMsgDlgType::mtError,
                        mbOK, mbOK);
  } catch (...) {
    // Nothing is left to report a failing report with.
  }
}

// The barrier between handlers and Qt's event dispatch, through which exceptions must not pass.
// Since it returns normally even after a failure, callers can put their clean-up on the next line,
// as OnClick does.
void TfrmMain::RunHandler(const std::function<void()>& AHandler) noexcept {
  try {
    AHandler();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

bool TfrmMain::Execute(TKVFileDialog& ADialog) {
  return FDialogs.ExecuteFileDialog(this, ADialog);
}

bool TfrmMain::Execute(TKVFolderDialog& ADialog) {
  return FDialogs.ExecuteFolderDialog(this, ADialog);
}

bool TfrmMain::InputQuery(const QString& ACaption, const QString& APrompt, QString& AValue,
                          bool AMasked) {
  return FDialogs.InputQuery(this, ACaption, APrompt, AValue, AMasked);
}

void TfrmMain::SetClipboardText(const QString& AText) {
  FDialogs.SetClipboardText(AText);
}

void TfrmMain::OpenURL(const QString& AURL) {
  FDialogs.OpenURL(this, AURL);
}

}  // namespace kv
