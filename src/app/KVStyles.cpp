#include "KVStyles.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "KVDialogs.h"
#include "KVResources.h"
#include "uMain.h"

// The pictures the style sheet names (":/tabletlight/..."); resources of a static library are
// registered by hand.
static void KVInitStyleResources() { Q_INIT_RESOURCE(TabletLight); }

namespace kv {

QString StyleResourceName(const QString& styleName) {
  QString name = styleName.toUpper();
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
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x94, 0xA3, 0xB8));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x94, 0xA3, 0xB8));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x94, 0xA3, 0xB8));
  return p;
}

}  // namespace

bool TrySetStyle(QApplication& app, const QString& styleName, const TKVResourceModule& module,
                 IKVDialogs& dialogs) {
  const std::vector<uint8_t>* sheet = module.Find(StyleResourceName(styleName).toStdString());
  if (!sheet) {
    dialogs.MessageDlg(nullptr, QString::fromLatin1(kApplicationTitle),
                       QStringLiteral("Style '%1' not found.").arg(styleName), TMsgDlgType::mtError,
                       mbOK, mbOK);
    return false;
  }
  KVInitStyleResources();
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  app.setPalette(LightPalette());
  app.setStyleSheet(QString::fromUtf8(reinterpret_cast<const char*>(sheet->data()),
                                      static_cast<qsizetype>(sheet->size())));
  return true;
}

}  // namespace kv
