// The hooks folder runner: which files run, the ownership checks, process groups, deadlines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KVHooks.h"
#include "KVMachineStore.h"
#include "platform/KVTestCerts.h"
#include "platform/KVTestProcess.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

void Write(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True while the process exists and has not ended (a zombie counts as ended).
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FRoot.Path().c_str(), 0755);
    SetMachineDataRoot(FRoot.Path());
    FFolder = FRoot / "hooks/test.d";
    fs::create_directories(FFolder);
    ::chmod((FRoot / "hooks").c_str(), 0755);
    ::chmod(FFolder.c_str(), 0755);
  }
  void TearDown() override { SetHookTimeout(std::chrono::milliseconds(0)); }

  // A hook that records its run in <root>/ran-<name>.
  void AddHook(const std::string& path, const std::string& name, mode_t mode = 0755) {
    Write(path, "#!/bin/sh\necho \"$@ $KV_TEST_VALUE\" > " + FRoot / ("ran-" + name) + "\n", mode);
  }
  bool Ran(const std::string& name) { return Exists(FRoot / ("ran-" + name)); }

  TempDir FRoot;
  std::string FFolder;
};

TEST_F(Hooks, RunInNameOrderWithArgumentsAndEnvironmentAndPassOverNonHooks) {
  Write(FFolder + "/20-second", "#!/bin/sh\necho second >> " + FRoot / "order" + "\n", 0755);
  Write(FFolder + "/10-first", "#!/bin/sh\necho first >> " + FRoot / "order" + "\n", 0755);
  AddHook(FFolder + "/30-args", "args");
  AddHook(FFolder + "/40-old.dpkg-old", "dpkg");  // not a run-parts name
  AddHook(FFolder + "/50-not-executable", "noexec", 0644);
  fs::create_directories(FFolder + "/60-folder");
  THookOptions options;
  options.Environment = {"KV_TEST_VALUE=v1"};
  options.Arguments = {"present", "x.example"};
  const std::vector<THookRun> runs = RunHooksFolder(FFolder, options);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& r : runs) EXPECT_TRUE(r.Succeeded()) << r.ProblemText("Hook");
  EXPECT_EQ(runs[0].Name, "10-first");
  EXPECT_EQ(Read(FRoot / "order"), "first\nsecond\n");
  EXPECT_EQ(Read(FRoot / "ran-args"), "present x.example v1\n");
  EXPECT_FALSE(Ran("dpkg"));
  EXPECT_FALSE(Ran("noexec"));
  EXPECT_TRUE(RunHooksFolder(FRoot / "missing.d").empty());
}

// Files and folders that someone other than root could change: never run as root.
TEST_F(Hooks, AHookOthersCouldChangeIsSkippedWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a second user";
  const std::string elsewhere = FRoot / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    std::string name;
    std::function<void(const std::string& hook)> make;
    std::string reason;
  } cases[] = {
      {"foreign-owner",
       [&](const std::string& hook) {
         AddHook(hook, "foreign-owner");
         ::chown(hook.c_str(), kNobody, kNobody);
       },
       "is owned by user 65534"},
      {"group-writable", [&](const std::string& hook) { AddHook(hook, "group-writable", 0775); },
       "may be written by others than its owner (mode 0775)"},
      {"link-to-foreign",
       [&](const std::string& hook) {
         AddHook(elsewhere + "/foreign", "link-to-foreign");
         ::chown((elsewhere + "/foreign").c_str(), kNobody, kNobody);
         fs::create_symlink(elsewhere + "/foreign", hook);
       },
       "its link target"},
      {"link-into-foreign-folder",
       [&](const std::string& hook) {
         const std::string dir = FRoot / "nobodys";
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
         ::chown(dir.c_str(), kNobody, kNobody);
         AddHook(dir + "/root-owned", "link-into-foreign-folder");
         fs::create_symlink(dir + "/root-owned", hook);
       },
       "the folder \"" + FRoot.Path() + "/nobodys\" is owned by user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    ::chmod(FFolder.c_str(), 0755);
    c.make(FFolder + "/10-" + c.name);
    const std::vector<THookRun> runs = RunHooksFolder(FFolder);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].Ran);
    EXPECT_NE(runs[0].Skipped.find(c.reason), std::string::npos) << runs[0].Skipped;
    EXPECT_NE(runs[0].ProblemText("Hook").find("was not run: "), std::string::npos);
    EXPECT_FALSE(Ran(c.name));
  }
}

TEST_F(Hooks, AFolderOthersCouldWriteSkipsEveryHookInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a second user";
  struct Case {
    std::string name;
    std::string folder;  // made writable by others
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"world-writable-sticky", FFolder, 01777, "hooks/test.d\" may be written by others"},
      {"parent-group-writable", FRoot / "hooks", 0775, "hooks\" may be written by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook another user dropped into the folder, and root's own one beside it.
    AddHook(FFolder + "/10-dropped", "dropped");
    ::chown((FFolder + "/10-dropped").c_str(), kNobody, kNobody);
    AddHook(FFolder + "/20-own", "own");
    ::chmod(c.folder.c_str(), c.mode);
    const std::vector<THookRun> runs = RunHooksFolder(FFolder);
    ::chmod(c.folder.c_str(), 0755);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
      EXPECT_FALSE(r.Ran) << r.Name;
      EXPECT_NE(r.Skipped.find(c.reason), std::string::npos) << r.Skipped;
    }
    EXPECT_FALSE(Ran("dropped"));
    EXPECT_FALSE(Ran("own"));
  }
  // A folder owned by another user.
  ::chown(FFolder.c_str(), kNobody, kNobody);
  const std::vector<THookRun> runs = RunHooksFolder(FFolder);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1].Skipped.find("test.d\" is owned by user 65534"), std::string::npos)
      << runs[1].Skipped;
  // Root's link to a root-owned file in a safe folder runs.
  ::chown(FFolder.c_str(), 0, 0);
  fs::remove(FFolder + "/10-dropped");
  fs::remove(FFolder + "/20-own");
  AddHook(FRoot / "hooks/target", "linked");
  fs::create_symlink(FRoot / "hooks/target", FFolder + "/30-linked");
  const std::vector<THookRun> linked = RunHooksFolder(FFolder);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_TRUE(linked[0].Succeeded()) << linked[0].ProblemText("Hook");
  EXPECT_TRUE(Ran("linked"));
}

// A hook that leaves a child behind that holds its output: the wait ends with the hook.
TEST_F(Hooks, AHookThatStartsABackgroundChildIsNotWaitedFor) {
  SetHookTimeout(std::chrono::seconds(60));
  Write(FFolder + "/10-daemon",
        "#!/bin/sh\nsleep 300 &\necho $! > " + FRoot / "child.pid" + "\necho started\n", 0755);
  const std::vector<THookRun> runs = RunHooksFolder(FFolder);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t child = std::stoi(Read(FRoot / "child.pid"));
  EXPECT_TRUE(runs[0].Succeeded()) << runs[0].ProblemText("Hook");
  EXPECT_FALSE(runs[0].Result.TimedOut);
  EXPECT_EQ(runs[0].Result.Output, "started\n");
  EXPECT_TRUE(Alive(child));  // left to run, as a daemon a hook starts must be
  ::kill(child, SIGKILL);
}

// A hook that hangs is stopped at the deadline together with everything it started.
TEST_F(Hooks, AHangingHookIsKilledWithItsWholeProcessGroup) {
  SetHookTimeout(std::chrono::milliseconds(500));
  Write(FFolder + "/10-hangs",
        "#!/bin/sh\nsleep 300 &\necho $! > " + FRoot / "child.pid" + "\nsleep 300\n", 0755);
  AddHook(FFolder + "/20-after", "after");
  const std::vector<THookRun> runs = RunHooksFolder(FFolder);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].Ran);
  EXPECT_TRUE(runs[0].Result.TimedOut);
  EXPECT_NE(runs[0].ProblemText("Hook").find("did not end in time"), std::string::npos);
  const pid_t child = std::stoi(Read(FRoot / "child.pid"));
  EXPECT_TRUE(EndsWithin(child, std::chrono::seconds(30))) << "the hook's child lives on";
  if (Alive(child)) ::kill(child, SIGKILL);
  EXPECT_TRUE(runs[1].Succeeded());  // the next hook still runs
}

TEST_F(Hooks, OutputIsKeptUpToTheBound) {
  Write(FFolder + "/10-chatty", "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\nexit 4\n", 0755);
  THookOptions options;
  options.MaxOutput = 1000;
  const std::vector<THookRun> runs = RunHooksFolder(FFolder, options);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Result.ExitCode, 4);  // read to the end, not stuck on a full pipe
  EXPECT_EQ(runs[0].Result.Output, std::string(1000, 'x'));
}

TEST(HookTimeoutSetting, ComesFromTheEnvironmentUnlessSet) {
  ::setenv("KV_HOOK_TIMEOUT_SECONDS", "2.5", 1);
  EXPECT_EQ(HookTimeout(), std::chrono::milliseconds(2500));
  SetHookTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(HookTimeout(), std::chrono::milliseconds(300));
  SetHookTimeout(std::chrono::milliseconds(0));
  ::setenv("KV_HOOK_TIMEOUT_SECONDS", "soon", 1);
  EXPECT_EQ(HookTimeout(), std::chrono::seconds(120));
  ::unsetenv("KV_HOOK_TIMEOUT_SECONDS");
}

}  // namespace
