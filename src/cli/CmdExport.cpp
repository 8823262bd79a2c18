// kvcm export: a certificate of a store to a file (DER, or PEM), as the window's Export button.
#include <sys/stat.h>

#include <ostream>

#include "KV.Common.RTL.h"
#include "KVCertStore.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"

namespace kv::cli {

namespace {

// The case of the ending does not matter: "site.PEM" and ".pem" match, "site.der" does not.
bool EndsWithPem(const std::string& name) {
  // Without this test size() - 4 would wrap around for a short name such as "a", and substr would
  // throw.
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".pem";
}

int RunExport(TContext& ctx) {
  const std::string thumbprint = CheckedThumbprint(ctx.Args.Positional(0));
  const std::string file = ctx.Args.Positional(1);
  const std::string storeName = CheckedStoreName(ctx.Args.Value("--store", "MY"));
  // Looked up before the file is examined, so that nobody is asked about replacing a file for a
  // certificate that is not found.
  FindInStore(storeName, thumbprint);
  struct stat st {};
  // When stat fails no question is asked, and trouble with the path shows up in the code
  // ExportCertificate returns.
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw EFailed("\"" + file + "\" is a folder");
    Confirm(ctx, "\"" + file + "\" already exists.\r\nDo you want to replace it?");
  }
  // The option and the ending are alternatives: "a.cer" gives DER, "a.cer" with --pem gives PEM,
  // and "a.pem" gives PEM without the option.
  const bool pem = ctx.Args.Has("--pem") || EndsWithPem(file);
  const uint32_t rc = ExportCertificate(storeName, HashCertId(thumbprint), file,
                                        pem ? TExportFormat::Pem : TExportFormat::Der);
  if (rc != 0) throw EFailed("Certificate could not be exported: " + SystemErrorText(rc));
  ctx.Out << "Certificate exported successfully\n"
          << file << " (" << (pem ? "PEM" : "DER") << ")\n";
  return kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "export",
     .Args = "THUMBPRINT FILE",
     .Summary = "write a certificate of a store to a file (DER, or PEM)",
     .Description =
         "Writes the certificate (never its private key) to FILE: DER, or Base64 PEM with --pem\n"
         "or a name ending in .pem. An existing FILE is replaced only after the question is\n"
         "answered yes (or with --yes), and only once the new file is whole.",
     .Options = {{"--store", "NAME", "the store that holds it (default MY)"},
                 {"--pem", "", "write PEM text instead of DER"},
                 {"--yes", "", "replace an existing file without asking"}},
     .MinArgs = 2,
     .MaxArgs = 2,
     .Run = RunExport});

}  // namespace

}  // namespace kv::cli
