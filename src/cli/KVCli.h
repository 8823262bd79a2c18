// kvcm: every job of the window from a terminal, on the same libraries, locks and files.
//
// The program is a thin front: it parses the command line, calls the library function that the
// window calls for the same job, and prints what happened (a table for people, or one JSON
// document with --json). Business rules stay in the libraries.
//
// Exit status: 0 success, 1 the work failed (or a question was refused), 2 a wrong command line.
// Messages about failures go to stderr as "kvcm SUBCOMMAND: <what failed and why>", in the words
// the window uses for the same failure; results go to stdout.
//
// ---- Adding a subcommand -------------------------------------------------------------------
// One file per subcommand, src/cli/Cmd<Name>.cpp, that registers itself at start-up:
//
//   namespace kv::cli {
//   namespace {
//   int RunProbe(TContext& ctx) {
//     const std::string endpoint = ctx.Args.Positional(0);
//     ... call the library; ctx.Out << "one line per thing done\n";
//     return kExitOk;   // or raise: EUsage -> exit 2, any other exception -> exit 1
//   }
//   const bool kRegistered = RegisterCommand({
//       .Name = "probe", .Args = "ENDPOINT", .Summary = "connect to an endpoint and ...",
//       .Description = "Longer text for `kvcm probe --help`.",
//       .Options = {{"--timeout", "SECONDS", "seconds to wait for the handshake"},
//                   {"--json", "", "print one JSON document"}},
//       .MinArgs = 1, .MaxArgs = 1, .Run = RunProbe});
//   }  // namespace
//   }  // namespace kv::cli
//
// The folder's files are linked whole into kvcm (CMakeLists.txt), so the file needs no other
// edit anywhere. `--help` and `--data-dir DIR` are given to every subcommand by the parser;
// ctx.DataDir is the machine data folder, already made the process's root
// (SetMachineDataRoot) before Run is called. The bash completion asks `kvcm --list-commands`
// and `kvcm SUBCOMMAND --list-options`, so new subcommands and options complete by themselves.
//
// ---- Adding an option to a subcommand from another file ----------------------------------------
// RegisterOption("request", {"--dns", "PROVIDER", "solve dns-01 through PROVIDER"}) in the
// file of the feature adds the option to the parser, to `--help` and to the completion; the
// subcommand reads it with ctx.Args.Has / Value / Values. For `request`, the place that turns
// the options into the request is BuildRequest in CmdRequest.cpp, and a feature that changes
// how the request runs registers a TRequestExtension (KVCliRequest.h) instead of editing it.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A wrong command line: exit status 2, the message and a pointer to --help on stderr.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work failed: exit status 1, the message on stderr (any other exception does the same).
class EFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option of a subcommand. An empty Value is a flag; otherwise the option takes one value,
// given as "--name VALUE" or "--name=VALUE".
struct TOptionSpec {
  std::string Name;         // "--domain"
  std::string Value;        // "NAME"; empty for a flag
  std::string Help;         // one line
  bool Repeatable = false;  // may be given several times
};

// The command line of one subcommand after parsing.
class TArgs {
 public:
  bool Has(const std::string& name) const;
  // The value of an option given once; `fallback` when absent.
  std::string Value(const std::string& name, const std::string& fallback = {}) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> Values(const std::string& name) const;
  const std::vector<std::string>& Positionals() const { return FPositionals; }
  // The positional argument at `index`; empty when there are fewer.
  std::string Positional(size_t index) const;

  void Add(const std::string& name, const std::string& value) { FOptions[name].push_back(value); }
  void AddPositional(const std::string& value) { FPositionals.push_back(value); }

 private:
  std::map<std::string, std::vector<std::string>> FOptions;
  std::vector<std::string> FPositionals;
};

class TTerminal;

// What a subcommand runs with.
struct TContext {
  std::string Command;  // the subcommand's name
  TArgs Args;
  std::string DataDir;  // the machine data folder, without a trailing "/"
  bool Json = false;    // --json was given
  std::ostream& Out;
  std::ostream& Err;
  TTerminal& Terminal;
};

struct TCommand {
  std::string Name;
  std::string Args;         // the positional arguments as usage shows them: "THUMBPRINT FILE"
  std::string Summary;      // one line for `kvcm --help`
  std::string Description;  // the text of `kvcm NAME --help` after the usage line
  std::vector<TOptionSpec> Options;  // --help and --data-dir are added by the parser
  size_t MinArgs = 0;
  size_t MaxArgs = 0;
  std::function<int(TContext&)> Run;
};

// Adds a subcommand; returns true so that a file can register from a static initialiser.
bool RegisterCommand(TCommand command);
// Adds an option to a subcommand, whichever file registers first.
bool RegisterOption(const std::string& command, TOptionSpec option);
// The subcommands in name order.
std::vector<const TCommand*> Commands();

// The whole program: parses argv, runs the subcommand, returns the exit status. Raises
// nothing.
int Main(int argc, char** argv, std::ostream& out, std::ostream& err, TTerminal& terminal);

// "kvcm NAME: " + message, one line per line of the message (CR LF becomes LF).
void PrintError(std::ostream& err, const std::string& command, const std::string& message);

}  // namespace kv::cli
