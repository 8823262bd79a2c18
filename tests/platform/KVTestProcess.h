// Runs test code in a child process, optionally as an unprivileged user, and reports its
// exit code. Header-only, shared by the test programs.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace kvtest {

inline constexpr uid_t kNobody = 65534;

namespace detail {

// In a forked child: drops root when asked, runs `body`, exits with its result (126 when it
// threw, 125 when it could not drop root).
[[noreturn]] inline void RunChildBody(const std::function<int()>& body, bool unprivileged) {
  int rc = 126;
  if (unprivileged && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(125);
  }
  try {
    rc = body();
  } catch (...) {
    rc = 126;
  }
  ::_exit(rc);
}

// The exit code of the child `pid`, 128 + the signal when a signal ended it, -1 for no child.
inline int WaitChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

// The child's exit code: `body`'s result, 126 when it threw, 125 when it could not drop root.
inline int RunInChild(const std::function<int()>& body, bool unprivileged = false) {
  const pid_t pid = ::fork();
  if (pid == 0) detail::RunChildBody(body, unprivileged);
  return detail::WaitChild(pid);
}

// Runs `body(0)` to `body(count - 1)` in as many child processes at the same time and gives
// their exit codes, in index order.
inline std::vector<int> RunInChildrenAtOnce(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) detail::RunChildBody([&] { return body(i); }, false);
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(detail::WaitChild(pid));
  return codes;
}

}  // namespace kvtest
