// Visual styles: a style is a style sheet resource named after the style without blanks, in
// capitals ("Tablet Light" -> "TABLETLIGHT").
#pragma once

#include <QString>

class QApplication;

namespace kv {

class IKVDialogs;
class TKVResourceModule;

QString StyleResourceName(const QString& styleName);

// Applies the style `styleName` from `module` to the whole application. When the module has
// no such style, reports "Style '<name>' not found." in an error box and leaves the look as it
// is; returns whether the style was applied.
bool TrySetStyle(QApplication& app, const QString& styleName, const TKVResourceModule& module,
                 IKVDialogs& dialogs);

}  // namespace kv
