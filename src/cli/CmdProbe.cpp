// kvcm probe: what each bound endpoint really serves, compared with the bound certificate.
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVEndpointProbe.h"
#include "KVRenewalNotes.h"

namespace kv::cli {

namespace {

// The timeout is checked first, then ProbeBindings does the connecting for the named endpoints, or
// for the bound ones when none is named. The results are noted for the renewal records before
// anything is printed.
int RunProbe(TContext& ctx) {
  int timeout = 15;
  if (ctx.Args.Has("--timeout")) {
    const std::string text = ctx.Args.Value("--timeout");
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "30s" fails on *end, and "0" and "301"
    // fail on the range. An empty text needs its own test because end then points at a '\0' too. A
    // number too large for long comes back as LONG_MAX and is also refused.
    if (text.empty() || *end != '\0' || n < 1 || n > 300) throw EUsage("--timeout takes 1 to 300");
    timeout = static_cast<int>(n);
  }
  const std::vector<TKVProbeResult> results =
      ProbeBindings(ctx.Args.Positionals(), ctx.Args.Value("--connect"), timeout);
  NoteProbes(ctx.DataDir, results, std::time(nullptr));  // the renewal records show them

  // Starts as true, so with no bound endpoint the command succeeds; RunNotify treats its empty
  // result the other way.
  bool allBound = true;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TKVProbeResult& r : results) {
    // Any verdict other than Bound, whether another certificate or no connection, turns this false
    // for good.
    allBound = allBound && r.Verdict == TKVProbeResult::TVerdict::Bound;
    list.push_back({{"endpoint", r.Endpoint},
                    {"verdict", r.VerdictName()},
                    {"text", r.Text()},
                    {"connected_to", r.ConnectedTo},
                    {"bound_thumbprint", r.BoundThumbprint},
                    {"served_thumbprint", r.ServedThumbprint},
                    {"served_not_after", IsoTime(r.ServedNotAfter)},
                    {"reason", r.Reason}});
    // Printed per endpoint in text mode; in JSON mode the entry collected above takes its place.
    if (!ctx.Json) ctx.Out << r.Endpoint << ": " << r.Text() << "\n";
  }
  if (ctx.Json)
    ctx.Out << nlohmann::ordered_json{{"probes", list}}.dump(2) << "\n";
  else if (results.empty())
    ctx.Out << "No endpoint is bound.\n";
  return allBound ? kExitOk : kExitFailed;
}

// MinArgs of 0 allows the call without endpoints, which RunProbe passes on as an empty list.
const bool kRegistered = RegisterCommand(
    {.Name = "probe",
     .Args = "[ENDPOINT]...",
     .Summary = "connect to bound endpoints and compare what they serve with the bound certificate",
     .Description =
         "Connects to each bound endpoint (every one when none is named; an endpoint as the\n"
         "binding list shows it, e.g. 0.0.0.0:443 or www.example.com:443), reads the certificate\n"
         "it serves and compares it with the bound one. An IP binding is reached at its address\n"
         "(0.0.0.0 and [::] at the loopback address), a host-name binding with its name as SNI at\n"
         "the address the name resolves to, or at the address of --connect. One verdict each:\n"
         "\"serves the bound certificate\", \"serves another certificate (THUMBPRINT, expires\n"
         "DATE): the web server was probably not reloaded\", or \"not reachable (REASON)\".\n"
         "Exit status 1 unless every endpoint serves its bound certificate.",
     .Options = {{"--connect", "ADDR", "connect there instead (an address, optionally :PORT)"},
                 {"--timeout", "SECONDS", "seconds to wait for the connection and handshake"},
                 {"--json", "", "print one JSON document"}},
     .MinArgs = 0,
     .MaxArgs = 64,
     .Run = RunProbe});

}  // namespace

}  // namespace kv::cli
