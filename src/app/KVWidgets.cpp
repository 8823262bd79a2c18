/*
 * Implements the custom widgets and the loader that makes them from class names in a layout. The
 * indicator is driven by a timer that advances a frame number and asks for a repaint. The edit and
 * the picture turn user input into signals that the window connects to.
 */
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
  // Clicks pass through to whatever lies under the ring.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TKVActivityIndicator::setAnimate(bool on) {
  // Setting the same state again neither restarts the ring nor emits, so AnimationChanged reports
  // real changes only.
  if (on == FAnimate) return;
  FAnimate = on;
  if (on) {
    FFrame = 0;
    FTimer->start();
  } else {
    FTimer->stop();
  }
  // Needed on stopping too: the repaint then draws nothing and so wipes the last ring.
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
  // Ring and dot radius add up to 0.45 of the side, so the dots stay inside: at 32 pixels they
  // reach 14.4 of 16.
  const qreal ring = side * 0.36, dot = side * 0.09;
  QColor color = palette().color(QPalette::Highlight);
  for (int i = 0; i < kDots; ++i) {
    // The dot of the current frame is the darkest; the others fade behind it.
    const int age = (FFrame - i + kDots) % kDots;
    // In frame 2, dot 2 has age 0 and alpha 1.0, dot 1 has 0.9, and dot 3, with age 7, has 0.3.
    color.setAlphaF(1.0 - age * (0.8 / kDots));
    p.setBrush(color);
    // The quarter turn taken off puts dot 0 at the top; y grows downward, so the ring turns
    // clockwise.
    const qreal a = 2 * M_PI * i / kDots - M_PI / 2;
    p.drawEllipse(QPointF(c.x() + ring * std::cos(a), c.y() + ring * std::sin(a)), dot, dot);
  }
}

// ---- TKVButtonedEdit ------------------------------------------------------------------------

TKVButtonedEdit::TKVButtonedEdit(QWidget* parent) : QLineEdit(parent) {
  FButton = addAction(ButtonIcon(QString()), QLineEdit::TrailingPosition);
  FButton->setObjectName(QStringLiteral("RightButton"));
  // The edit passes itself along, so one handler can serve several edits.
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
  // The picture is painted for one exact size, so a new size needs a new painting, not a stretched
  // one.
  if (!FArtwork.isEmpty()) setPixmap(PaintArtwork(FArtwork, size(), devicePixelRatioF()));
}

void TKVImage::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A press dragged off the picture and released outside is no click.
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
  // The base loader names what it creates; widgets made here must be named by hand, or a search by
  // object name would miss them.
  w->setObjectName(name);
  return w;
}

}  // namespace kv
