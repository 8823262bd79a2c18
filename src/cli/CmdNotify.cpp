// kvcm notify --test: a test alert to every target of notify.conf and hooks/notify.d.
#include <nlohmann/json.hpp>
#include <ostream>

#include "KVAlerts.h"
#include "KVCli.h"
#include "KVNotifyConf.h"

namespace kv::cli {

namespace {

// One test event is sent through the configuration of the data directory, and the per-target
// results decide the output and the exit status.
int RunNotify(TContext& ctx) {
  if (!ctx.Args.Has("--test")) throw EUsage("nothing to do: give --test to send a test alert");
  const TKVNotifyConf conf = LoadNotifyConf(ctx.DataDir);
  TKVNotifyEvent ev;
  // The event kind marks the alert as a test for whatever handles it.
  ev.Event = kEventTest;
  ev.Message =
      "This is a test alert sent by \"kvcm notify --test\". Alerts of failed renewals, "
      "certificates close to their expiry and endpoints that serve another certificate than "
      "the bound one reach you the same way.";
  const std::vector<TKVTargetResult> results = SendNotification(conf, ev);

  // Starts as false when there is no result, so an installation without a target fails the test
  // instead of passing it. With two targets, sent and not sent, it goes from true to false and
  // stays there.
  bool allSent = !results.empty();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TKVTargetResult& r : results) {
    allSent = allSent && r.Sent;
    list.push_back({{"target", r.Target}, {"sent", r.Sent}, {"detail", r.Detail}});
    // Text lines are written as the loop runs; for JSON they are held back, since they would break
    // the single document.
    if (!ctx.Json)
      ctx.Out << r.Target << ": " << (r.Sent ? "sent" : "not sent: " + r.Detail) << "\n";
  }
  if (ctx.Json) {
    // The path is part of the document even with an empty target list, so a script can tell which
    // file to fill.
    ctx.Out << nlohmann::ordered_json{{"notify_conf", NotifyConfPath(ctx.DataDir)},
                                      {"targets", list}}
                   .dump(2)
            << "\n";
  } else if (results.empty()) {
    ctx.Out << "No alert target is configured: write mail_to or webhook lines into "
            << NotifyConfPath(ctx.DataDir) << " (owner-only), or put a program into "
            << conf.HooksFolder << ".\n";
  }
  // Covers both failures, a target that refused and no target at all.
  return allSent ? kExitOk : kExitFailed;
}

// --test is optional to the parser, so RunNotify itself has to insist on it.
const bool kRegistered = RegisterCommand(
    {.Name = "notify",
     .Args = "",
     .Summary = "send a test alert to every configured target (mail, webhooks, notify hooks)",
     .Description =
         "With --test, sends a test alert to each target that <data dir>/notify.conf names\n"
         "(mail_to through sendmail, each webhook) and to each program of\n"
         "<data dir>/hooks/notify.d/, and says per target whether it went out. Exit status 1\n"
         "when any target did not take it, or none is configured.",
     .Options = {{"--test", "", "send the test alert"}, {"--json", "", "print one JSON document"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunNotify});

}  // namespace

}  // namespace kv::cli
