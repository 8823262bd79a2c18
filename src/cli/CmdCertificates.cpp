// kvcm certificates: the rows of one store, as the window's store page lists them.
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVCliStores.h"

namespace kv::cli {

namespace {

// ListCertificates supplies the display texts, and the store opened beside it supplies what those
// texts lack: whether a private key is held and the expiry as a time value. The thumbprint in each
// row joins the two.
int RunCertificates(TContext& ctx) {
  const std::string storeName = CheckedStoreName(ctx.Args.Value("--store", "MY"));
  TCertList rows;
  // An incomplete read is remembered and not acted on yet, so that the rows that were read still
  // get printed.
  const bool whole = ListCertificates(storeName, &rows);
  const auto store = OpenSystemStore(storeName, true);

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  TTable table({"SUBJECT", "ISSUER", "EXPIRES", "KEY", "THUMBPRINT"});
  for (const TCertListItem& row : rows) {
    const std::vector<std::string> f = SplitCommaText(row.Text);
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string thumbprint = field(4);
    const TBytes hash = HexToBytes(thumbprint);
    TSha1Hash sha1{};
    bool hasKey = false;
    std::string notAfter;
    // The copy below fills a fixed-size array, so the length must match first: a SHA-1 hash is 20
    // bytes, written as 40 hex digits. For another length the row is listed with no key and an
    // empty not_after.
    if (hash.size() == sha1.size()) {
      std::copy(hash.begin(), hash.end(), sha1.begin());
      hasKey = store->HasPrivateKey(sha1);
      if (const TCertRowPtr r = store->FindRow(hash.data(), hash.size()); r && r->HasNotAfter) {
        // timegm takes a non-const pointer and may normalise the fields, so it gets a copy and the
        // store's row stays untouched. It reads the fields as UTC; mktime would apply the
        // machine's time zone.
        std::tm tm = r->NotAfter;
        notAfter = IsoTime(::timegm(&tm));
      }
    }
    list.push_back({{"subject", field(0)},
                    {"issuer", field(1)},
                    {"expiry", field(2)},
                    {"not_after", notAfter},
                    {"serial", field(3)},
                    {"thumbprint", thumbprint},
                    {"has_private_key", hasKey}});
    // The serial number is left out of the table and appears in the JSON document alone.
    table.Add({field(0), field(1), field(2), hasKey ? "yes" : "no", thumbprint});
  }
  if (ctx.Json) {
    ctx.Out << nlohmann::ordered_json{{"store", storeName}, {"certificates", list}}.dump(2) << "\n";
  } else if (table.Empty()) {
    ctx.Out << "The store \"" << storeName << "\" holds no certificate.\n";
  } else {
    table.Print(ctx.Out);
  }
  // Thrown after the output, so a caller can receive a well-formed document or table and still a
  // failure; the exit status has to be checked too.
  if (!whole) throw EFailed("The store \"" + storeName + "\" could not be read completely");
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "certificates",
     .Args = "",
     .Summary = "list the certificates of a store (default \"MY\")",
     .Description =
         "One row per certificate: subject, issuer, expiry, whether the machine holds its private\n"
         "key, thumbprint. The stores are those of the window's store page (MY, Root, CA, ...).",
     .Options = {{"--store", "NAME", "the store to list (default MY)"},
                 {"--json", "", "print one JSON document (see the README)"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunCertificates});

}  // namespace

}  // namespace kv::cli
