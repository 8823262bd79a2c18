// The one seam between the window and the user's dialogs: message boxes, file and folder
// dialogs, the input box, the clipboard, opening web addresses and the program's own modal
// dialogs. The window is given an IKVDialogs; the program passes TKVQtDialogs, tests pass a
// scripted one.
#pragma once

#include <QString>
#include <cstdint>

class QDialog;
class QWidget;

namespace kv {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

// Buttons of a message box; combine with |.
enum TMsgDlgBtn : uint32_t { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
using TMsgDlgButtons = uint32_t;

enum class TModalResult { mrNone, mrOk, mrCancel, mrYes, mrNo };

// State of a file dialog (OpenDialog1, SaveDialog1): set before a run, FileName is the
// answer after a confirmed run. Filter: descriptions and patterns alternating, separated by
// "|" ("Text files (*.txt)|*.txt|All Files|*.*"); patterns of one entry separated by ";".
struct TKVFileDialog {
  enum class TKind { Open, Save };
  TKVFileDialog() = default;
  explicit TKVFileDialog(TKind kind) : Kind(kind) {}
  TKind Kind = TKind::Open;
  QString Filter;
  QString Title;
  QString FileName;
  QString InitialDir;
  QString DefaultExt;
  // The filter shown first and, after a confirmed run, the filter chosen; 1 for the first.
  int FilterIndex = 1;
};

// State of the folder dialog (SaveDirDlg): DefaultFolder is where it starts (empty: no
// starting folder); FileName is the chosen folder after a confirmed run.
struct TKVFolderDialog {
  QString Title;
  QString DefaultFolder;
  QString FileName;
};

class IKVDialogs {
 public:
  virtual ~IKVDialogs() = default;

  // A modal message box; returns the button pressed (mrCancel or mrNo when closed otherwise).
  virtual TModalResult MessageDlg(QWidget* parent, const QString& title, const QString& text,
                                  TMsgDlgType type, TMsgDlgButtons buttons,
                                  TMsgDlgBtn defaultButton) = 0;
  // True when the user confirmed a file (or folder); the answer is in FileName.
  virtual bool ExecuteFileDialog(QWidget* parent, TKVFileDialog& dialog) = 0;
  virtual bool ExecuteFolderDialog(QWidget* parent, TKVFolderDialog& dialog) = 0;
  // One-field input box; `value` is the initial text and, when confirmed, the answer.
  virtual bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt,
                          QString& value, bool masked) = 0;
  virtual void SetClipboardText(const QString& text) = 0;
  virtual QString ClipboardText() = 0;
  // Asks the desktop to open a web address; the outcome is not reported.
  virtual void OpenURL(QWidget* parent, const QString& url) = 0;
  // Runs one of the program's own modal dialogs (certificate viewer, picker) and returns its
  // result code (QDialog::Accepted or Rejected).
  virtual int ExecModal(QDialog& dialog) = 0;
};

// The real dialogs of Qt.
class TKVQtDialogs : public IKVDialogs {
 public:
  TModalResult MessageDlg(QWidget* parent, const QString& title, const QString& text,
                          TMsgDlgType type, TMsgDlgButtons buttons,
                          TMsgDlgBtn defaultButton) override;
  bool ExecuteFileDialog(QWidget* parent, TKVFileDialog& dialog) override;
  bool ExecuteFolderDialog(QWidget* parent, TKVFolderDialog& dialog) override;
  bool InputQuery(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                  bool masked) override;
  void SetClipboardText(const QString& text) override;
  QString ClipboardText() override;
  void OpenURL(QWidget* parent, const QString& url) override;
  int ExecModal(QDialog& dialog) override;
};

// Qt's name filters for a filter of TKVFileDialog ("All Files|*.*" -> "All Files (*)").
QStringList QtNameFilters(const QString& filter);

}  // namespace kv
