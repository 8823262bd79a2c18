// The window's own widget kinds.
#include <QAction>
#include <QSignalSpy>

#include "AppTestFixture.h"
#include "KVWidgets.h"

using namespace kv;
using namespace kvtest;

// Exercises the list view, the buttoned edit and the activity indicator, mostly as free-standing
// objects. The list view tests cover ordering, selection, row data and nested updates. The
// buttoned-edit test also opens the main form, to check the edits placed there. The fixture adds
// nothing to AppTest and only gives these tests a suite of their own.
class WidgetsTest : public AppTest {};

// Rows are ordered by the view's compare function alone, whatever the column texts say.
TEST_F(WidgetsTest, ListViewSortsThroughItsCompareFunction) {
  TKVListView view;
  view.setColumnCount(2);
  // Captions and keys disagree: by key the order is c (1), b (2), a (3), by caption it would be a,
  // b, c. The result thus shows which of them decided.
  for (auto [caption, key] : {std::pair{"b", "2"}, std::pair{"a", "3"}, std::pair{"c", "1"}}) {
    view.AddItem(caption, {key});
  }
  bool descending = false;
  int calls = 0;
  view.OnCompare = [&](TKVListItem* x, TKVListItem* y) {
    ++calls;
    const int r = x->SubItem(0).toInt() - y->SubItem(0).toInt();
    return descending ? -r : r;
  };
  auto captions = [&] {
    QString s;
    for (int i = 0; i < view.Count(); ++i) s += view.Item(i)->Caption();
    return s;
  };
  EXPECT_EQ(captions(), "bac");  // added rows keep their order until sorted
  view.setSortType(TKVListView::TSortType::stText);
  EXPECT_EQ(captions(), "cba");
  EXPECT_GT(calls, 0);
  descending = true;
  // Turning sorting off must not move rows although the direction has already changed. Only the
  // next switch to stText sorts again, giving 3, 2, 1 and so "abc".
  view.setSortType(TKVListView::TSortType::stNone);
  EXPECT_EQ(captions(), "cba");
  view.setSortType(TKVListView::TSortType::stText);
  EXPECT_EQ(captions(), "abc");
}

TEST_F(WidgetsTest, ListViewSelectionAndRowData) {
  TKVListView view;
  view.setColumnCount(5);
  EXPECT_EQ(view.ItemIndex(), -1);
  EXPECT_EQ(view.Selected(), nullptr);
  TKVListItem* first = view.AddItem("0.0.0.0:443", {"web01", "3f1e", "{GUID}", "MY"});
  first->Data = 2;
  view.AddItem("www.example.com:8443", {"web02", "a1b2", "{GUID}", "MY"})->Data = 1;
  view.setItemIndex(1);
  EXPECT_EQ(view.ItemIndex(), 1);
  EXPECT_EQ(view.Selected()->Caption(), "www.example.com:8443");
  // The cast throws unless Data holds exactly an int, so the type stored matters as well as the
  // value.
  EXPECT_EQ(std::any_cast<int>(view.Selected()->Data), 1);
  EXPECT_EQ(first->SubItem(3), "MY");
  view.setItemIndex(-1);
  EXPECT_EQ(view.ItemIndex(), -1);

  QSignalSpy clicks(&view, &TKVListView::ColumnClick);
  emit view.header()->sectionClicked(3);
  ASSERT_EQ(clicks.count(), 1);
  EXPECT_EQ(clicks[0][0].toInt(), 3);
  EXPECT_EQ(view.Count(), 2);  // a header click does not sort by itself
}

TEST_F(WidgetsTest, ListViewUpdatesNest) {
  TKVListView view;
  view.BeginUpdate();
  view.BeginUpdate();
  view.EndUpdate();
  EXPECT_FALSE(view.updatesEnabled());
  view.EndUpdate();
  EXPECT_TRUE(view.updatesEnabled());
  view.EndUpdate();  // one too many does no harm
  EXPECT_TRUE(view.updatesEnabled());
}

TEST_F(WidgetsTest, ButtonedEditReportsItselfAsSender) {
  TKVButtonedEdit edit;
  QSignalSpy clicks(&edit, &TKVButtonedEdit::RightButtonClick);
  edit.RightButton()->trigger();
  ASSERT_EQ(clicks.count(), 1);
  // The signal carries the edit and not its inner action, so a handler shared by several edits can
  // tell them apart.
  EXPECT_EQ(clicks[0][0].value<QObject*>(), &edit);
  edit.setRightButtonVisible(false);
  EXPECT_FALSE(edit.RightButtonVisible());

  TfrmMain& f = Form();
  for (TKVButtonedEdit* e :
       {f.edWorkingDir, f.edChallengeDir, f.edSaveRequestTo, f.edtCertFile, f.edtPrivateKeyFile,
        f.edtCAFiles, f.edtSavePFXTo, f.edtThumbprint, f.edtAppId}) {
    EXPECT_FALSE(e->ButtonKind().isEmpty()) << e->objectName().toStdString();
    EXPECT_TRUE(e->RightButtonVisible()) << e->objectName().toStdString();
  }
}

TEST_F(WidgetsTest, ActivityIndicatorAnimatesOnlyWhenAsked) {
  TKVActivityIndicator indicator;
  EXPECT_FALSE(indicator.Animate());
  indicator.StartAnimation();
  EXPECT_TRUE(indicator.Animate());
  EXPECT_TRUE(indicator.property("animate").toBool());
  // Setting an undeclared name would only create a dynamic property and leave the animation
  // running, so this also proves that animate is a declared, writable property.
  indicator.setProperty("animate", false);
  EXPECT_FALSE(indicator.Animate());
}
