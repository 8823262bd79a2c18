// The window's report-style lists: rows held by a table model, a filter proxy over it, and a
// tree view that shows them. The window speaks of rows (TKVListItem) as a list view does; the
// model keeps them in the order shown, sorts them through the window's compare function and
// tells the view what changed.
#pragma once

#include <QAbstractTableModel>
#include <QBrush>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTreeView>
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QMenu;

namespace kv {

class TKVListModel;

// The colours a row can be shown in (a row's own, over the list's alternating ones).
enum class TKVRowColour : uint8_t { None, Warning, Error };

// A row: the caption is column 0, the sub-items are the columns after it. `Data` is what the
// row carries (an identity record, a kind marker); it lives as long as the row.
class TKVListItem {
 public:
  TKVListItem() = default;
  TKVListItem(const TKVListItem&) = delete;
  TKVListItem& operator=(const TKVListItem&) = delete;

  const QString& Caption() const { return text(0); }
  const QString& SubItem(int index) const { return text(index + 1); }
  // Empty for a column the row has no text in.
  const QString& text(int column) const;
  void setText(int column, const QString& text);
  int columnCount() const;

  // One tooltip for the whole row (shown over every column).
  const QString& ToolTip() const { return FToolTip; }
  QString toolTip(int /*column*/) const { return FToolTip; }
  void setToolTip(const QString& tip);

  TKVRowColour Colour() const { return FColour; }
  void setColour(TKVRowColour colour);
  // The row's brushes as the list paints them; Qt::NoBrush without a colour of its own.
  QBrush background(int column = 0) const;
  QBrush foreground(int column = 0) const;

  // A number the window's compare function may order rows by (an expiry moment), worked out
  // once when the row is made.
  bool HasSortKey() const { return FHasSortKey; }
  int64_t SortKey() const { return FSortKey; }
  void setSortKey(int64_t key) {
    FSortKey = key;
    FHasSortKey = true;
  }

  // Hidden by the list's filter.
  bool isHidden() const { return FHidden; }

  std::any Data;

 private:
  friend class TKVListModel;
  void Changed();

  TKVListModel* FModel = nullptr;
  int FRow = -1;
  QStringList FTexts;
  QString FToolTip;
  int64_t FSortKey = 0;
  bool FHasSortKey = false;
  bool FHidden = false;
  TKVRowColour FColour = TKVRowColour::None;
};

// The rows of one list, in the order shown, and its column titles. A filter marks the rows
// that do not hold its text as hidden; the view's proxy leaves those out.
class TKVListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TKVListModel(QObject* parent = nullptr);
  ~TKVListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  const QStringList& Headers() const { return FHeaders; }
  void SetHeaders(const QStringList& headers);
  void SetColumnCount(int count);

  int Count() const { return static_cast<int>(FRows.size()); }
  TKVListItem* Item(int index) const;
  // The row's index; -1 for a row of another list.
  int RowOf(const TKVListItem* item) const;
  TKVListItem* AddItem(const QString& caption, const QStringList& subItems = {});
  // Removes (and releases) the row.
  void RemoveItem(TKVListItem* item);
  void Clear();

  // Between BeginBulk and EndBulk rows may be added and removed in any number: the views
  // are told once, at the end, that the list is new.
  void BeginBulk();
  void EndBulk();

  // Orders the rows by `compare` (negative: the first goes first); rows that compare equal
  // keep their order. The selection follows its rows.
  void Sort(const std::function<int(TKVListItem*, TKVListItem*)>& compare);

  // The filter's text (trimmed); rows that hold it in no column (without regard to case) are
  // hidden. Returns whether any row changed.
  bool SetFilter(const QString& text);
  const QString& Filter() const { return FFilter; }
  bool Matches(const TKVListItem* row) const;
  int VisibleCount() const { return FVisible; }

  // The brushes of the row colours.
  static QBrush Background(TKVRowColour colour);
  static QBrush Foreground(TKVRowColour colour);

 signals:
  // Rows were hidden or shown by the filter, or changed their hidden state.
  void FilterChanged();

 private:
  friend class TKVListItem;
  void RowChanged(TKVListItem* row);
  void Renumber(size_t from);
  // Starts a reset for a change made outside the views' sight, once per bulk.
  void Touch();

  std::vector<std::unique_ptr<TKVListItem>> FRows;
  QStringList FHeaders;
  int FColumns = 0;
  QString FFilter;
  int FVisible = 0;
  int FBulk = 0;
  bool FResetting = false;
};

// Leaves out the rows the model's filter hides; the order is the model's.
class TKVListFilter : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  // The model's hidden marks changed: the rows shown follow.
  void Refilter() { invalidateRowsFilter(); }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
};

// Report-style list view whose sort order is given by a compare function of the window.
// Header clicks are reported through ColumnClick; the view never sorts on its own. Its rows
// live in a TKVListModel: its own one, or one the window hands it (SetListModel).
class TKVListView : public QTreeView {
  Q_OBJECT
  Q_PROPERTY(QString columns READ Columns WRITE setColumns)
  Q_PROPERTY(QString columnWidths READ ColumnWidths WRITE setColumnWidths)
  Q_PROPERTY(QString emptyText READ EmptyText WRITE setEmptyText)
  Q_PROPERTY(QString noMatchText READ NoMatchText WRITE setNoMatchText)

 public:
  enum class TSortType { stNone, stText };

  explicit TKVListView(QWidget* parent = nullptr);
  ~TKVListView() override;

  // Negative when the first row goes first.
  std::function<int(TKVListItem* Item1, TKVListItem* Item2)> OnCompare;

  // The rows shown. A model handed in stays the caller's; the view's own one is used when
  // none (null) is given. The filter's text is applied to a model that comes in.
  TKVListModel* ListModel() const { return FModel; }
  void SetListModel(TKVListModel* model);
  TKVListModel* OwnModel() const { return FOwnModel; }

  TKVListItem* AddItem(const QString& caption, const QStringList& subItems = {});
  TKVListItem* Item(int index) const { return FModel->Item(index); }
  int Count() const { return FModel->Count(); }
  void RemoveItem(TKVListItem* item) { FModel->RemoveItem(item); }
  void clear();
  // Index of the selected row; -1 when none is selected.
  int ItemIndex() const;
  void setItemIndex(int index);
  TKVListItem* Selected() const;
  // The current row (where the keyboard is); null for none or a hidden one.
  TKVListItem* currentItem() const;
  void setCurrentItem(TKVListItem* item);
  QRect visualItemRect(const TKVListItem* item) const;
  // The row a view index shows; null for none.
  TKVListItem* ItemAt(const QModelIndex& index) const;

  int columnCount() const { return FModel->columnCount(); }
  void setColumnCount(int count);
  QString HeaderText(int column) const;

  // Repaints are held back between BeginUpdate and EndUpdate (they nest); rows added or
  // removed meanwhile reach the view at once at the end.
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

  // The column titles, separated by '|'.
  QString Columns() const;
  void setColumns(const QString& titles);
  QString ColumnWidths() const;
  void setColumnWidths(const QString& widths);

  // Shows only the rows holding the text in some column (without regard to case); rows added
  // or changed later are matched too. A hidden row is never the selected one. Empty: all rows.
  QString FilterText() const { return FFilterText; }
  void setFilterText(const QString& text);
  bool RowMatchesFilter(const TKVListItem* row) const { return FModel->Matches(row); }
  int VisibleCount() const { return FModel->VisibleCount(); }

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
  QModelIndex ViewIndex(const TKVListItem* item, int column = 0) const;

  TKVListModel* FOwnModel;
  TKVListModel* FModel;
  TKVListFilter* FProxy;
  QMenu* FPopupMenu = nullptr;
  QString FColumnWidths;
  TSortType FSortType = TSortType::stNone;
  int FUpdateCount = 0;
  TKVListModel* FBulkModel = nullptr;  // the rows the outermost BeginUpdate holds back
  QString FFilterText;
  QString FEmptyText;
  QString FNoMatchText;
};

// Compares two texts as CompareTextNoCase compares their UTF-8 forms: A to Z without regard
// to case, everything else by code point. Negative when `a` goes first.
int CompareTextNoCaseQ(const QString& a, const QString& b) noexcept;

}  // namespace kv
