/*
 * Paints the program's pictures with QPainter, largely from fractions of the size asked for, so
 * they need no image files. PaintArtwork picks a painter function by name and hands it a
 * transparent pixmap in which that function draws in logical units. The logo and emblem painters
 * share PaintShield, while the vendor badge is a frame with two lines of text. ButtonIcon works
 * apart from these and draws one line figure at three pixel sizes. No picture is kept between
 * calls, and a QGuiApplication must exist first, as QPixmap requires.
 */
#include "KVArtwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace kv {

namespace {

const QColor kAccentDark(0x1E, 0x40, 0xAF);
const QColor kInk(0x33, 0x41, 0x55);

// A shield with a key hole: the product's sign, drawn into `r`.
void PaintShield(QPainter& p, const QRectF& r) {
  QPainterPath shield;
  const qreal w = r.width(), h = r.height();
  // The outline runs clockwise from the top centre. The left half mirrors the right (0.72 becomes
  // 0.28, 0.88 becomes 0.12), so a control point moved on one side needs its partner moved too.
  shield.moveTo(r.left() + w / 2, r.top());
  shield.cubicTo(r.left() + w * 0.72, r.top() + h * 0.10, r.left() + w * 0.88, r.top() + h * 0.12,
                 r.right(), r.top() + h * 0.14);
  shield.cubicTo(r.right(), r.top() + h * 0.62, r.left() + w * 0.80, r.top() + h * 0.86,
                 r.left() + w / 2, r.bottom());
  shield.cubicTo(r.left() + w * 0.20, r.top() + h * 0.86, r.left(), r.top() + h * 0.62, r.left(),
                 r.top() + h * 0.14);
  shield.cubicTo(r.left() + w * 0.12, r.top() + h * 0.12, r.left() + w * 0.28, r.top() + h * 0.10,
                 r.left() + w / 2, r.top());
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor(0x3B, 0x82, 0xF6));
  g.setColorAt(1, kAccentDark);
  // No pen means no border line. The painter still has no pen when this function returns, so a
  // caller that draws text or lines afterwards must set one.
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawPath(shield);
  // Key hole.
  p.setBrush(Qt::white);
  const qreal cx = r.left() + w / 2, cy = r.top() + h * 0.42, rad = w * 0.13;
  p.drawEllipse(QPointF(cx, cy), rad, rad);
  QPainterPath stem;
  // The stem starts half a radius below the circle's centre, so the two white shapes overlap and
  // leave no seam.
  stem.moveTo(cx - rad * 0.55, cy + rad * 0.5);
  stem.lineTo(cx + rad * 0.55, cy + rad * 0.5);
  stem.lineTo(cx + rad * 0.8, cy + rad * 2.6);
  stem.lineTo(cx - rad * 0.8, cy + rad * 2.6);
  stem.closeSubpath();
  p.drawPath(stem);
}

void PaintLogo(QPainter& p, const QSizeF& s) {
  const qreal h = s.height();
  // For a height of 50 the shield spans x from 2 to 42 and the text starts at 50, a gap of 8 units
  // at any height.
  PaintShield(p, QRectF(2, 2, h * 0.8, h - 4));
  QFont f = p.font();
  f.setPixelSize(static_cast<int>(h * 0.42));
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  // drawText takes its colour from the pen, and PaintShield has just removed it; without this line
  // the name would not show.
  p.setPen(kInk);
  p.drawText(QRectF(h * 0.8 + 10, 0, s.width() - h * 0.8 - 10, h), Qt::AlignVCenter | Qt::AlignLeft,
             QStringLiteral("velmora"));
}

void PaintEmblem(QPainter& p, const QSizeF& s) {
  const QRectF r(0, 0, s.width(), s.height());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xEF, 0xF4, 0xFF));
  p.drawRoundedRect(r, s.width() * 0.22, s.height() * 0.22);
  // The insets leave the shield 56 % of the width and 68 % of the height, so on a 100 by 100
  // emblem it measures 56 by 68.
  PaintShield(
      p, r.adjusted(s.width() * 0.22, s.height() * 0.16, -s.width() * 0.22, -s.height() * 0.16));
}

void PaintVendor(QPainter& p, const QSizeF& s) {
  // A pen one unit wide is centred on its path. The half-unit inset keeps the whole line inside
  // the picture instead of cutting off its outer half.
  const QRectF r(0.5, 0.5, s.width() - 1, s.height() - 1);
  p.setPen(QPen(QColor(0xCB, 0xD5, 0xE1), 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(r, 6, 6);
  QFont f = p.font();
  f.setPixelSize(static_cast<int>(s.height() * 0.22));
  p.setFont(f);
  p.setPen(QColor(0x64, 0x74, 0x8B));
  p.drawText(QRectF(0, s.height() * 0.12, s.width(), s.height() * 0.3), Qt::AlignCenter,
             QStringLiteral("powered by"));
  f.setPixelSize(static_cast<int>(s.height() * 0.36));
  f.setWeight(QFont::Bold);
  p.setFont(f);
  p.setPen(kInk);
  p.drawText(QRectF(0, s.height() * 0.40, s.width(), s.height() * 0.5), Qt::AlignCenter,
             QStringLiteral("OpenSSL"));
}

}  // namespace

QPixmap PaintArtwork(const QString& name, const QSize& size, qreal devicePixelRatio) {
  if (size.isEmpty()) return {};
  void (*paint)(QPainter&, const QSizeF&) = nullptr;
  if (name == QLatin1String("logo")) paint = PaintLogo;
  if (name == QLatin1String("emblem")) paint = PaintEmblem;
  if (name == QLatin1String("vendor")) paint = PaintVendor;
  if (!paint) return {};
  // `size` is in logical units: 100 by 40 at a ratio of 2 gives 200 by 80 real pixels. The ratio
  // is set before the painter is opened, so the paint functions still work in 100 by 40.
  QPixmap pm(size * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's content is undefined, so it has to be cleared before shapes that leave parts of
  // it uncovered are drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  paint(p, QSizeF(size));
  return pm;
}

QIcon ButtonIcon(const QString& kind) {
  QIcon icon;
  for (int px : {16, 32, 48}) {
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // All figures below are given in a 16 by 16 square. At 32 pixels the factor is 2, which also
    // widens the 1.3 pen to 2.6 pixels.
    p.scale(px / 16.0, px / 16.0);
    QPen pen(QColor(0x47, 0x55, 0x69), 1.3);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (kind == QLatin1String("folder")) {
      QPainterPath path;
      path.moveTo(1.5, 4);
      path.lineTo(6, 4);
      path.lineTo(7.5, 5.5);
      path.lineTo(14.5, 5.5);
      path.lineTo(14.5, 13);
      path.lineTo(1.5, 13);
      path.closeSubpath();
      p.drawPath(path);
    } else if (kind == QLatin1String("file")) {
      QPainterPath path;
      path.moveTo(3.5, 1.5);
      path.lineTo(9.5, 1.5);
      path.lineTo(12.5, 4.5);
      path.lineTo(12.5, 14.5);
      path.lineTo(3.5, 14.5);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(9.5, 1.5), QPointF(9.5, 4.5));
      p.drawLine(QPointF(9.5, 4.5), QPointF(12.5, 4.5));
    } else if (kind == QLatin1String("pick")) {
      p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 1.5, 1.5);
      p.drawLine(QPointF(4, 5.5), QPointF(9, 5.5));
      p.drawLine(QPointF(4, 8), QPointF(7, 8));
      p.drawEllipse(QPointF(11.5, 11.5), 2.2, 2.2);
      p.drawLine(QPointF(10.5, 13.5), QPointF(10, 15.2));
      p.drawLine(QPointF(12.5, 13.5), QPointF(13, 15.2));
    } else if (kind == QLatin1String("generate")) {
      QPainterPath arc;
      // Without this move the path would begin at the origin and arcTo would add a line from
      // there. Angles run counter-clockwise from three o'clock, so 60 plus 280 ends at 340 and
      // leaves a gap of 80 degrees.
      arc.arcMoveTo(QRectF(2.5, 2.5, 11, 11), 60);
      arc.arcTo(QRectF(2.5, 2.5, 11, 11), 60, 280);
      p.drawPath(arc);
      // These two strokes form the arrow head beside the arc's starting point.
      p.drawLine(QPointF(10.9, 1.6), QPointF(10.9, 4.6));
      p.drawLine(QPointF(10.9, 4.6), QPointF(13.7, 4.0));
    } else {
      // An unknown kind ends here as well, so the icon is never empty.
      p.drawEllipse(QPointF(4, 8), 1, 1);
      p.drawEllipse(QPointF(8, 8), 1, 1);
      p.drawEllipse(QPointF(12, 8), 1, 1);
    }
    // The painter must release the pixmap before the icon takes it over, and before the pixmap
    // goes out of scope.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace kv
