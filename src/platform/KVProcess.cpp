#include "KVProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <map>

extern char** environ;

namespace kv {

namespace {

constexpr size_t kMaxOutput = 64 * 1024;

std::string NameOf(const std::string& entry) {
  const size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::string TProgramResult::FailureText() const {
  if (!Started) return std::string("it could not be started: ") + std::strerror(StartError);
  if (TimedOut) return "it did not end in time and was stopped";
  if (Signal != 0) return "it was ended by signal " + std::to_string(Signal);
  return "exit code " + std::to_string(ExitCode);
}

TProgramResult RunProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment, int timeoutSeconds) {
  TProgramResult result;
  if (argv.empty() || argv[0].empty()) {
    result.StartError = ENOENT;
    return result;
  }
  // Everything the child needs is made before it is spawned.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) env[NameOf(*e)] = *e;
  for (const auto& e : extraEnvironment) env[NameOf(e)] = e;
  std::vector<std::string> envStrings;
  for (auto& [name, entry] : env) envStrings.push_back(entry);
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.StartError = errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal dispositions and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                     : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.StartError = rc;
    return result;
  }
  result.Started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.TimedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t r = ::read(pipeFds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // every writer closed its end
    const size_t room = kMaxOutput - std::min(kMaxOutput, result.Output.size());
    result.Output.append(buf, std::min(room, static_cast<size_t>(r)));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kv
