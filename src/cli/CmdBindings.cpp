// kvcm bindings: the machine's SSL bindings, as the window's binding page lists them.
#include <nlohmann/json.hpp>
#include <ostream>

#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVCliStores.h"
#include "KVDeploy.h"
#include "KVHSysUtils.h"

namespace kv::cli {

namespace {

// Host-name and IP bindings come from two queries as comma-separated texts. They are merged into
// one list, and each row is then split once to fill both the JSON array and the table; the output
// form is chosen at the end.
int RunBindings(TContext& ctx) {
  // Host remembers which query a text came from, because FromListText needs it and the kind is not
  // read from the text itself.
  struct TLine {
    std::string Text;
    bool Host;
  };
  std::vector<TLine> lines;
  {
    std::vector<std::string> host, ip;
    QuerySSLStoreHost(&host);
    QuerySSLStoreIPAddr(&ip);
    // Host-name rows go in first, which gives the order promised in the command's description. The
    // texts are moved, so host and ip are not to be read afterwards.
    for (auto& l : host) lines.push_back({std::move(l), true});
    for (auto& l : ip) lines.push_back({std::move(l), false});
  }

  // Made an array at once: a default JSON value is null, and with no binding the document would
  // show null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  TTable table({"ENDPOINT", "SUBJECT", "EXPIRES", "THUMBPRINT", "APPLICATION ID"});
  for (const TLine& line : lines) {
    const std::vector<std::string> f = SplitCommaText(line.Text);
    // A row with too few fields yields empty strings here instead of an index past the end of f.
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string endpoint = field(0), thumbprint = field(2), storeName = field(4);
    const TCertExpiry expiry = ExpiryOf(storeName, thumbprint);
    std::string liveDir;
    // A text that cannot be turned into an endpoint or folder leaves live_dir empty; the binding
    // is still listed.
    try {
      liveDir = LiveFolder(TDeployEndpoint::FromListText(endpoint, line.Host));
    } catch (const std::exception&) {
    }
    list.push_back({{"endpoint", endpoint},
                    {"kind", line.Host ? "sni" : "ip"},
                    {"subject", field(1)},
                    {"thumbprint", thumbprint},
                    {"app_id", field(3)},
                    {"store", storeName},
                    {"expiry", expiry.Text},
                    {"not_after", expiry.Iso},
                    {"live_dir", liveDir}});
    table.Add({endpoint, field(1), expiry.Text, thumbprint, field(3)});
  }
  // With --json and no binding, the document is still printed, with an empty array.
  if (ctx.Json) {
    ctx.Out << nlohmann::ordered_json{{"bindings", list}}.dump(2) << "\n";
  } else if (table.Empty()) {
    ctx.Out << "No endpoint is bound to a certificate.\n";
  } else {
    table.Print(ctx.Out);
  }
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "bindings",
     .Args = "",
     .Summary = "list the SSL bindings (endpoint, certificate, application id)",
     .Description =
         "One row per binding, host-name bindings first: endpoint, the certificate's subject and\n"
         "expiry, thumbprint, application id. Each binding's files for the web server are in\n"
         "<data dir>/live/<endpoint folder>/ (live_dir in the JSON document).",
     .Options = {{"--json", "", "print one JSON document (see the README)"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunBindings});

}  // namespace

}  // namespace kv::cli
