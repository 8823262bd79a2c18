// The "Web server" choice of the binding pages and the install-and-bind step: which server of
// this machine gets a site for the binding, or none (the live files only).
#pragma once

#include <QComboBox>

#include "KVWebServer.h"

class QGridLayout;

namespace kv {

class TKVWebServerChoice : public QComboBox {
 public:
  // Items: "nginx on this machine", "Apache on this machine", "files only" (the first choice).
  explicit TKVWebServerChoice(QWidget* parent = nullptr);
  TWebServerKind Kind() const;
  void SetKind(TWebServerKind kind);
  // A new row at the end of `grid`: `label` (its buddy the choice) and a choice named `name`.
  static TKVWebServerChoice* AddRow(QGridLayout* grid, const QString& name, const QString& label);
};

// What the web servers did after a deploy, for a message box: the done lines, then the
// problems, CR LF between. Empty when nothing happened.
QString WebServerReportText(const TDeployReport& report);

}  // namespace kv
