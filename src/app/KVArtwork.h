// The program's own pictures, painted at the size asked for (no image files to ship).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kv {

// "logo" (product logo of the side panel), "emblem" (the about page's picture) or "vendor"
// (the crypto library's badge); an empty pixmap for an unknown name.
QPixmap PaintArtwork(const QString& name, const QSize& size, qreal devicePixelRatio);

// Button pictures of the buttoned edits: "folder", "file", "pick", "generate".
QIcon ButtonIcon(const QString& kind);

}  // namespace kv
