/*
 * Carries out the program's dialog interface with Qt's own dialogs. Each method translates the
 * program's button bits, filter text or dialog state into Qt's terms, runs the dialog and
 * translates the answer back. The modal calls run a nested event loop and return only when the
 * dialog closes, so they belong on the GUI thread. The caller's state is written only after the
 * user confirms, and the class keeps none of its own.
 */
#include "KVDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace kv {

namespace {

// Expects a single button bit; a combination matches no case and gives NoButton.
QMessageBox::StandardButton ToQt(TMsgDlgBtn b) {
  switch (b) {
    case mbYes:
      return QMessageBox::Yes;
    case mbNo:
      return QMessageBox::No;
    case mbOK:
      return QMessageBox::Ok;
    case mbCancel:
      return QMessageBox::Cancel;
  }
  return QMessageBox::NoButton;
}

// Message texts keep the CR LF line breaks of the program; Qt shows LF.
QString ForDisplay(QString text) {
  return text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

}  // namespace

QStringList QtNameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  // Entries are taken in pairs, so a last description without patterns is dropped and an empty
  // filter gives an empty list. "Logs|*.txt;*.log" becomes "Logs (*.txt *.log)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : patterns) {
      p = p.trimmed();
      // Qt would take "*.*" literally and hide names that have no dot.
      if (p == QLatin1String("*.*")) p = QStringLiteral("*");
    }
    // Qt reads the patterns from the last parentheses; the description keeps its own text.
    out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}

TModalResult TKVQtDialogs::MessageDlg(QWidget* parent, const QString& title, const QString& text,
                                      TMsgDlgType type, TMsgDlgButtons buttons,
                                      TMsgDlgBtn defaultButton) {
  QMessageBox box(parent);
  box.setWindowTitle(title);
  box.setText(ForDisplay(text));
  // By default Qt guesses the format, and a message that looks like markup would be rendered
  // instead of shown as written.
  box.setTextFormat(Qt::PlainText);
  switch (type) {
    case TMsgDlgType::mtWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case TMsgDlgType::mtError:
      box.setIcon(QMessageBox::Critical);
      break;
    case TMsgDlgType::mtInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case TMsgDlgType::mtConfirmation:
      box.setIcon(QMessageBox::Question);
      break;
  }
  for (TMsgDlgBtn b : {mbYes, mbNo, mbOK, mbCancel}) {
    if (buttons & b) box.addButton(ToQt(b));
  }
  if (buttons & defaultButton) box.setDefaultButton(ToQt(defaultButton));
  // Decides what Escape or closing the window means. Cancel goes before No: a Yes/No box closed
  // that way answers No, a Yes/No/Cancel box answers Cancel.
  if (buttons & mbCancel) {
    box.setEscapeButton(QMessageBox::Cancel);
  } else if (buttons & mbNo) {
    box.setEscapeButton(QMessageBox::No);
  }
  box.exec();
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes:
      return TModalResult::mrYes;
    case QMessageBox::No:
      return TModalResult::mrNo;
    case QMessageBox::Ok:
      return TModalResult::mrOk;
    // Reached for Cancel and when no button is on record; the order of choice matches the escape
    // button set above.
    default:
      return (buttons & mbCancel) ? TModalResult::mrCancel
                                  : ((buttons & mbNo) ? TModalResult::mrNo : TModalResult::mrOk);
  }
}

bool TKVQtDialogs::ExecuteFileDialog(QWidget* parent, TKVFileDialog& dialog) {
  QFileDialog dlg(parent, dialog.Title);
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  // Descriptions often carry their patterns already, as in "Text files (*.txt)". Without this
  // option the list would show them twice.
  dlg.setOption(QFileDialog::HideNameFilterDetails);
  const bool save = dialog.Kind == TKVFileDialog::TKind::Save;
  dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // AnyFile lets the user type a name that does not exist yet; opening needs an existing file.
  dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  const QStringList filters = QtNameFilters(dialog.Filter);
  if (!filters.isEmpty()) dlg.setNameFilters(filters);
  // FilterIndex counts from 1, so 2 selects filters[1]. A value out of range leaves Qt's own
  // choice.
  if (dialog.FilterIndex >= 1 && dialog.FilterIndex <= filters.size())
    dlg.selectNameFilter(filters[dialog.FilterIndex - 1]);
  // Qt adds this suffix only to a typed name that has none.
  if (!dialog.DefaultExt.isEmpty()) dlg.setDefaultSuffix(dialog.DefaultExt);
  const QFileInfo current(dialog.FileName);
  // The folder of an absolute FileName wins over InitialDir. A relative name adds only its file
  // part, selected below once the folder is set.
  if (!dialog.FileName.isEmpty() && current.isAbsolute()) {
    dlg.setDirectory(current.absolutePath());
  } else if (!dialog.InitialDir.isEmpty()) {
    dlg.setDirectory(dialog.InitialDir);
  }
  if (!dialog.FileName.isEmpty()) dlg.selectFile(current.fileName());
  // Leaving here on cancel keeps both FileName and FilterIndex as the caller set them.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  dialog.FileName = QDir::toNativeSeparators(dlg.selectedFiles().first());
  // Turns the position back into a count from 1. If the filter is not found the old index stays,
  // and of two identical entries the first is reported.
  if (const qsizetype chosen = filters.indexOf(dlg.selectedNameFilter()); chosen >= 0)
    dialog.FilterIndex = static_cast<int>(chosen) + 1;
  return true;
}

bool TKVQtDialogs::ExecuteFolderDialog(QWidget* parent, TKVFolderDialog& dialog) {
  const QString dir = QFileDialog::getExistingDirectory(
      parent, dialog.Title.isEmpty() ? QStringLiteral("Select a folder") : dialog.Title,
      dialog.DefaultFolder, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  // Qt reports a cancelled choice as an empty path.
  if (dir.isEmpty()) return false;
  dialog.FileName = QDir::toNativeSeparators(dir);
  return true;
}

bool TKVQtDialogs::InputQuery(QWidget* parent, const QString& caption, const QString& prompt,
                              QString& value, bool masked) {
  bool ok = false;
  const QString answer = QInputDialog::getText(
      parent, caption, prompt, masked ? QLineEdit::Password : QLineEdit::Normal, value, &ok);
  // getText returns an empty string on cancel, so `ok` alone tells that apart from a confirmed
  // empty answer, and `value` keeps its initial text.
  if (ok) value = answer;
  return ok;
}

void TKVQtDialogs::SetClipboardText(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

QString TKVQtDialogs::ClipboardText() {
  return QGuiApplication::clipboard()->text();
}

void TKVQtDialogs::OpenURL(QWidget*, const QString& url) {
  QDesktopServices::openUrl(QUrl(url));
}

int TKVQtDialogs::ExecModal(QDialog& dialog) {
  return dialog.exec();
}

}  // namespace kv
