#include "KVWidgets.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTabBar>
#include <QTimer>
#include <QtMath>

#include "KVArtwork.h"

namespace kv {

// ---- TKVActivityIndicator -------------------------------------------------------------------

namespace {
constexpr int kDots = 8;
constexpr int kFrameMs = 90;
}  // namespace

TKVActivityIndicator::TKVActivityIndicator(QWidget* parent)
    : QWidget(parent), FTimer(new QTimer(this)) {
  FTimer->setInterval(kFrameMs);
  connect(FTimer, &QTimer::timeout, this, [this] {
    FFrame = (FFrame + 1) % kDots;
    update();
  });
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TKVActivityIndicator::setAnimate(bool on) {
  if (on == FAnimate) return;
  FAnimate = on;
  if (on) {
    FFrame = 0;
    FTimer->start();
  } else {
    FTimer->stop();
  }
  update();
  emit AnimationChanged(on);
}

void TKVActivityIndicator::paintEvent(QPaintEvent*) {
  if (!FAnimate) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF c = QRectF(rect()).center();
  const qreal side = std::min(width(), height());
  const qreal ring = side * 0.36, dot = side * 0.09;
  QColor color = palette().color(QPalette::Highlight);
  for (int i = 0; i < kDots; ++i) {
    // The dot of the current frame is the darkest; the others fade behind it.
    const int age = (FFrame - i + kDots) % kDots;
    color.setAlphaF(1.0 - age * (0.8 / kDots));
    p.setBrush(color);
    const qreal a = 2 * M_PI * i / kDots - M_PI / 2;
    p.drawEllipse(QPointF(c.x() + ring * std::cos(a), c.y() + ring * std::sin(a)), dot, dot);
  }
}

// ---- TKVButtonedEdit ------------------------------------------------------------------------

TKVButtonedEdit::TKVButtonedEdit(QWidget* parent) : QLineEdit(parent) {
  FButton = addAction(ButtonIcon(QString()), QLineEdit::TrailingPosition);
  FButton->setObjectName(QStringLiteral("RightButton"));
  connect(FButton, &QAction::triggered, this, [this] { emit RightButtonClick(this); });
}

void TKVButtonedEdit::setButtonKind(const QString& kind) {
  FKind = kind;
  FButton->setIcon(ButtonIcon(kind));
}

QString TKVButtonedEdit::ButtonToolTip() const {
  return FButton->toolTip();
}
void TKVButtonedEdit::setButtonToolTip(const QString& tip) {
  FButton->setToolTip(tip);
}
bool TKVButtonedEdit::RightButtonVisible() const {
  return FButton->isVisible();
}
void TKVButtonedEdit::setRightButtonVisible(bool visible) {
  FButton->setVisible(visible);
}

// ---- TKVListItem / TKVListView --------------------------------------------------------------

bool TKVListItem::operator<(const QTreeWidgetItem& other) const {
  auto* view = qobject_cast<TKVListView*>(treeWidget());
  auto* row = dynamic_cast<const TKVListItem*>(&other);
  if (view && view->OnCompare && row) {
    return view->OnCompare(const_cast<TKVListItem*>(this), const_cast<TKVListItem*>(row)) < 0;
  }
  return QTreeWidgetItem::operator<(other);
}

TKVListView::TKVListView(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  header()->setSectionsClickable(true);
  header()->setHighlightSections(false);
  header()->setStretchLastSection(true);
  connect(header(), &QHeaderView::sectionClicked, this, &TKVListView::ColumnClick);
  // The layout gives the widths before the columns: apply them as columns arrive.
  connect(header(), &QHeaderView::sectionCountChanged, this, [this] { ApplyColumnWidths(); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    if (!FPopupMenu) return;
    if (QTreeWidgetItem* row = itemAt(pos)) setCurrentItem(row);
    FPopupMenu->popup(viewport()->mapToGlobal(pos));
  });
  // Rows that arrive or change under a filter are matched as they come.
  connect(model(), &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& parent, int first, int last) {
            if (FFilterText.isEmpty() || parent.isValid()) return;
            for (int i = first; i <= last; ++i) ApplyFilter(topLevelItem(i));
          });
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int) {
    if (!FFilterText.isEmpty()) ApplyFilter(row);
  });
}

void TKVListView::setFilterText(const QString& text) {
  FFilterText = text.trimmed();
  for (int i = 0; i < topLevelItemCount(); ++i) ApplyFilter(topLevelItem(i));
  viewport()->update();
}

bool TKVListView::RowMatchesFilter(const QTreeWidgetItem* row) const {
  if (FFilterText.isEmpty()) return true;
  for (int c = 0; c < columnCount(); ++c) {
    if (row->text(c).contains(FFilterText, Qt::CaseInsensitive)) return true;
  }
  return false;
}

void TKVListView::ApplyFilter(QTreeWidgetItem* row) {
  if (!row) return;
  const bool hide = !RowMatchesFilter(row);
  if (hide && row->isSelected()) row->setSelected(false);
  if (hide && currentItem() == row) setCurrentItem(nullptr, 0, QItemSelectionModel::NoUpdate);
  row->setHidden(hide);
}

int TKVListView::VisibleCount() const {
  int n = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) n += topLevelItem(i)->isHidden() ? 0 : 1;
  return n;
}

void TKVListView::setEmptyText(const QString& text) {
  FEmptyText = text;
  viewport()->update();
}

void TKVListView::setNoMatchText(const QString& text) {
  FNoMatchText = text;
  viewport()->update();
}

QString TKVListView::ShownEmptyText() const {
  if (topLevelItemCount() == 0) return FEmptyText;
  return VisibleCount() == 0 ? FNoMatchText : QString();
}

void TKVListView::paintEvent(QPaintEvent* event) {
  QTreeWidget::paintEvent(event);
  const QString text = ShownEmptyText();
  if (text.isEmpty()) return;
  QPainter p(viewport());
  QColor color = palette().color(QPalette::Text);
  color.setAlphaF(0.55);
  p.setPen(color);
  p.drawText(viewport()->rect().adjusted(12, 24, -12, -12), Qt::AlignHCenter | Qt::AlignTop,
             text);
}

TKVListItem* TKVListView::AddItem(const QString& caption, const QStringList& subItems) {
  auto* row = new TKVListItem();
  row->setText(0, caption);
  for (int i = 0; i < subItems.size(); ++i) row->setText(i + 1, subItems[i]);
  addTopLevelItem(row);
  return row;
}

TKVListItem* TKVListView::Item(int index) const {
  return static_cast<TKVListItem*>(topLevelItem(index));
}

int TKVListView::ItemIndex() const {
  const auto rows = selectedItems();
  return rows.isEmpty() ? -1 : indexOfTopLevelItem(rows.first());
}

void TKVListView::setItemIndex(int index) {
  if (QTreeWidgetItem* row = topLevelItem(index)) {
    setCurrentItem(row);
  } else {
    clearSelection();
    setCurrentItem(nullptr);
  }
}

TKVListItem* TKVListView::Selected() const {
  const int i = ItemIndex();
  return i < 0 ? nullptr : Item(i);
}

void TKVListView::BeginUpdate() {
  if (FUpdateCount++ == 0) setUpdatesEnabled(false);
}

void TKVListView::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) setUpdatesEnabled(true);
}

void TKVListView::setSortType(TSortType type) {
  FSortType = type;
  // Rows are ordered by OnCompare alone, so the column given here does not matter.
  if (type == TSortType::stText) sortItems(0, Qt::AscendingOrder);
}

void TKVListView::ShowSortIndicator(int column, bool descending) {
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

QString TKVListView::ColumnWidths() const {
  return FColumnWidths;
}

void TKVListView::setColumnWidths(const QString& widths) {
  FColumnWidths = widths;
  ApplyColumnWidths();
}

void TKVListView::ApplyColumnWidths() {
  const QStringList parts = FColumnWidths.split(QLatin1Char(','), Qt::SkipEmptyParts);
  for (int i = 0; i < parts.size() && i < columnCount(); ++i) {
    setColumnWidth(i, parts[i].trimmed().toInt());
  }
}

// ---- TKVImage -------------------------------------------------------------------------------

TKVImage::TKVImage(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setCursor(Qt::PointingHandCursor);
}

void TKVImage::setArtwork(const QString& name) {
  FArtwork = name;
  setPixmap(PaintArtwork(name, size(), devicePixelRatioF()));
}

void TKVImage::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (!FArtwork.isEmpty()) setPixmap(PaintArtwork(FArtwork, size(), devicePixelRatioF()));
}

void TKVImage::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Click();
  }
}

// ---- TKVUiLoader ----------------------------------------------------------------------------

QWidget* TKVUiLoader::createWidget(const QString& className, QWidget* parent, const QString& name) {
  QWidget* w = nullptr;
  if (className == QLatin1String("TKVActivityIndicator")) {
    w = new TKVActivityIndicator(parent);
  } else if (className == QLatin1String("TKVButtonedEdit")) {
    w = new TKVButtonedEdit(parent);
  } else if (className == QLatin1String("TKVListView")) {
    w = new TKVListView(parent);
  } else if (className == QLatin1String("TKVImage")) {
    w = new TKVImage(parent);
  } else if (className == QLatin1String("QTabBar")) {
    w = new QTabBar(parent);
  } else {
    return QUiLoader::createWidget(className, parent, name);
  }
  w->setObjectName(name);
  return w;
}

}  // namespace kv
