// The window from the keyboard and at a small screen's size: Enter, Delete, F5, Ctrl+F,
// Ctrl+Q, the side panel's Alt keys, Tab, the list filters and empty lists, the busy
// indicator beside the button that started the work, and pages that scroll.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "CertificateDialogs.h"
#include "KVWidgets.h"
#include "StoreTestSupport.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// The designed size, which is the smallest: with a window frame (borders and a title bar)
// it fits a 1024x768 screen.
const QSize kDesignedSize(1000, 680);
const QSize kFrameAllowance(16, 48);

}  // namespace

class KeyboardTest : public StoreAppTest {
 protected:
  TfrmMain& ActiveForm() {
    TfrmMain& f = ShownForm();
    QApplication::setActiveWindow(&f);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
    return f;
  }

  static void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  static int VisibleRows(TKVListView* view) { return view->VisibleCount(); }
};

TEST_F(KeyboardTest, TheDesignedSizeFitsASmallScreenAndPagesScrollInstead) {
  TfrmMain& f = ActiveForm();
  EXPECT_EQ(f.minimumSize(), kDesignedSize);
  EXPECT_LE(f.minimumSizeHint().width(), kDesignedSize.width());
  EXPECT_LE(f.minimumSizeHint().height(), kDesignedSize.height());
  const QSize withFrame = kDesignedSize + kFrameAllowance;
  EXPECT_LE(withFrame.width(), 1024);
  EXPECT_LE(withFrame.height(), 768);
  f.resize(kDesignedSize);
  Settle();
  ASSERT_EQ(f.size(), kDesignedSize);

  // Every page: its fields keep their own heights; what does not fit scrolls.
  for (int page = 0; page < f.pcMain->count(); ++page) {
    f.ShowPage(page);
    Settle();
    auto* scroll = f.pcMain->widget(page)->findChild<QScrollArea*>(
        f.pcMain->widget(page)->objectName() + "Scroll");
    ASSERT_NE(scroll, nullptr) << "page " << page;
    QWidget* body = scroll->widget();
    EXPECT_GE(body->height(), body->minimumSizeHint().height()) << "page " << page;
    // Wrapped notes make the body's height depend on its width.
    const int needed = body->hasHeightForWidth()
                           ? std::max(body->minimumSizeHint().height(),
                                      body->heightForWidth(scroll->viewport()->width()))
                           : body->minimumSizeHint().height();
    EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), needed > scroll->viewport()->height())
        << "page " << page << ": needs " << needed << ", shows " << scroll->viewport()->height();
  }
  // A page with more fields than the window shows scrolls rather than pushing the window.
  f.ShowPage(pgLetsEncrypt);
  auto* scroll = f.TabSheet2->findChild<QScrollArea*>("TabSheet2Scroll");
  auto* extra = new QWidget;
  extra->setMinimumHeight(800);
  scroll->widget()->layout()->addWidget(extra);
  Settle();
  EXPECT_EQ(f.size(), kDesignedSize);
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());

  // Every link of the side panel can be reached: shown, or in a panel that scrolls.
  auto* links = f.findChild<QScrollArea*>("pnlLinksScroll");
  ASSERT_NE(links, nullptr);
  EXPECT_LE(links->geometry().bottom(), f.ActivityIndicator1->y());
  EXPECT_GE(links->viewport()->height(), f.pnlLinks->minimumSizeHint().height())
      << "at the designed size the links fit without scrolling";
  f.resize(kDesignedSize.width(), 900);
  Settle();
  EXPECT_EQ(f.ActivityIndicator1->y(), f.Image1->y() - f.ActivityIndicator1->height() - 8);
  EXPECT_FALSE(links->verticalScrollBar()->isVisible());
}

// Enter in a field runs the page's main button (its first check answers); on a focused button
// it clicks that button.
TEST_F(KeyboardTest, EnterRunsThePagesMainButton) {
  TfrmMain& f = ActiveForm();
  struct Case {
    int page;
    QWidget* field;
    QString message;
  } cases[] = {
      {pgLetsEncrypt, f.edDomain, "Domain must be informed."},
      {pgGenerate, f.edCity, "Country Code must be informed."},
      {pgConvert, f.edtPassword, "Certificate File must be informed."},
      {pgAddBinding, f.edtPortNumber, "IP Address or Host Name must be informed."},
  };
  f.edDomain->clear();
  f.cbCountryCode->setCurrentIndex(-1);
  f.cbCountryCode->setEditText({});
  for (const Case& c : cases) {
    Dialogs.Messages.clear();
    f.ShowPage(c.page);
    c.field->setFocus();
    QTest::keyClick(c.field, Qt::Key_Return);
    EXPECT_EQ(Dialogs.MessageTexts(), QStringList{c.message}) << "page " << c.page;
    EXPECT_EQ(f.pcMain->currentIndex(), c.page);
  }
  // The keypad's Enter does the same.
  Dialogs.Messages.clear();
  f.ShowPage(pgConvert);
  f.edtPassword->setFocus();
  QTest::keyClick(f.edtPassword, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Certificate File must be informed."});

  // Enter in the service box adds nothing to its list of services.
  f.ShowPage(pgLetsEncrypt);
  const int services = f.cbACME->count();
  f.cbACME->setEditText("https://ca.example/dir");
  f.cbACME->setFocus();
  QTest::keyClick(f.cbACME, Qt::Key_Return);
  EXPECT_EQ(f.cbACME->count(), services);

  // On the Abort button, Enter aborts: back to the list page, no request.
  Dialogs.Messages.clear();
  f.ShowPage(pgStores);
  f.ShowPage(pgLetsEncrypt);
  f.Button2->setFocus();
  QTest::keyClick(f.Button2, Qt::Key_Return);
  EXPECT_EQ(f.pcMain->currentIndex(), pgStores);
  EXPECT_TRUE(Dialogs.Messages.empty());
}

// Delete asks the question of the delete link; Enter and a double click open the viewer.
TEST_F(KeyboardTest, DeleteEnterAndDoubleClickOnTheCertificateList) {
  AddCert("alpha.example");
  AddCert("beta.example", "20310101000000Z", {0x02});
  TfrmMain& f = ActiveForm();
  ASSERT_EQ(f.lvCerts->Count(), 2);
  const int beta = RowOf(f.lvCerts, "beta.example");
  f.lvCerts->setFocus();
  f.lvCerts->setCurrentItem(f.lvCerts->Item(beta));

  Dialogs.Answers.push_back(TModalResult::mrNo);
  QTest::keyClick(f.lvCerts, Qt::Key_Delete);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_TRUE(Dialogs.Messages[0].Text.contains("\"beta.example\""))
      << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(f.lvCerts->Count(), 2);

  Dialogs.Answers.push_back(TModalResult::mrYes);
  QTest::keyClick(f.lvCerts, Qt::Key_Delete);
  EXPECT_EQ(f.lvCerts->Count(), 1);
  EXPECT_EQ(f.lvCerts->Item(0)->Caption(), "alpha.example");

  QStringList viewed;
  auto viewer = [&](QDialog& d) {
    if (auto* v = qobject_cast<TKVCertificateViewer*>(&d)) viewed << v->windowTitle();
    return int(QDialog::Rejected);
  };
  f.lvCerts->setCurrentItem(f.lvCerts->Item(0));
  Dialogs.ModalAnswers.push_back(viewer);
  QTest::keyClick(f.lvCerts, Qt::Key_Return);
  EXPECT_EQ(viewed.size(), 1) << "Enter";
  Dialogs.ModalAnswers.push_back(viewer);
  auto doubleClick = [&](QPoint at) {
    QTest::mouseClick(f.lvCerts->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(f.lvCerts->viewport(), Qt::LeftButton, {}, at);
  };
  const QRect row = f.lvCerts->visualItemRect(f.lvCerts->Item(0));
  doubleClick(row.center());
  EXPECT_EQ(viewed.size(), 2) << "double click";
  // A double click beside the rows opens nothing.
  doubleClick(QPoint(row.center().x(), f.lvCerts->viewport()->height() - 5));
  EXPECT_EQ(viewed.size(), 2);
}

TEST_F(KeyboardTest, DeleteOnTheBindingListAsksForARow) {
  TfrmMain& f = ActiveForm();
  f.btnSslBinding->click();
  f.lvBindings->setFocus();
  QTest::keyClick(f.lvBindings, Qt::Key_Delete);
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Please select a binding to delete."});
}

// F5 reads the list of the page again; on other pages it does nothing.
TEST_F(KeyboardTest, F5RefreshesTheListShown) {
  TfrmMain& f = ActiveForm();
  ASSERT_EQ(f.lvCerts->Count(), 0);
  AddCert("later.example");  // behind the window's back
  f.ShowPage(pgGenerate);
  QTest::keyClick(f.edCity, Qt::Key_F5);
  EXPECT_EQ(f.pcMain->currentIndex(), pgGenerate);
  f.ShowPage(pgStores);
  EXPECT_EQ(f.lvCerts->Count(), 0);
  QTest::keyClick(f.lvCerts, Qt::Key_F5);
  ASSERT_EQ(f.lvCerts->Count(), 1);
  EXPECT_EQ(f.lvCerts->Item(0)->Caption(), "later.example");

  f.btnSslBinding->click();
  ASSERT_EQ(f.lvBindings->Count(), 0);
  Chain ch = MakeChain("bound.example");
  const TBytes hash =
      InstallPFXCertificate(PfxFile(ch, "bound.pfx", "pw").toStdString(), "pw", "MY");
  BindCertificate("127.0.0.1:8443", hash, StringToGUID("{4DC3E181-E14B-4A21-B022-59FC669B0914}"),
                  "MY");
  EXPECT_EQ(f.lvBindings->Count(), 0);
  QTest::keyClick(f.lvBindings, Qt::Key_F5);
  EXPECT_EQ(f.lvBindings->Count(), 1);
  EXPECT_EQ(f.pcMain->currentIndex(), pgBindings);
}

// Ctrl+F goes to the list's filter; the filter matches any column; Down goes to the first row
// it shows; a hidden row is never the selected one.
TEST_F(KeyboardTest, CtrlFFiltersTheListByAnyColumn) {
  AddCert("shop.example", "20300301120000Z", {0x0A});
  AddCert("mail.example", "20310101000000Z", {0x0B});
  AddCert("intranet.local", "20320101000000Z", {0x0C});
  TfrmMain& f = ActiveForm();
  ASSERT_EQ(f.lvCerts->Count(), 3);
  f.lvCerts->setFocus();
  f.lvCerts->setCurrentItem(f.lvCerts->Item(RowOf(f.lvCerts, "intranet.local")));
  QTest::keyClick(f.lvCerts, Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), f.edCertFilter);

  const QString thumbOfMail = f.lvCerts->Item(RowOf(f.lvCerts, "mail.example"))->SubItem(3);
  struct Case {
    QString text;
    int rows;
  } cases[] = {
      {"EXAMPLE", 2},               // subject, without regard to case
      {"2032", 1},                  // expiry column
      {thumbOfMail.mid(10, 8), 1},  // thumbprint column
      {"nothing-like-it", 0},
      {"", 3},
  };
  for (const Case& c : cases) {
    f.edCertFilter->clear();
    QTest::keyClicks(f.edCertFilter, c.text);
    EXPECT_EQ(VisibleRows(f.lvCerts), c.rows) << c.text.toStdString();
    if (c.rows == 0) {
      EXPECT_EQ(f.lvCerts->ShownEmptyText(), "No certificates match the filter");
    }
  }
  f.edCertFilter->setText("example");
  EXPECT_EQ(f.lvCerts->Selected(), nullptr) << "the selected row is hidden";
  QTest::keyClick(f.edCertFilter, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), f.lvCerts);
  ASSERT_NE(f.lvCerts->currentItem(), nullptr);
  EXPECT_FALSE(f.lvCerts->currentItem()->isHidden());
  EXPECT_TRUE(f.lvCerts->currentItem()->text(0).endsWith(".example"));

  // The filter holds for the rows of a reload.
  AddCert("new.example", "20330101000000Z", {0x0D});
  AddCert("other.local", "20330101000000Z", {0x0E});
  QTest::keyClick(f.lvCerts, Qt::Key_F5);
  EXPECT_EQ(f.lvCerts->Count(), 5);
  EXPECT_EQ(VisibleRows(f.lvCerts), 3);

  // On the binding list, its own filter.
  f.btnSslBinding->click();
  QTest::keyClick(f.lvBindings, Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), f.edBindingFilter);
}

TEST_F(KeyboardTest, EmptyListsSayWhy) {
  TfrmMain& f = ActiveForm();
  EXPECT_EQ(f.lvCerts->Count(), 0);
  EXPECT_EQ(f.lvCerts->ShownEmptyText(), "No certificates in this store");
  f.btnSslBinding->click();
  EXPECT_EQ(f.lvBindings->ShownEmptyText(), "No SSL bindings on this machine");
}

TEST_F(KeyboardTest, CtrlQQuits) {
  TfrmMain& f = ActiveForm();
  f.ShowPage(pgGenerate);
  QTest::keyClick(f.edCity, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(f.isVisible());
}

// Each link of the side panel has its own Alt key, which clicks it.
TEST_F(KeyboardTest, SideLinksHaveTheirOwnAltKeys) {
  TfrmMain& f = ActiveForm();
  QSet<QChar> keys;
  int links = 0;
  for (QPushButton* link : f.pnlLinks->findChildren<QPushButton*>()) {
    ++links;
    const QString text = link->text();
    const qsizetype amp = text.indexOf('&');
    ASSERT_GE(amp, 0) << text.toStdString();
    EXPECT_EQ(text.count('&'), 1) << text.toStdString();
    ASSERT_LT(amp + 1, text.size());
    const QChar key = text[amp + 1].toLower();
    EXPECT_TRUE(key.isLetter()) << text.toStdString();
    EXPECT_FALSE(keys.contains(key)) << "twice: " << QString(key).toStdString();
    keys.insert(key);
  }
  EXPECT_GE(links, 15);

  struct Case {
    QPushButton* link;
    int page;
  } cases[] = {{f.btnReqLetsEncrypt, pgLetsEncrypt},
               {f.btnSslBinding, pgBindings},
               {f.LinkLabel2, pgAbout},
               {f.btnGenerateCertificateRequest, pgGenerate},
               {f.Label1, pgStores}};
  for (const Case& c : cases) {
    const QString text = c.link->text();
    const QChar key = text[text.indexOf('&') + 1].toUpper();
    QTest::keyClick(&f, static_cast<Qt::Key>(key.unicode()), Qt::AltModifier);
    // A mnemonic clicks its button the way a mouse press looks: a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.pcMain->currentIndex() == c.page; }, 2000))
        << text.toStdString();
  }
}

// Tab walks a page's fields from the top down, then its buttons.
TEST_F(KeyboardTest, TabGoesThroughThePageInReadingOrder) {
  TfrmMain& f = ActiveForm();
  for (int page : {int(pgLetsEncrypt), int(pgGenerate), int(pgConvert), int(pgAddBinding)}) {
    f.ShowPage(page);
    Settle();
    QWidget* body = f.pcMain->widget(page);
    // The page's focusable fields as they stand on the screen; an editable combo box's line
    // edit stands for the box.
    auto field = [](QWidget* w) {
      auto* combo = w ? qobject_cast<QComboBox*>(w->parentWidget()) : nullptr;
      return combo && combo->focusProxy() == w ? combo : w;
    };
    QList<QWidget*> expected;
    for (QWidget* w : body->findChildren<QWidget*>()) {
      if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
          w->focusProxy())
        continue;
      if (!expected.contains(field(w))) expected << field(w);
    }
    std::stable_sort(expected.begin(), expected.end(), [&](QWidget* a, QWidget* b) {
      const QPoint pa = a->mapTo(body, QPoint(0, 0)), pb = b->mapTo(body, QPoint(0, 0));
      if (std::abs(pa.y() - pb.y()) > 8) return pa.y() < pb.y();
      return pa.x() < pb.x();
    });
    ASSERT_GE(expected.size(), 3) << "page " << page;
    expected.first()->setFocus(Qt::TabFocusReason);
    QList<QWidget*> walked{field(QApplication::focusWidget())};
    for (int i = 1; i < expected.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      walked << field(QApplication::focusWidget());
    }
    QStringList names, want;
    for (QWidget* w : walked) names << (w ? w->objectName() : "(none)");
    for (QWidget* w : expected) want << w->objectName();
    EXPECT_EQ(names, want) << "page " << page;
  }
}

// The generation runs with the indicator turning beside its button too, the button disabled;
// both come back when it is done.
TEST_F(KeyboardTest, TheBusyIndicatorShowsBesideTheButtonThatStartedTheWork) {
  TfrmMain& f = ActiveForm();
  f.btnGenerateSelfSigned->click();
  f.cbCountryCode->setEditText("GB");
  f.edCity->setText("Dover");
  f.edOrganization->setText("Smith");
  f.edOrganizationalUnit->setText("IT");
  f.edDomain2->setText("example.org");
  f.edEmail2->setText("admin@example.org");
  f.edSaveRequestTo->setText(TempPath("out") + "/");
  bool sawBusy = false;
  Dialogs.OnMessage = [&](const TShownMessage& m) {
    if (!m.Text.startsWith("Certificate file")) return;
    TKVActivityIndicator* beside = f.BesideIndicator(f.Button3);
    ASSERT_NE(beside, nullptr);
    EXPECT_TRUE(beside->isVisible());
    EXPECT_TRUE(beside->Animate());
    EXPECT_TRUE(f.ActivityIndicator1->Animate());
    EXPECT_FALSE(f.Button3->isEnabled());
    // Beside the button's row, within the page.
    EXPECT_EQ(beside->parentWidget(), f.Button3->parentWidget());
    EXPECT_GT(beside->x(), f.Button3->x());
    sawBusy = true;
  };
  f.edCity->setFocus();
  QTest::keyClick(f.edCity, Qt::Key_Return);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(
      Dialogs.Messages[0].Text.startsWith("Certificate file \"Cert.pem\" successfully created."));
  EXPECT_TRUE(sawBusy);
  EXPECT_TRUE(f.Button3->isEnabled());
  EXPECT_FALSE(f.BesideIndicator(f.Button3)->Animate());
  EXPECT_FALSE(f.BesideIndicator(f.Button3)->isVisible());

  // A failing run gives the button back too.
  Dialogs.OnMessage = nullptr;
  Dialogs.Messages.clear();
  f.edSaveRequestTo->setText(TempPath("missing-parent-file") + "/");
  std::ofstream(Temp / "missing-parent-file") << "a file, not a folder";
  f.Button3->click();
  EXPECT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(f.Button3->isEnabled());
}

// The request keeps its button disabled and the indicator beside it while it runs; an abort
// stops the indicators (the page switch) and the end of the request gives the button back.
TEST_F(KeyboardTest, TheRequestKeepsItsButtonUntilItEnds) {
  TfrmMain& f = ActiveForm();
  f.btnReqLetsEncrypt->click();
  f.cbACME->setEditText("https://127.0.0.1:1/dir");  // refused at once
  f.edDomain->setText("example.org");
  f.edEmail->setText("admin@example.org");
  f.edWorkingDir->setText(TempPath("w") + "/");
  f.edChallengeDir->setText(TempPath("c") + "/");
  f.Button1->click();
  ASSERT_NE(f.BesideIndicator(f.Button1), nullptr);
  EXPECT_TRUE(f.BesideIndicator(f.Button1)->Animate());
  EXPECT_FALSE(f.Button1->isEnabled());
  f.Button2->click();  // abort
  EXPECT_FALSE(f.BesideIndicator(f.Button1)->Animate());
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.Button1->isEnabled(); }, 60000));
  EXPECT_TRUE(Dialogs.Messages.empty()) << "an aborted request is not reported";
}

// Work started from a side link shows the side panel's indicator only.
TEST_F(KeyboardTest, SideLinksUseThePanelsOwnIndicator) {
  TfrmMain& f = ActiveForm();
  Chain ch = MakeChain("side.example");
  Dialogs.FileAnswers.push_back(PfxFile(ch, "side.pfx", "pw"));
  Dialogs.InputAnswers.push_back(QStringLiteral("pw"));
  f.btnInstall->click();
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Certificate installed successfully"});
  EXPECT_EQ(f.BesideIndicator(f.btnInstall), nullptr);
  EXPECT_TRUE(f.btnInstall->isEnabled());
  EXPECT_EQ(f.pnlLinks->findChildren<TKVActivityIndicator*>().size(), 0);
}
