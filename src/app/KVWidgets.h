// The window's own widget kinds, and the layout loader that creates them by class name.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QUiLoader>
#include <QWidget>
#include <any>
#include <functional>

class QAction;
class QMenu;
class QTimer;

namespace kv {

// Animated busy indicator: a ring of dots turning while `animate` is set; draws nothing when
// stopped.
class TKVActivityIndicator : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool animate READ Animate WRITE setAnimate)

 public:
  explicit TKVActivityIndicator(QWidget* parent = nullptr);

  bool Animate() const { return FAnimate; }
  void setAnimate(bool on);
  void StartAnimation() { setAnimate(true); }
  void StopAnimation() { setAnimate(false); }

  QSize sizeHint() const override { return {32, 32}; }

 signals:
  // The indicator started (true) or stopped (false).
  void AnimationChanged(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer* FTimer;
  bool FAnimate = false;
  int FFrame = 0;
};

// An edit with a button at its right end (`buttonKind`: "folder", "file", "pick" or
// "generate" picks the button's picture). A click on the button emits RightButtonClick with
// the edit as sender.
class TKVButtonedEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString buttonKind READ ButtonKind WRITE setButtonKind)
  Q_PROPERTY(QString buttonToolTip READ ButtonToolTip WRITE setButtonToolTip)
  Q_PROPERTY(bool rightButtonVisible READ RightButtonVisible WRITE setRightButtonVisible)

 public:
  explicit TKVButtonedEdit(QWidget* parent = nullptr);

  QString ButtonKind() const { return FKind; }
  void setButtonKind(const QString& kind);
  QString ButtonToolTip() const;
  void setButtonToolTip(const QString& tip);
  bool RightButtonVisible() const;
  void setRightButtonVisible(bool visible);
  // The button's action (tests trigger it like a click).
  QAction* RightButton() const { return FButton; }

 signals:
  void RightButtonClick(QObject* Sender);

 private:
  QAction* FButton;
  QString FKind;
};

class TKVListView;

// A row of a TKVListView: the caption is column 0, the sub-items are the columns after it.
// `Data` is what the row carries (an identity record, a kind marker); it lives as long as the
// row.
class TKVListItem : public QTreeWidgetItem {
 public:
  TKVListItem() = default;
  QString Caption() const { return text(0); }
  QString SubItem(int index) const { return text(index + 1); }
  std::any Data;

  // Orders rows through the view's OnCompare when it has one.
  bool operator<(const QTreeWidgetItem& other) const override;
};

// Report-style list view whose sort order is given by a compare function of the window.
// Header clicks are reported through ColumnClick; the view never sorts on its own.
class TKVListView : public QTreeWidget {
  Q_OBJECT
  Q_PROPERTY(QString columnWidths READ ColumnWidths WRITE setColumnWidths)
  Q_PROPERTY(QString emptyText READ EmptyText WRITE setEmptyText)
  Q_PROPERTY(QString noMatchText READ NoMatchText WRITE setNoMatchText)

 public:
  enum class TSortType { stNone, stText };

  explicit TKVListView(QWidget* parent = nullptr);

  // Negative when the first row goes first.
  std::function<int(TKVListItem* Item1, TKVListItem* Item2)> OnCompare;

  TKVListItem* AddItem(const QString& caption, const QStringList& subItems = {});
  TKVListItem* Item(int index) const;
  int Count() const { return topLevelItemCount(); }
  // Index of the selected row; -1 when none is selected.
  int ItemIndex() const;
  void setItemIndex(int index);
  TKVListItem* Selected() const;

  // Repaints are held back between BeginUpdate and EndUpdate (they nest).
  void BeginUpdate();
  void EndUpdate();

  // stText sorts all rows through OnCompare at once; stNone leaves them where they are.
  TSortType SortType() const { return FSortType; }
  void setSortType(TSortType type);
  // Shows the sort arrow on a column header.
  void ShowSortIndicator(int column, bool descending);

  // The menu shown on a right click, after the row under the pointer is selected.
  void setPopupMenu(QMenu* menu) { FPopupMenu = menu; }
  QMenu* PopupMenu() const { return FPopupMenu; }

  QString ColumnWidths() const;
  void setColumnWidths(const QString& widths);

  // Shows only the rows holding the text in some column (without regard to case); rows added
  // or changed later are matched too. A hidden row is never the selected one. Empty: all rows.
  QString FilterText() const { return FFilterText; }
  void setFilterText(const QString& text);
  bool RowMatchesFilter(const QTreeWidgetItem* row) const;
  int VisibleCount() const;

  // Shown in the empty list: EmptyText without rows, NoMatchText when the filter hides them all.
  QString EmptyText() const { return FEmptyText; }
  void setEmptyText(const QString& text);
  QString NoMatchText() const { return FNoMatchText; }
  void setNoMatchText(const QString& text);
  // The text the list shows now instead of rows; empty while a row is shown.
  QString ShownEmptyText() const;

 signals:
  void ColumnClick(int Column);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ApplyColumnWidths();
  void ApplyFilter(QTreeWidgetItem* row);

  QMenu* FPopupMenu = nullptr;
  QString FColumnWidths;
  TSortType FSortType = TSortType::stNone;
  int FUpdateCount = 0;
  QString FFilterText;
  QString FEmptyText;
  QString FNoMatchText;
};

// A picture; a click emits Click. `artwork` names one of the program's own pictures.
class TKVImage : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString artwork READ Artwork WRITE setArtwork)

 public:
  explicit TKVImage(QWidget* parent = nullptr);
  QString Artwork() const { return FArtwork; }
  void setArtwork(const QString& name);

 signals:
  void Click();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString FArtwork;
};

// QUiLoader that also creates the widget kinds above, and QTabBar.
class TKVUiLoader : public QUiLoader {
 public:
  using QUiLoader::QUiLoader;
  QWidget* createWidget(const QString& className, QWidget* parent = nullptr,
                        const QString& name = QString()) override;
};

}  // namespace kv
