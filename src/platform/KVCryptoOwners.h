// Owning handles of libcrypto objects for the layers that link the crypto library directly
// (platform, winstore, deploy, renew and the programs above them): a std::unique_ptr with a
// noexcept deleter per type, so that no path, an exception's included, leaks or frees twice.
// Pass a handle's object on with .get(); .release() only where the library takes ownership
// (sk_X509_push, PKCS12_parse's outputs). The toolkit in src/openssl binds the library at run
// time and has its own owners (KV.OpenSSL.h); this header is for direct linking only.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kv::crypto {

// The deleter calling `Free`.
template <auto Free>
struct TFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using UniqueBIO = std::unique_ptr<BIO, TFree<&BIO_free>>;
using UniqueX509 = std::unique_ptr<X509, TFree<&X509_free>>;
using UniqueEVPKey = std::unique_ptr<EVP_PKEY, TFree<&EVP_PKEY_free>>;
using UniqueX509Name = std::unique_ptr<X509_NAME, TFree<&X509_NAME_free>>;
using UniqueASN1Time = std::unique_ptr<ASN1_TIME, TFree<&ASN1_TIME_free>>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, TFree<&GENERAL_NAMES_free>>;
using UniquePKCS12 = std::unique_ptr<PKCS12, TFree<&PKCS12_free>>;
using UniquePKCS8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, TFree<&PKCS8_PRIV_KEY_INFO_free>>;
using UniquePBEParam = std::unique_ptr<PBEPARAM, TFree<&PBEPARAM_free>>;
using UniquePBE2Param = std::unique_ptr<PBE2PARAM, TFree<&PBE2PARAM_free>>;
using UniquePBKDF2Param = std::unique_ptr<PBKDF2PARAM, TFree<&PBKDF2PARAM_free>>;

// Memory the library allocated for the caller (i2d_* output, ASN1_STRING_to_UTF8).
struct TOpenSSLFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
using UniqueOpenSSLBytes = std::unique_ptr<unsigned char, TOpenSSLFree>;

// Stacks that own their elements.
struct TX509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using UniqueX509Stack = std::unique_ptr<STACK_OF(X509), TX509StackFree>;
// A stack that only borrows its certificates: it goes without freeing them.
struct TX509StackShallowFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
using UniqueX509BorrowingStack = std::unique_ptr<STACK_OF(X509), TX509StackShallowFree>;
struct TExtensionStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const noexcept {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
using UniqueExtensionStack = std::unique_ptr<STACK_OF(X509_EXTENSION), TExtensionStackFree>;
struct TPKCS7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using UniquePKCS7Stack = std::unique_ptr<STACK_OF(PKCS7), TPKCS7StackFree>;
struct TSafeBagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
using UniqueSafeBagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), TSafeBagStackFree>;

}  // namespace kv::crypto
