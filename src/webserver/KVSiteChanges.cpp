// Changes of a server's configuration folders taken back when the server's test fails; the test
// and the reload.
#include "KVSiteChanges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVMachineStore.h"
#include "KVProcess.h"
#include "KVWebServerInternal.h"

namespace kv::web_detail {

namespace {

std::vector<std::string> FoldersOf(const TWebServerSettings& s) {
  std::vector<std::string> f = {s.SitesAvailable(), s.SitesEnabled()};
  // Apache also loads modules through this folder, so changes to it have to be noticed and taken
  // back as well.
  if (s.Kind == TWebServerKind::Apache) f.push_back(s.Root + "/mods-enabled");
  return f;
}

// For messages only: arguments are joined by single spaces without quoting, so {"nginx", "-t"}
// reads "nginx -t". The programs themselves are started from the vector.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string Reload(const TWebServerSettings& settings, TDeployReport& report) {
  const std::vector<std::string> argv = settings.ReloadCommandLine();
  const TProgramResult r = RunProgram(argv, settings.Environment());
  if (r.Succeeded()) {
    report.Done.push_back("Reloaded " + WebServerName(settings.Kind) + " (" + CommandText(argv) +
                          ").");
  } else {
    // The new files stay in place in this case: they passed the test, so only the problem is
    // reported.
    report.Problems.push_back("The configuration test of " + WebServerName(settings.Kind) +
                              " passed, but \"" + CommandText(argv) + "\" failed (" +
                              r.FailureText() + "): " + Trim(r.Output));
  }
  return r.Output;
}

}  // namespace

// Must be constructed before the first change, since what the folders hold now is what Restore
// goes back to. The root is created first because the lock file lives in it, and the lock is taken
// before reading so that the snapshot does not catch another holder's half-made changes.
TSiteChange::TSiteChange(const TWebServerSettings& settings) : FSettings(settings) {
  const std::string root = GetMachineDataRoot();
  ForceDirectories(root, 0755);
  const uint32_t rc = FLock.Acquire(root + "/webserver.lock");
  if (rc != 0) RaiseOSError(rc);
  for (const auto& folder : FoldersOf(settings)) FBefore[folder] = Read(folder);
}

TSiteChange::TFolder TSiteChange::Read(const std::string& folder) {
  TFolder out;
  for (const auto& name : FolderEntries(folder)) {
    const std::string path = folder + "/" + name;
    TEntry e;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and hide that the entry is a link.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n < 0) continue;
      e.Link = true;
      // readlink writes no terminating zero, so the length it returns sets the end of the text.
      // The target path is kept, not the content behind it.
      e.Content.assign(buf, static_cast<size_t>(n));
    } else if (!ReadText(path, e.Content)) {
      continue;
    }
    out[name] = std::move(e);
  }
  return out;
}

bool TSiteChange::Changed() const {
  for (const auto& [folder, before] : FBefore) {
    const TFolder now = Read(folder);
    // With equal counts, finding each present name in the snapshot is enough to prove that none
    // has vanished.
    if (now.size() != before.size()) return true;
    for (const auto& [name, e] : now) {
      const auto it = before.find(name);
      if (it == before.end() || it->second.Link != e.Link || it->second.Content != e.Content)
        return true;
    }
  }
  return false;
}

// Works in two passes per folder: names the snapshot lacks are removed, then entries that are
// missing or differ are put back. Unchanged entries are not rewritten.
void TSiteChange::Restore() {
  for (const auto& [folder, before] : FBefore) {
    const TFolder now = Read(folder);
    for (const auto& [name, e] : now)
      if (!before.count(name)) ::unlink((folder + "/" + name).c_str());
    for (const auto& [name, e] : before) {
      const auto it = now.find(name);
      if (it != now.end() && it->second.Link == e.Link && it->second.Content == e.Content) continue;
      const std::string path = folder + "/" + name;
      // symlink fails when the name exists, so whatever stands there goes first.
      if (e.Link) {
        ::unlink(path.c_str());
        if (::symlink(e.Content.c_str(), path.c_str()) != 0) continue;
      } else {
        AtomicWriteFile(path, e.Content.data(), e.Content.size(), 0644);
      }
    }
  }
}

// Call it after the changes are written. Only a passed test leads to the reload; otherwise the
// snapshot is put back first.
void TSiteChange::TestAndReload(const std::string& what, TDeployReport& report) {
  const TConfigTest test = RunConfigTest(FSettings);
  if (!test.Passed) {
    Restore();
    report.Problems.push_back(
        "The configuration test of " + WebServerName(FSettings.Kind) + " (" +
        CommandText(FSettings.TestCommandLine()) + ") failed after " + what +
        ", so every file is back as it was and nothing was reloaded. The test said: " +
        Trim(test.Output));
    return;
  }
  Reload(FSettings, report);
}

}  // namespace kv::web_detail

namespace kv {

TConfigTest RunConfigTest(const TWebServerSettings& settings) {
  TConfigTest t;
  const TProgramResult r = RunProgram(settings.TestCommandLine(), settings.Environment());
  t.Ran = r.Started;
  t.Passed = r.Succeeded();
  // A test that could not be started has no output of its own, so the reason takes its place and
  // reaches the report.
  t.Output = r.Started ? r.Output : r.FailureText();
  return t;
}

}  // namespace kv
