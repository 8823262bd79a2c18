// kvcm sites: the web-server sites the program manages, their state, and the site that clients
// without SNI get.
#include <nlohmann/json.hpp>
#include <ostream>

#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVDeploy.h"
#include "KVWebServer.h"

namespace kv::cli {

namespace {

// "127.0.0.1:443", "[::1]:443" are IP endpoints; anything else is HOST:PORT.
TDeployEndpoint EndpointOf(const std::string& text) {
  // The IP form is tried first and its exception only means "not an IP endpoint", so the text goes
  // on to be read as a host name.
  try {
    return TDeployEndpoint::FromIpEndpoint(text);
  } catch (const std::exception&) {
  }
  // "example.org:8443" splits into the host and 8443. A missing colon or one at the very start
  // leaves no host and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw EUsage("\"" + text + "\" is no endpoint: give HOST:PORT or IP:PORT");
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // The whole rest must be a number in range, so "443x" and "0" are refused and the cast below
  // loses nothing.
  if (port.empty() || *end != '\0' || p < 1 || p > 65535)
    throw EUsage("\"" + text + "\" has no port number");
  return TDeployEndpoint::FromHostName(text.substr(0, colon), static_cast<uint16_t>(p));
}

// Naming no server means both, and so does naming both; callers that need exactly one must check
// the size.
std::vector<TWebServerKind> KindsOf(const TArgs& args) {
  std::vector<TWebServerKind> kinds;
  if (args.Has("--nginx")) kinds.push_back(TWebServerKind::Nginx);
  if (args.Has("--apache")) kinds.push_back(TWebServerKind::Apache);
  if (kinds.empty()) kinds = {TWebServerKind::Nginx, TWebServerKind::Apache};
  return kinds;
}

// Finished steps go to the normal output even when others failed, so a partial change stays
// visible; the problems alone decide the exit code.
int PrintReport(TContext& ctx, const TDeployReport& report) {
  for (const auto& l : report.Done) ctx.Out << l << "\n";
  for (const auto& l : report.Problems) PrintError(ctx.Err, ctx.Command, l);
  return report.Ok() ? kExitOk : kExitFailed;
}

int RunSites(TContext& ctx) {
  if (ctx.Args.Has("--default")) {
    const std::vector<TWebServerKind> kinds = KindsOf(ctx.Args);
    // Both servers may have a site for the same endpoint, so the change needs one named server.
    // KindsOf returns two when neither or both are given.
    if (kinds.size() != 1) throw EUsage("--default needs --nginx or --apache");
    return PrintReport(ctx, SetDefaultSite(kinds.front(), EndpointOf(ctx.Args.Value("--default"))));
  }

  std::map<std::string, std::string> bound;  // endpoint -> thumbprint
  // Keyed by the endpoint's text because the sites below carry their endpoint as text; the two
  // spellings must match for a site to count as bound.
  for (const auto& b : ListBindings()) bound[b.Endpoint.Text()] = b.Thumbprint;
  const bool probe = !ctx.Args.Has("--no-probe");

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  TTable table({"SERVER", "ENDPOINT", "ENABLED", "DEFAULT", "TEST", "SERVING", "FILE"});
  for (TWebServerKind kind : KindsOf(ctx.Args)) {
    const std::vector<TManagedSite> sites = ListManagedSites(kind);
    // Skipped before the configuration test, so a server without managed sites is neither tested
    // nor reported as failing.
    if (sites.empty()) continue;
    const TWebServerSettings settings = WebServerSettings(kind);
    // The test covers a server's whole configuration, so it runs once per server and its result is
    // repeated in each of its rows.
    const TConfigTest test = RunConfigTest(settings);
    const std::string testText = test.Passed ? "passes" : "fails";
    for (const auto& s : sites) {
      // Remains when --no-probe is given for a bound site. A site without a binding has no
      // thumbprint to compare with and is not probed at all.
      std::string serving = "not checked";
      const auto it = bound.find(s.Endpoint);
      if (it == bound.end()) {
        serving = "no binding";
      } else if (probe) {
        // The last colon is the one before the port, since an IPv6 address has colons of its own:
        // "[::1]:443" gives "[::1]" and 443.
        const size_t colon = s.Listen.rfind(':');
        std::string address = s.Listen.substr(0, colon);
        // "*" means every address and cannot be connected to; loopback reaches such a listener
        // from this machine.
        if (address == "*") address = "127.0.0.1";
        std::string error;
        const std::string thumb = ProbeServedThumbprint(
            address, static_cast<uint16_t>(std::stoi(s.Listen.substr(colon + 1))), s.ServerName,
            error);
        // Three results: the bound thumbprint was served, none was obtained and error says why, or
        // another certificate was served and its thumbprint is shown.
        serving = thumb == it->second ? "yes"
                  : thumb.empty()     ? "no: " + error
                                      : "no: serves " + thumb;
      }
      list.push_back({{"server", WebServerName(kind)},
                      {"endpoint", s.Endpoint},
                      {"file", s.File},
                      {"enabled", s.Enabled},
                      {"default", s.Default},
                      {"listen", s.Listen},
                      {"test_passes", test.Passed},
                      {"serving", serving}});
      table.Add({WebServerName(kind), s.Endpoint, s.Enabled ? "yes" : "no",
                 s.Default ? "yes" : "no", testText, serving, s.File});
    }
    // In JSON mode the failure appears only as test_passes; the test's output is not printed.
    if (!test.Passed && !ctx.Json)
      PrintError(ctx.Err, ctx.Command,
                 "the configuration test of " + WebServerName(kind) + " fails: " + test.Output);
  }
  if (ctx.Json) {
    ctx.Out << nlohmann::ordered_json{{"sites", list}}.dump(2) << "\n";
  } else if (table.Empty()) {
    ctx.Out << "No web-server site is managed by this program.\n";
  } else {
    table.Print(ctx.Out);
  }
  // A failing test or a wrong certificate is a state to list, not a failure of the listing, so
  // scripts must read the output rather than the exit code.
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "sites",
     .Args = "",
     .Summary = "list the nginx and Apache sites written for bindings, and their state",
     .Description =
         "One row per site the program wrote: server, endpoint, enabled, whether it answers\n"
         "clients without SNI on its address (DEFAULT), whether the server's configuration test\n"
         "passes, and whether the server presents the bound certificate (SERVING, from a TLS\n"
         "handshake with the site's name). --default ENDPOINT with --nginx or --apache makes that\n"
         "endpoint's site the one clients without SNI get.",
     .Options = {{"--nginx", "", "only nginx"},
                 {"--apache", "", "only Apache"},
                 {"--default", "ENDPOINT", "make the endpoint's site the default of its address"},
                 {"--no-probe", "", "do not connect to the sites"},
                 {"--json", "", "print one JSON document"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunSites});

}  // namespace

}  // namespace kv::cli
