// Runs one process-wide scenario of the toolkit's binding and initialisation and prints what
// happened, for the tests that need a fresh process.
//   noload <file>   the library file cannot be loaded
//   early           libcrypto allocates before the toolkit initialises
//   retry <file>    a library lacking a function first, then the real one
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "KV.OpenSSL.h"
#include "KVBuildConfig.h"

namespace {

void TryInit() {
  try {
    kv::InitOpenSSL();
    std::printf("ok\n");
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  }
  std::printf("loaded=%d initialised=%d\n", kv::IsOpenSSLLoaded() ? 1 : 0,
              kv::IsOpenSSLInitialised() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "noload") == 0 && argc == 3) {
    kv::SetOpenSSLLibraryFileName(argv[2]);
    TryInit();
  } else if (std::strcmp(argv[1], "early") == 0) {
    void* block = ::CRYPTO_malloc(16, __FILE__, __LINE__);
    ::CRYPTO_free(block, __FILE__, __LINE__);
    TryInit();
  } else if (std::strcmp(argv[1], "retry") == 0 && argc == 3) {
    kv::SetOpenSSLLibraryFileName(argv[2]);
    TryInit();
    kv::SetOpenSSLLibraryFileName(KV_OPENSSL_LIBRARY);
    TryInit();
  } else {
    return 2;
  }
  return 0;
}
