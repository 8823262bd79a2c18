// Fixture of the window's tests: one QApplication on Qt's offscreen platform, a fresh
// temporary folder per test, and a TfrmMain built on first use with scripted dialogs and an
// environment inside that folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QString>
#include <QtWidgets>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "KV.OpenSSL.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVWidgets.h"
#include "ScriptedDialogs.h"
#include "uMain.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace kv {

// The window's private state, for tests.
struct TfrmMainTestPeer {
  static int32_t& FMinWidth(TfrmMain& f) { return f.FMinWidth; }
  static int32_t& FMinHeight(TfrmMain& f) { return f.FMinHeight; }
  static bool& FIsWin81(TfrmMain& f) { return f.FIsWin81; }
  static std::atomic<bool>& FAborted(TfrmMain& f) { return f.FAborted; }
  static QString& FWorkingDir(TfrmMain& f) { return f.FWorkingDir; }
  static QString& FChallengeDir(TfrmMain& f) { return f.FChallengeDir; }
  static bool& FIsSelfSignedCert(TfrmMain& f) { return f.FIsSelfSignedCert; }
  static bool& Descending(TfrmMain& f) { return f.Descending; }
  static int32_t& SortedColumn(TfrmMain& f) { return f.SortedColumn; }
  static int32_t& SortedColumnBinding(TfrmMain& f) { return f.SortedColumnBinding; }
  static int32_t& FSavedPage(TfrmMain& f) { return f.FSavedPage; }
};

}  // namespace kv

namespace kvtest {

using Peer = kv::TfrmMainTestPeer;

// The process's one QApplication (offscreen unless the environment asks for a platform),
// with the program's layout pass phrase set as the program's start sets it.
inline QApplication& EnsureApplication() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kv::kApplicationTitle));
    return a;
  }();
  kv::SetLayoutPassPhrase(QStringLiteral(KV_LAYOUT_PASSPHRASE));
  return *app;
}

// The program initialises OpenSSL before anything else of the process uses libcrypto (the
// library takes the program's memory functions only before its first allocation); the test
// program does the same before its first test.
class TProgramStart : public ::testing::Environment {
 public:
  void SetUp() override {
    EnsureApplication();
    try {
      kv::InitOpenSSL();
    } catch (...) {
      // A window's creation reports it.
    }
  }
};
inline ::testing::Environment* const kProgramStart =
    ::testing::AddGlobalTestEnvironment(new TProgramStart);

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    std::string pattern = (std::filesystem::temp_directory_path() / "kvapp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Temp = pattern;
    std::filesystem::create_directories(Temp / "app");
    Env.MachineDataDir = (Temp / "machine").string();
    Env.AppPath = (Temp / "app").string() + "/";
  }

  void TearDown() override {
    FForm.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Dialogs.Unscripted.isEmpty())
        << "dialogs without an answer: " << Dialogs.Unscripted.join("; ").toStdString();
    EXPECT_FALSE(Dialogs.AnswersLeft()) << "scripted answers were not asked for";
    std::error_code ec;
    std::filesystem::remove_all(Temp, ec);
  }

  // The window, built on first use from Dialogs and Env.
  kv::TfrmMain& Form() {
    if (!FForm) FForm = std::make_unique<kv::TfrmMain>(Dialogs, Env);
    return *FForm;
  }

  // Shows the window and waits until it has been laid out.
  kv::TfrmMain& ShownForm() {
    kv::TfrmMain& f = Form();
    f.show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return f;
  }

  QString TempPath(const std::string& relative) const {
    return QString::fromStdString((Temp / relative).string());
  }

  std::filesystem::path Temp;
  kv::TScriptedDialogs Dialogs;
  kv::TKVAppEnvironment Env;
  std::unique_ptr<kv::TfrmMain> FForm;
};

}  // namespace kvtest
