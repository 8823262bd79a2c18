// Writes a picture of each page of the window into a folder, for looking at the layout:
//   app_screenshots <folder> [width height]
// Runs on any Qt platform (xvfb-run for a real X server, or QT_QPA_PLATFORM=offscreen). The
// window is built as the program builds it, in a temporary program folder; its dialogs are
// the scripted ones, so nothing waits for a user.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>

#include "../ScriptedDialogs.h"
#include "KV.OpenSSL.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVResources.h"
#include "KVStyles.h"
#include "KVWidgets.h"
#include "uMain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [width height]\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  try {
    kv::InitOpenSSL();
  } catch (...) {
  }
  kv::SetLayoutPassPhrase(QStringLiteral(KV_LAYOUT_PASSPHRASE));
  kv::TScriptedDialogs dialogs;
  dialogs.StrictAnswers = false;
  kv::TrySetStyle(app, QStringLiteral("Tablet Light"), kv::KVBuiltInResources(), dialogs);

  QTemporaryDir root;
  kv::TKVAppEnvironment env;
  env.AppPath = root.path().toStdString() + "/app/";
  env.MachineDataDir = root.path().toStdString() + "/machine";
  QDir().mkpath(QString::fromStdString(env.AppPath));
  kv::TfrmMain window(dialogs, env);
  if (argc >= 4) window.resize(QString(argv[2]).toInt(), QString(argv[3]).toInt());
  window.show();
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  for (int page = 0; page < window.pcMain->count(); ++page) {
    window.ShowPage(page);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    const QString file = QStringLiteral("%1/page%2.png").arg(folder).arg(page);
    if (!window.grab().save(file)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  for (const QString& m : dialogs.MessageTexts())
    std::fprintf(stderr, "message: %s\n", qPrintable(m));
  return 0;
}
