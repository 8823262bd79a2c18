// `kvcm request --dns rfc2136|hook ...`: the request's challenges answered by dns-01 TXT
// records (KVDnsSettings.h) instead of files in a web root; wildcard names need it. The mark
// keeps the settings (the key file's path, never its secret), so the renewal is unattended.
#include <cstdlib>
#include <filesystem>

#include "KVCli.h"
#include "KVCliRequest.h"
#include "KVDnsSettings.h"

namespace kv::cli {
namespace {

// Turns the --dns options into one TKVDnsSettings, checks it, and puts a solver made from it into
// the request and the same settings into the renewal mark. ApplyDns is registered as an extension
// at start-up and runs inside BuildRequest once the common fields are filled. Without --dns it
// leaves the plan alone and refuses the other DNS options. The solver it sets is what lets
// BuildRequest accept a request without --webroot.
std::string Absolute(const std::string& APath) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(APath, ec);
  return ec ? APath : p.lexically_normal().string();
}

// Options refused when --dns is absent. A DNS option registered below but left out here would be
// ignored silently in that case.
const char* const kDnsOptions[] = {"--dns-server",  "--dns-key-file", "--dns-key-name",
                                   "--dns-zone",    "--dns-hook",     "--dns-resolver",
                                   "--dns-ns-port", "--dns-wait"};

// An absent option yields the default without a range check. Otherwise the whole text must be a
// number: "53x" fails because end stops at the x, and an overflowing value is clamped by strtol
// and fails the range.
long Number(const TArgs& AArgs, const std::string& AName, long AMin, long AMax, long ADefault) {
  if (!AArgs.Has(AName)) return ADefault;
  const std::string text = AArgs.Value(AName);
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < AMin || n > AMax)
    throw EUsage(AName + " takes " + std::to_string(AMin) + " to " + std::to_string(AMax));
  return n;
}

void ApplyDns(const TArgs& AArgs, TRequestPlan& APlan) {
  const std::vector<std::string> names = AArgs.Values("--domain");
  if (!AArgs.Has("--dns")) {
    for (const char* option : kDnsOptions)
      if (AArgs.Has(option))
        throw EUsage(std::string(option) + " needs --dns rfc2136 or --dns hook");
    return;
  }
  TKVDnsSettings s;
  s.Provider = AArgs.Value("--dns");
  s.Server = AArgs.Value("--dns-server");
  s.KeyFile = AArgs.Value("--dns-key-file");
  s.KeyName = AArgs.Value("--dns-key-name");
  s.Zone = AArgs.Value("--dns-zone");
  s.HookPath = AArgs.Value("--dns-hook");
  s.Resolver = AArgs.Value("--dns-resolver");
  // The upper bound keeps the cast lossless; 65536 would wrap to 0.
  s.NameServerPort = static_cast<uint16_t>(Number(AArgs, "--dns-ns-port", 1, 65535, 53));
  s.PropagationSeconds = static_cast<int>(Number(AArgs, "--dns-wait", 1, 3600, 120));
  // Options of the other provider are refused rather than ignored, so a mixed-up command line does
  // not run with half its settings.
  if (s.Provider == kDnsProviderRfc2136 && AArgs.Has("--dns-hook"))
    throw EUsage("--dns-hook goes with --dns hook");
  if (s.Provider == kDnsProviderHook && (AArgs.Has("--dns-server") || AArgs.Has("--dns-key-file")))
    throw EUsage("--dns-server and --dns-key-file go with --dns rfc2136");
  // Relative paths are the terminal's: the renewal runs elsewhere.
  if (!s.KeyFile.empty() && s.KeyFile.front() != '/') s.KeyFile = Absolute(s.KeyFile);
  if (!s.HookPath.empty() && s.HookPath.front() != '/') s.HookPath = Absolute(s.HookPath);
  // Runs on the final, absolute paths. The settings' own exception becomes EUsage so that it is
  // reported as a command-line mistake.
  try {
    s.Check();
  } catch (const EKVDnsException& e) {
    throw EUsage(e.what());
  }
  // Only the first position counts, and only for a request that will be renewed: with --no-renew a
  // leading wildcard is accepted.
  if (APlan.Renew && !names.empty() && names.front().rfind("*.", 0) == 0)
    throw EUsage(
        "the first --domain names the files and the renewal: give a plain name first "
        "(--domain example.org --domain '*.example.org'), or --no-renew");
  // Reads the key file or checks the hook now: a refused file stops before any request.
  APlan.Request.ChallengeSolver = MakeDnsSolver(s);
  // Taken from s after the paths were made absolute, so the mark and the solver agree on them.
  APlan.Mark.Dns = RenewalDnsOf(s);
  APlan.Notes.push_back("dns-01 through " +
                        (s.Provider == kDnsProviderRfc2136 ? "RFC 2136 updates at " + s.Server
                                                           : "the hook " + s.HookPath) +
                        "; every TXT record removed afterwards.");
}

// One lambda groups the registrations so that a single constant runs them all at start-up, in this
// order.
const bool kRegistered = [] {
  RegisterOption("request", {"--dns", "PROVIDER",
                             "answer dns-01 instead of files: rfc2136 (dynamic update) or hook"});
  RegisterOption("request", {"--dns-server", "ADDR[:PORT]",
                             "rfc2136: the DNS server that takes the updates (port 53)"});
  RegisterOption("request", {"--dns-key-file", "FILE",
                             "rfc2136: the TSIG key file tsig-keygen wrote (owner-only)"});
  RegisterOption("request", {"--dns-key-name", "NAME", "rfc2136: the key of the file to use"});
  RegisterOption("request",
                 {"--dns-hook", "PATH", "hook: the program run as PATH add|remove RECORD VALUE"});
  RegisterOption("request", {"--dns-zone", "ZONE", "the zone of the records (found from the SOA)"});
  RegisterOption("request", {"--dns-resolver", "ADDR[:PORT]",
                             "the resolver for CNAME, SOA and NS look-ups (the machine's)"});
  RegisterOption("request",
                 {"--dns-ns-port", "PORT", "the port the zone's name servers answer on (53)"});
  RegisterOption("request", {"--dns-wait", "SECONDS",
                             "longest wait for every name server to give the value (120)"});
  return RegisterRequestExtension(ApplyDns);
}();

}  // namespace
}  // namespace kv::cli
