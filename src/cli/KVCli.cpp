/*
 * Turns argv into one run of a registered subcommand and an exit status. Commands and options
 * collect in a single registry, filled by static initialisers in other files. Main looks up the
 * first word there, parses the rest into TArgs, sets the machine data root and then calls the
 * command's Run. Help texts, completion lists and the parser all read the same option specs, so
 * what is shown is what is accepted. Exceptions from parsing or from Run are translated in Main
 * into stderr text and an exit code.
 */
#include "KVCli.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <sstream>

#include "KVBuildConfig.h"
#include "KVCliTerminal.h"
#include "KVMachineStore.h"

namespace kv::cli {

namespace {

struct TRegistry {
  // A std::map gives the name order of the listings and keeps element addresses stable, which the
  // pointers from Commands() and the reference held by Main rely on.
  std::map<std::string, TCommand> Commands;
  // Options registered before their subcommand.
  std::map<std::string, std::vector<TOptionSpec>> Pending;
};

// A function-local static is built on first use, so registration works in whatever order the
// files' static initialisers run.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

const TOptionSpec kHelpOption{"--help", "", "print this text and exit"};
const TOptionSpec kDataDirOption{"--data-dir", "DIR",
                                 "the machine data folder (default " KV_MACHINE_DATA_DIR ")"};

// The command's own options come first, and FindOption returns the first match, so an own option
// with a shared name would take precedence.
std::vector<TOptionSpec> AllOptions(const TCommand& command) {
  std::vector<TOptionSpec> all = command.Options;
  all.push_back(kDataDirOption);
  all.push_back(kHelpOption);
  return all;
}

// The result points into `options`, so the caller has to keep that vector alive and unchanged
// while using it.
const TOptionSpec* FindOption(const std::vector<TOptionSpec>& options, const std::string& name) {
  for (const TOptionSpec& o : options)
    if (o.Name == name) return &o;
  return nullptr;
}

std::string TopUsage() {
  std::ostringstream s;
  s << "Usage: kvcm SUBCOMMAND [OPTION]... [ARGUMENT]...\n"
       "Certificates, bindings and renewals of this machine from a terminal: the same stores,\n"
       "bindings, live files and renewal marks as the KVCertificateManager window.\n\n"
       "Subcommands:\n";
  for (const TCommand* c : Commands()) {
    std::string name = "  " + c->Name;
    // Names are padded to 16 columns with at least two spaces before the summary: "  trust" (7)
    // grows to 16, while a 15-letter name (17 with its indent) grows to 19.
    name.resize(std::max<size_t>(name.size() + 2, 16), ' ');
    s << name << c->Summary << "\n";
  }
  s << "\nEvery subcommand takes --data-dir DIR (default " KV_MACHINE_DATA_DIR
       ") and --help.\n"
       "`kvcm SUBCOMMAND --help` describes one. Exit status: 0 success, 1 the work failed,\n"
       "2 a wrong command line.\n";
  return s.str();
}

std::string CommandUsage(const TCommand& command) {
  std::ostringstream s;
  s << "Usage: kvcm " << command.Name << " [OPTION]..." << (command.Args.empty() ? "" : " ")
    << command.Args << "\n"
    << command.Summary << "\n";
  if (!command.Description.empty()) s << "\n" << command.Description << "\n";
  s << "\nOptions:\n";
  for (const TOptionSpec& o : AllOptions(command)) {
    std::string left = "  " + o.Name + (o.Value.empty() ? "" : " " + o.Value);
    // Help starts at column 28. "  --store NAME" (14) is padded on the same line; at 28 or more no
    // space would be left, so the help moves to the next line.
    if (left.size() >= 28) {
      s << left << "\n" << std::string(28, ' ');
    } else {
      left.resize(28, ' ');
      s << left;
    }
    s << o.Help << (o.Repeatable ? " (may be given several times)" : "") << "\n";
  }
  return s.str();
}

// The first character is kept, so "/" stays "/", while "/srv/kv//" becomes "/srv/kv".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Parses the words after the subcommand into `args`; raises EUsage.
void ParseArgs(const TCommand& command, const std::vector<std::string>& words, TArgs& args) {
  const std::vector<TOptionSpec> options = AllOptions(command);
  bool onlyPositionals = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" and an empty word count as positionals; "-5" does not and is looked up as an
    // option unless "--" came before.
    if (onlyPositionals || word.size() < 2 || word[0] != '-') {
      args.AddPositional(word);
      continue;
    }
    if (word == "--") {
      onlyPositionals = true;
      continue;
    }
    std::string name = word, value;
    bool inlineValue = false;
    // Only words starting with "--" are split, and at the first "=": "--dns=a=b" gives the value
    // "a=b", while "-x=1" is looked up whole.
    if (const size_t eq = word.find('='); eq != std::string::npos && word.rfind("--", 0) == 0) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      inlineValue = true;
    }
    const TOptionSpec* spec = FindOption(options, name);
    if (spec == nullptr) throw EUsage("unknown option \"" + name + "\"");
    if (spec->Value.empty()) {
      if (inlineValue) throw EUsage(name + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= words.size()) throw EUsage(name + " needs a value (" + spec->Value + ")");
      // The next word is taken whatever it looks like, so "--store --yes" makes "--yes" the store
      // name.
      value = words[++i];
    }
    // Catches both "--store=" and an empty word after "--store".
    if (!spec->Value.empty() && value.empty())
      throw EUsage(name + " needs a value (" + spec->Value + ")");
    // This must run before Add. It covers flags too: a second "--yes" is refused.
    if (args.Has(name) && !spec->Repeatable) throw EUsage(name + " may be given only once");
    args.Add(name, value);
  }
  const size_t n = args.Positionals().size();
  if (n < command.MinArgs)
    throw EUsage(command.Args.empty()
                     ? "missing argument"
                     : "missing argument: kvcm " + command.Name + " " + command.Args);
  // MaxArgs is also the index of the first surplus word: with a limit of 1, "a b c" reports "b".
  if (n > command.MaxArgs)
    throw EUsage("unexpected argument \"" + args.Positionals()[command.MaxArgs] + "\"");
}

}  // namespace

bool TArgs::Has(const std::string& name) const {
  return FOptions.count(name) != 0;
}

// The last value wins for a repeated option. A flag that was given yields its stored empty string,
// not the fallback.
std::string TArgs::Value(const std::string& name, const std::string& fallback) const {
  const auto it = FOptions.find(name);
  return it == FOptions.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> TArgs::Values(const std::string& name) const {
  const auto it = FOptions.find(name);
  return it == FOptions.end() ? std::vector<std::string>{} : it->second;
}

std::string TArgs::Positional(size_t index) const {
  return index < FPositionals.size() ? FPositionals[index] : std::string();
}

// Options that were waiting under this name are appended after the command's own. Registering a
// name again replaces the earlier command, along with options already added to it.
bool RegisterCommand(TCommand command) {
  TRegistry& r = Registry();
  const auto pending = r.Pending.find(command.Name);
  if (pending != r.Pending.end()) {
    for (TOptionSpec& o : pending->second) command.Options.push_back(std::move(o));
    r.Pending.erase(pending);
  }
  const std::string name = command.Name;
  r.Commands[name] = std::move(command);
  return true;
}

bool RegisterOption(const std::string& command, TOptionSpec option) {
  TRegistry& r = Registry();
  const auto it = r.Commands.find(command);
  if (it != r.Commands.end()) {
    it->second.Options.push_back(std::move(option));
  } else {
    // An option whose subcommand never registers just stays here, without an error.
    r.Pending[command].push_back(std::move(option));
  }
  return true;
}

std::vector<const TCommand*> Commands() {
  std::vector<const TCommand*> list;
  for (const auto& [name, command] : Registry().Commands) list.push_back(&command);
  return list;
}

// Continuation lines are indented by the prefix width: after "kvcm trust: " that is 12 spaces.
void PrintError(std::ostream& err, const std::string& command, const std::string& message) {
  const std::string prefix = command.empty() ? "kvcm: " : "kvcm " + command + ": ";
  std::string text = message;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    err << (first ? prefix : std::string(prefix.size(), ' ')) << line << "\n";
    first = false;
  }
  // `first` is still set only when the message had no lines, so even an empty message leaves
  // something on stderr.
  if (first) err << prefix << "failed\n";
  err.flush();
}

int Main(int argc, char** argv, std::ostream& out, std::ostream& err, TTerminal& terminal) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    err << TopUsage();
    return kExitUsage;
  }
  const std::string first = words.front();
  if (first == "--help" || first == "-h" || first == "help") {
    if (first == "help" && words.size() > 1) {
      // "help trust" becomes "trust --help" and takes the normal path, so an unknown name gets the
      // usual error. Further words are dropped.
      words = {words[1], "--help"};
    } else {
      out << TopUsage();
      return kExitOk;
    }
  } else if (first == "--version") {
    out << "kvcm " KV_APP_VERSION "\n";
    return kExitOk;
  } else if (first == "--list-commands") {  // for the shell completion
    for (const TCommand* c : Commands()) out << c->Name << "\n";
    return kExitOk;
  }
  const auto& registry = Registry().Commands;
  const auto found = registry.find(words.front());
  if (found == registry.end()) {
    PrintError(err, "",
               words.front().rfind('-', 0) == 0
                   ? "unknown option \"" + words.front() + "\" (a subcommand comes first)"
                   : "unknown subcommand \"" + words.front() + "\"");
    err << "Try 'kvcm --help'.\n";
    return kExitUsage;
  }
  const TCommand& command = found->second;
  words.erase(words.begin());
  // Checked before --help and before parsing, at any position, so completion works on an
  // unfinished command line.
  if (std::find(words.begin(), words.end(), "--list-options") != words.end()) {
    for (const TOptionSpec& o : AllOptions(command)) out << o.Name << "\n";
    return kExitOk;
  }
  // --help wins over everything else on the line, as far as the words before "--" go.
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w == "--help" || w == "-h") {
      out << CommandUsage(command);
      return kExitOk;
    }
  }

  // The initialisers follow the field order of TContext; a field inserted there has to be inserted
  // here too.
  TContext ctx{command.Name, {}, KV_MACHINE_DATA_DIR, false, out, err, terminal};
  try {
    // Parsing finishes before SetMachineDataRoot, so a wrong command line ends without the root
    // being set or Run being called.
    ParseArgs(command, words, ctx.Args);
    if (ctx.Args.Has("--data-dir")) ctx.DataDir = ctx.Args.Value("--data-dir");
    if (ctx.DataDir.empty()) throw EUsage("--data-dir is empty");
    ctx.DataDir = WithoutTrailingSlash(ctx.DataDir);
    // Set only for commands that registered --json; for others ParseArgs has already refused it as
    // unknown.
    ctx.Json = ctx.Args.Has("--json");
  } catch (const EUsage& e) {
    PrintError(err, command.Name, e.what());
    err << "Try 'kvcm " << command.Name << " --help'.\n";
    return kExitUsage;
  }

  try {
    SetMachineDataRoot(ctx.DataDir);
    const int rc = command.Run(ctx);
    out.flush();
    return rc;
  } catch (const EUsage& e) {
    // EUsage derives from std::runtime_error, so its handler has to precede the std::exception one
    // or the exit status would be 1. Flushing `out` first keeps partial results ahead of the
    // message.
    out.flush();
    PrintError(err, command.Name, e.what());
    err << "Try 'kvcm " << command.Name << " --help'.\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    out.flush();
    PrintError(err, command.Name, e.what());
    return kExitFailed;
  } catch (...) {
    out.flush();
    PrintError(err, command.Name, "Unknown error");
    return kExitFailed;
  }
}

}  // namespace kv::cli
