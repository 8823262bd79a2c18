// The installed program: how it recognises an installation, its default folders there, and a
// window without the rights on the machine data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "../platform/KVTestProcess.h"
#include "AppTestFixture.h"
#include "KVInstallLayout.h"
#include "KVWidgets.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\n";
}

}  // namespace

class InstalledTest : public AppTest {
 protected:
  // <prefix>/bin/ of an installation under the temporary folder, with its desktop entry.
  std::string InstalledBin(const std::string& prefix = "usr") {
    fs::create_directories(Temp / prefix / "bin");
    Touch(Temp / prefix / "share/applications" / kDesktopEntryFileName);
    return (Temp / prefix / "bin").string() + "/";
  }
};

TEST_F(InstalledTest, AnInstallationIsThePrefixsBinFolderBesideTheDesktopEntry) {
  const std::string usrBin = InstalledBin("usr");
  const std::string optBin = InstalledBin("opt/kv");
  fs::create_directories(Temp / "usr/libexec");
  fs::create_directories(Temp / "build/src/app");
  fs::create_directories(Temp / "bare/bin");
  fs::create_directory_symlink(Temp / "usr/bin", Temp / "linked-bin");
  struct Case {
    std::string appPath;
    bool installed;
  } cases[] = {
      {usrBin, true},
      {usrBin.substr(0, usrBin.size() - 1), true},   // without the trailing "/"
      {optBin, true},                                // any prefix
      {(Temp / "linked-bin").string() + "/", true},  // reached through a link
      {(Temp / "usr/libexec").string() + "/", false},
      {(Temp / "build/src/app").string() + "/", false},  // the build tree
      {(Temp / "bare/bin").string() + "/", false},       // a bin folder without the entry
      {(Temp / "missing/bin").string() + "/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInstalledProgram(c.appPath), c.installed) << c.appPath;
}

// The default folders in the build tree and in an installation, with and without the rights
// on the machine data folder, as the pages show them.
TEST_F(InstalledTest, DefaultFoldersFollowTheLayoutAndTheRights) {
  const std::string installed = InstalledBin();
  const std::string machine = (Temp / "machine").string();
  const std::string user = (Temp / "home/.local/share/kvcertificatemanager").string() + "/";
  const std::string docs = (Temp / "home/Documents").string() + "/";
  struct Case {
    std::string appPath;
    bool changeable;
    std::string working, challenge, saveTo;
  } cases[] = {
      {Env.AppPath, true, Env.AppPath + "acme-config/", Env.AppPath + "acme-challenge/",
       Env.AppPath + "acme-config/"},
      {Env.AppPath, false, Env.AppPath + "acme-config/", Env.AppPath + "acme-challenge/",
       Env.AppPath + "acme-config/"},
      {installed, true, machine + "/acme-config/", machine + "/acme-challenge/", docs},
      {installed, false, user + "acme-config/", user + "acme-challenge/", docs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appPath + (c.changeable ? " with rights" : " without rights"));
    TKVAppEnvironment env = Env;
    env.AppPath = c.appPath;
    env.MachineDataChangeable = c.changeable;
    env.UserDataDir = user;
    env.DocumentsDir = docs;
    TfrmMain f(Dialogs, env);
    EXPECT_EQ(f.edWorkingDir->text().toStdString(), c.working);
    EXPECT_EQ(Peer::FWorkingDir(f).toStdString(), c.working);
    EXPECT_EQ(f.edChallengeDir->text().toStdString(), c.challenge);
    EXPECT_EQ(Peer::FChallengeDir(f).toStdString(), c.challenge);
    EXPECT_EQ(f.edSaveRequestTo->text().toStdString(), c.saveTo);
  }
  // Nothing is created before a request needs it.
  EXPECT_FALSE(fs::exists(Temp / "machine/acme-config"));
  EXPECT_FALSE(fs::exists(user));
}

TEST_F(InstalledTest, UserFoldersComeFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/data/xdg", "/home/ann", "/data/xdg/kvcertificatemanager/"},
      {"/data/xdg/", "/home/ann", "/data/xdg/kvcertificatemanager/"},
      {"relative/xdg", "/home/ann", "/home/ann/.local/share/kvcertificatemanager/"},
      {nullptr, "/home/ann", "/home/ann/.local/share/kvcertificatemanager/"},
  };
  const std::string oldXdg = qEnvironmentVariable("XDG_DATA_HOME").toStdString();
  const bool hadXdg = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  const std::string oldHome = qEnvironmentVariable("HOME").toStdString();
  for (const Case& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(UserDataDir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  // Documents when the folder exists, else home.
  ::setenv("HOME", (Temp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (Temp / "home/.config").c_str(), 1);
  fs::create_directories(Temp / "home");
  EXPECT_EQ(UserDocumentsDir(), (Temp / "home").string() + "/");
  fs::create_directories(Temp / "home/Documents");
  EXPECT_EQ(UserDocumentsDir(), (Temp / "home/Documents").string() + "/");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", oldHome.c_str(), 1);
  if (hadXdg) {
    ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The real rights check, asked by an unprivileged user (root drops to nobody in a child
// process; another user is unprivileged already, and root's folders are 0755 for it).
TEST_F(InstalledTest, TheMachineDataFolderCanBeChangedOnlyWithWriteRightsOnEveryFolder) {
  ::chmod(Temp.c_str(), 0755);
  auto dir = [&](const std::string& name, mode_t mode) {
    fs::create_directories(Temp / name);
    ::chmod((Temp / name).c_str(), mode);
    return (Temp / name).string();
  };
  const std::string own = dir("own", 0755);
  const std::string open = dir("open", 0777);
  dir("open-with-keys", 0777);
  dir("open-with-keys/stores", 0777);
  dir("open-with-keys/keys", 0700);
  dir("open-with-stores", 0777);
  dir("open-with-stores/stores", 0777);
  std::ofstream(Temp / "open/file") << "x";
  const bool asRoot = ::geteuid() == 0;
  struct Case {
    std::string root;
    bool changeable;
  } cases[] = {
      {own, !asRoot},  // another user's folder when the test runs as root
      {open, true},
      {own + "/not/yet", !asRoot},  // created on first use below the nearest existing folder
      {open + "/not/yet", true},
      {(Temp / "open-with-keys").string(), !asRoot},  // its keys folder is the owner's alone
      {(Temp / "open-with-stores").string(), true},
      {open + "/file", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const int rc = RunInChild([&] { return CanChangeMachineData(c.root) ? 1 : 0; }, true);
    EXPECT_EQ(rc, c.changeable ? 1 : 0) << c.root;
  }
  // Root may change them all, as the window's process sees it.
  if (asRoot) {
    EXPECT_TRUE(CanChangeMachineData(own));
    EXPECT_TRUE(CanChangeMachineData((Temp / "open-with-keys").string()));
  }
}

// Without the rights: one notice at start, through the dialogs, saying how to start the
// program with them; the changing actions are shown disabled and do nothing.
TEST_F(InstalledTest, WithoutTheRightsTheWindowSaysSoOnceAndDisablesTheChanges) {
  Env.MachineDataChangeable = false;
  TfrmMain& f = ShownForm();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Dialogs.Messages.empty(); }, 2000));
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  const TShownMessage& m = Dialogs.Messages[0];
  EXPECT_EQ(m.Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(m.Buttons, mbOK);
  EXPECT_EQ(m.Text, f.MachineRightsNotice());
  EXPECT_TRUE(m.Text.contains(QString::fromStdString(Env.MachineDataDir))) << m.Text.toStdString();
  EXPECT_TRUE(m.Text.contains("sudo -E kvcertificatemanager")) << m.Text.toStdString();
  EXPECT_FALSE(f.MachineDataChangeable());

  for (QWidget* w : {static_cast<QWidget*>(f.btnInstall), static_cast<QWidget*>(f.btnDelete),
                     static_cast<QWidget*>(f.btnAddBinding),
                     static_cast<QWidget*>(f.btnDeleteBinding), static_cast<QWidget*>(f.Button7)}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(w->toolTip().contains("root")) << w->objectName().toStdString();
  }
  EXPECT_FALSE(f.btnTrustAsRoot->isEnabled());
  for (QAction* a : {f.Delete1, f.MenuItem1, f.MenuItem3, f.miTrustAsRoot})
    EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
  // What only reads stays.
  for (QWidget* w : {static_cast<QWidget*>(f.Label1), static_cast<QWidget*>(f.btnExport),
                     static_cast<QWidget*>(f.btnProperties), static_cast<QWidget*>(f.btnSslBinding),
                     static_cast<QWidget*>(f.btnReqLetsEncrypt), static_cast<QWidget*>(f.Button1)})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

  // A click on a disabled link asks nothing and opens no page.
  QTest::mouseClick(f.btnDelete, Qt::LeftButton);
  QTest::mouseClick(f.btnAddBinding, Qt::LeftButton);
  f.Delete1->trigger();
  f.MenuItem3->trigger();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(f.pcMain->currentIndex(), pgStores);
}

TEST_F(InstalledTest, WithTheRightsNothingIsSaidAndEverythingWorks) {
  Env.MachineDataChangeable = true;
  TfrmMain& f = ShownForm();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_TRUE(f.MachineDataChangeable());
  for (QWidget* w : {static_cast<QWidget*>(f.btnInstall), static_cast<QWidget*>(f.btnDelete),
                     static_cast<QWidget*>(f.btnAddBinding),
                     static_cast<QWidget*>(f.btnDeleteBinding), static_cast<QWidget*>(f.Button7)})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  for (QAction* a : {f.Delete1, f.MenuItem1, f.MenuItem3}) EXPECT_TRUE(a->isEnabled());
}
