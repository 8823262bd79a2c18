// kvcm install: a PKCS#12 file (or PEM certificate with its key) into a store, as the window's
// Install button does; optionally bound.
#include <ostream>

#include "KV.Common.RTL.h"
#include "KVCertStore.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVPemInstall.h"

namespace kv::cli {

namespace {

constexpr uint32_t kWrongPassword = 86;

// Options are checked before the file is touched. The file then takes the PEM or the PKCS#12
// route, both ending in the hash of the installed certificate, which the message and the bindings
// use.
int RunInstall(TContext& ctx) {
  const std::string file = ctx.Args.Positional(0);
  const std::string storeName = CheckedStoreName(ctx.Args.Value("--store", "MY"));
  std::vector<TDeployEndpoint> endpoints;
  // All endpoints are parsed before the installation, so a mistyped one cannot leave a certificate
  // installed but unbound.
  for (const std::string& e : ctx.Args.Values("--bind")) endpoints.push_back(ParseEndpoint(e));
  if (!endpoints.empty() && storeName != "MY")
    throw EUsage("--bind needs the store \"MY\": bindings name certificates of \"MY\"");
  const bool passwordFile = ctx.Args.Has("--password-file");
  std::string password =
      passwordFile ? ReadSecretFile(ctx.Args.Value("--password-file"), "password") : std::string();
  // Holds a reference, not a copy, so a password typed later on the terminal is wiped as well. The
  // destructor runs on normal returns and while an exception unwinds. It must be declared after
  // password, so that it is destroyed first.
  struct TWipe {
    std::string& S;
    ~TWipe() { Wipe(S); }
  } wipe{password};

  bool keyInstalled = false;
  TBytes hash;
  // --key selects the PEM route even when IsPemFile does not recognise the file.
  if (IsPemFile(file) || ctx.Args.Has("--key")) {
    // Without --key the private key is looked for in the certificate's own file.
    const std::string keyFile = ctx.Args.Value("--key", file);
    // Handed to InstallPEMCertificate as a callback, so the terminal question comes up only if the
    // installer calls it.
    auto ask = [&]() -> std::string {
      if (passwordFile) return password;
      if (!ctx.Terminal.Interactive())
        throw EFailed("The private key in \"" + keyFile +
                      "\" is protected by a pass phrase: run kvcm on a terminal to be asked "
                      "for it, or give --password-file FILE");
      return ctx.Terminal.AskHidden("Pass phrase of the private key in \"" + keyFile + "\"");
    };
    // A PEM file without a key is a certificate (and chain) alone.
    const bool hasKey = ctx.Args.Has("--key") || [&] {
      try {
        std::string text = ReadSecretFile(file, "certificate");
        // The text matches without the word before it, so "BEGIN PRIVATE KEY-----", "BEGIN RSA
        // PRIVATE KEY-----" and "BEGIN ENCRYPTED PRIVATE KEY-----" all count as a key.
        const bool found = text.find("PRIVATE KEY-----") != std::string::npos;
        Wipe(text);
        return found;
      } catch (const std::exception&) {
        // A file that cannot be read here counts as one without a key; the installer below gets
        // the same file name and reports the problem itself.
        return false;
      }
    }();
    hash = InstallPEMCertificate(file, hasKey ? keyFile : std::string(), ask, storeName,
                                 &keyInstalled);
  } else {
    try {
      // The first attempt uses the password from the file, or an empty one, so a file that opens
      // without a password raises no question.
      hash = InstallPFXCertificate(file, password, storeName, &keyInstalled);
    } catch (const EOSError& e) {
      // Asking makes sense only for a wrong password, with no password file given and a terminal
      // present. In other cases the error goes on: with a hint if the password was simply not
      // given, otherwise rethrown unchanged.
      if (e.ErrorCode() != kWrongPassword || passwordFile || !ctx.Terminal.Interactive()) {
        if (e.ErrorCode() == kWrongPassword && !passwordFile)
          throw EFailed(std::string(e.what()) +
                        "\nGive the file's password with --password-file FILE (- for stdin).");
        throw;
      }
      password = ctx.Terminal.AskHidden("Certificat password");
      // One retry only: an error here, a second wrong password included, leaves the command.
      hash = InstallPFXCertificate(file, password, storeName, &keyInstalled);
    }
  }
  const std::string thumbprint = BytesToHex(hash);
  ctx.Out << "Certificate installed successfully\n"
          << "\"" << GetSubjectByHash(storeName, hash) << "\" (thumbprint " << thumbprint
          << ") in the store \"" << storeName << "\", "
          << (keyInstalled ? "with its private key" : "without a private key") << "\n";

  TDeployReport report;
  if (!endpoints.empty()) {
    // Tested after the success message, because the certificates stay installed even though the
    // requested bindings are refused.
    if (!keyInstalled)
      throw EFailed(
          "The certificates of the file were installed, but the file held no private "
          "key, so no binding was made.");
    report = BindEndpoints(endpoints, hash);
  }
  // Certificates of the file may complete the chains of other bindings.
  report.Append(SyncLiveFiles());
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out.flush();
  // Problems from binding and from synchronising are in the same report, so either makes the exit
  // status kExitFailed.
  return ReportProblems(ctx, report) ? kExitFailed : kExitOk;
}

const bool kRegistered = RegisterCommand(
    {.Name = "install",
     .Args = "FILE",
     .Summary = "install a PKCS#12 (.pfx) or PEM file into a store, optionally bind it",
     .Description =
         "Installs every certificate of FILE into the store (default \"MY\"), the private key\n"
         "kept apart for its certificate (owner-only), as the window's Install button does. A\n"
         "PEM file may hold the certificate, its chain and its key, or take the key from --key.\n"
         "The password of a PKCS#12 file, or the pass phrase of a protected PEM key, is read\n"
         "from --password-file (- for stdin), or asked on the terminal without echo; never from\n"
         "the command line. With --bind, the endpoints are bound to it (live files, hooks).",
     .Options = {{"--store", "NAME", "the store to install into (default MY)"},
                 {"--password-file", "FILE",
                  "the file holding the password or pass phrase (- for stdin)"},
                 {"--key", "FILE", "the PEM private key of a PEM certificate"},
                 {"--bind", "ENDPOINT", "bind host:port or address:port to it", true}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunInstall});

}  // namespace

}  // namespace kv::cli
