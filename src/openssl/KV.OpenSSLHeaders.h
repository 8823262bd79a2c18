// Run-time binding of the OpenSSL crypto library.
//
// The toolkit never links libcrypto: it loads the library by its plain file name and reaches
// every function through one process-wide table of entry points (`OSSL`). The OpenSSL headers
// are included for their types and declarations only; the declarations give each slot its exact
// type and are never called directly.
//
// The library's 1.0.x interface names that OpenSSL 3 keeps only as macros are provided here as
// small functions over the table (BIO_read_filename, BIO_pending, OPENSSL_malloc, sk_push …);
// their macros are removed so that the names stay the program's own.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <string>

// The 1.0.x names below are the program's functions (namespace kv), not the library's macros.
#undef OpenSSL_add_all_ciphers
#undef OPENSSL_add_all_algorithms_noconf
#undef EVP_MD_CTX_create
#undef EVP_MD_CTX_destroy
#undef sk_num
#undef sk_value
#undef sk_new
#undef sk_new_null
#undef sk_free
#undef sk_push
#undef sk_pop_free
#undef BIO_read_filename
#undef BIO_write_filename
#undef BIO_eof
#undef BIO_reset
#undef BIO_pending
#undef X509_get_notBefore
#undef X509_get_notAfter
#undef OPENSSL_malloc
#undef EVP_SignInit
#undef EVP_SignUpdate
#undef BIO_flush

// The binding list: X(name, symbol) for every function the toolkit binds, in the order in which
// they are resolved. `name` is the function's name in the library's 1.0.x interface (the one a
// "missing function" report shows); `symbol` is the exported function of OpenSSL 3 that
// carries it out.
#define KV_OPENSSL_BINDING_LIST(X)                            \
  X(OpenSSL_add_all_ciphers, OPENSSL_init_crypto)             \
  X(OPENSSL_add_all_algorithms_noconf, OPENSSL_init_crypto)   \
  X(CRYPTO_set_mem_functions, CRYPTO_set_mem_functions)       \
  X(CRYPTO_malloc, CRYPTO_malloc)                             \
  X(CRYPTO_free, CRYPTO_free)                                 \
  X(i2d_X509_bio, i2d_X509_bio)                               \
  X(i2d_PrivateKey_bio, i2d_PrivateKey_bio)                   \
  X(i2d_PUBKEY_bio, i2d_PUBKEY_bio)                           \
  X(ASN1_INTEGER_set, ASN1_INTEGER_set)                       \
  X(RSA_size, RSA_size)                                       \
  X(RAND_seed, RAND_seed)                                     \
  X(RAND_status, RAND_status)                                 \
  X(ERR_get_error, ERR_get_error)                             \
  X(ERR_error_string, ERR_error_string)                       \
  X(ERR_load_CRYPTO_strings, ERR_load_CRYPTO_strings)         \
  X(PKCS12_new, PKCS12_new)                                   \
  X(PKCS12_free, PKCS12_free)                                 \
  X(PKCS12_parse, PKCS12_parse)                               \
  X(PKCS12_create, PKCS12_create)                             \
  X(i2d_PKCS12_bio, i2d_PKCS12_bio)                           \
  X(BIO_ctrl, BIO_ctrl)                                       \
  X(BIO_new, BIO_new)                                         \
  X(BIO_s_file, BIO_s_file)                                   \
  X(BIO_free_all, BIO_free_all)                               \
  X(BIO_read, BIO_read)                                       \
  X(BIO_s_mem, BIO_s_mem)                                     \
  X(BIO_gets, BIO_gets)                                       \
  X(BN_print, BN_print)                                       \
  X(RSA_generate_key, RSA_generate_key)                       \
  X(RSA_new, RSA_new)                                         \
  X(RSA_free, RSA_free)                                       \
  X(EVP_PKEY_new, EVP_PKEY_new)                               \
  X(EVP_sha256, EVP_sha256)                                   \
  X(EVP_sha512, EVP_sha512)                                   \
  X(EVP_PKEY_set1_RSA, EVP_PKEY_set1_RSA)                     \
  X(EVP_PKEY_free, EVP_PKEY_free)                             \
  X(EVP_MD_CTX_create, EVP_MD_CTX_new)                        \
  X(EVP_get_digestbyname, EVP_get_digestbyname)               \
  X(EVP_DigestInit, EVP_DigestInit)                           \
  X(EVP_DigestUpdate, EVP_DigestUpdate)                       \
  X(EVP_SignFinal, EVP_SignFinal)                             \
  X(PEM_write_bio_RSAPrivateKey, PEM_write_bio_RSAPrivateKey) \
  X(PEM_write_bio_RSAPublicKey, PEM_write_bio_RSAPublicKey)   \
  X(PEM_write_bio_PrivateKey, PEM_write_bio_PrivateKey)       \
  X(PEM_write_bio_PUBKEY, PEM_write_bio_PUBKEY)               \
  X(PEM_write_bio_X509, PEM_write_bio_X509)                   \
  X(PEM_write_bio_X509_REQ, PEM_write_bio_X509_REQ)           \
  X(PEM_read_bio_X509, PEM_read_bio_X509)                     \
  X(PEM_read_bio_RSAPrivateKey, PEM_read_bio_RSAPrivateKey)   \
  X(PEM_read_bio_PrivateKey, PEM_read_bio_PrivateKey)         \
  X(X509_new, X509_new)                                       \
  X(X509_get_serialNumber, X509_get_serialNumber)             \
  X(X509_gmtime_adj, X509_gmtime_adj)                         \
  X(X509_set_pubkey, X509_set_pubkey)                         \
  X(X509_get_subject_name, X509_get_subject_name)             \
  X(X509_NAME_add_entry_by_txt, X509_NAME_add_entry_by_txt)   \
  X(X509_set_issuer_name, X509_set_issuer_name)               \
  X(X509_sign, X509_sign)                                     \
  X(X509_REQ_new, X509_REQ_new)                               \
  X(X509_REQ_set_pubkey, X509_REQ_set_pubkey)                 \
  X(X509_NAME_new, X509_NAME_new)                             \
  X(X509_REQ_set_subject_name, X509_REQ_set_subject_name)     \
  X(X509_REQ_sign, X509_REQ_sign)                             \
  X(X509_free, X509_free)                                     \
  X(X509_REQ_free, X509_REQ_free)                             \
  X(X509V3_EXT_conf_nid, X509V3_EXT_conf_nid)                 \
  X(X509V3_set_ctx, X509V3_set_ctx)                           \
  X(X509_add_ext, X509_add_ext)                               \
  X(X509_EXTENSION_free, X509_EXTENSION_free)                 \
  X(X509_REQ_add_extensions, X509_REQ_add_extensions)         \
  X(sk_num, OPENSSL_sk_num)                                   \
  X(sk_value, OPENSSL_sk_value)                               \
  X(sk_new, OPENSSL_sk_new)                                   \
  X(sk_new_null, OPENSSL_sk_new_null)                         \
  X(sk_free, OPENSSL_sk_free)                                 \
  X(sk_push, OPENSSL_sk_push)                                 \
  X(sk_pop_free, OPENSSL_sk_pop_free)

// Resolved after the binding list, with the same rule: what the 1.0.x interface reached as
// members of the library's structures (RSA n and e, the certificate's validity), the release
// functions of objects that the toolkit creates and must free (a request's subject name, a
// digest context), the queueing of a system error for a file the toolkit opens itself, the
// version of a certificate that carries extensions, the release of a thread's own state
// (error queue, random generators) before the thread ends, and the pieces of a subjectAltName
// built from its DNS names (no configuration text is parsed), and the generation of ECDSA
// P-256 keys through a key context; random serial numbers; certificates read in every form
// (PEM with trusted-certificate blocks, DER, from memory); the match of a key and a
// certificate; clearing the thread's error queue; keyed digests (HMAC) and wiping the memory
// of a secret.
#define KV_OPENSSL_ACCESSOR_LIST(X)                                                 \
  X(RSA_get0_key, RSA_get0_key)                                                     \
  X(X509_getm_notBefore, X509_getm_notBefore)                                       \
  X(X509_getm_notAfter, X509_getm_notAfter)                                         \
  X(X509_NAME_free, X509_NAME_free)                                                 \
  X(EVP_MD_CTX_free, EVP_MD_CTX_free)                                               \
  X(ERR_new, ERR_new)                                                               \
  X(ERR_set_error, ERR_set_error)                                                   \
  X(X509_set_version, X509_set_version)                                             \
  X(OPENSSL_thread_stop, OPENSSL_thread_stop)                                       \
  X(GENERAL_NAME_new, GENERAL_NAME_new)                                             \
  X(GENERAL_NAME_free, GENERAL_NAME_free)                                           \
  X(GENERAL_NAME_set0_value, GENERAL_NAME_set0_value)                               \
  X(GENERAL_NAMES_free, GENERAL_NAMES_free)                                         \
  X(ASN1_IA5STRING_new, ASN1_IA5STRING_new)                                         \
  X(ASN1_STRING_free, ASN1_STRING_free)                                             \
  X(ASN1_STRING_set, ASN1_STRING_set)                                               \
  X(X509V3_EXT_i2d, X509V3_EXT_i2d)                                                 \
  X(EVP_PKEY_CTX_new_id, EVP_PKEY_CTX_new_id)                                       \
  X(EVP_PKEY_CTX_free, EVP_PKEY_CTX_free)                                           \
  X(EVP_PKEY_keygen_init, EVP_PKEY_keygen_init)                                     \
  X(EVP_PKEY_CTX_set_ec_paramgen_curve_nid, EVP_PKEY_CTX_set_ec_paramgen_curve_nid) \
  X(EVP_PKEY_keygen, EVP_PKEY_keygen)                                               \
  X(RAND_bytes, RAND_bytes)                                                         \
  X(BN_bin2bn, BN_bin2bn)                                                           \
  X(BN_free, BN_free)                                                               \
  X(BN_to_ASN1_INTEGER, BN_to_ASN1_INTEGER)                                         \
  X(ASN1_INTEGER_free, ASN1_INTEGER_free)                                           \
  X(X509_set_serialNumber, X509_set_serialNumber)                                   \
  X(PEM_read_bio_X509_AUX, PEM_read_bio_X509_AUX)                                   \
  X(d2i_X509_bio, d2i_X509_bio)                                                     \
  X(BIO_new_mem_buf, BIO_new_mem_buf)                                               \
  X(X509_check_private_key, X509_check_private_key)                                 \
  X(X509_cmp, X509_cmp)                                                             \
  X(ERR_peek_last_error, ERR_peek_last_error)                                       \
  X(ERR_clear_error, ERR_clear_error)                                               \
  X(HMAC, HMAC)                                                                     \
  X(OPENSSL_cleanse, OPENSSL_cleanse)

namespace kv {

// The table of entry points; every slot is empty until the binding fills it.
// (Several entries are deprecated in OpenSSL 3; the 1.0.x interface is the one bound here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct TOpenSSLFunctions {
#define KV_OPENSSL_SLOT(name, symbol) decltype(&::symbol) name = nullptr;
  KV_OPENSSL_BINDING_LIST(KV_OPENSSL_SLOT)
  KV_OPENSSL_ACCESSOR_LIST(KV_OPENSSL_SLOT)
#undef KV_OPENSSL_SLOT
};
#pragma GCC diagnostic pop

// One entry of the binding list: the 1.0.x name and the exported symbol that carries it out.
struct TOpenSSLEntry {
  const char* Name;
  const char* Symbol;
};

// The binding list in resolution order (77 entries), then the accessors.
extern const TOpenSSLEntry kOpenSSLBindingList[];
extern const size_t kOpenSSLBindingCount;
extern const TOpenSSLEntry kOpenSSLAccessorList[];
extern const size_t kOpenSSLAccessorCount;

// The process-wide table. Read-only for everyone but the binding.
extern const TOpenSSLFunctions& OSSL;

// The library file the binding loads; a setting of the build (KV_OPENSSL_LIBRARY) unless
// replaced before the first binding.
std::string OpenSSLLibraryFileName();
void SetOpenSSLLibraryFileName(const std::string& fileName);

// Whether every entry of the table has been resolved.
bool IsOpenSSLLoaded();

// The loader's text for the last failed load of the library file (empty when it loaded).
std::string OpenSSLLoadError();

// Loads the library and fills the process-wide table, once. When the library file cannot be
// loaded, returns without a word and binds nothing (see OpenSSLLoadError). Raises kv::Exception
// "Could not find "NAME" in OpenSSL library." naming the first missing function; the next call
// starts again from the first name.
void LoadOpenSSLLibrary();

// Loads `fileName` and fills `table` from it, in list order, without touching the process-wide
// table or flags. Returns false (nothing bound) when the file cannot be loaded. Raises like
// LoadOpenSSLLibrary on a missing function.
bool LoadOpenSSLLibraryInto(const std::string& fileName, TOpenSSLFunctions& table);

// The entry point `symbol` exported by the library module `handle` itself (not by the libraries
// it depends on). Raises kv::Exception "Could not find "NAME" in OpenSSL library." when absent.
void* GetOpenSSLProc(void* handle, const std::string& name, const char* symbol);

// ---- The 1.0.x interface as small functions over the table --------------------------------

void OpenSSL_add_all_ciphers();
void OPENSSL_add_all_algorithms_noconf();
EVP_MD_CTX* EVP_MD_CTX_create();
void EVP_MD_CTX_destroy(EVP_MD_CTX* ctx);

long BIO_read_filename(BIO* bio, const char* fileName);
long BIO_write_filename(BIO* bio, const char* fileName);
long BIO_eof(BIO* bio);
long BIO_reset(BIO* bio);
long BIO_pending(BIO* bio);
long BIO_flush(BIO* bio);

ASN1_TIME* X509_get_notBefore(X509* x);
ASN1_TIME* X509_get_notAfter(X509* x);

void* OPENSSL_malloc(size_t size);

int EVP_SignInit(EVP_MD_CTX* ctx, const EVP_MD* md);
int EVP_SignUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);

// The members n and e of an RSA key.
const BIGNUM* RSA_n(const RSA* rsa);
const BIGNUM* RSA_e(const RSA* rsa);

int sk_num(const OPENSSL_STACK* sk);
void* sk_value(const OPENSSL_STACK* sk, int i);
OPENSSL_STACK* sk_new_null();
void sk_free(OPENSSL_STACK* sk);
int sk_push(OPENSSL_STACK* sk, const void* data);
void sk_pop_free(OPENSSL_STACK* sk, void (*freeFunc)(void*));

// Typed stacks of extensions and certificates.
STACK_OF(X509_EXTENSION) * NewExtensionStack();
int PushExtension(STACK_OF(X509_EXTENSION) * sk, X509_EXTENSION* ext);
// Pops every extension, frees it with X509_EXTENSION_free, then frees the stack.
void PopFreeExtensionStack(STACK_OF(X509_EXTENSION) * sk);
STACK_OF(X509) * NewCertificateStack();
int PushCertificate(STACK_OF(X509) * sk, X509* cert);

}  // namespace kv
