#include "KVProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace kv {

namespace {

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
  TProgramOptions options;
  options.Timeout = std::chrono::seconds(timeoutSeconds);
  return RunProgram(argv, extraEnvironment, options);
}

TProgramResult RunProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment,
                          const TProgramOptions& options) {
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

  // The input is a memory file the child reads from its start: no pipe to keep fed.
  int inputFd = -1;
  if (options.Input) {
    const std::string& input = *options.Input;
    inputFd = ::memfd_create("kv-input", MFD_CLOEXEC);
    bool written = inputFd >= 0;
    for (size_t done = 0; written && done < input.size();) {
      const ssize_t w = ::write(inputFd, input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        written = false;
      else
        done += static_cast<size_t>(w);
    }
    if (!written || ::lseek(inputFd, 0, SEEK_SET) != 0) {
      result.StartError = errno != 0 ? errno : EIO;
      if (inputFd >= 0) ::close(inputFd);
      return result;
    }
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.StartError = errno;
    if (inputFd >= 0) ::close(inputFd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal dispositions and an empty signal mask, as the
  // leader of a process group of its own (so the group can be ended as a whole).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                     : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (inputFd >= 0) ::close(inputFd);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.StartError = rc;
    return result;
  }
  result.Started = true;

  // The child's end is watched through a process descriptor where the kernel has them, else
  // by a short tick.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int readFd = pipeFds[0];
  char buf[4096];
  // Reads what the pipe holds now (a bounded number of reads, so a writer that never stops
  // cannot hold the loop); false once every writer has closed it.
  const auto drain = [&]() {
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t r = ::read(readFd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return true;  // EAGAIN: nothing more for now
      if (r == 0) return false;
      const size_t room = options.MaxOutput - std::min(options.MaxOutput, result.Output.size());
      result.Output.append(buf, std::min(room, static_cast<size_t>(r)));
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      reaped = w == pid;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.TimedOut = true;
      ::kill(-pid, SIGKILL);  // the program and everything it started in its group
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (readFd >= 0) p[n++] = {readFd, POLLIN, 0};
    if (pidFd >= 0) p[n++] = {pidFd, POLLIN, 0};
    const int tick = pidFd >= 0 ? 1000 : 20;
    const int got = ::poll(p, n, static_cast<int>(std::min<long long>(left, tick)));
    if (got <= 0) continue;
    if (readFd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !drain()) {
      ::close(readFd);
      readFd = -1;
    }
  }
  if (!reaped)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (readFd >= 0) {
    drain();  // what it wrote before it ended
    ::close(readFd);
  }
  if (pidFd >= 0) ::close(pidFd);
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kv
