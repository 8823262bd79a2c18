// kvcm bind / unbind: an endpoint's SSL binding, as the window's binding pages.
#include <ostream>

#include "KV.Common.RTL.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVCliWebServer.h"
#include "KVGuid.h"

namespace kv::cli {

namespace {

// Nothing is changed until both arguments are parsed, the application id is settled and the
// certificate is looked up. DeployBinding then makes the binding, and ServeBoundEndpoints follows
// as a separate step with its own result.
int RunBind(TContext& ctx) {
  const TDeployEndpoint endpoint = ParseEndpoint(ctx.Args.Positional(0));
  const std::string thumbprint = CheckedThumbprint(ctx.Args.Positional(1));
  TGUID appId;
  if (ctx.Args.Has("--app-id")) {
    const std::string text = ctx.Args.Value("--app-id");
    // TryStringToGUID fills appId only as a side effect of this test, so a text it rejects ends
    // the command here as a usage error.
    if (!TryStringToGUID(text, appId)) throw EUsage("'" + text + "' is not a valid GUID value");
  } else {
    // A binding that is replaced keeps its application id.
    const std::vector<TBindingInfo> all = ListBindings();
    // The list is kept in a named variable because present is a pointer and is read on the next
    // line.
    const TBindingInfo* present = FindBinding(all, endpoint);
    // A new id is made in two cases: the endpoint has no binding yet, or its binding carries an
    // empty id.
    appId = present && !present->AppId.IsEmpty() ? present->AppId : CreateGUID();
  }
  // The result is dropped; the call stands here for its lookup, ahead of the deployment. RunDelete
  // uses the same result without a null test, so a missing certificate is expected to end in an
  // exception.
  FindInStore("MY", thumbprint);
  const TDeployReport report = DeployBinding(endpoint, HexToBytes(thumbprint), appId, "MY");
  ctx.Out << "Binding successfully added.\n";
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out << "served from " << LiveFolder(endpoint) << "/ (fullchain.pem, privkey.pem)\n";
  // Flushed so that the success lines are out before the problems are reported and the web server
  // step starts.
  ctx.Out.flush();
  const bool problems = ReportProblems(ctx, report);
  // Both outcomes go into variables first. Written as one || expression, a reported problem would
  // skip this call.
  const bool served = ServeBoundEndpoints(ctx, {endpoint}, "");
  return problems || !served ? kExitFailed : kExitOk;
}

// The endpoint alone is given, so the certificate and store to release are read from the present
// binding.
int RunUnbind(TContext& ctx) {
  const TDeployEndpoint endpoint = ParseEndpoint(ctx.Args.Positional(0));
  const std::vector<TBindingInfo> all = ListBindings();
  const TBindingInfo* present = FindBinding(all, endpoint);
  if (present == nullptr)
    throw EFailed("The endpoint " + endpoint.Text() + " has no binding: " + SystemErrorText(2));
  // No result is tested, so a refusal has to leave Confirm as an exception; reaching the next line
  // means consent.
  Confirm(ctx, "Are you sure you want to delete \"" + endpoint.Text() + "\" binding?\r\n" +
                   kCannotBeUndone);
  const TDeployReport report =
      RemoveBinding(endpoint, HexToBytes(present->Thumbprint), present->StoreName);
  ctx.Out << "removed the binding of " << endpoint.Text() << " and its live files\n";
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out.flush();
  const bool problems = ReportProblems(ctx, report);
  // Runs even when the removal reported problems, and either failure alone gives kExitFailed.
  const bool sitesGone = RemoveEndpointSites(ctx, endpoint);
  return problems || !sitesGone ? kExitFailed : kExitOk;
}

// The initialiser makes the call, so the command is registered during static initialisation. The
// order between source files is unspecified then, so it must not rely on another command being
// there. MinArgs of 2 is what lets RunBind read Positional(0) and Positional(1) without a check.
const bool kBind = RegisterCommand(
    {.Name = "bind",
     .Args = "ENDPOINT THUMBPRINT",
     .Summary = "bind an endpoint (host:port or address:port) to a certificate of \"MY\"",
     .Description =
         "Binds ENDPOINT to the certificate of \"MY\" with that thumbprint, replacing a present\n"
         "binding of it (which keeps its application id), writes the live files the web server\n"
         "reads and runs the deploy hooks. host:port is a host-name binding (chosen by the name\n"
         "the client sends), address:port or [IPv6]:port an IP binding.",
     .Options = {{"--app-id", "GUID", "the application id (default: kept, or a new one)"}},
     .MinArgs = 2,
     .MaxArgs = 2,
     .Run = RunBind});

const bool kUnbind = RegisterCommand(
    {.Name = "unbind",
     .Args = "ENDPOINT",
     .Summary = "remove an endpoint's binding and its live files",
     .Description =
         "Removes the binding of ENDPOINT after the window's question (answered yes by --yes;\n"
         "refused without a terminal otherwise), removes its live files and runs the deploy\n"
         "hooks. The certificate stays in its store.",
     .Options = {{"--yes", "", "remove without asking"}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunUnbind});

}  // namespace

}  // namespace kv::cli
