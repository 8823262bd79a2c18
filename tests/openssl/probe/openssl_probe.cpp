// Runs one process-wide scenario of the toolkit's binding and initialisation and prints what
// happened, for the tests that need a fresh process.
//   noload <file>   the library file cannot be loaded
//   early           libcrypto allocates before the toolkit initialises
//   retry <file>    a library lacking a function first, then the real one
//   actions <file>  the library cannot be bound: every toolkit operation reports why
//   threads         eight threads make the first call at the same moment
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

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

// Runs one operation and prints its outcome on one line.
template <class Fn>
void Try(const char* what, Fn&& fn) {
  try {
    fn();
    std::printf("%s: ok\n", what);
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", what, e.what());
  }
}

void RunActions() {
  Try("init", [] { kv::InitOpenSSL(); });
  Try("keypair", [] {
    kv::TRSAKeyPair pair;
    pair.SetKeyLength(1024);
    pair.GenerateNew();
  });
  Try("der", [] { kv::TX509CertificateConverter::ConvertPEMToDER("/nonexistent.pem", "/x.cer"); });
  Try("pkcs12", [] {
    kv::TX509CertificateConverter::ConvertPEMToPKCS12("/c.pem", "/k.pem", "/o.pfx", "", "", "");
  });
  Try("readkey", [] {
    EVP_PKEY* key = nullptr;
    kv::TPEMKeyReader::ReadPrivateKeyPEM("/k.pem", key);
  });
  Try("readcert", [] {
    X509* x = nullptr;
    kv::ReadX509PEMFile("/c.pem", x);
  });
  Try("writekey", [] { kv::WritePrivateKeyFile("/tmp/never.pem", nullptr); });
  Try("san", [] { kv::NewSubjectAltNameExtension({"example.org"}); });
  Try("load", [] {
    kv::TX509Certificate cert(nullptr);
    cert.LoadFromPEMFile("/c.pem", "/k.pem");
  });
}

// Eight first calls at once: each must find the library started, none may see it half-done.
void RunThreads() {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      try {
        kv::InitOpenSSL();
        if (kv::IsOpenSSLInitialised()) ok.fetch_add(1);
      } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
      }
    });
  for (auto& t : threads) t.join();
  std::printf("%d of %d ok\nloaded=%d initialised=%d\n", ok.load(), kThreads,
              kv::IsOpenSSLLoaded() ? 1 : 0, kv::IsOpenSSLInitialised() ? 1 : 0);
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
  } else if (std::strcmp(argv[1], "threads") == 0) {
    RunThreads();
  } else if (std::strcmp(argv[1], "actions") == 0 && argc == 3) {
    kv::SetOpenSSLLibraryFileName(argv[2]);
    RunActions();
  } else {
    return 2;
  }
  return 0;
}
