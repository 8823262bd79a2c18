// kvcm delete: a certificate out of a store, as the window's Delete button.
#include <ostream>

#include "KV.Common.RTL.h"
#include "KVCertStore.h"
#include "KVCertificateUse.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVTrustStore.h"

namespace kv::cli {

namespace {

constexpr uint32_t kAccessDenied = 5;

// The certificate and its uses are looked up first, so that the question can name what will go.
// After consent, one of two deletion routes runs, and the live files are synchronised after
// either.
int RunDelete(TContext& ctx) {
  const std::string thumbprint = CheckedThumbprint(ctx.Args.Positional(0));
  const std::string storeName = CheckedStoreName(ctx.Args.Value("--store", "MY"));
  const TCertificatePtr cert = FindInStore(storeName, thumbprint);
  const std::string subject = cert->SimpleDisplayName(false);
  // A certificate without a display name is still deletable; the question and the final line then
  // use this wording, without quotes.
  const std::string name = subject.empty() ? "selected certificate" : "\"" + subject + "\"";
  // Bindings and renewal marks that name it go with it; the question says so.
  const TCertificateUse use = FindCertificateUse(storeName, HexToBytes(thumbprint));
  // The description of the uses is put between the question and the closing warning only when
  // there are some. A refusal has to leave Confirm as an exception, since no result is tested.
  Confirm(ctx, "Are you sure you want to delete " + name + " certificate?\r\n" +
                   (use.InUse() ? use.Description() + "\r\n" : std::string()) + kCannotBeUndone);
  TDeployReport report;
  // The two routes report differently: this one returns a report whose problems are handled at the
  // end, while the plain deletion returns a code, and a nonzero one stops the command at once.
  if (use.InUse()) {
    report = DeleteCertificateWithUses(storeName, HexToBytes(thumbprint));
  } else if (const uint32_t rc = DeleteCertificate(storeName, HashCertId(thumbprint)); rc != 0) {
    std::string text = "Certificate could not be deleted: " + SystemErrorText(rc);
    // The extra explanation needs both conditions; the same code from another store gives the
    // system's text alone.
    if (rc == kAccessDenied && storeName == "Root")
      text += "\n" + std::string(kDistributionAnchorText);
    throw EFailed(text);
  }
  ctx.Out << "deleted " << name << " (" << thumbprint << ") from the store \"" << storeName
          << "\"\n";
  // A chain that ran through it changed.
  report.Append(SyncLiveFiles());
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out.flush();
  // The certificate may be gone and the exit status still kExitFailed, when the report holds
  // problems from the bindings or live files.
  return ReportProblems(ctx, report) ? kExitFailed : kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "delete",
     .Args = "THUMBPRINT",
     .Summary = "delete a certificate from a store",
     .Description =
         "Removes the certificate from the store (default \"MY\"), its private key once no store\n"
         "holds it, after the window's question (answered yes by --yes; refused without a\n"
         "terminal otherwise). The bindings that name it (with their live files) and the renewal\n"
         "marks that name it go with it; the question names them. The live files of bindings\n"
         "whose chain ran through it follow.",
     .Options = {{"--store", "NAME", "the store that holds it (default MY)"},
                 {"--yes", "", "delete without asking"}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunDelete});

}  // namespace

}  // namespace kv::cli
