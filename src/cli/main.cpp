// kvcm: every job of KVCertificateManager from a terminal (KVCli.h).
#include <signal.h>

#include <iostream>

#include "KV.Common.Secret.h"
#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVCli.h"
#include "KVCliTerminal.h"

int main(int argc, char** argv) {
  // It reads PFX passwords, EAB keys and private keys: no core file, no other process reads them.
  kv::KeepSecretsOutOfDumps();
  // libcrypto takes the toolkit's memory functions only before its first allocation.
  try {
    kv::InitOpenSSL();
  } catch (const std::exception& e) {
    std::cerr << "kvcm: " << e.what() << "\n";
    return kv::cli::kExitFailed;
  }
  // A CA whose roots the system does not trust: say how to name them to this program.
  kv::TKVHTTPClient::SetUntrustedRootsAdvice(
      "give the roots of a private CA with --ca-file FILE (for the renewal timer and its cron "
      "entry: KV_RENEW_OPTIONS=\"--ca-file FILE\" in /etc/default/kvcertificatemanager)");
  // A closed pipe (kvcm ... | head) ends the output, not the program in the middle of a change.
  ::signal(SIGPIPE, SIG_IGN);
  kv::cli::TTerminal terminal;
  return kv::cli::Main(argc, argv, std::cout, std::cerr, terminal);
}
