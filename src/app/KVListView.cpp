/*
 * Shows a flat list of text rows in a tree view: a model owns the rows, a proxy passes on those
 * the filter leaves visible, and the view translates between rows and proxy indexes. Each row
 * stores whether it is hidden; the model works that out when a row is added or changed or the
 * filter text changes, and the proxy merely reads it. Rows also store their own position, which
 * must be renumbered after a removal or a sort. Between BeginBulk and EndBulk, added, removed and
 * cleared rows are folded into one model reset. Item indexes count model rows, hidden ones
 * included, whereas the view's QModelIndex values belong to the proxy.
 */
#include "KVListView.h"

#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <algorithm>

namespace kv {

namespace {

// text() returns a reference, so a missing column needs a string that outlives the call.
const QString& NoText() {
  static const QString empty;
  return empty;
}

// Row colours: rows that run out soon, and expired ones.
const QColor kWarningBack(0xFF, 0xF4, 0xCE), kWarningText(0x6B, 0x45, 0x00);
const QColor kErrorBack(0xFD, 0xE7, 0xE9), kErrorText(0xA4, 0x26, 0x2C);

// A UTF-16 code unit moved so that units compare in the order of the code points they spell
// (surrogates, which spell code points above U+FFFF, go after U+E000..U+FFFF).
inline int CodePointOrder(char16_t u) {
  // The two blocks swap places without overlapping: U+E000..U+FFFF become 0xD800..0xF7FF, and the
  // surrogates 0xD800..0xDFFF become 0xF800..0xFFFF.
  if (u < 0xD800) return u;
  return u >= 0xE000 ? u - 0x800 : u + 0x2000;
}

}  // namespace

// Folds ASCII letters only, so the result does not depend on the locale, and "ä" and "Ä" stay
// different. For "abc" and "ABD" the first two pairs fold to equal letters and the third gives 'C'
// - 'D' = -1. When one text is the start of the other, the shorter goes first.
int CompareTextNoCaseQ(const QString& a, const QString& b) noexcept {
  const qsizetype n = std::min(a.size(), b.size());
  const char16_t* pa = reinterpret_cast<const char16_t*>(a.constData());
  const char16_t* pb = reinterpret_cast<const char16_t*>(b.constData());
  for (qsizetype i = 0; i < n; ++i) {
    char16_t ca = pa[i], cb = pb[i];
    if (ca == cb) continue;
    // Folding goes to upper case, which places '_' (0x5F) after the ASCII letters: 'a' counts as
    // 0x41.
    if (ca >= u'a' && ca <= u'z') ca = static_cast<char16_t>(ca - 32);
    if (cb >= u'a' && cb <= u'z') cb = static_cast<char16_t>(cb - 32);
    if (ca != cb) return CodePointOrder(ca) - CodePointOrder(cb);
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// ---- TKVListItem ----------------------------------------------------------------------------

const QString& TKVListItem::text(int column) const {
  return column >= 0 && column < FTexts.size() ? FTexts[column] : NoText();
}

// Missing columns before `column` are filled with empty texts: setting column 3 of a row that has
// one text adds columns 1 to 3. A negative column is ignored.
void TKVListItem::setText(int column, const QString& text) {
  if (column < 0) return;
  while (FTexts.size() <= column) FTexts.append(QString());
  FTexts[column] = text;
  Changed();
}

// A row that is in no model yet can only count its own texts.
int TKVListItem::columnCount() const {
  return FModel ? FModel->columnCount() : static_cast<int>(FTexts.size());
}

void TKVListItem::setToolTip(const QString& tip) {
  FToolTip = tip;
  Changed();
}

void TKVListItem::setColour(TKVRowColour colour) {
  FColour = colour;
  Changed();
}

QBrush TKVListItem::background(int) const {
  return TKVListModel::Background(FColour);
}

QBrush TKVListItem::foreground(int) const {
  return TKVListModel::Foreground(FColour);
}

void TKVListItem::Changed() {
  if (FModel) FModel->RowChanged(this);
}

// ---- TKVListModel ---------------------------------------------------------------------------

TKVListModel::TKVListModel(QObject* parent) : QAbstractTableModel(parent) {}

TKVListModel::~TKVListModel() = default;

int TKVListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so anything asked below a valid index is empty, as Qt expects of a
  // table.
  return parent.isValid() ? 0 : Count();
}

int TKVListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : FColumns;
}

QVariant TKVListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const TKVListItem& row = *FRows[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return row.text(index.column());
    case Qt::ToolTipRole:
      return row.FToolTip.isEmpty() ? QVariant() : QVariant(row.FToolTip);
    case Qt::BackgroundRole:
      // An invalid value leaves an uncoloured row to the view's own colours.
      return row.FColour == TKVRowColour::None ? QVariant() : QVariant(Background(row.FColour));
    case Qt::ForegroundRole:
      return row.FColour == TKVRowColour::None ? QVariant() : QVariant(Foreground(row.FColour));
    default:
      return {};
  }
}

QVariant TKVListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section >= 0 && section < FHeaders.size() ? FHeaders[section] : QString();
}

void TKVListModel::SetHeaders(const QStringList& headers) {
  FHeaders = headers;
  // The columns are brought to the number of titles first, so the header change announced next
  // names sections that exist.
  SetColumnCount(static_cast<int>(headers.size()));
  emit headerDataChanged(Qt::Horizontal, 0, std::max(0, FColumns - 1));
}

void TKVListModel::SetColumnCount(int count) {
  count = std::max(0, count);
  if (count == FColumns) return;
  if (count > FColumns) {
    // Qt wants the first and last column of the change: growing from 2 to 5 announces 2 to 4, and
    // shrinking from 5 to 2 announces the same range as removed.
    beginInsertColumns(QModelIndex(), FColumns, count - 1);
    FColumns = count;
    endInsertColumns();
  } else {
    beginRemoveColumns(QModelIndex(), count, FColumns - 1);
    FColumns = count;
    endRemoveColumns();
  }
}

TKVListItem* TKVListModel::Item(int index) const {
  return index >= 0 && index < Count() ? FRows[static_cast<size_t>(index)].get() : nullptr;
}

// Opens the reset at the first change of a bulk rather than in BeginBulk, so a bulk that changes
// no rows resets nothing. It has to run before FRows is altered.
void TKVListModel::Touch() {
  if (FBulk > 0 && !FResetting) {
    beginResetModel();
    FResetting = true;
  }
}

TKVListItem* TKVListModel::AddItem(const QString& caption, const QStringList& subItems) {
  auto row = std::make_unique<TKVListItem>();
  row->FTexts.reserve(subItems.size() + 1);
  row->FTexts.append(caption);
  row->FTexts.append(subItems);
  // The proxy reads FHidden while endInsertRows runs, so the filter must be answered before the
  // row goes in.
  row->FHidden = !Matches(row.get());
  row->FModel = this;
  row->FRow = Count();
  TKVListItem* added = row.get();
  FVisible += added->FHidden ? 0 : 1;
  if (FBulk > 0) {
    Touch();
    FRows.push_back(std::move(row));
  } else {
    beginInsertRows(QModelIndex(), Count(), Count());
    FRows.push_back(std::move(row));
    endInsertRows();
  }
  return added;
}

// Trusts the stored position only if that slot really holds the item, which saves a search through
// the rows. Null, or a row of another model, gives -1. The item must still exist, because its own
// fields are read.
int TKVListModel::RowOf(const TKVListItem* item) const {
  if (!item || item->FModel != this || item->FRow < 0 || item->FRow >= Count() ||
      FRows[static_cast<size_t>(item->FRow)].get() != item)
    return -1;
  return item->FRow;
}

// Only rows from `from` on have moved: after row 3 is removed, rows 0 to 2 keep their numbers.
void TKVListModel::Renumber(size_t from) {
  for (size_t i = from; i < FRows.size(); ++i) FRows[i]->FRow = static_cast<int>(i);
}

void TKVListModel::RemoveItem(TKVListItem* item) {
  const int r = RowOf(item);
  if (r < 0) return;
  // Counted before the erase below, which destroys the item; pointers to it are invalid
  // afterwards.
  FVisible -= item->FHidden ? 0 : 1;
  if (FBulk > 0) {
    Touch();
    FRows.erase(FRows.begin() + r);
  } else {
    beginRemoveRows(QModelIndex(), r, r);
    FRows.erase(FRows.begin() + r);
    endRemoveRows();
  }
  Renumber(static_cast<size_t>(r));
}

void TKVListModel::Clear() {
  if (FRows.empty()) return;
  if (FBulk > 0) {
    Touch();
    FRows.clear();
  } else {
    beginResetModel();
    FRows.clear();
    endResetModel();
  }
  FVisible = 0;
}

// Bulks may be nested; the counter lets only the outermost EndBulk close the reset.
void TKVListModel::BeginBulk() {
  ++FBulk;
}

void TKVListModel::EndBulk() {
  // An EndBulk without a matching BeginBulk is ignored.
  if (FBulk == 0 || --FBulk > 0) return;
  if (FResetting) {
    FResetting = false;
    endResetModel();
  }
}

// Reorders the owning pointers, not the items, so a TKVListItem* held elsewhere stays valid. Rows
// that compare equal keep their order, so sorting by one column and then by another leaves the
// first order within ties.
void TKVListModel::Sort(const std::function<int(TKVListItem*, TKVListItem*)>& compare) {
  if (FRows.size() < 2) return;
  auto less = [&compare](const std::unique_ptr<TKVListItem>& a,
                         const std::unique_ptr<TKVListItem>& b) {
    return compare(a.get(), b.get()) < 0;
  };
  if (FResetting) {  // the views see the rows at the end of the bulk
    std::stable_sort(FRows.begin(), FRows.end(), less);
    Renumber(0);
    return;
  }
  // The proxy creates persistent indexes of its own in answer to this signal, so the list of them
  // must be read after it.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<TKVListItem*> rows;
  rows.reserve(static_cast<size_t>(before.size()));
  // A persistent index knows only a row number, so the item behind each is noted before the sort
  // and its new position looked up afterwards. An item that moves from row 2 to row 0 turns (2, c)
  // into (0, c), and the selection stays with the item.
  for (const QModelIndex& i : before) rows.push_back(Item(i.row()));
  std::stable_sort(FRows.begin(), FRows.end(), less);
  Renumber(0);
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype i = 0; i < before.size(); ++i)
    after.append(rows[static_cast<size_t>(i)]
                     ? createIndex(rows[static_cast<size_t>(i)]->FRow, before[i].column())
                     : QModelIndex());
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// One column that holds the filter text is enough; the tool tip is not searched.
bool TKVListModel::Matches(const TKVListItem* row) const {
  if (FFilter.isEmpty()) return true;
  for (const QString& t : row->FTexts)
    if (t.contains(FFilter, Qt::CaseInsensitive)) return true;
  return false;
}

// Returns whether the state of any row changed, not whether the text did; the view rebuilds the
// proxy's mapping only on true.
bool TKVListModel::SetFilter(const QString& text) {
  const QString filter = text.trimmed();
  if (filter == FFilter) return false;
  // A longer text that holds the old one can only hide more rows.
  const bool narrower = !FFilter.isEmpty() && filter.contains(FFilter, Qt::CaseInsensitive);
  FFilter = filter;
  bool changed = false;
  int visible = 0;
  for (const auto& row : FRows) {
    // Going from "ab" to "abc", a hidden row stays hidden untested; going back, every row is
    // tested again.
    if (!(narrower && row->FHidden)) {
      const bool hidden = !Matches(row.get());
      changed = changed || hidden != row->FHidden;
      row->FHidden = hidden;
    }
    visible += row->FHidden ? 0 : 1;
  }
  FVisible = visible;
  if (changed) emit FilterChanged();
  return changed;
}

// Any edit of a row can change whether it matches, so the filter is asked again and FVisible kept
// in step, even during a reset.
void TKVListModel::RowChanged(TKVListItem* row) {
  const bool hidden = !Matches(row);
  if (hidden != row->FHidden) {
    FVisible += hidden ? -1 : 1;
    row->FHidden = hidden;
  }
  // During a reset the views read everything anew at its end, and without columns there is no
  // valid index to report.
  if (FResetting || FColumns == 0) return;
  emit dataChanged(index(row->FRow, 0), index(row->FRow, FColumns - 1));
}

QBrush TKVListModel::Background(TKVRowColour colour) {
  switch (colour) {
    case TKVRowColour::Warning:
      return QBrush(kWarningBack);
    case TKVRowColour::Error:
      return QBrush(kErrorBack);
    default:
      return QBrush();
  }
}

QBrush TKVListModel::Foreground(TKVRowColour colour) {
  switch (colour) {
    case TKVRowColour::Warning:
      return QBrush(kWarningText);
    case TKVRowColour::Error:
      return QBrush(kErrorText);
    default:
      return QBrush();
  }
}

// ---- TKVListFilter --------------------------------------------------------------------------

bool TKVListFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (sourceParent.isValid()) return false;
  // The cast is unchecked, so the proxy's source may only be a TKVListModel.
  const auto* model = static_cast<const TKVListModel*>(sourceModel());
  const TKVListItem* row = model ? model->Item(sourceRow) : nullptr;
  return row && !row->isHidden();
}

// ---- TKVListView ----------------------------------------------------------------------------

TKVListView::TKVListView(QWidget* parent)
    : QTreeView(parent),
      FOwnModel(new TKVListModel(this)),
      FModel(FOwnModel),
      FProxy(new TKVListFilter(this)) {
  // Makes the proxy test a row again on dataChanged; this is how a changed text shows or hides its
  // row.
  FProxy->setDynamicSortFilter(true);
  FProxy->setSourceModel(FModel);
  setModel(FProxy);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  // The proxy does not sort; rows appear in the order Sort gives the model, and a header click is
  // passed to ColumnClick.
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A header sends sectionClicked only while its sections are clickable.
  header()->setSectionsClickable(true);
  header()->setHighlightSections(false);
  header()->setStretchLastSection(true);
  connect(header(), &QHeaderView::sectionClicked, this, &TKVListView::ColumnClick);
  // The layout gives the widths before the columns: apply them as columns arrive.
  connect(header(), &QHeaderView::sectionCountChanged, this, [this] { ApplyColumnWidths(); });
  // A list that is filled anew keeps the widths and the sort arrow it had.
  auto widths = std::make_shared<std::vector<int>>();
  // The two handlers below share these values through the captured pointers, since plain locals
  // would be gone once the constructor returns.
  auto arrow = std::make_shared<std::pair<int, Qt::SortOrder>>();
  auto shown = std::make_shared<bool>(false);
  connect(FProxy, &QAbstractItemModel::modelAboutToBeReset, this, [this, widths, arrow, shown] {
    widths->clear();
    for (int c = 0; c < header()->count(); ++c) widths->push_back(header()->sectionSize(c));
    *arrow = {header()->sortIndicatorSection(), header()->sortIndicatorOrder()};
    *shown = header()->isSortIndicatorShown();
  });
  connect(FProxy, &QAbstractItemModel::modelReset, this, [this, widths, arrow, shown] {
    for (int c = 0; c < header()->count() && c < static_cast<int>(widths->size()); ++c)
      header()->resizeSection(c, (*widths)[static_cast<size_t>(c)]);
    header()->setSortIndicatorShown(*shown);
    header()->setSortIndicator(arrow->first, arrow->second);
  });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    if (!FPopupMenu) return;
    const QModelIndex at = indexAt(pos);
    // A right click first makes the row under the pointer current, so the menu applies to it; a
    // click on the empty area keeps the current row.
    if (at.isValid()) setCurrentIndex(at);
    FPopupMenu->popup(viewport()->mapToGlobal(pos));
  });
}

TKVListView::~TKVListView() {
  // The proxy goes before a model handed in by the window.
  FProxy->setSourceModel(nullptr);
}

// Null returns to the view's own model. The view does not take ownership of `model`.
void TKVListView::SetListModel(TKVListModel* model) {
  if (!model) model = FOwnModel;
  if (model == FModel) return;
  if (model->Headers().isEmpty()) model->SetHeaders(FOwnModel->Headers());
  // The filter is applied before the proxy is connected, so the rows already carry the right
  // hidden state when it maps them.
  model->SetFilter(FFilterText);
  FModel = model;
  // setSourceModel resets the header, so widths and sort arrow are read before it and put back
  // afterwards.
  const QList<int> widths = [this] {
    QList<int> w;
    for (int c = 0; c < header()->count(); ++c) w << header()->sectionSize(c);
    return w;
  }();
  const bool arrowShown = header()->isSortIndicatorShown();
  const int arrowColumn = header()->sortIndicatorSection();
  const Qt::SortOrder arrowOrder = header()->sortIndicatorOrder();
  FProxy->setSourceModel(model);
  for (int c = 0; c < header()->count() && c < widths.size(); ++c)
    header()->resizeSection(c, widths[c]);
  header()->setSortIndicatorShown(arrowShown);
  header()->setSortIndicator(arrowColumn, arrowOrder);
  viewport()->update();
}

TKVListItem* TKVListView::AddItem(const QString& caption, const QStringList& subItems) {
  return FModel->AddItem(caption, subItems);
}

void TKVListView::clear() {
  FModel->Clear();
}

// Leads from a model row to the proxy's index; a null, hidden or foreign row gives an invalid one.
QModelIndex TKVListView::ViewIndex(const TKVListItem* item, int column) const {
  if (!item || item->isHidden()) return {};
  const int r = FModel->RowOf(item);
  return r < 0 ? QModelIndex() : FProxy->mapFromSource(FModel->index(r, column));
}

TKVListItem* TKVListView::ItemAt(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  return FModel->Item(FProxy->mapToSource(index).row());
}

// The result is a model row, or -1 without a selection: with rows 0 and 1 hidden, selecting the
// topmost shown row gives 2.
int TKVListView::ItemIndex() const {
  if (!selectionModel()) return -1;
  const QModelIndexList rows = selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  return FProxy->mapToSource(rows.first()).row();
}

// An index outside the list, such as -1, clears the selection.
void TKVListView::setItemIndex(int index) {
  if (TKVListItem* row = Item(index)) {
    setCurrentItem(row);
  } else {
    clearSelection();
    setCurrentIndex(QModelIndex());
  }
}

TKVListItem* TKVListView::Selected() const {
  return Item(ItemIndex());
}

TKVListItem* TKVListView::currentItem() const {
  return ItemAt(currentIndex());
}

void TKVListView::setCurrentItem(TKVListItem* item) {
  const QModelIndex at = ViewIndex(item);
  // A hidden row has no index in the view, so asking for it clears the selection instead of
  // keeping the old one.
  if (!at.isValid()) {
    clearSelection();
    setCurrentIndex(QModelIndex());
    return;
  }
  setCurrentIndex(at);
}

QRect TKVListView::visualItemRect(const TKVListItem* item) const {
  const QModelIndex first = ViewIndex(item, 0);
  if (!first.isValid()) return {};
  // Joins the cells of all columns, since visualRect covers one cell only.
  QRect r = visualRect(first);
  for (int c = 1; c < FModel->columnCount(); ++c)
    r = r.united(visualRect(first.siblingAtColumn(c)));
  return r;
}

void TKVListView::setColumnCount(int count) {
  FModel->SetColumnCount(count);
}

QString TKVListView::HeaderText(int column) const {
  return FModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

void TKVListView::BeginUpdate() {
  if (FUpdateCount++ > 0) return;
  setUpdatesEnabled(false);
  // Remembered because SetListModel may switch FModel before EndUpdate, which must close the bulk
  // on the model where it was opened.
  FBulkModel = FModel;
  FBulkModel->BeginBulk();
}

void TKVListView::EndUpdate() {
  if (FUpdateCount == 0 || --FUpdateCount > 0) return;
  FBulkModel->EndBulk();
  FBulkModel = nullptr;
  setUpdatesEnabled(true);
}

// Sorts once, at the call: rows added later stand at the end until it is called again. OnCompare
// takes precedence over the plain, case-sensitive order of the captions.
void TKVListView::setSortType(TSortType type) {
  FSortType = type;
  if (type != TSortType::stText) return;
  if (OnCompare) {
    FModel->Sort(OnCompare);
  } else {
    FModel->Sort([](TKVListItem* a, TKVListItem* b) { return a->Caption().compare(b->Caption()); });
  }
}

void TKVListView::ShowSortIndicator(int column, bool descending) {
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

QString TKVListView::Columns() const {
  return FOwnModel->Headers().join(QLatin1Char('|'));
}

void TKVListView::setColumns(const QString& titles) {
  const QStringList list = titles.split(QLatin1Char('|'));
  // The view's own model gets the titles even while another is shown, because Columns reads them
  // there and SetListModel copies them to a model without titles.
  FOwnModel->SetHeaders(list);
  if (FModel != FOwnModel) FModel->SetHeaders(list);
  ApplyColumnWidths();
}

QString TKVListView::ColumnWidths() const {
  return FColumnWidths;
}

void TKVListView::setColumnWidths(const QString& widths) {
  FColumnWidths = widths;
  ApplyColumnWidths();
}

// Widths beyond the present columns wait: "80,120,60" with two columns sets the first two, and the
// third follows when a column arrives and this runs again.
void TKVListView::ApplyColumnWidths() {
  const QStringList parts = FColumnWidths.split(QLatin1Char(','), Qt::SkipEmptyParts);
  for (int i = 0; i < parts.size() && i < columnCount(); ++i) {
    setColumnWidth(i, parts[i].trimmed().toInt());
  }
}

void TKVListView::setFilterText(const QString& text) {
  FFilterText = text.trimmed();
  // Rows the filter hides leave the view at once (their selection with them); a whole new
  // mapping costs one pass over the rows, however many of them changed.
  if (FModel->SetFilter(FFilterText)) FProxy->invalidate();
  viewport()->update();
}

void TKVListView::setEmptyText(const QString& text) {
  FEmptyText = text;
  viewport()->update();
}

void TKVListView::setNoMatchText(const QString& text) {
  FNoMatchText = text;
  viewport()->update();
}

// A list without rows and a list whose rows are all filtered out get different texts; with a
// visible row there is none.
QString TKVListView::ShownEmptyText() const {
  if (Count() == 0) return FEmptyText;
  return VisibleCount() == 0 ? FNoMatchText : QString();
}

void TKVListView::paintEvent(QPaintEvent* event) {
  // The rows and background are painted first, so the text lies on top of them.
  QTreeView::paintEvent(event);
  const QString text = ShownEmptyText();
  if (text.isEmpty()) return;
  QPainter p(viewport());
  QColor color = palette().color(QPalette::Text);
  color.setAlphaF(0.55);
  p.setPen(color);
  p.drawText(viewport()->rect().adjusted(12, 24, -12, -12), Qt::AlignHCenter | Qt::AlignTop, text);
}

}  // namespace kv
