// The window frame: creation, size, page switching, links, the about page.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <vector>

#include "AppTestFixture.h"
#include "KV.Common.RTL.h"
#include "KVDateFormat.h"
#include "KVWidgets.h"

using namespace kv;
using namespace kvtest;

// Checks the main window as a whole: its controls directly, its inner state through Peer, and its
// messages and opened addresses through Dialogs. Form() gives a window that need not be on screen,
// while tests that depend on visibility, focus or layout take ShownForm(). Creating the window
// runs its start-up steps, so a hook in Env has to be set before the window is made. Page numbers
// in the tables are indices into pcMain, where 0 is the store list and 4 the binding list.
class FrameTest : public AppTest {};

TEST_F(FrameTest, CreationLeavesPageZeroAndTheStartValues) {
  TfrmMain& f = Form();
  // The layout's seven pages, then the Renewals page the window adds.
  EXPECT_EQ(f.pcMain->count(), 8);
  // The order of this list is the rule being checked: ShowPage() and the pg constants address
  // pages by index, so a page moved in the layout would send links to the wrong place.
  const std::vector<QWidget*> pages = {f.TabSheet1,     f.TabSheet2,     f.TabSheet3, f.TabSheet4,
                                       f.tabSSLBinding, f.tabAddBinding, f.tabAbout};
  EXPECT_EQ(f.pcMain->widget(pgRenewals)->objectName(), "tabRenewals");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f.pcMain->widget(i), pages[i]) << "page " << i;
  EXPECT_EQ(f.pcMain->currentIndex(), 0);
  EXPECT_EQ(Peer::FSavedPage(f), 0);
  EXPECT_EQ(f.cbWebServerType->currentIndex(), 2);
  EXPECT_TRUE(Peer::FIsWin81(f));
  EXPECT_EQ(f.cbIpOrHostName->currentIndex(), 0);
  EXPECT_FALSE(Peer::FAborted(f));
  EXPECT_FALSE(Peer::FIsSelfSignedCert(f));
  EXPECT_EQ(f.windowTitle(), "KV Certificate Manager");
  // Hints stay ten seconds; certificate dates are written as 21-Mar-2026.
  for (QWidget* w : {static_cast<QWidget*>(f.cbDebugLog), static_cast<QWidget*>(f.btnInstall),
                     static_cast<QWidget*>(f.edtThumbprint)}) {
    EXPECT_EQ(w->toolTipDuration(), 10000) << w->objectName().toStdString();
  }
  EXPECT_EQ(FormatSettings().ShortDateFormat, "dd-mmm-yyyy");
  EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(FrameTest, HourglassComesBackAlsoOnAnError) {
  // The override cursor belongs to the application object, not to a window, so this test needs the
  // application but no form.
  EnsureApplication();
  ASSERT_EQ(QApplication::overrideCursor(), nullptr);
  try {
    // The hourglass lives inside the try block, so unwinding destroys it before the catch clause
    // runs. That destructor is what has to put the cursor back.
    TKVHourglass hourglass;
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    throw Exception("generation failed");
  } catch (const Exception&) {
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Opening a task page from another task page keeps the list page opened last.
TEST_F(FrameTest, ShowPageRemembersTheListPageLeftLast) {
  TfrmMain& f = Form();
  // The steps build on each other, so their order matters. The saved page changes only when the
  // page being left is 0 or 4: going from 4 to 5 saves 4, going from 5 to 1 leaves it at 4, and
  // going from 0 to 6 sets it back to 0.
  struct Step {
    int page;
    int savedAfter;
  } steps[] = {
      {1, 0},  // from the store list
      {2, 0},  // from a task page: unchanged
      {4, 0},  // from a task page
      {5, 4},  // from the binding list
      {1, 4},  // task to task
      {0, 4},  // back to the store list from a task page
      {6, 0},  // from the store list
      {4, 0},  // from the about page
      {4, 4},  // the binding list again: remembered when left, even for itself
  };
  for (const Step& s : steps) {
    f.ShowPage(s.page);
    EXPECT_EQ(f.pcMain->currentIndex(), s.page);
    EXPECT_EQ(Peer::FSavedPage(f), s.savedAfter) << "after showing page " << s.page;
  }
}

TEST_F(FrameTest, ShowPageStopsTheBusyIndicatorAndFocusesTheFirstField) {
  TfrmMain& f = ShownForm();
  // Qt gives keyboard focus to widgets of the active window only, so the focus checks below would
  // fail without this activation and wait.
  QApplication::setActiveWindow(&f);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  for (int page = 0; page < 7; ++page) {
    // Started again for each page, because the previous ShowPage() has already stopped it.
    f.ActivityIndicator1->StartAnimation();
    f.ShowPage(page);
    EXPECT_FALSE(f.ActivityIndicator1->Animate()) << "page " << page;
  }
  f.ShowPage(pgLetsEncrypt);
  EXPECT_EQ(QApplication::focusWidget(), f.edDomain);
  f.ShowPage(pgGenerate);
  EXPECT_TRUE(f.cbCountryCode->hasFocus());
}

TEST_F(FrameTest, LetsEncryptPageSelectsItemOneOnlyWhenTheServiceIsEmpty) {
  TfrmMain& f = Form();
  // An editable combo box keeps its text apart from its index, so both are cleared to make the
  // service empty.
  f.cbACME->setCurrentIndex(-1);
  f.cbACME->setEditText(QString());
  f.ShowPage(pgLetsEncrypt);
  EXPECT_EQ(f.cbACME->currentIndex(), 1);
  EXPECT_EQ(f.cbACME->currentText(), f.cbACME->itemText(1));

  // The page is left and opened again so that ShowPage() meets a service that is already filled in
  // and must leave the typed address alone.
  f.ShowPage(pgStores);
  f.cbACME->setEditText("https://acme.example/acme/");
  f.ShowPage(pgLetsEncrypt);
  EXPECT_EQ(f.cbACME->currentText(), "https://acme.example/acme/");
}

// The tabs never show, and the page control's own keys do not switch pages.
TEST_F(FrameTest, TabsNeverShowAndPageKeysDoNothing) {
  TfrmMain& f = ShownForm();
  EXPECT_FALSE(f.pcMain->tabBar()->isVisible());
  for (int page : {1, 4, 6, 0}) {
    f.ShowPage(page);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.pcMain->tabBar()->isVisible());
  }
  f.ShowPage(pgLetsEncrypt);
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Tab, Qt::ControlModifier},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
      {Qt::Key_PageDown, Qt::ControlModifier},
      {Qt::Key_PageUp, Qt::ControlModifier}};
  for (auto [key, mods] : keys) {
    // The keys go to a field inside the page. Qt passes a key that the field ignores up through
    // its parents, which is how it could reach the page control.
    QTest::keyClick(f.edDomain, key, mods);
    EXPECT_EQ(f.pcMain->currentIndex(), pgLetsEncrypt) << "key " << key;
  }
}

TEST_F(FrameTest, TheWindowCannotBeDraggedSmallerThanItsDesignedSize) {
  TfrmMain& f = ShownForm();
  EXPECT_EQ(QSize(Peer::FMinWidth(f), Peer::FMinHeight(f)), QSize(1000, 680));
  EXPECT_EQ(f.minimumSize(), QSize(1000, 680));
  // Width and height are limited separately: asking for 999x900 gives 1000x900, with the height
  // untouched, and 1300x500 gives 1300x680.
  struct Case {
    QSize asked, got;
  } cases[] = {
      {{400, 300}, {1000, 680}},
      {{999, 900}, {1000, 900}},
      {{1300, 500}, {1300, 680}},
      {{1600, 1000}, {1600, 1000}},
  };
  for (const Case& c : cases) {
    f.resize(c.asked);
    EXPECT_EQ(f.size(), c.got) << c.asked.width() << "x" << c.asked.height();
  }
}

// The busy indicator and the logo stay centred in the side panel, the logo 10 pixels above
// the panel's bottom edge and the indicator 8 pixels above the logo.
TEST_F(FrameTest, ResizeKeepsIndicatorAndLogoPlaced) {
  TfrmMain& f = ShownForm();
  // The heights include odd values, 1033 and 681, and the window both grows and shrinks, so a
  // position that was computed once and kept would show up.
  for (QSize size : {QSize(1000, 680), QSize(1400, 900), QSize(1250, 1033), QSize(1000, 681)}) {
    f.resize(size);
    // Several rounds of events let the layout settle, since handling one resize can post further
    // layout requests.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QRect client = f.pnl1->contentsRect();
    // The positions below are measured from the panel's bottom edge, so the panel must span the
    // full window height. In a 680 pixel window the logo's bottom edge then lies at 670.
    ASSERT_EQ(client.height(), size.height());
    EXPECT_EQ(f.Image1->y(), client.height() - f.Image1->height() - 10) << size.height();
    EXPECT_EQ(f.Image1->x(), (client.width() - f.Image1->width()) / 2);
    EXPECT_EQ(f.ActivityIndicator1->x(), (client.width() - f.ActivityIndicator1->width()) / 2);
    EXPECT_EQ(f.ActivityIndicator1->y(), f.Image1->y() - f.ActivityIndicator1->height() - 8);
  }
}

// Each side link reaches its page through the real click.
TEST_F(FrameTest, SideLinksSwitchPages) {
  TfrmMain& f = ShownForm();
  Dialogs.StrictAnswers = false;  // links whose pages ask for files are cancelled
  struct Link {
    QAbstractButton* button;
    int page;  // -1: stays on the page it was started from
  } links[] = {
      {f.btnReqLetsEncrypt, 1},
      {f.btnGenerateSelfSigned, 2},
      {f.btnGenerateCertificateRequest, 2},
      {f.btnConvertToPKCS12, 3},
      {f.btnSslBinding, 4},
      {f.btnAddBinding, 5},
      {f.btnDeleteBinding, 4},
      {f.LinkLabel2, 6},
      {f.Label1, 0},
      {f.btnInstall, 0},
      {f.btnExport, 0},
      {f.btnDelete, 0},
      {f.btnProperties, 0},
      {f.btnGenerateKeyPair, -1},
      {f.btnConvertToDER, -1},
  };
  for (const Link& l : links) {
    // Each link starts from the about page, so a result of 0 or 4 shows a real page change and -1
    // can be checked as "still on the about page".
    f.ShowPage(pgAbout);
    l.button->click();
    EXPECT_EQ(f.pcMain->currentIndex(), l.page < 0 ? pgAbout : l.page)
        << l.button->objectName().toStdString();
  }
  Dialogs.Clear();
}

TEST_F(FrameTest, ConversionAndBindingLinksFocusTheirFirstField) {
  TfrmMain& f = ShownForm();
  QApplication::setActiveWindow(&f);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  f.btnConvertToPKCS12->click();
  EXPECT_EQ(QApplication::focusWidget(), f.edtCertFile);
  f.btnAddBinding->click();
  EXPECT_EQ(QApplication::focusWidget(), f.edtIpAddrOrHostName);
}

TEST_F(FrameTest, AboutLinksOpenTheirAddresses) {
  TfrmMain& f = ShownForm();
  f.ShowPage(pgAbout);
  // A std::function holds the click because the buttons have click() while the two images need a
  // simulated mouse press and release.
  struct Link {
    std::function<void()> click;
    const char* url;
  } links[] = {
      {[&] { f.btnVelmoraLink->click(); }, KV_URL_PRODUCT},
      {[&] { f.LinkLabel3->click(); }, KV_URL_TOOL},
      {[&] { f.LinkLabel1->click(); }, KV_URL_FORUMS},
      {[&] { f.LinkLabel4->click(); }, KV_URL_CHAT},
      {[&] { f.LinkLabel5->click(); }, KV_URL_SOCIAL},
      {[&] { QTest::mouseClick(f.Image1, Qt::LeftButton); }, KV_URL_PRODUCT},
      {[&] { QTest::mouseClick(f.Image3, Qt::LeftButton); }, KV_URL_VENDOR},
  };
  for (const Link& l : links) {
    // Emptied for each link, so that the comparison also proves that one click opens exactly one
    // address.
    Dialogs.OpenedURLs.clear();
    l.click();
    EXPECT_EQ(Dialogs.OpenedURLs, QStringList{QString::fromLatin1(l.url)});
  }
  // A right click on the logo opens nothing.
  Dialogs.OpenedURLs.clear();
  QTest::mouseClick(f.Image1, Qt::RightButton);
  EXPECT_TRUE(Dialogs.OpenedURLs.isEmpty());
  EXPECT_EQ(f.StaticText2->text(), QStringLiteral("Version " KV_APP_VERSION));
}

// A failing start-up step is reported once; the steps after it are skipped and the window
// still opens.
TEST_F(FrameTest, FormCreateStopsAtTheFirstFailingStep) {
  // The hook sees steps 7 to 11. With 9 failing the expected run is 7, 8, 9; the value 0 matches
  // no step, so all five run and no message appears.
  for (int failing : {7, 8, 9, 10, 11, 0}) {
    std::vector<int> ran;
    // The hook is set before Form(), because the steps run while the window is created. It refers
    // to this round's own ran vector and is replaced at the start of the next round.
    Env.OnStartupStep = [&](int step) {
      ran.push_back(step);
      if (step == failing) throw Exception("Could not load library \"libcrypto.so.3\"");
    };
    Dialogs.Clear();
    // The window of the round before is dropped, otherwise Form() would not go through the
    // start-up again.
    FForm.reset();
    TfrmMain& f = Form();
    std::vector<int> expected;
    for (int s = 7; s <= (failing ? failing : 11); ++s) expected.push_back(s);
    EXPECT_EQ(ran, expected) << "failing step " << failing;
    if (failing) {
      ASSERT_EQ(Dialogs.Messages.size(), 1u);
      EXPECT_EQ(Dialogs.Messages[0].Title, "KVCertificateManager");
      EXPECT_EQ(Dialogs.Messages[0].Text, "Could not load library \"libcrypto.so.3\"");
      EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
    } else {
      EXPECT_TRUE(Dialogs.Messages.empty());
    }
    // Steps 1 to 6 were done.
    EXPECT_EQ(f.minimumSize(), QSize(1000, 680));
    EXPECT_EQ(f.cbWebServerType->currentIndex(), 2);
    // isVisible() would be false for any child of a window not on screen. isVisibleTo() asks
    // whether the tab bar would show if the window did, so it can tell a hidden bar.
    EXPECT_FALSE(f.pcMain->tabBar()->isVisibleTo(&f));
    EXPECT_EQ(f.pcMain->currentIndex(), 0);
  }
}

TEST_F(FrameTest, AnAbortInAStartUpStepIsSilentButStillEndsTheSequence) {
  std::vector<int> ran;
  Env.OnStartupStep = [&](int step) {
    ran.push_back(step);
    // EAbort ends the sequence just as another exception does, so step 9 never runs, but it leaves
    // no message behind.
    if (step == 8) throw EAbort("Operation aborted");
  };
  Form();
  EXPECT_EQ(ran, (std::vector<int>{7, 8}));
  EXPECT_TRUE(Dialogs.Messages.empty());
}

// A handler's error reaches the default error report through the real click; the window
// stays usable.
TEST_F(FrameTest, AnErrorLeavingAHandlerIsReported) {
  TfrmMain& f = Form();
  auto* probe = new QPushButton(&f);
  // RunHandler() has to catch the exception itself, since Qt does not support exceptions thrown
  // out of a slot. The value of two blanks shows that blank text counts as missing.
  QObject::connect(probe, &QPushButton::clicked, &f,
                   [&f] { f.RunHandler([] { TfrmMain::CheckRequired("  ", "Domain"); }); });
  probe->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, "Domain must be informed.");
  EXPECT_EQ(Dialogs.Messages[0].Buttons, mbOK);
  // An ordinary link is used after the error to show that the window still reacts.
  f.LinkLabel2->click();
  EXPECT_EQ(f.pcMain->currentIndex(), pgAbout);
}

// Popup menus hold their entries in order; N1 is a separator.
TEST_F(FrameTest, PopupMenusHoldTheirEntries) {
  TfrmMain& f = Form();
  auto names = [](QMenu* m) {
    QStringList n;
    // A "|" is added to the name of a separator, so the comparison below checks the kind of entry
    // together with its name and place.
    for (QAction* a : m->actions()) n << a->objectName() + (a->isSeparator() ? "|" : "");
    return n;
  };
  EXPECT_EQ(names(f.popupCert),
            (QStringList{"miProperties", "Export1", "Delete1", "CopyThubmnailtoClipboard1",
                         "miTrustAsRoot", "miRevoke"}));
  EXPECT_EQ(names(f.popupBindings),
            (QStringList{"MenuItem1", "MenuItem3", "N1|", "ShowCertificate1", "miCheckBinding",
                         "RequestForAddress1"}));
  EXPECT_EQ(f.lvCerts->PopupMenu(), f.popupCert);
  EXPECT_EQ(f.lvBindings->PopupMenu(), f.popupBindings);
}

TEST_F(FrameTest, ListsAndCombosCarryTheirColumnsAndItems) {
  TfrmMain& f = Form();
  auto headers = [](TKVListView* v) {
    QStringList h;
    for (int i = 0; i < v->columnCount(); ++i) h << v->HeaderText(i);
    return h;
  };
  EXPECT_EQ(headers(f.lvCerts),
            (QStringList{"Subject", "Issuer", "Expires", "Serial number", "Thumbprint"}));
  EXPECT_EQ(headers(f.lvBindings),
            (QStringList{"Endpoint", "Subject", "Thumbprint", "Application ID", "Store"}));
  ASSERT_EQ(f.cbACME->count(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(f.cbACME->itemText(i).endsWith('/'));
  // Item 1 is also the one that ShowPage() selects when no service is given, so an empty field
  // leads to the staging service.
  EXPECT_TRUE(f.cbACME->itemText(1).contains("staging"));
  EXPECT_TRUE(f.cbACME->isEditable());
  EXPECT_EQ(f.cbWebServerType->count(), 3);
  EXPECT_EQ(f.cbIpOrHostName->count(), 2);
  EXPECT_GT(f.cbCountryCode->count(), 200);
  for (int i = 0; i < f.cbCountryCode->count(); ++i) {
    const QString item = f.cbCountryCode->itemText(i);
    // The generation page takes the country code from the first two characters, so each item must
    // begin like "GB - ". Those five characters and a size above 5 leave at least one character
    // for the name.
    ASSERT_TRUE(item.size() > 5 && item[0].isUpper() && item[1].isUpper() &&
                item.mid(2, 3) == " - ")
        << item.toStdString();
  }
  EXPECT_EQ(f.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(f.cbDebugLog->toolTip().isEmpty());
  EXPECT_EQ(f.gb2->title(), "Generate Certificate Request");
}
