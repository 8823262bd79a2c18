// Helpers of the tests that spawn kvcm (tests/cli, tests/e2e).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct TCliRun {
  int rc = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `program` with `args` (no shell), stdin from `input`, stdout and stderr captured apart.
inline TCliRun RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = {}) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "kv-run-XXXXXX").string();
  TCliRun r;
  if (::mkdtemp(dir.data()) == nullptr) return r;
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << input;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600),
              e = ::open(err.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadWhole(out);
  r.err = ReadWhole(err);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

// Runs `program` on a new pseudo-terminal: for each (prompt, answer), waits until the output so
// far holds the prompt (at most a minute), then types the answer. Returns the terminal's
// whole output in `out` (the program's stdout and stderr, and whatever the terminal echoed).
inline TCliRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& answers) {
  TCliRun r;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  size_t next = 0, seen = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buffer, static_cast<size_t>(n));
    if (next < answers.size()) {
      const size_t at = r.out.find(answers[next].first, seen);
      if (at != std::string::npos) {
        seen = at + answers[next].first.size();
        [[maybe_unused]] const ssize_t w =
            ::write(master, answers[next].second.data(), answers[next].second.size());
        ++next;
      }
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

#ifdef KV_CLI_PROGRAM
inline TCliRun RunKvcm(const std::vector<std::string>& args, const std::string& input = {}) {
  return RunProgramWith(KV_CLI_PROGRAM, args, input);
}
#endif

}  // namespace kvtest
