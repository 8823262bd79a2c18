/*
 * Loads the OpenSSL crypto library at run time, fills one process-wide table of function pointers,
 * and offers 1.0.x-style calls on top of it. LoadOpenSSLLibrary takes the configured file name,
 * opens the file and resolves each listed symbol into its slot; a flag is raised only once the
 * whole table is filled. The small wrappers at the end call through that table without checking a
 * slot, so a load must have succeeded before any of them runs. The file name and the last load
 * error share one mutex, while loading has its own.
 */
#include "KV.OpenSSLHeaders.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <mutex>

#include "KV.Common.RTL.h"
#include "KVBuildConfig.h"

namespace kv {

namespace {

TOpenSSLFunctions gTable;
std::atomic<bool> gLoaded{false};

// A function-local static is built on first use, so code running during another file's static
// initialization can already call the settings functions.
std::mutex& SettingsMutex() {
  static std::mutex m;
  return m;
}
std::string& LibraryFileName() {
  static std::string name = KV_OPENSSL_LIBRARY;
  return name;
}
std::string& LoadError() {
  static std::string text;
  return text;
}

// The link map of the object that defines `address`, or null.
const link_map* OwnerOf(void* address) {
  Dl_info info{};
  void* extra = nullptr;
  if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0) return nullptr;
  return static_cast<const link_map*>(extra);
}

template <class Slot>
void Resolve(void* handle, const char* name, const char* symbol, Slot& slot) {
  // Slot is deduced from the table member, so the untyped address gets that function's exact
  // pointer type. If the lookup throws, the slot keeps its old value.
  slot = reinterpret_cast<Slot>(GetOpenSSLProc(handle, name, symbol));
}

// Expands to one Resolve call per list entry. The first missing symbol throws out of the middle,
// leaving earlier slots filled and later ones untouched.
void BindTable(void* handle, TOpenSSLFunctions& table) {
#define KV_OPENSSL_BIND(name, symbol) Resolve(handle, #name, #symbol, table.name);
  KV_OPENSSL_BINDING_LIST(KV_OPENSSL_BIND)
  KV_OPENSSL_ACCESSOR_LIST(KV_OPENSSL_BIND)
#undef KV_OPENSSL_BIND
}

// Every call below goes through a filled table: the callers bind first.
const TOpenSSLFunctions& T() {
  return gTable;
}

}  // namespace

const TOpenSSLEntry kOpenSSLBindingList[] = {
#define KV_OPENSSL_ENTRY(name, symbol) {#name, #symbol},
    KV_OPENSSL_BINDING_LIST(KV_OPENSSL_ENTRY)};
const size_t kOpenSSLBindingCount = sizeof kOpenSSLBindingList / sizeof kOpenSSLBindingList[0];
const TOpenSSLEntry kOpenSSLAccessorList[] = {KV_OPENSSL_ACCESSOR_LIST(KV_OPENSSL_ENTRY)};
#undef KV_OPENSSL_ENTRY
const size_t kOpenSSLAccessorCount = sizeof kOpenSSLAccessorList / sizeof kOpenSSLAccessorList[0];

const TOpenSSLFunctions& OSSL = gTable;

std::string OpenSSLLibraryFileName() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return LibraryFileName();
}

// Matters only to a later load: once the table is filled, LoadOpenSSLLibrary returns before
// reading the name.
void SetOpenSSLLibraryFileName(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  LibraryFileName() = fileName;
}

bool IsOpenSSLLoaded() {
  return gLoaded.load();
}

std::string OpenSSLLoadError() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return LoadError();
}

void* GetOpenSSLProc(void* handle, const std::string& name, const char* symbol) {
  void* proc = handle != nullptr ? dlsym(handle, symbol) : nullptr;
  if (proc != nullptr) {
    // dlsym also searches the libraries that `handle` depends on; only the module's own
    // exports count.
    link_map* own = nullptr;
    // Each loaded object has one link map, so comparing pointers identifies the module. A symbol
    // found in libc, for example, yields libc's map and is treated as missing, as is an address
    // with no known owner.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || OwnerOf(proc) != own) proc = nullptr;
  }
  if (proc == nullptr) throw Exception("Could not find \"" + name + "\" in OpenSSL library.");
  return proc;
}

bool LoadOpenSSLLibraryInto(const std::string& fileName, TOpenSSLFunctions& table) {
  // A plain file name, so that the loader's usual search order applies.
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read the text before any other dl call, since dlerror reports only the latest failure and
    // clears it.
    const char* text = dlerror();
    std::lock_guard<std::mutex> lock(SettingsMutex());
    LoadError() = text != nullptr ? text : "unknown error";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    // Cleared before binding, so a missing function is reported by the exception alone and the
    // load error stays empty.
    LoadError().clear();
  }
  // The library stays loaded for the rest of the process.
  BindTable(handle, table);
  return true;
}

void LoadOpenSSLLibrary() {
  if (gLoaded.load()) return;
  // One thread fills the table; the others wait for it and then find it filled.
  static std::mutex loading;
  std::lock_guard<std::mutex> lock(loading);
  if (gLoaded.load()) return;
  // Must not run under SettingsMutex: both calls lock that non-recursive mutex themselves. The
  // flag is stored last, so a thread that reads true also sees every slot; after a failure or an
  // exception it stays false and a later call retries.
  if (LoadOpenSSLLibraryInto(OpenSSLLibraryFileName(), gTable)) gLoaded.store(true);
}

// ---- The 1.0.x interface ------------------------------------------------------------------

void OpenSSL_add_all_ciphers() {
  T().OpenSSL_add_all_ciphers(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

void OPENSSL_add_all_algorithms_noconf() {
  T().OPENSSL_add_all_algorithms_noconf(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                        nullptr);
}

EVP_MD_CTX* EVP_MD_CTX_create() {
  return T().EVP_MD_CTX_create();
}
void EVP_MD_CTX_destroy(EVP_MD_CTX* ctx) {
  T().EVP_MD_CTX_free(ctx);
}

long BIO_read_filename(BIO* bio, const char* fileName) {
  // BIO_CLOSE makes the BIO close the file when it is freed. The cast is needed because BIO_ctrl
  // takes a non-const pointer.
  return T().BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ,
                      const_cast<char*>(fileName));
}

long BIO_write_filename(BIO* bio, const char* fileName) {
  return T().BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_WRITE,
                      const_cast<char*>(fileName));
}

long BIO_eof(BIO* bio) {
  return T().BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr);
}
long BIO_reset(BIO* bio) {
  return T().BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
}
long BIO_pending(BIO* bio) {
  return T().BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
}
long BIO_flush(BIO* bio) {
  return T().BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr);
}

ASN1_TIME* X509_get_notBefore(X509* x) {
  return T().X509_getm_notBefore(x);
}
ASN1_TIME* X509_get_notAfter(X509* x) {
  return T().X509_getm_notAfter(x);
}

void* OPENSSL_malloc(size_t size) {
  return T().CRYPTO_malloc(size, nullptr, 0);
}

int EVP_SignInit(EVP_MD_CTX* ctx, const EVP_MD* md) {
  return T().EVP_DigestInit(ctx, md);
}
int EVP_SignUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return T().EVP_DigestUpdate(ctx, data, count);
}

// The result is borrowed: it belongs to the key and must not be freed or used after the key is
// gone.
const BIGNUM* RSA_n(const RSA* rsa) {
  const BIGNUM* n = nullptr;
  T().RSA_get0_key(rsa, &n, nullptr, nullptr);
  return n;
}

const BIGNUM* RSA_e(const RSA* rsa) {
  const BIGNUM* e = nullptr;
  T().RSA_get0_key(rsa, nullptr, &e, nullptr);
  return e;
}

int sk_num(const OPENSSL_STACK* sk) {
  return T().sk_num(sk);
}
void* sk_value(const OPENSSL_STACK* sk, int i) {
  return T().sk_value(sk, i);
}
OPENSSL_STACK* sk_new_null() {
  return T().sk_new_null();
}
// Releases only the stack itself; the elements remain the caller's to free.
void sk_free(OPENSSL_STACK* sk) {
  T().sk_free(sk);
}
int sk_push(OPENSSL_STACK* sk, const void* data) {
  return T().sk_push(sk, data);
}
void sk_pop_free(OPENSSL_STACK* sk, void (*freeFunc)(void*)) {
  T().sk_pop_free(sk, freeFunc);
}

namespace {
// Gives sk_pop_free a callback of exactly the type it calls, instead of casting a function pointer
// that takes X509_EXTENSION.
void FreeExtensionItem(void* ext) {
  T().X509_EXTENSION_free(static_cast<X509_EXTENSION*>(ext));
}
}  // namespace

STACK_OF(X509_EXTENSION) * NewExtensionStack() {
  return reinterpret_cast<STACK_OF(X509_EXTENSION)*>(sk_new_null());
}

int PushExtension(STACK_OF(X509_EXTENSION) * sk, X509_EXTENSION* ext) {
  return sk_push(reinterpret_cast<OPENSSL_STACK*>(sk), ext);
}

void PopFreeExtensionStack(STACK_OF(X509_EXTENSION) * sk) {
  sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(sk), FreeExtensionItem);
}

STACK_OF(X509) * NewCertificateStack() {
  return reinterpret_cast<STACK_OF(X509)*>(sk_new_null());
}

// The stack stores the bare pointer and adds no reference, so the certificate must outlive its use
// through the stack.
int PushCertificate(STACK_OF(X509) * sk, X509* cert) {
  return sk_push(reinterpret_cast<OPENSSL_STACK*>(sk), cert);
}

}  // namespace kv
