// Runs test code in a child process, optionally as an unprivileged user, and reports its
// exit code. Header-only, shared by the test programs.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kvtest {

inline constexpr uid_t kNobody = 65534;

// The child's exit code: `body`'s result, 126 when it threw, 125 when it could not drop root.
inline int RunInChild(const std::function<int()>& body, bool unprivileged = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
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
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kvtest
