// Running another program of the machine and waiting for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct TProgramResult {
  bool Started = false;   // false: the program could not be started (see StartError)
  int StartError = 0;     // errno of the failed start (ENOENT for a program that is not there)
  int ExitCode = -1;      // the exit status when it exited
  int Signal = 0;         // the signal that ended it, 0 when it exited
  bool TimedOut = false;  // killed after the time limit
  std::string Output;     // what it wrote to stdout and stderr, at most 64 KiB
  bool Succeeded() const noexcept { return Started && !TimedOut && Signal == 0 && ExitCode == 0; }
  // "exit code 3", "signal 9", "no answer within 120 s", or the start error's text.
  std::string FailureText() const;
};

struct TProgramOptions {
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};
  size_t MaxOutput = 64 * 1024;  // bytes of stdout and stderr kept; the rest is read and dropped
  // What the program reads on stdin, then end of file; none (the default): /dev/null.
  std::optional<std::string> Input;
};

// Runs `argv[0]` (looked up in PATH when it holds no '/') with the arguments, the program's
// environment plus `extraEnvironment` ("NAME=value" entries, which take precedence), stdin
// from /dev/null (or the options' Input) and stdout and stderr captured. The program starts in a
// process group of its own. The wait ends when the program itself exits (children it left in the
// background, which may still hold its output open, are not waited for, and keep running); what it
// wrote until then is the output. At the time limit the whole process group is killed (SIGKILL).
// Never raises for the program's own failures.
TProgramResult RunProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment,
                          const TProgramOptions& options);
TProgramResult RunProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extraEnvironment = {},
                          int timeoutSeconds = 120);

}  // namespace kv
