/*
 * Offers the web server kinds in a combo box, with the enum value stored as each item's data, and
 * turns a deploy report into message text.
 */
#include "KVWebServerChoice.h"

#include <QGridLayout>
#include <QLabel>

namespace kv {

TKVWebServerChoice::TKVWebServerChoice(QWidget* parent) : QComboBox(parent) {
  addItem(QStringLiteral("files only"), static_cast<int>(TWebServerKind::None));
  addItem(QStringLiteral("nginx on this machine"), static_cast<int>(TWebServerKind::Nginx));
  addItem(QStringLiteral("Apache on this machine"), static_cast<int>(TWebServerKind::Apache));
  setToolTip(QStringLiteral(
      "nginx or Apache: the program writes a site of its own for the binding (its certificate "
      "files, modern TLS settings, the challenge folder on port 80 and a redirect to https), "
      "checks the server's configuration and reloads it. Files only: the certificate files "
      "are written and your own configuration serves them."));
}

TWebServerKind TKVWebServerChoice::Kind() const {
  // Goes by the item's data, not its index, so the items can be reordered freely. With no current
  // item toInt gives 0.
  return static_cast<TWebServerKind>(currentData().toInt());
}

void TKVWebServerChoice::SetKind(TWebServerKind kind) {
  const int i = findData(static_cast<int>(kind));
  // A kind that has no item leaves the current choice as it is.
  if (i >= 0) setCurrentIndex(i);
}

TKVWebServerChoice* TKVWebServerChoice::AddRow(QGridLayout* grid, const QString& name,
                                               const QString& label) {
  auto* choice = new TKVWebServerChoice(grid->parentWidget());
  choice->setObjectName(name);
  auto* caption = new QLabel(label, grid->parentWidget());
  caption->setObjectName(QStringLiteral("lbl") + name);
  caption->setBuddy(choice);
  // Read once, before either widget is added: the caption makes the grid grow, and a second
  // reading would put the choice one row lower.
  const int row = grid->rowCount();
  grid->addWidget(caption, row, 0);
  grid->addWidget(choice, row, 1);
  return choice;
}

QString WebServerReportText(const TDeployReport& report) {
  QString text;
  for (const auto* lines : {&report.Done, &report.Problems})
    for (const auto& l : *lines) {
      if (!text.isEmpty()) text += QStringLiteral("\r\n");
      text += QString::fromStdString(l);
    }
  return text;
}

}  // namespace kv
