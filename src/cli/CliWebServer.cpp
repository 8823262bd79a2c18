// --nginx / --apache of kvcm request and bind: the bound names get a site of their own.
#include <ostream>

#include "KVCliRequest.h"
#include "KVCliStores.h"
#include "KVCliWebServer.h"
#include "KVWebServer.h"

namespace kv::cli {

namespace {

// The server the options name; EUsage for both.
TWebServerKind ServerOf(const TArgs& args) {
  // Tested before the single options; otherwise nginx would quietly win when both are given.
  if (args.Has("--nginx") && args.Has("--apache"))
    throw EUsage("--nginx and --apache exclude each other");
  if (args.Has("--nginx")) return TWebServerKind::Nginx;
  if (args.Has("--apache")) return TWebServerKind::Apache;
  return TWebServerKind::None;
}

// Writes what was done and flushes it before the problems are reported, so the two keep their
// order even on different streams. The result is true when there was no problem, and both
// functions at the end of the file return it as their own.
bool Print(TContext& ctx, const TDeployReport& report) {
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out.flush();
  return !ReportProblems(ctx, report);
}

const TOptionSpec kNginx{"--nginx", "",
                         "serve the names with a site of their own in this machine's nginx"};
const TOptionSpec kApache{"--apache", "",
                          "serve the names with a site of their own in this machine's Apache"};

// Registration happens while this constant is initialised, so it must stay below kNginx and
// kApache: constants of one source file are initialised in the order they are written. The &&
// stops at the first registration that returns false.
const bool kOptions = RegisterOption("request", kNginx) && RegisterOption("request", kApache) &&
                      RegisterOption("bind", kNginx) && RegisterOption("bind", kApache);

// request --nginx: the challenge files go where the server serves them (its document root,
// unless --webroot says otherwise), and the sites follow the install and binding.
const bool kExtension = RegisterRequestExtension([](const TArgs& args, TRequestPlan& plan) {
  const TWebServerKind kind = ServerOf(args);
  // Without either option the plan stays exactly as it was.
  if (kind == TWebServerKind::None) return;
  if (!plan.Bind)
    throw EUsage(std::string(args.Has("--nginx") ? "--nginx" : "--apache") +
                 " serves the bound names: it cannot go with --no-bind");
  const TWebServerSettings settings = WebServerSettings(kind);
  // The default applies only when neither a solver nor a directory was chosen. A document root of
  // "/srv/www" gives "/srv/www/.well-known/acme-challenge/", and the renewal mark records the same
  // directory as the request.
  if (plan.Request.ChallengeSolver == nullptr && plan.Request.ChallengeDir.empty()) {
    plan.Request.ChallengeDir = settings.DocumentRoot + "/.well-known/acme-challenge/";
    plan.Mark.ChallengeDir = plan.Request.ChallengeDir;
  }
  // Copies, because the step added below runs later and must not depend on the plan still being
  // there; taken after the default directory is set, so that the sites get it too.
  const std::vector<TDeployEndpoint> endpoints = plan.Endpoints;
  const std::string challengeDir = plan.Request.ChallengeDir;
  plan.AfterDeploy.push_back(
      [kind, endpoints, challengeDir](const TObtainedFiles&, std::vector<std::string>& lines) {
        std::vector<TSiteRequest> sites;
        for (const auto& e : endpoints) sites.push_back({e, challengeDir});
        const TDeployReport report = ServeBindings(kind, sites);
        // The finished steps are handed over before a failure throws, so the caller's list has
        // them in either case.
        lines.insert(lines.end(), report.Done.begin(), report.Done.end());
        if (!report.Ok()) {
          std::string text;
          // Several problems become one text, a line each: "a" and "b" give "a", a line break,
          // "b", with no break in front.
          for (const auto& p : report.Problems) text += (text.empty() ? "" : "\n") + p;
          throw EFailed(text);
        }
      });
});

}  // namespace

bool ServeBoundEndpoints(TContext& ctx, const std::vector<TDeployEndpoint>& endpoints,
                         const std::string& challengeDir) {
  const TWebServerKind kind = ServerOf(ctx.Args);
  // With no server named, no site is written; the servers concerned with these endpoints are only
  // reloaded.
  if (kind == TWebServerKind::None) return Print(ctx, ReloadServersFor(endpoints));
  std::vector<TSiteRequest> sites;
  for (const auto& e : endpoints) sites.push_back({e, challengeDir});
  return Print(ctx, ServeBindings(kind, sites));
}

bool RemoveEndpointSites(TContext& ctx, const TDeployEndpoint& endpoint) {
  // No server option is consulted here: the endpoint alone decides which sites go.
  return Print(ctx, RemoveSites({endpoint}));
}

}  // namespace kv::cli
