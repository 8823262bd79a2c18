// kvcm request: a certificate from an ACME CA, installed, bound, served and marked for
// renewal in one step: the window's request followed by its install-and-bind question
// answered Yes.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <ostream>

#include "KV.Common.Secret.h"
#include "KV.HTTP.Client.h"
#include "KVCli.h"
#include "KVCliRequest.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVLEIdentifiers.h"
#include "KVObtainedDeploy.h"
#include "KVRenewer.h"

namespace kv::cli {

namespace {

namespace fs = std::filesystem;

// Builds a plan from the options, asks the CA for the certificate, then installs, binds and marks
// it through DeployObtainedCertificate. BuildRequest checks the command line and lets the
// registered extensions adjust the plan; RunRequest adds secrets and folders, runs the request and
// reports. A wrong command line raises EUsage before the working folder exists. A stop signal only
// sets gStop, which the running request reads through OnCheckAborted.
std::atomic<bool> gStop{false};

// Nothing but the store belongs here: a handler can interrupt code anywhere, so allocating,
// locking or printing could deadlock.
void OnStopSignal(int) {
  gStop.store(true);
}

// The function-local static is built on first use, so registrations made by other files during
// static initialisation find a live vector whatever the order of those files.
std::vector<TRequestExtension>& Extensions() {
  static std::vector<TRequestExtension> list;
  return list;
}

// Going through unsigned char matters: std::tolower is undefined for the negative values that a
// plain char can hold for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "/srv/www" and "/srv/www/" both end in one slash, so the challenge path can be appended
// directly; an empty path becomes "/".
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Resolves against the current directory and folds dots: in /srv, "www/../site" becomes
// "/srv/site". On an error the path comes back as given instead of raising.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The request's working folder: account key, settings, result files; owner-only.
std::string WorkingFolder(const std::string& dataDir, const std::string& primaryName) {
  const std::string dir = dataDir + "/acme/" + primaryName + "/";
  std::error_code ec;
  // An existing folder is no error, so a repeated request passes. The modes are set afterwards
  // because creation follows the umask and leaves existing folders as they are.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    throw EFailed("Cannot create directory \"" + dir + "\"" + (ec ? ": " + ec.message() : ""));
  ::chmod((dataDir + "/acme").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The options as a plan; raises EUsage for a wrong command line.
TRequestPlan BuildRequest(TContext& ctx) {
  const TArgs& a = ctx.Args;
  TRequestPlan plan;
  std::vector<std::string> names;
  for (const std::string& d : a.Values("--domain")) {
    // Lower-cased before the duplicate check, so "Example.org" and "example.org" give one name.
    const std::string name = Lower(d);
    // A wildcard is validated only over dns-01 (CmdRequestDns.cpp).
    const bool wildcard = name.rfind("*.", 0) == 0 && IsHostName(name.substr(2));
    if (wildcard && !a.Has("--dns"))
      throw EUsage("--domain \"" + d +
                   "\" is a wildcard: a CA validates it only with the dns-01 "
                   "challenge (--dns rfc2136 or --dns hook)");
    if (!IsHostName(name) && !wildcard) throw EUsage("--domain \"" + d + "\" is no host name");
    // The linear search keeps the order of the command line, which matters because the first name
    // is the primary one.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Addresses are added after the host names wherever they stood on the command line, so an
  // address comes first only when no --domain is given.
  for (const std::string& ip : a.Values("--ip")) {
    if (!IsIPAddress(ip)) throw EUsage("--ip \"" + ip + "\" is no IP address");
    const std::string address = CanonicalIPAddress(ip);
    if (std::find(names.begin(), names.end(), address) == names.end()) names.push_back(address);
  }
  if (names.empty()) throw EUsage("--domain or --ip is needed (the name of the certificate)");
  if (a.Has("--server") && a.Has("--staging"))
    throw EUsage("--server and --staging exclude each other");
  if (a.Has("--no-bind") && a.Has("--bind"))
    throw EUsage("--bind and --no-bind exclude each other");
  if (a.Value("--email").empty()) throw EUsage("--email is needed (the account's contact address)");
  // Comparing the two flags refuses exactly the cases where one is given without the other.
  if (a.Has("--eab-kid") != a.Has("--eab-hmac-key-file"))
    throw EUsage("--eab-kid and --eab-hmac-key-file go together");
  TKVCertKeyType keyType = TKVCertKeyType::ECDSAP256;
  if (a.Has("--key-type") && !KeyTypeFromName(a.Value("--key-type"), keyType))
    throw EUsage("--key-type takes ecdsa-p256 or rsa4096");

  std::string server = a.Value("--server", kLEProductionURL);
  // --dry-run alone goes to staging, while --dry-run with --server asks that CA. No given address
  // is overridden, since --staging together with --server was refused above.
  if (a.Has("--staging") || (a.Has("--dry-run") && !a.Has("--server"))) server = kLEStagingURL;
  if (server.rfind("https://", 0) != 0 && server.rfind("http://", 0) != 0)
    throw EUsage("--server takes the address of an ACME directory (https://...)");

  std::string domain;
  for (const std::string& n : names) domain += (domain.empty() ? "" : " ") + n;
  TKVLERequest& r = plan.Request;
  r.AcmeURL = server;
  r.AcctEmail = a.Value("--email");
  r.Domain = domain;
  r.KeyType = keyType;
  r.EABKeyId = a.Value("--eab-kid");
  // From /srv, "--webroot www" gives "/srv/www/.well-known/acme-challenge/". It is made absolute
  // because the mark keeps the path beyond this run's current directory.
  if (a.Has("--webroot"))
    r.ChallengeDir = WithSlash(Absolute(a.Value("--webroot"))) + ".well-known/acme-challenge/";
  r.OnCheckAborted = [] { return gStop.load(); };
  if (a.Has("--poll-seconds")) {
    const std::string text = a.Value("--poll-seconds");
    char* end = nullptr;
    // "5s" is refused because end stops at the s. A number too large for long comes back as
    // LONG_MAX and fails the upper bound.
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 1 || n > 3600)
      throw EUsage("--poll-seconds takes 1 to 3600");
    // Seconds become milliseconds: 5 gives 5000. The limit of 3600 keeps the product at 3600000,
    // well inside int32_t.
    r.SleepTime = static_cast<int32_t>(n * 1000);
  }

  plan.Bind = !a.Has("--no-bind");
  plan.Renew = !a.Has("--no-renew");
  plan.DryRun = a.Has("--dry-run");
  plan.Mark.Domain = domain;
  plan.Mark.AcmeURL = server;
  plan.Mark.Email = r.AcctEmail;
  plan.Mark.KeyType = KeyTypeName(keyType);
  plan.Mark.ChallengeDir = r.ChallengeDir;
  // With --no-bind the endpoints stay empty. The defaults apply only without --bind, and an
  // extension replaces them when an IP address is among the names.
  if (plan.Bind) {
    for (const std::string& e : a.Values("--bind")) plan.Endpoints.push_back(ParseEndpoint(e));
    if (plan.Endpoints.empty()) plan.Endpoints = DefaultEndpoints(plan.Mark);
  }
  // Extensions run after the common fields are set, because they read Bind, Renew and Mark, and
  // before the webroot check, because one may supply the ChallengeSolver that makes a web root
  // unnecessary. Their order follows registration at start-up, so none should rely on another
  // having run.
  for (const TRequestExtension& extension : Extensions()) extension(a, plan);
  if (r.ChallengeSolver == nullptr && r.ChallengeDir.empty())
    throw EUsage("--webroot is needed (the document root the web server serves for the names)");
  return plan;
}

// Failures up to and including the request are raised as exceptions. Serving problems found after
// deployment are returned as kExitFailed instead, since the certificate is in place by then.
int RunRequest(TContext& ctx) {
  TRequestPlan plan = BuildRequest(ctx);
  if (ctx.Args.Has("--ca-file")) {
    const std::string caFile = Absolute(ctx.Args.Value("--ca-file"));
    std::error_code ec;
    if (!fs::is_regular_file(caFile, ec))
      throw EFailed("The CA file \"" + caFile + "\" does not exist");
    // This default belongs to the client class, not to the request, so it has to be set before
    // RunLERequest connects.
    TKVHTTPClient::SetDefaultCAFile(caFile);
  }
  TKVLERequest& request = plan.Request;
  if (ctx.Args.Has("--eab-hmac-key-file"))
    request.EABHMACKey = ReadSecretFile(ctx.Args.Value("--eab-hmac-key-file"), "EAB HMAC key");
  // The request holds the secrets of this process: none of it goes into a core file.
  KeepSecretsOutOfDumps();

  const std::string primary = plan.Mark.PrimaryName();
  // A dry run works in a folder of its own that goes with it: the request's own folder keeps
  // its account and certificate.
  std::string workingDir;
  std::string dryRunDir;
  if (plan.DryRun) {
    // mkdtemp replaces the six X in place, hence the writable string, and creates the folder for
    // its owner only.
    std::string pattern = (fs::temp_directory_path() / "kvcm-dry-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw EFailed("Cannot create a temporary folder");
    dryRunDir = pattern;
    workingDir = dryRunDir + "/";
  } else {
    workingDir = WorkingFolder(ctx.DataDir, primary);
  }
  // Deletes the scratch folder on every way out below, exceptions included. For a real request Dir
  // is empty and nothing is removed. Errors are swallowed because a destructor must not throw.
  struct TRemove {
    std::string Dir;
    ~TRemove() {
      std::error_code ec;
      if (!Dir.empty()) fs::remove_all(Dir, ec);
    }
  } removeDryRun{dryRunDir};
  request.WorkingDir = workingDir;
  plan.Mark.WorkingDir = workingDir;
  // Done before the CA is asked, so a web root that cannot be written fails without an order being
  // started.
  if (!request.ChallengeDir.empty()) {
    std::error_code ec;
    fs::create_directories(request.ChallengeDir, ec);
    if (ec || !fs::is_directory(request.ChallengeDir))
      throw EFailed("Could not create challenge directory \"" + request.ChallengeDir + "\"");
  }

  // Zeroed flags leave out SA_RESTART, so a signal can break off a blocking system call instead of
  // having it resumed. Until the handlers are installed, both signals keep their earlier effect.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  ctx.Out << "requesting a certificate for " << plan.Mark.Domain << " from " << request.AcmeURL
          << (request.ChallengeSolver ? std::string()
                                      : " (challenge files in " + request.ChallengeDir + ")")
          << "\n";
  // The request can wait on the CA for a while; without the flush, piped output could stay in the
  // buffer until the end.
  ctx.Out.flush();
  TKVLEOutcome outcome;
  try {
    outcome = RunLERequest(request);
  } catch (const std::exception& e) {
    // The key is cleared here and again after the try block, so neither a reported failure nor the
    // deployment carries it further.
    request.EABHMACKey.Clear();
    throw EFailed(std::string("Error executing requesting LE certificate: ") + e.what());
  }
  request.EABHMACKey.Clear();
  if (!outcome.Issued) throw EFailed("The certificate request was cancelled.");
  for (const std::string& note : outcome.Notes) ctx.Out << "note: " << note << "\n";
  // A profile chosen with --profile stands; otherwise the mark records the one the request
  // reports. This has to precede the deployment, which receives the mark.
  if (plan.Mark.Profile.empty()) plan.Mark.Profile = outcome.Profile;
  const TKVLEResultFiles& files = outcome.Files;
  const TObtainedFiles obtained{files.Certificate, files.PrivateKey, files.Chain};

  // Returning here skips the deployment and lets removeDryRun delete the issued files, which is
  // why their paths are not printed.
  if (plan.DryRun) {
    ctx.Out << "dry run: the CA issued a certificate for " << plan.Mark.Domain
            << "; nothing was installed, bound or marked\n";
    return kExitOk;
  }
  ctx.Out << "obtained: " << files.Certificate << "\n"
          << "certificate with its chain: " << files.FullChain << "\n";
  TObtainedDeployment deployed =
      DeployObtainedCertificate(ctx.DataDir, obtained, plan.Mark, plan.Endpoints, plan.Renew);
  ctx.Out << "installed \"" << deployed.Installed.Subject << "\" (thumbprint "
          << deployed.Installed.Thumbprint << ") with its private key and "
          << deployed.Installed.ChainCertificates
          << " chain certificate(s) into the store \"MY\"\n";
  for (const std::string& line : deployed.Report.Done) ctx.Out << line << "\n";
  for (const TDeployEndpoint& e : deployed.Bound)
    ctx.Out << "served from " << LiveFolder(e) << "/ (fullchain.pem, privkey.pem)\n";
  if (!deployed.MarkFile.empty()) ctx.Out << "Marked for renewal: " << deployed.MarkFile << "\n";
  if (!plan.Renew) ctx.Out << "not marked for renewal (--no-renew)\n";
  std::vector<std::string> lines;
  // The steps see the obtained files only after deployment; their lines are collected so that they
  // print after the plan's notes.
  for (const auto& step : plan.AfterDeploy) step(obtained, lines);
  for (const std::string& line : plan.Notes) ctx.Out << line << "\n";
  for (const std::string& line : lines) ctx.Out << line << "\n";
  ctx.Out.flush();
  // The certificate stays installed in this case, so a script must not read the failing exit code
  // as "nothing was changed".
  if (!deployed.Report.Ok()) {
    std::string text = "The binding stands, but serving it needs attention:";
    for (const std::string& p : deployed.Report.Problems) text += "\n" + p;
    PrintError(ctx.Err, ctx.Command, text);
    return kExitFailed;
  }
  return kExitOk;
}

// The constant exists so that its initialiser registers the command at start-up. Options of the
// extensions are added by separate RegisterOption calls.
const bool kRegistered = RegisterCommand(
    {.Name = "request",
     .Args = "",
     .Summary = "obtain a certificate by ACME, install it, bind it, mark it for renewal",
     .Description =
         "Obtains a certificate for the names from an ACME CA (Let's Encrypt unless --server\n"
         "names another), answering http-01 with files in DIR/.well-known/acme-challenge/ under\n"
         "the web server's document root --webroot DIR (removed afterwards). Then, as the\n"
         "window's install-and-bind step: installs it into \"MY\" with its key and chain, binds\n"
         "each name on port 443 (or the --bind endpoints), writes the live files the web server\n"
         "reads (<data dir>/live/<endpoint>/fullchain.pem, privkey.pem), runs the deploy hooks "
         "and\n"
         "marks the request for renewal. The request's account and files are kept in\n"
         "<data dir>/acme/<first name>/. The EAB HMAC key is read from a file (- for stdin),\n"
         "never from the command line.",
     .Options =
         {{"--domain", "NAME", "a name of the certificate; the first is the common name", true},
          {"--email", "ADDR", "the account's contact address"},
          {"--webroot", "DIR", "the document root the web server serves for the names"},
          {"--server", "URL", "the CA's ACME directory (default Let's Encrypt production)"},
          {"--staging", "", "Let's Encrypt's staging directory (certificates for tests)"},
          {"--key-type", "TYPE", "ecdsa-p256 (default) or rsa4096"},
          {"--eab-kid", "ID", "the external account binding's key id, for CAs that need one"},
          {"--eab-hmac-key-file", "FILE", "the file holding its HMAC key (base64url; - for stdin)"},
          {"--ca-file", "FILE", "trust the roots of this PEM file for the CA's TLS (private CA)"},
          {"--bind", "ENDPOINT", "bind host:port or address:port (default each name on 443)", true},
          {"--no-bind", "", "install only; bind nothing"},
          {"--no-renew", "", "do not mark the request for renewal"},
          {"--dry-run", "",
           "ask the CA (Let's Encrypt: staging) in a scratch folder; change nothing"},
          {"--poll-seconds", "N", "seconds between two polls of an order (default 5)"}},
     .MinArgs = 0,
     .MaxArgs = 0,
     .Run = RunRequest});

}  // namespace

// The result lets a namespace-scope constant call this at start-up. The list has no lock, so
// registration must be over before other threads use it.
bool RegisterRequestExtension(TRequestExtension extension) {
  Extensions().push_back(std::move(extension));
  return true;
}

// The reference is to the live list: a later registration shows in it and can invalidate iterators
// taken from it.
const std::vector<TRequestExtension>& RequestExtensions() {
  return Extensions();
}

}  // namespace kv::cli
