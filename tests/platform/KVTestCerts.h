// Certificates, keys and PKCS#12 files made with libcrypto for the tests, and temporary
// folders. Header-only so that every test program and the benchmarks can use it.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KV.Common.RTL.h"

namespace kvtest {

// The Windows-style code of the EOSError that `f` raises; 0 when it raises none.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const kv::EOSError& e) {
    return e.ErrorCode();
  }
  return 0;
}

using Bytes = std::vector<uint8_t>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

inline void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test fixture: ") + what);
}

// A fresh key: EC P-256 by default (quick), RSA when `rsaBits` is given.
inline KeyPtr NewKey(int rsaBits = 0) {
  EVP_PKEY* k = rsaBits ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : EVP_EC_gen("P-256");
  Require(k != nullptr, "key generation");
  return KeyPtr(k);
}

struct CertParams {
  std::vector<std::pair<std::string, std::string>> subject;  // e.g. {"CN", "web01"}
  Bytes serial = {0x01};                                     // big-endian magnitude
  std::string notBefore = "20240101000000Z";
  std::string notAfter = "20300301120000Z";
  bool ca = false;
  std::vector<std::string> sanDns;
  std::vector<std::string> sanEmail;
};

inline X509_NAME* MakeName(const std::vector<std::pair<std::string, std::string>>& parts) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& [field, value] : parts) {
    const auto* v = reinterpret_cast<const unsigned char*>(value.data());
    const int len = static_cast<int>(value.size());
    // Values beyond the attribute's usual size limit go in as plain UTF8String.
    if (X509_NAME_add_entry_by_txt(n, field.c_str(), MBSTRING_UTF8, v, len, -1, 0) != 1) {
      ERR_clear_error();
      Require(X509_NAME_add_entry_by_txt(n, field.c_str(), V_ASN1_UTF8STRING, v, len, -1, 0) == 1,
              "name entry");
    }
  }
  return n;
}

inline void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(e != nullptr, "extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate for `key`, signed by `issuerKey` as `issuer` (self-signed when both are null).
inline X509Ptr MakeCert(const CertParams& s, EVP_PKEY* key, X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  BIGNUM* bn = BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_NAME* subject = MakeName(s.subject);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_NAME_free(subject);
  Require(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), s.notBefore.c_str()) == 1,
          "notBefore");
  Require(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), s.notAfter.c_str()) == 1,
          "notAfter");
  X509_set_pubkey(x.get(), key);
  X509* signer = issuer ? issuer : x.get();
  AddExt(x.get(), signer, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(x.get(), signer, NID_key_usage,
         s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!s.ca) AddExt(x.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(x.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : s.sanDns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& e : s.sanEmail) san += (san.empty() ? "" : ",") + ("email:" + e);
  if (!san.empty()) AddExt(x.get(), signer, NID_subject_alt_name, san);
  Require(X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x;
}

inline Bytes Der(X509* x) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Require(n > 0, "i2d_X509");
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return b;
}

inline std::string Sha1Hex(X509* x) {
  unsigned char md[20];
  unsigned int len = 0;
  X509_digest(x, EVP_sha1(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

inline Bytes Sha1(X509* x) {
  unsigned char md[20];
  unsigned int len = 0;
  X509_digest(x, EVP_sha1(), md, &len);
  return Bytes(md, md + len);
}

// A PKCS#12 file holding `key` and `leaf` (either may be null) and the CA certificates.
inline Bytes MakePfx(const std::string& password, EVP_PKEY* key, X509* leaf,
                     const std::vector<X509*>& cas = {}) {
  STACK_OF(X509)* st = sk_X509_new_null();
  for (X509* c : cas) sk_X509_push(st, c);
  PKCS12* p12 = PKCS12_create(password.c_str(), "test", key, leaf, st, 0, 0, 0, 0, 0);
  sk_X509_free(st);
  Require(p12 != nullptr, "PKCS12_create");
  unsigned char* p = nullptr;
  const int n = i2d_PKCS12(p12, &p);
  PKCS12_free(p12);
  Require(n > 0, "i2d_PKCS12");
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return b;
}

inline Bytes PfxBytes(PKCS12* p12) {
  unsigned char* p = nullptr;
  const int n = i2d_PKCS12(p12, &p);
  Require(n > 0, "i2d_PKCS12");
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return b;
}

// A PKCS#12 file built bag by bag: `pairs` certificates, each with its own key (null: none),
// `macIter` 0 for no integrity check; a null certificate adds only the key.
inline Bytes MakePfxOfPairs(const std::string& password,
                            const std::vector<std::pair<X509*, EVP_PKEY*>>& pairs,
                            int macIter = 2048) {
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  for (const auto& [cert, key] : pairs) {
    if (cert) Require(PKCS12_add_cert(&bags, cert) != nullptr, "PKCS12_add_cert");
    if (key)
      Require(PKCS12_add_key(&bags, key, 0, 2048, NID_aes_256_cbc, password.c_str()) != nullptr,
              "PKCS12_add_key");
  }
  STACK_OF(PKCS7)* safes = nullptr;
  Require(PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1, "PKCS12_add_safe");
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Require(p12 != nullptr, "PKCS12_add_safes");
  if (macIter > 0)
    Require(PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, macIter, nullptr) == 1,
            "PKCS12_set_mac");
  Bytes b = PfxBytes(p12);
  PKCS12_free(p12);
  return b;
}

// A file whose key bag asks for `kdfIter` PBKDF2 iterations and whose MAC asks for `macIter`,
// made without deriving anything with those counts: the key bag's encrypted bytes are junk.
// Password "pw".
inline Bytes MakeOverIteratedPfx(X509* cert, uint64_t kdfIter, uint64_t macIter) {
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  Require(PKCS12_add_cert(&bags, cert) != nullptr, "PKCS12_add_cert");
  if (kdfIter) {
    unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    X509_ALGOR* alg = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(kdfIter), salt,
                                        sizeof salt, nullptr, NID_hmacWithSHA256);
    Require(alg != nullptr, "PKCS5_pbe2_set_iv");
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    Bytes junk(64, 0x5A);
    ASN1_OCTET_STRING_set(data, junk.data(), static_cast<int>(junk.size()));
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* sigAlg = nullptr;
    ASN1_OCTET_STRING* sigData = nullptr;
    X509_SIG_getm(sig, &sigAlg, &sigData);
    X509_ALGOR_free(sigAlg);
    ASN1_OCTET_STRING_free(sigData);
    // The record's own members, replaced by the crafted ones.
    struct SigLayout {
      X509_ALGOR* algor;
      ASN1_OCTET_STRING* digest;
    };
    reinterpret_cast<SigLayout*>(sig)->algor = alg;
    reinterpret_cast<SigLayout*>(sig)->digest = data;
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    Require(bag != nullptr, "PKCS12_SAFEBAG_create0_pkcs8");
    sk_PKCS12_SAFEBAG_push(bags, bag);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  Require(PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1, "PKCS12_add_safe");
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Require(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2048, nullptr) == 1, "PKCS12_set_mac");
  if (macIter) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
    Require(iter != nullptr, "MAC iterations");
    ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iter), macIter);
  }
  Bytes b = PfxBytes(p12);
  PKCS12_free(p12);
  return b;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  Require(f.good(), "write file");
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
    Require(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    FPath = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// A leaf for "web01" signed by an intermediate, signed by a root; the leaf's key.
struct Chain {
  KeyPtr rootKey, interKey, leafKey;
  X509Ptr root, inter, leaf;
};

inline Chain MakeChain(const std::string& leafName = "web01") {
  Chain c;
  c.rootKey = NewKey();
  c.interKey = NewKey();
  c.leafKey = NewKey();
  CertParams r;
  r.subject = {{"O", "Test Org"}, {"CN", "Test Root CA"}};
  r.serial = {0x0A};
  r.ca = true;
  r.notAfter = "20400101000000Z";
  c.root = MakeCert(r, c.rootKey.get());
  CertParams i;
  i.subject = {{"O", "Test Org"}, {"CN", "Test Intermediate CA"}};
  i.serial = {0x12, 0x34};
  i.ca = true;
  i.notAfter = "20350101000000Z";
  c.inter = MakeCert(i, c.interKey.get(), c.root.get(), c.rootKey.get());
  CertParams l;
  l.subject = {{"CN", leafName}};
  l.serial = {0x05, 0x04, 0x03, 0x02, 0x01};
  std::string dns;
  for (char ch : leafName) dns += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
  l.sanDns = {dns + ".example.test"};
  c.leaf = MakeCert(l, c.leafKey.get(), c.inter.get(), c.interKey.get());
  return c;
}

}  // namespace kvtest
