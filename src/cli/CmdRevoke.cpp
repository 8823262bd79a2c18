// kvcm revoke: a certificate obtained by ACME revoked at its CA, its renewal mark removed.
#include <ostream>

#include "KV.HTTP.Client.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVLERevoke.h"
#include "KVRevokeCertificate.h"

namespace kv::cli {

namespace {

// Looks the certificate up in "MY", asks for confirmation, has RevokeMachineCertificate revoke it
// and reports what changed. The reason is checked before the question, and the revocation starts
// only once Confirm has returned. Bindings are not touched here; those left are listed so that the
// user can replace the certificate.
int RunRevoke(TContext& ctx) {
  const std::string thumbprint = CheckedThumbprint(ctx.Args.Positional(0));
  // Stays -1 when no --reason is given, so the revocation can tell that case from a named reason.
  int reason = -1;
  if (ctx.Args.Has("--reason") && !RevocationReasonFromName(ctx.Args.Value("--reason"), reason)) {
    std::string names;
    // Empty entries are skipped, or the message would show blank items between its commas.
    for (const std::string& n : RevocationReasonNames())
      if (!n.empty()) names += (names.empty() ? "" : ", ") + n;
    throw EUsage("--reason takes one of " + names);
  }
  // A default of the client class, so it is set before the revocation connects to the CA.
  if (ctx.Args.Has("--ca-file")) TKVHTTPClient::SetDefaultCAFile(ctx.Args.Value("--ca-file"));
  const TCertificatePtr cert = FindInStore("MY", thumbprint);
  // Read before the question because the prompt shows it: a bare thumbprint is hard to recognise.
  const std::string subject = cert->SimpleDisplayName(false);
  Confirm(ctx, "Revoke \"" + subject + "\" (" + thumbprint +
                   ") at the CA that issued it?\r\nA revoked certificate cannot be used again, "
                   "and its renewal stops. " +
                   kCannotBeUndone);
  // The step that cannot be undone; any new check that may refuse the command belongs above it.
  const TRevokeOutcome outcome =
      RevokeMachineCertificate(ctx.DataDir, thumbprint, reason, ctx.Args.Value("--server"));
  ctx.Out << (outcome.AlreadyRevoked ? "the CA says it was revoked already: " : "revoked at ")
          << outcome.AcmeURL << " (signed with "
          << (outcome.SignedWithAccount ? "the account key" : "the certificate's own key") << ")\n";
  // The file name is empty when no mark was removed, and then nothing is said about one.
  if (!outcome.UnmarkedFile.empty())
    ctx.Out << "removed the renewal mark " << outcome.UnmarkedFile << "\n";
  for (const TDeployEndpoint& e : outcome.StillBound)
    ctx.Out << "still bound to " << e.Text()
            << ": bind another certificate (kvcm request, kvcm bind) before clients refuse it\n";
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "revoke",
     .Args = "THUMBPRINT",
     .Summary = "revoke a certificate at the ACME CA that issued it, stop its renewal",
     .Description =
         "Revokes the certificate of \"MY\" at the CA of its renewal mark (or --server), signed\n"
         "with the account key of the request that obtained it, or with the certificate's own\n"
         "key when that account is gone (RFC 8555 section 7.6). Then its renewal mark is removed.\n"
         "Its bindings stay: bind another certificate to those endpoints.",
     .Options = {{"--reason", "REASON",
                  "keyCompromise, superseded, cessationOfOperation, affiliationChanged, ..."},
                 {"--server", "URL", "the CA's ACME directory (default: the one of its mark)"},
                 {"--ca-file", "FILE", "trust the roots of this PEM file for the CA's TLS"},
                 {"--yes", "", "revoke without asking"}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunRevoke});

}  // namespace

}  // namespace kv::cli
