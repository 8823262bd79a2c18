/*
 * Gives the whole application its look. The style name becomes a resource key, and the sheet found
 * under it is laid over a Fusion-based proxy style and a fixed light palette. The proxy also
 * paints the message box pictures itself.
 */
#include "KVStyles.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>

#include "KVDialogs.h"
#include "KVResources.h"
#include "uMain.h"

// The pictures the style sheet names (":/tabletlight/..."); resources of a static library are
// registered by hand.
static void KVInitStyleResources() {
  // The macro must be used outside any namespace, which is why this wrapper stands before kv
  // opens.
  Q_INIT_RESOURCE(TabletLight);
}

namespace kv {

QString StyleResourceName(const QString& styleName) {
  QString name = styleName.toUpper();
  // Takes out the plain space alone; a tab would stay in the key and the look-up would miss.
  name.remove(QLatin1Char(' '));
  return name;
}

namespace {

// The light palette the style sheet is drawn over.
QPalette LightPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xF8, 0xFA, 0xFC));
  p.setColor(QPalette::WindowText, QColor(0x1E, 0x29, 0x3B));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xF6, 0xF8, 0xFB));
  p.setColor(QPalette::Text, QColor(0x1E, 0x29, 0x3B));
  p.setColor(QPalette::PlaceholderText, QColor(0x94, 0xA3, 0xB8));
  p.setColor(QPalette::Button, Qt::white);
  p.setColor(QPalette::ButtonText, QColor(0x1E, 0x29, 0x3B));
  p.setColor(QPalette::Highlight, QColor(0x25, 0x63, 0xEB));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x1E, 0x29, 0x3B));
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x25, 0x63, 0xEB));
  // setColor without a group writes the disabled colours too, so these three lines must come after
  // those above.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x94, 0xA3, 0xB8));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x94, 0xA3, 0xB8));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x94, 0xA3, 0xB8));
  return p;
}

// A round badge with a symbol, the message boxes' pictures in the style's colours.
QIcon MessageIcon(const QColor& fill, const QString& symbol) {
  QIcon icon;
  for (int side : {32, 48, 64}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // The margin of one pixel keeps the smoothed edge inside the picture: at 32 the circle runs
    // from 1 to 31.
    p.drawEllipse(QRectF(1, 1, side - 2, side - 2));
    QFont f = p.font();
    f.setBold(true);
    // A size in pixels keeps the symbol in proportion to its badge whatever the screen's
    // resolution: 20 for 32, 30 for 48, 40 for 64.
    f.setPixelSize(side * 5 / 8);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, side, side), Qt::AlignCenter, symbol);
    icon.addPixmap(pm);
  }
  return icon;
}

// Fusion with the light style's own message pictures and text-only dialog buttons.
class TKVTabletLightStyle : public QProxyStyle {
 public:
  // The proxy takes ownership of the Fusion style made here.
  TKVTabletLightStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                     const QWidget* widget) const override {
    switch (icon) {
      case SP_MessageBoxInformation:
        return MessageIcon(QColor(0x25, 0x63, 0xEB), QStringLiteral("i"));
      case SP_MessageBoxWarning:
        return MessageIcon(QColor(0xD9, 0x77, 0x06), QStringLiteral("!"));
      case SP_MessageBoxCritical:
        return MessageIcon(QColor(0xDC, 0x26, 0x26), QStringLiteral("\u00D7"));
      case SP_MessageBoxQuestion:
        return MessageIcon(QColor(0x47, 0x55, 0x69), QStringLiteral("?"));
      default:
        return QProxyStyle::standardIcon(icon, option, widget);
    }
  }
};

}  // namespace

bool TrySetStyle(QApplication& app, const QString& styleName, const TKVResourceModule& module,
                 IKVDialogs& dialogs) {
  // The look-up comes before any change to the application, so a missing style has nothing to
  // undo.
  const std::vector<uint8_t>* sheet = module.Find(StyleResourceName(styleName).toStdString());
  if (!sheet) {
    dialogs.MessageDlg(nullptr, QString::fromLatin1(kApplicationTitle),
                       QStringLiteral("Style '%1' not found.").arg(styleName), TMsgDlgType::mtError,
                       mbOK, mbOK);
    return false;
  }
  KVInitStyleResources();
  // The application takes ownership of the style. The palette follows it, so that these colours
  // and not the style's own are in force.
  app.setStyle(new TKVTabletLightStyle);
  app.setPalette(LightPalette());
  // The length is passed along because the resource bytes need not end in a zero.
  app.setStyleSheet(QString::fromUtf8(reinterpret_cast<const char*>(sheet->data()),
                                      static_cast<qsizetype>(sheet->size())));
  return true;
}

}  // namespace kv
