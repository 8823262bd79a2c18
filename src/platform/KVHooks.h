// Running the executables of a hooks folder (hooks/deploy.d, hooks/notify.d, ...) as the
// administrator's programs, safely when this program runs as root.
//
// A hook is a file of the folder whose name consists of letters, digits, '_' and '-' (the
// names run-parts takes) and that is an executable regular file or a link to one; other
// entries are passed over without a word. Hooks run one after the other in name order.
//
// A hook runs only when nobody but root (or the user this program runs as) can change what
// runs: the file itself, the file a link names, and every folder from the hooks folder up to
// `TrustTop` (the machine data folder unless said otherwise; up to "/" for a folder outside
// it) are owned by root or that user and not writable by their group or by others. A hook
// that fails a check is skipped, with the reason.
//
// Each hook runs with stdin from /dev/null, this program's environment plus the options'
// entries, in a process group of its own (RunProgram). The wait ends when the hook itself
// exits; at the deadline its whole group is killed. Output is kept up to a bound.
//
// The deadline of hooks that a caller does not set: HookTimeout(), 120 s, or the seconds of
// the environment variable KV_HOOK_TIMEOUT_SECONDS (a number > 0, fractions allowed), or what
// SetHookTimeout gave (the programs' setting, short in tests).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "KVProcess.h"

namespace kv {

struct THookOptions {
  std::vector<std::string> Environment;  // "NAME=value", added to the program's environment
  std::vector<std::string> Arguments;    // given to every hook after its path
  std::chrono::milliseconds Timeout{0};  // per hook; 0: HookTimeout()
  std::string TrustTop;                  // the last folder checked; empty: the machine data folder
  size_t MaxOutput = 16 * 1024;          // bytes of a hook's output kept
};

// One hook of the folder: run, or skipped with the reason.
struct THookRun {
  std::string Name;  // its file name
  std::string Path;  // folder + "/" + name
  bool Ran = false;
  std::string Skipped;  // why it was not run ("it is owned by user 1000, not by root")
  TProgramResult Result;
  bool Succeeded() const noexcept { return Ran && Result.Succeeded(); }
  // For a report: empty for a hook that ran and succeeded, else `what` + " \"path\" was not
  // run: reason." or `what` + " \"path\" failed" + context + " (exit code 3): output".
  std::string ProblemText(const std::string& what, const std::string& context = {}) const;
};

// Runs the hooks of `folder` (none when it does not exist) and says what became of each.
std::vector<THookRun> RunHooksFolder(const std::string& folder, const THookOptions& options = {});

// Empty when the file `path` may run as a hook of a folder checked up to `trustTop`, else why
// not (see above). For callers that run a single configured program under the same rule.
std::string HookUnsafeReason(const std::string& path, const std::string& trustTop);

// Empty when nobody but root or this user can change the folder or a folder above it up to
// `top` (up to "/" when `top` is empty or the folder is not under it): each is owned by root
// or this user and writable by nobody else, links resolved. With `allowSticky` a folder owned
// by root with the sticky bit (/tmp) passes too: others cannot move or remove what is in it.
// A folder that does not exist is judged by the nearest one above it that does. Else why
// not, naming the folder.
std::string FolderUnsafeReason(const std::string& folder, const std::string& top = {},
                               bool allowSticky = false);

std::chrono::milliseconds HookTimeout();
// Sets the deadline of hooks for this process; 0 goes back to the default.
void SetHookTimeout(std::chrono::milliseconds timeout);

}  // namespace kv
