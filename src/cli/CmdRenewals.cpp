// kvcm renewals: the requests marked for unattended renewal, with their due dates.
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVLERenewalConf.h"
#include "KVRenewalRecord.h"
#include "KVRenewer.h"

namespace kv::cli {

namespace {

// Joins {"a", "b"} with "," to "a,b"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, const char* sep) {
  std::string text;
  // The separator depends on the text collected so far, so there is none before the first item.
  // Empty items at the front get none either: {"", "b"} gives "b".
  for (const std::string& i : items) text += (text.empty() ? "" : sep) + i;
  return text;
}

// The schedule the renew program keeps in the mark: the CA's renewal information window, the
// time chosen in it, the profile, the failures and the next attempt (null: none).
void AddScheduleJson(const TKVRenewalConf& AConf, nlohmann::ordered_json& AItem) {
  // Zero stands for a time that is not set and becomes null, so a reader of the document does not
  // meet a date in 1970.
  const auto time = [](std::time_t t) {
    return t == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(IsoTime(t));
  };
  // Empty strings become null in the same way, which keeps "not set" uniform among the schedule
  // fields.
  const auto text = [](const std::string& t) {
    return t.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t);
  };
  AItem["profile"] = text(AConf.Profile);
  // The end time alone decides whether there is a window: null without it, otherwise an object
  // with start, end and the explanation, which may itself be null.
  AItem["ari_window"] = AConf.AriEnd == 0 ? nlohmann::ordered_json()
                                          : nlohmann::ordered_json{
                                                {"start", IsoTime(AConf.AriStart)},
                                                {"end", IsoTime(AConf.AriEnd)},
                                                {"explanation_url", text(AConf.AriExplanationURL)}};
  AItem["ari_chosen"] = time(AConf.AriChosen);
  AItem["ari_next_fetch"] = time(AConf.AriNextFetch);
  // Written as a plain number, so 0 means no failure and is not turned into null like the times.
  AItem["failures"] = AConf.Failures;
  AItem["next_attempt"] = time(AConf.NextAttempt);
  AItem["issued_by"] = text(AConf.IssuedBy);
}

// What the renew program last did for the mark (the renewal record beside it), as "last_run".
TKVRenewalRecord LastRun(TContext& ctx, const TKVRenewalConf& AConf,
                         nlohmann::ordered_json& AItem) {
  TKVRenewalRecord record;
  try {
    // A record that cannot be read is reported on the error stream but does not stop the listing.
    // The assignment does not take place then, so record keeps its default state.
    record = LoadRenewalRecord(ctx.DataDir, AConf.PrimaryName());
  } catch (const std::exception& e) {
    PrintError(ctx.Err, ctx.Command, e.what());
  }
  // An empty outcome is the sign that there is no run to show. AItem gets an explicit null, so the
  // key "last_run" is present in either case.
  if (record.Outcome.empty()) {
    AItem["last_run"] = nullptr;
    return record;
  }
  // Created as an array, so a run without probes shows [] and not null; pending below is treated
  // alike.
  nlohmann::ordered_json probes = nlohmann::ordered_json::array();
  for (const TKVProbeNote& p : record.Probes)
    probes.push_back({{"endpoint", p.Endpoint},
                      {"verdict", p.Verdict},
                      {"text", p.Text},
                      {"time", IsoTime(p.Time)}});
  nlohmann::ordered_json pending = nlohmann::ordered_json::array();
  for (const TKVPendingDeploy& p : record.Pending)
    pending.push_back({{"endpoint", p.Endpoint}, {"action", p.Action}});
  AItem["last_run"] = {{"time", IsoTime(record.LastAttempt)}, {"outcome", record.Outcome},
                       {"message", record.Message},           {"failing", record.Failing},
                       {"pending_deploys", pending},          {"probes", probes}};
  // Returned as well as written to AItem, so that RunRenewals can fill the LAST ATTEMPT column
  // without loading the record again.
  return record;
}

// The rows come from the renewer itself, so due dates are worked out there and not a second time
// here. Each readable mark gives one JSON object, completed step by step, and one table row.
int RunRenewals(TContext& ctx) {
  TRenewOptions options;
  options.DataDir = ctx.DataDir;
  options.Domains = ctx.Args.Values("--domain");
  // The renewer's constructor wants an output stream; what it might write there is dropped,
  // because this command prints its own listing.
  std::ostringstream unused;
  const std::vector<TRenewalRow> rows = TKVRenewer(options, unused).Rows();

  int rc = kExitOk;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  TTable table(
      {"NAME", "NAMES", "CA", "KEY", "EXPIRES", "NEXT RENEWAL", "BOUND TO", "LAST ATTEMPT"});
  for (const TRenewalRow& row : rows) {
    // A mark that cannot be read goes into the JSON list with its file and error alone, is
    // reported on the error stream and gets no table row. The exit status becomes kExitFailed, yet
    // the remaining marks are still listed.
    if (!row.Error.empty()) {
      list.push_back({{"file", row.File}, {"error", row.Error}});
      PrintError(ctx.Err, ctx.Command, row.File + ": cannot be read: " + row.Error);
      rc = kExitFailed;
      continue;
    }
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
    for (const TKVRenewalEndpoint& e : row.Conf.Endpoints)
      endpoints.push_back({{"kind", e.Kind}, {"endpoint", e.Endpoint}});
    // The object has to be in the list before the steps below, which add their keys to it through
    // list.back(). An entry pushed in between would receive them instead.
    list.push_back({{"file", row.File},
                    {"name", row.Conf.PrimaryName()},
                    {"names", row.Conf.Names()},
                    {"acme_url", row.Conf.AcmeURL},
                    {"email", row.Conf.Email},
                    {"key_type", row.Conf.KeyType},
                    {"working_dir", row.Conf.WorkingDir},
                    {"challenge_dir", row.Conf.ChallengeDir},
                    {"thumbprint", row.Thumbprint},
                    {"not_after", IsoTime(row.NotAfter)},
                    {"next_renewal", IsoTime(row.NextRenewal)},
                    {"due", row.Due},
                    {"bound_to", row.Endpoints},
                    {"marked_endpoints", endpoints}});
    AddScheduleJson(row.Conf, list.back());
    // How the renewal answers its challenges; for dns-01 the settings (a key file's path only).
    const TKVRenewalDns& dns = row.Conf.Dns;
    list.back()["challenge"] =
        dns.Provider.empty() ? nlohmann::ordered_json{{"type", "http-01"}}
                             : nlohmann::ordered_json{{"type", "dns-01"},
                                                      {"provider", dns.Provider},
                                                      {"server", dns.Server},
                                                      {"key_file", dns.KeyFile},
                                                      {"key_name", dns.KeyName},
                                                      {"hook", dns.HookPath},
                                                      {"zone", dns.Zone},
                                                      {"resolver", dns.Resolver},
                                                      {"ns_port", dns.NameServerPort},
                                                      {"wait_seconds", dns.PropagationSeconds}};
    // Adds "last_run" to the same object and keeps the record for the last table column.
    const TKVRenewalRecord record = LastRun(ctx, row.Conf, list.back());
    // The dashes keep a cell from being blank or showing a meaningless date: no thumbprint means
    // no expiry to show, and no outcome means no attempt. A due mark shows "now (due)" in place of
    // its date.
    table.Add(
        {row.Conf.PrimaryName(), Joined(row.Conf.Names(), ","), row.Conf.AcmeURL, row.Conf.KeyType,
         row.Thumbprint.empty() ? "-" : FormatUtc(row.NotAfter),
         row.Due ? "now (due)" : FormatUtc(row.NextRenewal),
         row.Endpoints.empty() ? "none" : Joined(row.Endpoints, ","),
         record.Outcome.empty() ? "-" : FormatUtc(record.LastAttempt) + " " + record.Outcome});
  }
  if (ctx.Json) {
    ctx.Out << nlohmann::ordered_json{{"renewal_folder", RenewalFolder(ctx.DataDir)},
                                      {"renewals", list}}
                   .dump(2)
            << "\n";
  } else if (table.Empty()) {
    // The table is also empty when no mark could be read. The status is kExitFailed then, and
    // claiming that no request is marked would be wrong, so the errors already printed stand
    // alone.
    if (rc == kExitOk)
      ctx.Out << "No request is marked for renewal in " << RenewalFolder(ctx.DataDir) << ".\n";
  } else {
    table.Print(ctx.Out);
  }
  // In all three output forms the status still tells whether some mark was unreadable.
  return rc;
}

// Both options are optional; --domain may be repeated, and its values go to the renewer as the
// list in options.Domains.
const bool kRegistered = RegisterCommand(
    {.Name = "renewals",
     .Args = "",
     .Summary = "list the requests marked for renewal, with expiry and next renewal",
     .Description =
         "One row per mark in <data dir>/renewal/: its names, CA, key type, the expiry of the\n"
         "certificate in use, when it becomes due (the time chosen in the CA's renewal\n"
         "information window, else with a third of its lifetime left, half under 10 days, or\n"
         "the next attempt after a failure), and the endpoints bound to it. --json adds the\n"
         "window, the chosen time, the profile and the next attempt. The same list as\n"
         "`kvcertificatemanager-renew --list`, with the last attempt of the renew program and\n"
         "its outcome (--json: \"last_run\" with its message, deploy hooks still to run and\n"
         "what each endpoint served when probed after its deploy).",
     .Options = {{"--domain", "NAME", "only the request of this name", true},
                 {"--json", "", "print one JSON document (see the README)"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunRenewals});

}  // namespace

}  // namespace kv::cli
