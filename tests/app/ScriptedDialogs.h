// A dialog seam for tests: answers come from queues the test fills, and everything shown is
// recorded. A message box with only an OK button is answered OK by itself; every other
// dialog takes the next answer of its queue. A dialog without a scripted answer is cancelled
// and noted in Unscripted (AppTest fails the test for it unless StrictAnswers is off).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "KVDialogs.h"

namespace kv {

struct TShownMessage {
  QString Title;
  QString Text;
  TMsgDlgType Type = TMsgDlgType::mtInformation;
  TMsgDlgButtons Buttons = 0;
  TMsgDlgBtn DefaultButton = mbOK;
  TModalResult Answer = TModalResult::mrNone;
};

struct TShownInput {
  QString Caption;
  QString Prompt;
  QString Initial;
  bool Masked = false;
};

class TScriptedDialogs : public IKVDialogs {
 public:
  // ---- Answers, used in order.
  // Message boxes that offer more than OK.
  std::deque<TModalResult> Answers;
  // File, folder and input dialogs: a text confirms with that answer, std::nullopt cancels.
  std::deque<std::optional<QString>> FileAnswers;
  // The filter chosen in the next confirmed file dialogs (1 for the first); none: as offered.
  std::deque<int> FilterAnswers;
  std::deque<std::optional<QString>> FolderAnswers;
  std::deque<std::optional<QString>> InputAnswers;
  // The program's own modal dialogs: each function works the dialog (select a row, read its
  // fields) and returns its result code.
  std::deque<std::function<int(QDialog&)>> ModalAnswers;
  // Called for every message box before it is answered (for example to act while the box is
  // open, as a user could).
  std::function<void(const TShownMessage&)> OnMessage;
  // Off: a dialog without an answer is cancelled quietly.
  bool StrictAnswers = true;

  // ---- What was shown.
  std::vector<TShownMessage> Messages;
  std::vector<TKVFileDialog> FileDialogs;  // the state each file dialog was opened with
  std::vector<TKVFolderDialog> FolderDialogs;
  std::vector<TShownInput> Inputs;
  QStringList OpenedURLs;
  QString Clipboard;
  QStringList Unscripted;

  QStringList MessageTexts() const {
    QStringList texts;
    for (const auto& m : Messages) texts << m.Text;
    return texts;
  }

  bool AnswersLeft() const {
    return !Answers.empty() || !FileAnswers.empty() || !FolderAnswers.empty() ||
           !InputAnswers.empty() || !ModalAnswers.empty();
  }

  void Clear() {
    Answers.clear();
    FileAnswers.clear();
    FilterAnswers.clear();
    FolderAnswers.clear();
    InputAnswers.clear();
    ModalAnswers.clear();
    Messages.clear();
    FileDialogs.clear();
    FolderDialogs.clear();
    Inputs.clear();
    OpenedURLs.clear();
    Unscripted.clear();
  }

  TModalResult MessageDlg(QWidget*, const QString& title, const QString& text, TMsgDlgType type,
                          TMsgDlgButtons buttons, TMsgDlgBtn defaultButton) override {
    TShownMessage m{title, text, type, buttons, defaultButton, TModalResult::mrNone};
    if (OnMessage) OnMessage(m);
    if (buttons == mbOK) {
      m.Answer = TModalResult::mrOk;
    } else if (!Answers.empty()) {
      m.Answer = Answers.front();
      Answers.pop_front();
    } else {
      Miss(QStringLiteral("message box \"%1\"").arg(text));
      m.Answer = (buttons & mbCancel) ? TModalResult::mrCancel : TModalResult::mrNo;
    }
    Messages.push_back(m);
    return m.Answer;
  }

  bool ExecuteFileDialog(QWidget*, TKVFileDialog& dialog) override {
    FileDialogs.push_back(dialog);
    const bool confirmed =
        Take(FileAnswers, dialog.FileName, QStringLiteral("file dialog \"%1\"").arg(dialog.Title));
    if (confirmed && !FilterAnswers.empty()) {
      dialog.FilterIndex = FilterAnswers.front();
      FilterAnswers.pop_front();
    }
    return confirmed;
  }

  bool ExecuteFolderDialog(QWidget*, TKVFolderDialog& dialog) override {
    FolderDialogs.push_back(dialog);
    return Take(FolderAnswers, dialog.FileName, QStringLiteral("folder dialog"));
  }

  bool InputQuery(QWidget*, const QString& caption, const QString& prompt, QString& value,
                  bool masked) override {
    Inputs.push_back({caption, prompt, value, masked});
    return Take(InputAnswers, value, QStringLiteral("input box \"%1\"").arg(caption));
  }

  void SetClipboardText(const QString& text) override { Clipboard = text; }
  QString ClipboardText() override { return Clipboard; }
  void OpenURL(QWidget*, const QString& url) override { OpenedURLs << url; }

  int ExecModal(QDialog& dialog) override {
    if (ModalAnswers.empty()) {
      Miss(QStringLiteral("dialog \"%1\"").arg(dialog.windowTitle()));
      return QDialog::Rejected;
    }
    auto answer = std::move(ModalAnswers.front());
    ModalAnswers.pop_front();
    return answer(dialog);
  }

 private:
  void Miss(const QString& what) {
    if (StrictAnswers) Unscripted << what;
  }

  bool Take(std::deque<std::optional<QString>>& queue, QString& target, const QString& what) {
    if (queue.empty()) {
      Miss(what);
      return false;
    }
    std::optional<QString> answer = queue.front();
    queue.pop_front();
    if (!answer) return false;
    target = *answer;
    return true;
  }
};

}  // namespace kv
