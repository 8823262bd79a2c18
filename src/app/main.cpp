// KVCertificateManager: start-up, the window, the message loop.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KV.Common.AppInfo.h"
#include "KV.Common.Secret.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVDialogs.h"
#include "KVResources.h"
#include "KVStyles.h"
#include "uMain.h"

namespace {

// Errors that escape an event handler go to the window's default error report.
class TKVApplication : public QApplication {
 public:
  using QApplication::QApplication;
  kv::TfrmMain* Window = nullptr;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (Window) Window->HandleException(std::current_exception());
      return false;
    }
  }
};

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

const char* const kUsage =
    "Usage: kvcertificatemanager\n"
    "Opens the KVCertificateManager window: the machine's certificate stores, keys, requests,\n"
    "conversions, ACME certificates and the SSL bindings of its web servers. The window needs\n"
    "a display (X11 or Wayland). From a terminal, or on a server without a display, kvcm does\n"
    "the same jobs on the same files: see kvcm --help and kvcm(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // Before Qt looks for a display: without one it aborts with its own advice, which does not
  // help on a server.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("kvcertificatemanager " KV_APP_VERSION);
      return 0;
    }
  }
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fputs(
        "kvcertificatemanager: the window needs a display, and none is set (DISPLAY or\n"
        "WAYLAND_DISPLAY). On a server without a display, kvcm does every job of the\n"
        "window from a terminal on the same files: kvcm --help\n",
        stderr);
    return 1;
  }
  // The program's own modules: application facts first. The text replacement routine needs no
  // installing; the global name-space lock (a TKVSimpleLock) and the layout reader are there
  // on first use.
  kv::TKVAppInfoHelper::InitClass();
  // The window holds secrets (an EAB HMAC key, PFX passwords): no core file of it, and no
  // other process of the user reads its memory.
  kv::KeepSecretsOutOfDumps();
  TKVApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kv::kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(KV_APP_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("kvcertificatemanager"));
  kv::SetLayoutPassPhrase(QStringLiteral(KV_LAYOUT_PASSPHRASE));

  kv::TKVQtDialogs dialogs;
  kv::TrySetStyle(app, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), dialogs);

  std::unique_ptr<kv::TfrmMain> window;
  try {
    window = std::make_unique<kv::TfrmMain>(dialogs);
  } catch (const std::exception& e) {
    // Without its layout the window cannot exist: report and end.
    std::fprintf(stderr, "%s: %s\n", kv::kApplicationTitle, e.what());
    dialogs.MessageDlg(nullptr, QString::fromLatin1(kv::kApplicationTitle),
                       *kv::TfrmMain::ErrorReportText(std::current_exception()),
                       kv::TMsgDlgType::mtError, kv::mbOK, kv::mbOK);
    kv::ClearLayoutPassPhrase();
    return 1;
  }
  app.Window = window.get();
  window->show();
  const int rc = QApplication::exec();
  app.Window = nullptr;
  window.reset();
  kv::ClearLayoutPassPhrase();
  return rc;
}
