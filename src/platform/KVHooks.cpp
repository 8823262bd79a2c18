/*
 * Runs the programs of a folder in name order after checking who could change them, and reports
 * what became of each. RunHooksFolder gathers and sorts the names, asks HookUnsafeReason about
 * each executable and hands those without an objection to RunProgram; ProblemText later turns a
 * result into a sentence. The checks answer with text, where empty means no objection, and stop at
 * the first fault. They share OwnerAndModeFault for a single object and FolderChainFault for a
 * folder and those above it. The process-wide timeout is atomic, so one thread may set it while
 * others read it.
 */
#include "KVHooks.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KVMachineStore.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(120);
// The value of SetHookTimeout; 0 means none is set, and HookTimeout turns to the environment and
// then to the default.
std::atomic<long long> gTimeoutMs{0};

// Without the dot in the accepted set, "." and ".." drop out of a folder listing, as do names like
// "deploy.sh" or "hook~".
bool RunPartsName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string UserText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd pw{}, *found = nullptr;
  char buf[1024];
  // An id without an account, or an entry too long for the buffer, leaves just the number in the
  // text.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Empty when `st` is owned by root or this user and writable by its owner only, else why not;
// `what` names the object ("it", "the folder \"/x\"").
std::string OwnerAndModeFault(const struct stat& st, const std::string& what) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me)
    return what + " is owned by " + UserText(st.st_uid) + ", not by root" +
           (me == 0 ? std::string() : " or " + UserText(me));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return what + " may be written by others than its owner (mode " + OctalMode(st.st_mode) + ")";
  return {};
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Checks the folder `dir` (a real path) and its parents up to `top` (a real path; "/" or empty
// for all of them).
std::string FolderChainFault(std::string dir, const std::string& top, bool allowSticky = false) {
  // The slash added to `top` keeps a sibling from matching: with "/var/kv" as top, "/var/kv/hooks"
  // is under it, but "/var/kv2" is not and is checked up to "/".
  const bool under =
      !top.empty() && top != "/" && (dir == top || dir.compare(0, top.size() + 1, top + "/") == 0);
  while (true) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
      return "the folder \"" + dir + "\" cannot be examined: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "\"" + dir + "\" is not a folder";
    // The exemption covers this one folder and only when root owns it; the folders above it are
    // still examined.
    const bool stickyRoot = allowSticky && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    std::string fault =
        stickyRoot ? std::string() : OwnerAndModeFault(st, "the folder \"" + dir + "\"");
    if (!fault.empty()) return fault;
    if (dir == "/" || (under && dir == top)) return {};
    dir = ParentOf(dir);
  }
}

}  // namespace

std::string FolderUnsafeReason(const std::string& folder, const std::string& top,
                               bool allowSticky) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string real = RealPath(dir);
  // realpath fails for a name that does not exist, so this climbs: for "/a/b/c" where only "/a"
  // exists, it tries "/a/b", then "/a", and the check starts there.
  while (real.empty() && dir != "/" && !dir.empty()) {
    dir = ParentOf(dir);
    real = RealPath(dir);
  }
  if (real.empty()) return "the folder \"" + folder + "\" cannot be examined";
  // A `top` that cannot be resolved becomes empty, which extends the check up to "/" instead of
  // ending it early.
  return FolderChainFault(real, top.empty() ? std::string() : RealPath(top), allowSticky);
}

std::chrono::milliseconds HookTimeout() {
  const long long set = gTimeoutMs.load();
  if (set > 0) return std::chrono::milliseconds(set);
  if (const char* env = std::getenv("KV_HOOK_TIMEOUT_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(env, &end);
    // The whole value must be a number above 0 and below 86400: "1.5" gives 1500 ms, while "30s"
    // or "0" falls through to the default.
    if (end != env && *end == '\0' && seconds > 0 && seconds < 86400)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return kDefaultTimeout;
}

void SetHookTimeout(std::chrono::milliseconds timeout) {
  gTimeoutMs.store(timeout.count() > 0 ? timeout.count() : 0);
}

std::string HookUnsafeReason(const std::string& path, const std::string& trustTop) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return std::string("it cannot be examined: ") + std::strerror(errno);
  const std::string realTop = trustTop.empty() ? std::string() : RealPath(trustTop);
  // Resolves the folder that holds the entry, not the entry itself: resolving a link would lead to
  // its target's folder and leave the link's own unchecked.
  const std::string folder = RealPath(ParentOf(path));
  if (folder.empty()) return "its folder cannot be examined: " + std::string(std::strerror(errno));
  std::string fault = FolderChainFault(folder, realTop);
  if (!fault.empty()) return fault;
  // A link is judged by its target, because Linux reports links with mode 0777, which would fail
  // the write test. The folders of both the link and the target must pass, since write access to
  // either is enough to change what runs.
  if (S_ISLNK(st.st_mode)) {
    const std::string target = RealPath(path);
    struct stat ts;
    if (target.empty() || ::stat(target.c_str(), &ts) != 0)
      return "its link target cannot be examined: " + std::string(std::strerror(errno));
    if (!S_ISREG(ts.st_mode)) return "its link target \"" + target + "\" is not a regular file";
    fault = OwnerAndModeFault(ts, "its link target \"" + target + "\"");
    if (fault.empty()) fault = FolderChainFault(ParentOf(target), realTop);
    return fault.empty() ? fault : fault + " (the link's target)";
  }
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  return OwnerAndModeFault(st, "it");
}

std::vector<THookRun> RunHooksFolder(const std::string& folder, const THookOptions& options) {
  std::vector<THookRun> runs;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (RunPartsName(e->d_name)) names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order. The sort compares bytes, so "10-a" runs before "9-b", and
  // upper-case names before lower-case ones.
  std::sort(names.begin(), names.end());
  const std::string top = options.TrustTop.empty() ? GetMachineDataRoot() : options.TrustTop;
  TProgramOptions run;
  // Read once for the whole folder: a SetHookTimeout call made during the run does not reach the
  // hooks still to come.
  run.Timeout = options.Timeout.count() > 0 ? options.Timeout : HookTimeout();
  run.MaxOutput = options.MaxOutput;
  for (const auto& name : names) {
    THookRun hook;
    hook.Name = name;
    hook.Path = folder + "/" + name;
    struct stat st;
    // Not an executable file (or a link to one): run-parts passes it over too.
    if (::stat(hook.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(hook.Path.c_str(), X_OK) != 0)
      continue;
    // A refused hook stays in the result with its reason, and neither a refusal nor a failing exit
    // stops the hooks after it.
    hook.Skipped = HookUnsafeReason(hook.Path, top);
    if (hook.Skipped.empty()) {
      std::vector<std::string> argv{hook.Path};
      argv.insert(argv.end(), options.Arguments.begin(), options.Arguments.end());
      hook.Result = RunProgram(argv, options.Environment, run);
      hook.Ran = true;
    }
    runs.push_back(std::move(hook));
  }
  return runs;
}

std::string THookRun::ProblemText(const std::string& what, const std::string& context) const {
  if (!Ran) return what + " \"" + Path + "\" was not run: " + Skipped + ".";
  if (Result.Succeeded()) return {};
  std::string output = Result.Output;
  while (!output.empty() && std::strchr(" \t\r\n", output.back())) output.pop_back();
  size_t first = 0;
  while (first < output.size() && std::strchr(" \t\r\n", output[first])) ++first;
  output.erase(0, first);
  // Cut after trimming, so that blanks at the start do not use up the 2000 bytes; output of blanks
  // alone is empty by now, and the sentence ends with a period.
  if (output.size() > 2000) output = output.substr(0, 2000) + " ...";
  return what + " \"" + Path + "\" failed" + context + " (" + Result.FailureText() + ")" +
         (output.empty() ? "." : ": " + output);
}

}  // namespace kv
