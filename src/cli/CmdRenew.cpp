// kvcm renew: what kvcertificatemanager-renew does, through the same renewer.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "KVCli.h"
#include "KVRenewer.h"

namespace kv::cli {

namespace {

// Runs as a signal handler and can interrupt the program at any point, so only async-signal-safe
// work belongs here. It passes on a request and leaves the stopping to the renewer.
void OnStopSignal(int) {
  TKVRenewer::RequestStop();
}

// The command line is translated into TRenewOptions, and the renewer's own result becomes the exit
// status.
int RunRenew(TContext& ctx) {
  TRenewOptions options;
  options.DataDir = ctx.DataDir;
  options.Force = ctx.Args.Has("--force");
  options.DryRun = ctx.Args.Has("--dry-run");
  options.Domains = ctx.Args.Values("--domain");
  options.CAFile = ctx.Args.Value("--ca-file");
  // Without the option, PollSeconds keeps the default of TRenewOptions.
  if (ctx.Args.Has("--poll-seconds")) {
    const std::string text = ctx.Args.Value("--poll-seconds");
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Refuses an empty text, trailing characters as in "5s", and values outside the range, such as
    // "0" or "3601".
    if (text.empty() || *end != '\0' || n < 1 || n > 3600)
      throw EUsage("--poll-seconds takes 1 to 3600");
    options.PollSeconds = static_cast<int>(n);
  }
  // The braces zero the structure, so sa_flags lacks SA_RESTART: a blocking call such as a sleep
  // can return early with EINTR when a signal arrives, instead of being resumed.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  // Built after the handlers are in place, so a signal during its work becomes a stop request
  // instead of ending the process at once.
  TKVRenewer renewer(options, ctx.Out);
  // --list takes precedence: with it RenewAll is not called, even if --force is given too.
  return ctx.Args.Has("--list") ? renewer.List() : renewer.RenewAll();
}

const bool kRegistered = RegisterCommand(
    {.Name = "renew",
     .Args = "",
     .Summary = "renew the marked requests that are due (kvcertificatemanager-renew)",
     .Description =
         "Renews the requests marked for renewal whose certificate has less than a third of its\n"
         "lifetime left, exactly as kvcertificatemanager-renew does (the timer runs that\n"
         "program): the new certificate goes into \"MY\" with its key and chain, every binding of\n"
         "the old one moves to it (live files rewritten, deploy hooks run). On any failure the\n"
         "old certificate, its bindings and files stay. One line per request.",
     .Options = {{"--force", "", "renew every marked request, due or not"},
                 {"--dry-run", "", "run the requests against the CA, install and bind nothing"},
                 {"--domain", "NAME", "only the request of this name", true},
                 {"--ca-file", "FILE", "trust the roots of this PEM file for the CA's TLS"},
                 {"--poll-seconds", "N", "seconds between two polls of an order (default 5)"},
                 {"--list", "", "print each marked request instead (see also kvcm renewals)"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunRenew});

}  // namespace

}  // namespace kv::cli
