// kvcertificatemanager-renew: renews the certificates of the requests marked for renewal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "KV.Common.Secret.h"
#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVBuildConfig.h"
#include "KVRenewPool.h"
#include "KVRenewer.h"

namespace {

// The defaults quoted in this text (5 seconds, 4 side by side) repeat the initialisers of
// TRenewOptions, so a change there has to be made here too. KV_MACHINE_DATA_DIR is joined with its
// neighbours at compile time and must therefore be a string literal.
const char* const kUsage =
    "Usage: kvcertificatemanager-renew [OPTION]...\n"
    "Renews the certificates of the Let's Encrypt requests marked for renewal (the\n"
    "\"Renew automatically\" box of KVCertificateManager, or installing and binding an obtained\n"
    "certificate). A request is due when its certificate has less than a third of its lifetime\n"
    "left. A due request is run again without a prompt: its challenge folder must be the one\n"
    "the web server serves at /.well-known/acme-challenge/. The new certificate is installed\n"
    "into the store \"MY\" with its key and chain, every binding of the old certificate moves to\n"
    "it (live files rewritten, deploy hooks run), and the old certificate leaves \"MY\" once\n"
    "nothing is bound to it. On any failure the old certificate, its bindings and files stay.\n"
    "\n"
    "  --list              print each marked request with its expiry and next renewal date\n"
    "  --force             renew every marked request, due or not\n"
    "  --dry-run           run the requests against the CA, install and bind nothing\n"
    "  --domain NAME       only the request of this name (may be given several times)\n"
    "  --data-dir DIR      the machine data folder (default " KV_MACHINE_DATA_DIR
    ")\n"
    "  --ca-file FILE      trust the roots of this PEM file for the CA's TLS, instead of the\n"
    "                      system's (a private ACME CA); the timer's runs take their options\n"
    "                      from KV_RENEW_OPTIONS in /etc/default/kvcertificatemanager\n"
    "  --poll-seconds N    seconds between two polls of an order (default 5, at least 1)\n"
    "  --parallel N        renew up to N requests side by side (default 4; 1: one after\n"
    "                      another)\n"
    "  --help              print this text and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "One line per request tells what happened; it also goes into the request's renewal record\n"
    "(renewal/<name>.record), which the window's Renewals page and `kvcm renewals` show. Each\n"
    "endpoint a renewal deployed is probed: does it serve the new certificate? At the end of\n"
    "the run, failures, recoveries, certificates with less than a fifth of their lifetime left\n"
    "and endpoints serving another certificate are sent to the targets of notify.conf (mail,\n"
    "webhooks) and to hooks/notify.d/ in the data folder (`kvcm notify --test` tries them).\n"
    "Under systemd each line begins with its priority (errors as errors).\n"
    "\n"
    "Exit status: 0 when every request was renewed or is not due, 1 when any renewal failed,\n"
    "2 for a wrong command line.\n";

// True when standard output is the journal's stream (systemd names it in JOURNAL_STREAM as
// "device:inode").
bool OutputGoesToJournal() {
  // The variable being set is not enough: a child process inherits it even when its output was
  // redirected to a file or pipe. Hence the comparison with what descriptor 1 really is.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  // Both numbers must be read: "8:12345" gives dev 8 and ino 12345, while "8" alone converts one
  // field and counts as no journal.
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

// Serves both SIGTERM and SIGINT. A handler gets no object, which is why RequestStop is static;
// anything added here must be async-signal-safe.
void OnStopSignal(int) {
  kv::TKVRenewer::RequestStop();
}

}  // namespace

// Sets up the process, parses the command line into options, installs the stop handlers and hands
// over to one TKVRenewer. A wrong command line ends with status 2 before a renewer exists;
// exceptions from the set-up of OpenSSL or from the run end with 1.
int main(int argc, char** argv) {
  // It reads account keys and makes new private keys: no core file, no other process reads them.
  kv::KeepSecretsOutOfDumps();
  // libcrypto takes the toolkit's memory functions only before its first allocation.
  try {
    kv::InitOpenSSL();
  } catch (const std::exception& e) {
    // No priority prefix here, because the journal check has not run yet.
    std::cerr << "kvcertificatemanager-renew: " << e.what() << "\n";
    return 1;
  }

  // A CA whose roots the system does not trust: say how to name them to this program.
  kv::TKVHTTPClient::SetUntrustedRootsAdvice(
      "give the roots of a private CA with --ca-file FILE (for the renewal timer and its cron "
      "entry: KV_RENEW_OPTIONS=\"--ca-file FILE\" in /etc/default/kvcertificatemanager)");
  kv::TRenewOptions options;
  options.DataDir = KV_MACHINE_DATA_DIR;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves the loop's index past it. With "--domain
    // a.example" at i = 1 it returns argv[2] and leaves i at 2, so the loop goes on at 3. When
    // nothing follows, it ends the program, since a lambda cannot return from main.
    const auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "kvcertificatemanager-renew: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    // Answers at once, so arguments after it are not looked at, while a wrong one before it has
    // already ended the program with 2.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "kvcertificatemanager-renew " KV_APP_VERSION "\n";
      return 0;
    } else if (arg == "--list") {
      // Only a flag, so that options further along, such as --domain or --data-dir, still apply to
      // the listing.
      list = true;
    } else if (arg == "--force") {
      options.Force = true;
    } else if (arg == "--dry-run") {
      options.DryRun = true;
    } else if (arg == "--domain") {
      // Names add up over repeated options; for the options that take a single value the last one
      // wins.
      options.Domains.push_back(value("--domain"));
    } else if (arg == "--data-dir") {
      options.DataDir = value("--data-dir");
    } else if (arg == "--ca-file") {
      options.CAFile = value("--ca-file");
    } else if (arg == "--poll-seconds") {
      const std::string text = value("--poll-seconds");
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      // The end pointer must have reached the terminator, so "5s" is refused although strtol reads
      // 5 from it. A number too large for long comes back as LONG_MAX and fails the upper bound.
      // The range also makes the cast to int below lossless.
      if (text.empty() || *end != '\0' || n < 1 || n > 3600) {
        std::cerr << "kvcertificatemanager-renew: --poll-seconds takes 1 to 3600\n";
        return 2;
      }
      options.PollSeconds = static_cast<int>(n);
    } else if (arg == "--parallel") {
      const std::string text = value("--parallel");
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      // The same checks as for --poll-seconds, but the bound and the message share the pool's
      // constant, so they cannot drift apart.
      if (text.empty() || *end != '\0' || n < 1 || n > kv::kMaxParallelRenewals) {
        std::cerr << "kvcertificatemanager-renew: --parallel takes 1 to "
                  << kv::kMaxParallelRenewals << "\n";
        return 2;
      }
      options.Parallel = static_cast<int>(n);
    } else {
      std::cerr << "kvcertificatemanager-renew: unknown option \"" << arg << "\"\n" << kUsage;
      return 2;
    }
  }
  // Checked before the trimming below, which drops trailing slashes but keeps at least one
  // character: "/srv/kv//" becomes "/srv/kv", and "/" stays "/".
  if (options.DataDir.empty()) {
    std::cerr << "kvcertificatemanager-renew: --data-dir is empty\n";
    return 2;
  }
  while (options.DataDir.size() > 1 && options.DataDir.back() == '/') options.DataDir.pop_back();

  // Under systemd the journal reads a "<N>" priority at the start of each line.
  options.JournalPriorities = OutputGoesToJournal();

  // The empty braces leave sa_flags at 0, so without SA_RESTART a blocking system call that the
  // signal interrupts can return with EINTR instead of being resumed.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  try {
    // The options are passed by value, so the local copy is still there for the catch block.
    kv::TKVRenewer renewer(options, std::cout);
    // A listing takes precedence: with --list, --force and --dry-run start no renewal. The result
    // is the exit status.
    return list ? renewer.List() : renewer.RenewAll();
  } catch (const std::exception& e) {
    // Keeps the lines already reported ahead of the error when both streams end up in the same
    // place.
    std::cout.flush();
    std::cerr << (options.JournalPriorities ? "<3>" : "")
              << "kvcertificatemanager-renew: " << e.what() << "\n";
    return 1;
  }
}
