#include "KV.OpenSSL.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

#include "KV.Common.AppInfo.h"
#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"

namespace kv {

namespace {

std::atomic<bool> gInitialised{false};
// The seed handed to the library; kept until the program ends.
std::array<uint8_t, 16> gRandSeed{};

// The program's pseudo-random generator, seeded from the clock once.
std::mutex gRandomMutex;
std::minstd_rand& ProgramRandom() {
  static std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return random;
}
// Seeded when the program starts, as the class library's generator is.
[[maybe_unused]] const bool kRandomSeededAtStart = (ProgramRandom(), true);

// The memory functions handed to the library: the program's heap, zero-filled blocks.
void* KVMemAlloc(size_t size, const char* /*file*/, int /*line*/) {
  return std::calloc(1, size);
}

void* KVMemRealloc(void* block, size_t size, const char* file, int line) {
  if (block == nullptr) return KVMemAlloc(size, file, line);
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

void KVMemFree(void* block, const char* /*file*/, int /*line*/) {
  std::free(block);
}

// Queues a system error for `errnoValue`, as the library does for a failed open of its own.
void QueueSystemError(int errnoValue, const char* call, const std::string& fileName) {
  if (OSSL.ERR_new == nullptr || OSSL.ERR_set_error == nullptr) return;
  OSSL.ERR_new();
  OSSL.ERR_set_error(ERR_LIB_SYS, errnoValue, "calling %s(%s)", call, fileName.c_str());
}

std::string WithTrailingDelimiter(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir;
  return dir + "/";
}

// A file BIO writing into a new temporary file beside `target`, which replaces `target` only
// when Commit succeeds. The temporary file is created exclusively, owner-only when asked, so
// no other user can open it before or while its bytes are written. When it cannot be created
// the BIO holds no file: the first write through it fails, and the system error is queued for
// the exception that reports it. A file that is not committed is removed.
class TReplacingFileBIO {
 public:
  TReplacingFileBIO(const TOpenSSLFileName& target, bool ownerOnly) : mTarget(target) {
    mBio = OSSL.BIO_new(OSSL.BIO_s_file());
    if (mBio == nullptr) throw EKVOpenSSLException("Could not create file \"" + target + "\".");
    // A file that exists but may not be written stays as it is, as an open for writing would.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
      QueueSystemError(errno, "open", target);
      return;
    }
    mFile.emplace(target, ownerOnly ? 0600 : 0666, TNewFileMode::LessUmask);
    FILE* stream = mFile->Stream();
    if (stream == nullptr) {
      QueueSystemError(mFile->Error(), mFile->FailedCall(), target);
      return;
    }
    // The stream stays the temporary file's: it syncs and closes it on Commit.
    OSSL.BIO_ctrl(mBio, BIO_C_SET_FILE_PTR, BIO_NOCLOSE, stream);
  }

  TReplacingFileBIO(const TReplacingFileBIO&) = delete;
  TReplacingFileBIO& operator=(const TReplacingFileBIO&) = delete;

  // The BIO goes first; the temporary file then closes and removes an uncommitted file.
  ~TReplacingFileBIO() { FreeBIO(mBio); }

  BIO* Bio() const { return mBio; }

  // Flushes the file to disk and puts it in the place of the target. False (with a system
  // error queued) when any step fails; the target is then untouched.
  bool Commit() {
    if (!mFile || mFile->Fd() < 0) return false;
    if (BIO_flush(mBio) <= 0) return false;
    FreeBIO(mBio);  // leaves the stream open
    if (mFile->Commit() != 0) {
      QueueSystemError(mFile->Error(), mFile->FailedCall(), mTarget);
      return false;
    }
    return true;
  }

 private:
  std::string mTarget;
  std::optional<TAtomicFile> mFile;
  BIO* mBio = nullptr;
};

// Writes `target` through `write(bio)`; raises EKVOpenSSLException(message) when the handle
// is missing, the write fails or the file cannot be put in place.
template <class Write>
void WriteFileReplacing(const TOpenSSLFileName& target, bool ownerOnly, const void* handle,
                        const char* message, Write&& write) {
  RequireOpenSSL();
  if (handle == nullptr) throw EKVOpenSSLException(message);
  TReplacingFileBIO out(target, ownerOnly);
  if (write(out.Bio()) <= 0) throw EKVOpenSSLException(message);
  if (!out.Commit()) throw EKVOpenSSLException(message);
}

// Runs a reader that fills or replaces the object held by `owned`, keeping ownership right
// whether it succeeds, replaces the object or raises.
template <class Ptr, class Fill>
void FillOwned(Ptr& owned, Fill&& fill) {
  auto* raw = owned.release();
  try {
    fill(raw);
  } catch (...) {
    owned.reset(raw);
    throw;
  }
  owned.reset(raw);
}

struct CertificateStackDeleter {
  void operator()(STACK_OF(X509) * sk) const noexcept {
    auto* raw = reinterpret_cast<OPENSSL_STACK*>(sk);
    FreeStack(raw);
  }
};
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), CertificateStackDeleter>;

struct ExtensionStackDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * sk) const noexcept { PopFreeExtensionStack(sk); }
};
using ExtensionStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackDeleter>;

struct ExtensionDeleter {
  void operator()(X509_EXTENSION* ext) const noexcept { OSSL.X509_EXTENSION_free(ext); }
};
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

}  // namespace

// ---- EKVOpenSSLException ------------------------------------------------------------------

EKVOpenSSLException::EKVOpenSSLException(const std::string& AMsg)
    : EKVOpenSSLException(TakeError(AMsg)) {}

EKVOpenSSLException::EKVOpenSSLException(TReport report)
    : Exception(std::move(report.Message)),
      mErrorCode(report.Code),
      mErrorMessage(std::move(report.Text)) {}

EKVOpenSSLException::TReport EKVOpenSSLException::TakeError(const std::string& msg) {
  TReport r;
  if (OSSL.ERR_get_error != nullptr && OSSL.ERR_error_string != nullptr) {
    r.Code = static_cast<int32_t>(OSSL.ERR_get_error());
    // ERR_error_string writes up to 256 bytes.
    char buf[256] = {};
    OSSL.ERR_error_string(static_cast<unsigned long>(static_cast<uint32_t>(r.Code)), buf);
    r.Text.assign(buf, strnlen(buf, sizeof buf));
  }
  r.Message = "[OpenSSL] " + msg;
  if (!r.Text.empty()) r.Message += "\r\n" + r.Text;
  r.Message += "\r\nError code: " + std::to_string(r.Code);
  return r;
}

// ---- Initialisation -----------------------------------------------------------------------

std::string NewGUIDText() {
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

std::array<uint8_t, 16> CalcRandSeed() {
  int32_t number;
  {
    std::lock_guard<std::mutex> lock(gRandomMutex);
    number = std::uniform_int_distribution<int32_t>(0, 2147483646)(ProgramRandom());
  }
  const std::string text = std::to_string(number) + NewGUIDText() + TKVAppInfo::GetComputerName() +
                           TKVAppInfo::GetAppFullFileName();
  const TBytes digest = TKVMD5Hash::Hash(std::string_view(text));
  std::array<uint8_t, 16> seed{};
  std::copy_n(digest.begin(), std::min(digest.size(), seed.size()), seed.begin());
  return seed;
}

bool IsOpenSSLInitialised() {
  return gInitialised.load();
}

void ReleaseOpenSSLThreadState() {
  if (OSSL.OPENSSL_thread_stop != nullptr) OSSL.OPENSSL_thread_stop();
}

namespace {

std::mutex gInitFailureMutex;
std::string gInitFailure;  // the reason of the process's first failed initialisation

void InitOpenSSLSteps();

}  // namespace

void InitOpenSSL() {
  if (gInitialised.load()) return;
  // The steps run once at a time: a second first call waits and then finds the library
  // started (or, after a failed start, tries again itself).
  static std::mutex starting;
  std::lock_guard<std::mutex> lock(starting);
  if (gInitialised.load()) return;
  try {
    InitOpenSSLSteps();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(gInitFailureMutex);
    if (gInitFailure.empty()) gInitFailure = e.what();
    throw;
  }
}

void RequireOpenSSL() {
  if (gInitialised.load()) return;
  try {
    InitOpenSSL();
  } catch (const std::exception& e) {
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(gInitFailureMutex);
      reason = gInitFailure;
    }
    if (reason.empty()) reason = e.what();
    throw Exception("[OpenSSL] The OpenSSL library is not available: " + reason);
  }
}

namespace {

void InitOpenSSLSteps() {
  LoadOpenSSLLibrary();
  if (!IsOpenSSLLoaded()) {
    throw Exception("Could not load the OpenSSL library \"" + OpenSSLLibraryFileName() + "\" (" +
                    OpenSSLLoadError() + ")");
  }
  if (OSSL.CRYPTO_set_mem_functions(KVMemAlloc, KVMemRealloc, KVMemFree) == 0)
    throw EAssertionFailed("Assertion failure (KV.OpenSSL, line 463)");
  OSSL.ERR_load_CRYPTO_strings();
  OpenSSL_add_all_ciphers();
  OPENSSL_add_all_algorithms_noconf();
  gRandSeed = CalcRandSeed();
  OSSL.RAND_seed(gRandSeed.data(), static_cast<int>(gRandSeed.size()));
  if (OSSL.RAND_status() == 0) throw EKVOpenSSLException("Rand_seed failed");
  gInitialised.store(true);
}

}  // namespace

// ---- Creation, release, BIOs --------------------------------------------------------------

BIO* NewMemoryBIO() {
  BIO* bio = OSSL.BIO_new(OSSL.BIO_s_mem());
  if (bio == nullptr) throw EKVOpenSSLException("Could not create memory BIO.");
  return bio;
}

EVP_PKEY* NewEVPKey() {
  EVP_PKEY* key = OSSL.EVP_PKEY_new();
  if (key == nullptr) throw EKVOpenSSLException("Could not create EVP_PKEY strucure.");
  return key;
}

PKCS12* NewPKCS12() {
  PKCS12* p12 = OSSL.PKCS12_new();
  if (p12 == nullptr) throw EKVOpenSSLException("Could not create PKCS12 strucure.");
  return p12;
}

X509* NewX509() {
  X509* x509 = OSSL.X509_new();
  if (x509 == nullptr) throw EKVOpenSSLException("Unable to create X509 structure");
  return x509;
}

X509_REQ* NewX509Request() {
  X509_REQ* req = OSSL.X509_REQ_new();
  if (req == nullptr) throw EKVOpenSSLException("Unable to create X509 Request structure");
  return req;
}

X509_NAME* NewX509Name() {
  X509_NAME* name = OSSL.X509_NAME_new();
  if (name == nullptr) throw EKVOpenSSLException("Unable to create X509 Name structure");
  return name;
}

BIO* OpenFileBIOForWrite(const TOpenSSLFileName& fileName) {
  BIO* bio = OSSL.BIO_new(OSSL.BIO_s_file());
  if (bio == nullptr) throw EKVOpenSSLException("Could not create file \"" + fileName + "\".");
  BIO_write_filename(bio, fileName.c_str());
  return bio;
}

BIO* OpenFileBIOForRead(const TOpenSSLFileName& fileName) {
  BIO* bio = OSSL.BIO_new(OSSL.BIO_s_file());
  if (bio == nullptr) throw EKVOpenSSLException("Could not open file \"" + fileName + "\".");
  BIO_read_filename(bio, fileName.c_str());
  return bio;
}

bool FileBIOIsOpen(BIO* bio) {
  FILE* file = nullptr;
  return bio != nullptr &&
         OSSL.BIO_ctrl(bio, BIO_C_GET_FILE_PTR, 0, reinterpret_cast<char*>(&file)) > 0 &&
         file != nullptr;
}

void FreeBIO(BIO*& bio) {
  if (bio == nullptr) return;
  OSSL.BIO_free_all(bio);
  bio = nullptr;
}

void FreeRSA(RSA*& rsa) {
  if (rsa == nullptr) return;
  OSSL.RSA_free(rsa);
  rsa = nullptr;
}

void FreeEVPKey(EVP_PKEY*& key) {
  if (key == nullptr) return;
  OSSL.EVP_PKEY_free(key);
  key = nullptr;
}

void FreeX509(X509*& x509) {
  if (x509 == nullptr) return;
  OSSL.X509_free(x509);
  x509 = nullptr;
}

void FreeX509Request(X509_REQ*& req) {
  if (req == nullptr) return;
  OSSL.X509_REQ_free(req);
  req = nullptr;
}

void FreePKCS12(PKCS12*& p12) {
  if (p12 == nullptr) return;
  OSSL.PKCS12_free(p12);
  p12 = nullptr;
}

void FreeOpenSSLMem(void*& mem) {
  if (mem == nullptr) return;
  OSSL.CRYPTO_free(mem, nullptr, 0);
  mem = nullptr;
}

void FreeStack(OPENSSL_STACK*& sk) {
  if (sk == nullptr) return;
  OSSL.sk_free(sk);
  sk = nullptr;
}

void FreeMDContext(EVP_MD_CTX*& ctx) {
  if (ctx == nullptr) return;
  OSSL.EVP_MD_CTX_free(ctx);
  ctx = nullptr;
}

// ---- Keyed digests ------------------------------------------------------------------------

std::string HMACDigest(const std::string& ADigestName, const std::string& AKey,
                       const std::string& AData) {
  RequireOpenSSL();
  const EVP_MD* md = OSSL.EVP_get_digestbyname(ADigestName.c_str());
  if (md == nullptr) throw EKVOpenSSLException("Unknown digest \"" + ADigestName + "\"");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The library wants a non-null key even when it is empty.
  static const unsigned char kNoKey = 0;
  if (AKey.size() > static_cast<size_t>(INT32_MAX) ||
      OSSL.HMAC(md, AKey.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(AKey.data()),
                static_cast<int>(AKey.size()), reinterpret_cast<const unsigned char*>(AData.data()),
                AData.size(), mac, &length) == nullptr)
    throw EKVOpenSSLException("HMAC failed");
  return std::string(reinterpret_cast<const char*>(mac), length);
}

void CleanseSecret(std::string& ASecret) noexcept {
  if (!ASecret.empty()) {
    if (OSSL.OPENSSL_cleanse != nullptr)
      OSSL.OPENSSL_cleanse(ASecret.data(), ASecret.size());
    else
      std::fill(ASecret.begin(), ASecret.end(), '\0');
  }
  ASecret.clear();
}

void X509NameDeleter::operator()(X509_NAME* p) const noexcept {
  if (p != nullptr) OSSL.X509_NAME_free(p);
}

int NoPassphraseCallback(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userData*/) {
  return 0;
}

void ReadMemoryBIO(BIO* bio, TMemoryStream& stream) {
  const long pending = std::max(0L, BIO_pending(bio));
  stream.SetSize(pending);
  stream.SetPosition(0);
  if (pending > 0) {
    const int got = OSSL.BIO_read(bio, stream.Memory(), static_cast<int>(pending));
    if (got < pending) stream.SetSize(std::max(got, 0));
  }
  stream.SetPosition(0);
}

// ---- RSA key pairs and PEM keys -----------------------------------------------------------

const char* const kPrivateKeyRSAFileName = "PrivateKeyRSA.pem";
const char* const kPublicKeyRSAFileName = "PublicKeyRSA.pem";
const char* const kPrivateKeyFileName = "PrivateKey.pem";
const char* const kPublicKeyFileName = "PublicKey.pem";
const char* const kCertKeyFileName = "Key.pem";
const char* const kCertPEMFileName = "Cert.pem";
const char* const kCertDERFileName = "Cert.cer";
const char* const kCertReqFileName = "CertReq.pem";

void TRSAKeyPair::Reset() {
  FKey.reset();
  FRSA.reset();
}

void TRSAKeyPair::GenerateNew() {
  Reset();
  RequireOpenSSL();
  FRSA.reset(OSSL.RSA_generate_key(FKeyLength, kRSAPublicExponent, nullptr, nullptr));
  if (!FRSA) throw EKVOpenSSLException("[RSA] Unable to generate key pair");
  try {
    FKey.reset(NewEVPKey());
  } catch (...) {
    Reset();
    throw;
  }
  OSSL.EVP_PKEY_set1_RSA(FKey.get(), FRSA.get());
}

void TRSAKeyPair::WriteKeysToDefaultFiles(const std::string& ADir) const {
  const std::string dir = WithTrailingDelimiter(ADir);
  WriteRSAPrivateKeyFile(dir + kPrivateKeyRSAFileName, FRSA.get());
  WriteRSAPublicKeyFile(dir + kPublicKeyRSAFileName, FRSA.get());
  WritePrivateKeyFile(dir + kPrivateKeyFileName, FKey.get());
  WritePublicKeyFile(dir + kPublicKeyFileName, FKey.get());
}

void TECKeyPair::GenerateNew() {
  Reset();
  RequireOpenSSL();
  const char* const kFailed = "[EC] Unable to generate key pair";
  struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { OSSL.EVP_PKEY_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> ctx(OSSL.EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  if (!ctx || OSSL.EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      OSSL.EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0)
    throw EKVOpenSSLException(kFailed);
  EVP_PKEY* key = nullptr;
  if (OSSL.EVP_PKEY_keygen(ctx.get(), &key) <= 0 || key == nullptr) {
    if (key != nullptr) OSSL.EVP_PKEY_free(key);
    throw EKVOpenSSLException(kFailed);
  }
  FKey.reset(key);
}

void WriteRSAPrivateKeyFile(const TOpenSSLFileName& fileName, ::RSA* rsa) {
  WriteFileReplacing(fileName, true, rsa, "[RSA] Unable to write key", [&](BIO* bio) {
    return OSSL.PEM_write_bio_RSAPrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void WriteRSAPublicKeyFile(const TOpenSSLFileName& fileName, ::RSA* rsa) {
  WriteFileReplacing(fileName, false, rsa, "[RSA] Unable to write key",
                     [&](BIO* bio) { return OSSL.PEM_write_bio_RSAPublicKey(bio, rsa); });
}

void WritePrivateKeyFile(const TOpenSSLFileName& fileName, EVP_PKEY* key) {
  WriteFileReplacing(fileName, true, key, "[PEM] Unable to write key", [&](BIO* bio) {
    return OSSL.PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void WritePublicKeyFile(const TOpenSSLFileName& fileName, EVP_PKEY* key) {
  WriteFileReplacing(fileName, false, key, "[PEM] Unable to write key",
                     [&](BIO* bio) { return OSSL.PEM_write_bio_PUBKEY(bio, key); });
}

namespace {

// What the pass-phrase callback of one key read asked and got.
struct TPassphraseRequest {
  const TPassphraseProvider* Provider = nullptr;
  const TOpenSSLFileName* FileName = nullptr;
  bool Asked = false;
  bool Given = false;
  std::string PassPhrase;
  std::exception_ptr Error;
  ~TPassphraseRequest() { ::explicit_bzero(PassPhrase.data(), PassPhrase.size()); }
};

// Asks the provider once per read (the library may call again) and hands its answer over.
int ProviderPassphraseCallback(char* buf, int size, int /*rwflag*/, void* userData) {
  auto* request = static_cast<TPassphraseRequest*>(userData);
  if (!request->Asked) {
    request->Asked = true;
    try {
      request->Given = (*request->Provider)(*request->FileName, request->PassPhrase);
    } catch (...) {
      request->Error = std::current_exception();
      request->Given = false;
    }
  }
  if (!request->Given || size < 0 || request->PassPhrase.size() > static_cast<size_t>(size))
    return -1;
  std::memcpy(buf, request->PassPhrase.data(), request->PassPhrase.size());
  return static_cast<int>(request->PassPhrase.size());
}

}  // namespace

void TPEMKeyReader::ReadPrivateKeyPEM(const TOpenSSLFileName& AFileName, EVP_PKEY*& AKey,
                                      const TPassphraseProvider& AProvider) {
  RequireOpenSSL();
  BIOPtr bio(OpenFileBIOForRead(AFileName));
  // The key decoder does not survive a file BIO whose open failed: that read fails here.
  if (!FileBIOIsOpen(bio.get())) throw EKVOpenSSLException("[PEM] Unable to read private key");
  if (!AProvider) {
    if (OSSL.PEM_read_bio_PrivateKey(bio.get(), &AKey, NoPassphraseCallback, nullptr) == nullptr)
      throw EKVOpenSSLException("[PEM] Unable to read private key");
    return;
  }
  TPassphraseRequest request;
  request.Provider = &AProvider;
  request.FileName = &AFileName;
  if (OSSL.PEM_read_bio_PrivateKey(bio.get(), &AKey, ProviderPassphraseCallback, &request) !=
      nullptr)
    return;
  if (request.Error) {
    OSSL.ERR_clear_error();
    std::rethrow_exception(request.Error);
  }
  if (request.Asked && !request.Given) {
    OSSL.ERR_clear_error();
    throw EAbort("Operation aborted");
  }
  if (request.Asked) {
    OSSL.ERR_clear_error();
    throw Exception("Wrong pass phrase for the private key file \"" + AFileName + "\"");
  }
  throw EKVOpenSSLException("[PEM] Unable to read private key");
}

// ---- Host names and the subjectAltName ----------------------------------------------------

bool IsValidHostName(const std::string& name) {
  std::string_view rest(name);
  if (rest.substr(0, 2) == "*.") rest.remove_prefix(2);
  if (rest.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (const char c : rest) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > 63) return false;
  }
  return label != 0;
}

void CheckHostName(const std::string& name, const std::string& caption) {
  if (!IsValidHostName(name))
    throw Exception(caption + " \"" + name +
                    "\" is not a valid host name (letters, digits, hyphens and dots, with an "
                    "optional leading \"*.\")");
}

std::vector<std::string> UniqueHostNames(const std::vector<std::string>& names) {
  const auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::vector<std::string> unique, seen;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const std::string key = lower(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    unique.push_back(name);
  }
  return unique;
}

namespace {
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* names) const noexcept { OSSL.GENERAL_NAMES_free(names); }
};
struct GeneralNameDeleter {
  void operator()(GENERAL_NAME* name) const noexcept { OSSL.GENERAL_NAME_free(name); }
};
struct IA5StringDeleter {
  void operator()(ASN1_IA5STRING* s) const noexcept { OSSL.ASN1_STRING_free(s); }
};
}  // namespace

X509_EXTENSION* NewSubjectAltNameExtension(const std::vector<std::string>& dnsNames) {
  for (const std::string& name : dnsNames) CheckHostName(name, "Alternative name");
  RequireOpenSSL();
  const char* const kFailed = "Unable to build the subjectAltName extension";
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(
      reinterpret_cast<GENERAL_NAMES*>(sk_new_null()));
  if (!names) throw EKVOpenSSLException(kFailed);
  for (const std::string& dns : dnsNames) {
    std::unique_ptr<GENERAL_NAME, GeneralNameDeleter> entry(OSSL.GENERAL_NAME_new());
    std::unique_ptr<ASN1_IA5STRING, IA5StringDeleter> text(OSSL.ASN1_IA5STRING_new());
    if (!entry || !text ||
        OSSL.ASN1_STRING_set(text.get(), dns.data(), static_cast<int>(dns.size())) != 1)
      throw EKVOpenSSLException(kFailed);
    OSSL.GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text.release());  // the entry owns it
    if (sk_push(reinterpret_cast<OPENSSL_STACK*>(names.get()), entry.get()) <= 0)
      throw EKVOpenSSLException(kFailed);
    static_cast<void>(entry.release());  // the list owns it
  }
  X509_EXTENSION* ext = OSSL.X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (ext == nullptr) throw EKVOpenSSLException(kFailed);
  return ext;
}

// ---- X.509 certificates and requests ------------------------------------------------------

void WriteX509PEMFile(const TOpenSSLFileName& fileName, X509* x509) {
  WriteFileReplacing(fileName, false, x509, "[PEM] Unable to write certificate",
                     [&](BIO* bio) { return OSSL.PEM_write_bio_X509(bio, x509); });
}

void WriteX509DERFile(const TOpenSSLFileName& fileName, X509* x509) {
  WriteFileReplacing(fileName, false, x509, "Unable to write certificate",
                     [&](BIO* bio) { return OSSL.i2d_X509_bio(bio, x509); });
}

void WriteX509RequestFile(const TOpenSSLFileName& fileName, X509_REQ* req) {
  WriteFileReplacing(fileName, false, req, "Unable to write certificate request",
                     [&](BIO* bio) { return OSSL.PEM_write_bio_X509_REQ(bio, req); });
}

void WriteX509RequestToStream(TMemoryStream& stream, X509_REQ* req) {
  RequireOpenSSL();
  if (req == nullptr) throw EKVOpenSSLException("Unable to write certificate request");
  BIOPtr bio(NewMemoryBIO());
  if (OSSL.PEM_write_bio_X509_REQ(bio.get(), req) == 0)
    throw EKVOpenSSLException("Unable to write certificate request");
  ReadMemoryBIO(bio.get(), stream);
}

namespace {

// Certificate files larger than this are refused rather than read into memory.
constexpr std::streamoff kMaxCertificateFileSize = 16 * 1024 * 1024;

// The certificates of PEM text or DER bytes, at most `limit` of them (0: all). Raises
// EKVOpenSSLException "[PEM] Unable to read certificate" when there is none, or when a block
// after the ones read is damaged (with `limit` 0).
std::vector<X509Ptr> ParseCertificates(const std::string& data, size_t limit) {
  const char* const kFailed = "[PEM] Unable to read certificate";
  std::vector<X509Ptr> certs;
  if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX))
    throw EKVOpenSSLException(kFailed);
  BIOPtr bio(OSSL.BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw EKVOpenSSLException(kFailed);
  if (data.find("-----BEGIN") == std::string::npos) {
    // DER: one certificate.
    X509* x = OSSL.d2i_X509_bio(bio.get(), nullptr);
    if (x == nullptr) throw EKVOpenSSLException(kFailed);
    certs.emplace_back(x);
    return certs;
  }
  OSSL.ERR_clear_error();
  for (;;) {
    // "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" blocks; other blocks are
    // passed over. The callback only matters for a block marked as encrypted: it is refused.
    X509* x = OSSL.PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphraseCallback, nullptr);
    if (x == nullptr) break;
    certs.emplace_back(x);
    if (limit != 0 && certs.size() >= limit) return certs;
  }
  // The end of the text reads as "no start line"; anything else is a damaged block.
  const unsigned long last = OSSL.ERR_peek_last_error();
  const bool atEnd = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                   ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (certs.empty() || !atEnd) throw EKVOpenSSLException(kFailed);
  OSSL.ERR_clear_error();
  return certs;
}

// The bytes of a certificate file; raises (with the system error queued) when it cannot be read.
std::string ReadCertificateFileBytes(const TOpenSSLFileName& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    QueueSystemError(errno != 0 && !S_ISDIR(st.st_mode) ? errno : EISDIR, "fopen", fileName);
    throw EKVOpenSSLException("[PEM] Unable to read certificate");
  }
  errno = 0;
  std::ifstream in(fileName, std::ios::binary);
  if (in) in.seekg(0, std::ios::end);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    QueueSystemError(errno != 0 ? errno : ENOENT, "fopen", fileName);
    throw EKVOpenSSLException("[PEM] Unable to read certificate");
  }
  if (size > kMaxCertificateFileSize) throw EKVOpenSSLException("[PEM] Unable to read certificate");
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(data.data(), size)) throw EKVOpenSSLException("[PEM] Unable to read certificate");
  return data;
}

}  // namespace

void ReadX509PEMFile(const TOpenSSLFileName& fileName, X509*& x509) {
  RequireOpenSSL();
  std::vector<X509Ptr> certs = ParseCertificates(ReadCertificateFileBytes(fileName), 1);
  FreeX509(x509);
  x509 = certs.front().release();
}

std::vector<X509Ptr> ReadX509CertificatesFile(const TOpenSSLFileName& fileName) {
  RequireOpenSSL();
  return ParseCertificates(ReadCertificateFileBytes(fileName), 0);
}

std::vector<X509Ptr> ReadX509Certificates(const std::string& data) {
  RequireOpenSSL();
  return ParseCertificates(data, 0);
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  RequireOpenSSL();
  if (cert == nullptr || key == nullptr) return false;
  const bool match = OSSL.X509_check_private_key(cert, key) == 1;
  if (!match) OSSL.ERR_clear_error();  // the mismatch is an answer, not a failure
  return match;
}

TX509Certificate::TX509Certificate(EVP_PKEY* AKey) : FKey(AKey) {}

void TX509Certificate::Reset() {
  FX509.reset();
  FX509_REQ.reset();
}

void TX509Certificate::SetOrganization(const std::string& value) {
  static constexpr std::string_view kRemoved = "!#$%()*/<>?@\\^~";
  std::string cleaned;
  cleaned.reserve(value.size());
  for (char c : value)
    if (kRemoved.find(c) == std::string_view::npos) cleaned += c;
  FOrganization = std::move(cleaned);
}

namespace {

// A random positive 128-bit serial number: no two certificates of one issuer share one.
void SetRandomSerialNumber(::X509* x) {
  const char* const kFailed = "Unable to set the certificate serial number";
  unsigned char bytes[16];
  if (OSSL.RAND_bytes(bytes, sizeof bytes) != 1) throw EKVOpenSSLException(kFailed);
  bytes[sizeof bytes - 1] |= 1;  // never zero
  struct BNDeleter {
    void operator()(BIGNUM* bn) const noexcept { OSSL.BN_free(bn); }
  };
  struct IntegerDeleter {
    void operator()(ASN1_INTEGER* ai) const noexcept { OSSL.ASN1_INTEGER_free(ai); }
  };
  std::unique_ptr<BIGNUM, BNDeleter> bn(OSSL.BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) throw EKVOpenSSLException(kFailed);
  std::unique_ptr<ASN1_INTEGER, IntegerDeleter> serial(OSSL.BN_to_ASN1_INTEGER(bn.get(), nullptr));
  // The certificate keeps a copy.
  if (!serial || OSSL.X509_set_serialNumber(x, serial.get()) != 1)
    throw EKVOpenSSLException(kFailed);
}

}  // namespace

bool TX509Certificate::AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // The program's 8-bit text is UTF-8.
  return OSSL.X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1;
}

void TX509Certificate::AddSubjectEntries(X509_NAME* name) const {
  // A refused entry is left out; its error stays queued.
  AddNameEntry(name, "C", FCountryCode);
  AddNameEntry(name, "ST", FState);
  AddNameEntry(name, "L", FCity);
  AddNameEntry(name, "O", FOrganization);
  AddNameEntry(name, "CN", FCommonName);
  AddNameEntry(name, "emailAddress", FEmailAddress);
  if (!FOrganizationalUnit.empty()) AddNameEntry(name, "OU", FOrganizationalUnit);
}

std::vector<std::string> TX509Certificate::SubjectAltNames() const {
  // The alternative names must be host names; the common name is a subject field that may
  // hold other text (a CA's name), and names a host only when it is one.
  for (const std::string& name : FExtraAltNames)
    if (!name.empty()) CheckHostName(name, "Alternative name");
  if (!FAltName.empty()) CheckHostName(FAltName, "Alternative name");
  std::vector<std::string> names;
  if (IsValidHostName(FCommonName)) names.push_back(FCommonName);
  names.push_back(FAltName);
  names.insert(names.end(), FExtraAltNames.begin(), FExtraAltNames.end());
  return UniqueHostNames(names);
}

void TX509Certificate::AddRequestExtension(::X509_REQ* req,
                                           const std::vector<std::string>& dnsNames) {
  ExtensionStackPtr extensions(NewExtensionStack());
  ExtensionPtr ext(NewSubjectAltNameExtension(dnsNames));
  if (!extensions || PushExtension(extensions.get(), ext.get()) <= 0)
    throw EKVOpenSSLException("Unable to build the subjectAltName extension");
  static_cast<void>(ext.release());  // the stack holds it now
  // The library copies the extensions into the request's attributes.
  if (OSSL.X509_REQ_add_extensions(req, extensions.get()) != 1)
    throw EKVOpenSSLException("Unable to build the subjectAltName extension");
}

void TX509Certificate::AddCertificateExtension(::X509* x509,
                                               const std::vector<std::string>& dnsNames) {
  ExtensionPtr ext(NewSubjectAltNameExtension(dnsNames));
  // The certificate keeps a copy.
  if (OSSL.X509_add_ext(x509, ext.get(), -1) != 1)
    throw EKVOpenSSLException("Unable to build the subjectAltName extension");
}

void TX509Certificate::GenerateNewSelfSigned() {
  if (FKey == nullptr) throw EKVOpenSSLException("Certificate Key is not assigned");
  RequireOpenSSL();
  // Clients match the host name against the subjectAltName alone.
  const std::vector<std::string> altNames = SubjectAltNames();
  Reset();
  FX509.reset(NewX509());
  ::X509* x = FX509.get();
  SetRandomSerialNumber(x);
  // Start and end from the same second, so that the validity is exactly 3650 days.
  for (;;) {
    const time_t before = std::time(nullptr);
    OSSL.X509_gmtime_adj(X509_get_notBefore(x), 0);
    OSSL.X509_gmtime_adj(X509_get_notAfter(x), 315360000);
    if (std::time(nullptr) == before) break;
  }
  OSSL.X509_set_pubkey(x, FKey);
  X509_NAME* name = OSSL.X509_get_subject_name(x);
  if (name == nullptr) throw EKVOpenSSLException("Unable to create X509 Name structure");
  AddSubjectEntries(name);
  OSSL.X509_set_issuer_name(x, name);
  // Always version 3: strict verifiers refuse a version 1 certificate as its own anchor.
  OSSL.X509_set_version(x, X509_VERSION_3);
  if (!altNames.empty()) AddCertificateExtension(x, altNames);
  if (OSSL.X509_sign(x, FKey, OSSL.EVP_sha256()) == 0)
    throw EKVOpenSSLException("Error signing certificate");
}

void TX509Certificate::GenerateRequest() {
  if (FKey == nullptr) throw EKVOpenSSLException("Certificate Key is not assigned");
  RequireOpenSSL();
  // The common name first: a certificate issued from the request is valid for it too.
  const std::vector<std::string> altNames = SubjectAltNames();
  Reset();
  FX509_REQ.reset(NewX509Request());
  ::X509_REQ* req = FX509_REQ.get();
  OSSL.X509_REQ_set_pubkey(req, FKey);
  X509NamePtr name(NewX509Name());
  AddSubjectEntries(name.get());
  if (!altNames.empty()) AddRequestExtension(req, altNames);
  if (OSSL.X509_REQ_set_subject_name(req, name.get()) == 0)
    throw EKVOpenSSLException("Unable to add subject to certificate request");
  if (OSSL.X509_REQ_sign(req, FKey, OSSL.EVP_sha256()) == 0)
    throw EKVOpenSSLException("Error signing certificate");
}

void TX509Certificate::LoadFromPEMFile(const std::string& ACertFileName,
                                       const std::string& AKeyFileName) {
  RequireOpenSSL();
  Reset();
  FKey = nullptr;  // a key given to the constructor is only dropped; one read earlier is freed
  FOwnedKey.reset(NewEVPKey());
  auto* key = FOwnedKey.release();
  try {
    TPEMKeyReader::ReadPrivateKeyPEM(AKeyFileName, key);
  } catch (...) {
    FOwnedKey.reset(key);
    FKey = key;
    throw;
  }
  FOwnedKey.reset(key);
  FKey = key;
  FX509.reset(NewX509());
  FillOwned(FX509, [&](::X509*& x) { ReadX509PEMFile(ACertFileName, x); });
}

void TX509Certificate::WriteCertificateFile(const std::string& ADir, bool ASaveKey) const {
  const std::string dir = WithTrailingDelimiter(ADir);
  if (ASaveKey) WritePrivateKeyFile(dir + kCertKeyFileName, FKey);
  WriteX509PEMFile(dir + kCertPEMFileName, FX509.get());
  WriteX509DERFile(dir + kCertDERFileName, FX509.get());
}

void TX509Certificate::WriteCertificateRequest(const std::string& ADir, bool ASaveKey) const {
  const std::string dir = WithTrailingDelimiter(ADir);
  if (ASaveKey) WritePrivateKeyFile(dir + kPrivateKeyFileName, FKey);
  WriteX509RequestFile(dir + kCertReqFileName, FX509_REQ.get());
}

// ---- Conversion ---------------------------------------------------------------------------

void TX509CertificateConverter::ConvertPEMToDER(const std::string& APEMCertFileName,
                                                const std::string& ADERCertFileName) {
  RequireOpenSSL();
  X509Ptr cert(NewX509());
  FillOwned(cert, [&](X509*& x) { ReadX509PEMFile(APEMCertFileName, x); });
  WriteX509DERFile(ADERCertFileName, cert.get());
}

void TX509CertificateConverter::ConvertPEMToPKCS12(const TOpenSSLFileName& ACertFileName,
                                                   const TOpenSSLFileName& AKeyFileName,
                                                   const TOpenSSLFileName& APCKS12FileName,
                                                   const TOpenSSLFileName& ACACertFileNames,
                                                   const std::string& APassword,
                                                   const std::string& AFriendlyName,
                                                   const TPassphraseProvider& AProvider) {
  RequireOpenSSL();
  // Every input is read before the output is touched.
  EVPKeyPtr key(NewEVPKey());
  FillOwned(key,
            [&](EVP_PKEY*& k) { TPEMKeyReader::ReadPrivateKeyPEM(AKeyFileName, k, AProvider); });
  // A full chain: the certificate of the key is the certificate, the others are CAs.
  std::vector<X509Ptr> chain = ReadX509CertificatesFile(ACertFileName);
  size_t own = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (KeyMatchesCertificate(chain[i].get(), key.get())) {
      own = i;
      break;
    }
  }
  X509Ptr cert = std::move(chain[own]);
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(own));

  std::vector<X509Ptr> caCerts;
  const auto addCA = [&](X509Ptr ca) {
    if (OSSL.X509_cmp(ca.get(), cert.get()) == 0) return;
    for (const X509Ptr& have : caCerts)
      if (OSSL.X509_cmp(ca.get(), have.get()) == 0) return;
    caCerts.push_back(std::move(ca));
  };
  for (X509Ptr& ca : chain) addCA(std::move(ca));
  if (!ACACertFileNames.empty()) {
    for (const std::string& name : SplitCommaText(ACACertFileNames))
      for (X509Ptr& ca : ReadX509CertificatesFile(name)) addCA(std::move(ca));
  }
  CertificateStackPtr caStack;
  if (!caCerts.empty()) {
    caStack.reset(NewCertificateStack());
    if (!caStack) throw EKVOpenSSLException("Error calling PKCS12_create(): ");
    for (const X509Ptr& ca : caCerts)
      if (PushCertificate(caStack.get(), ca.get()) <= 0)
        throw EKVOpenSSLException("Error calling PKCS12_create(): ");
  }

  // Built into a temporary file that replaces the output only when complete.
  TReplacingFileBIO out(APCKS12FileName, true);
  PKCS12Ptr probe(NewPKCS12());
  probe.reset();
  OPENSSL_add_all_algorithms_noconf();
  PKCS12Ptr p12(OSSL.PKCS12_create(APassword.c_str(), AFriendlyName.c_str(), key.get(), cert.get(),
                                   caStack.get(), 0, 0, 0, 0, 0));
  if (!p12) throw EKVOpenSSLException("Error calling PKCS12_create(): ");
  if (OSSL.i2d_PKCS12_bio(out.Bio(), p12.get()) <= 0 || !out.Commit())
    throw EKVOpenSSLException("Could not create file \"" + APCKS12FileName + "\".");
}

}  // namespace kv
