/*
 * Makes a throwaway CA and one server certificate with libcrypto and writes them as PEM files.
 * MakeTestPKI generates both keys, has NewCert build first the self-signed CA and then the server
 * certificate signed with the CA's key, and passes the results to WritePem. Failures in the
 * checked steps go through Check and surface as std::runtime_error, while the unique_ptr aliases
 * free keys and certificates on the way out. The CA's private key is never written, so no further
 * certificate can be issued from the files.
 */
#include "TestTLS.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kvtest {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PKey NewKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are given so that "hash" and "keyid:always" can be worked out from their
  // keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked, and
  // before Check can throw.
  X509_EXTENSION_free(ext);
  Check(ok == 1, "add extension");
}

Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
             const std::string& san = {}) {
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly differing clock does no harm, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, as the "hash" key identifier is computed from this key.
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509* signer = issuer ? issuer : cert.get();
  // No issuer means a self-signed CA; the caller then passes the certificate's own key as
  // issuerKey.
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
    // Copied from the issuer's subject key identifier, which the CA branch above put there.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed last, because the signature covers all that was set before.
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

void WritePem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "wb");
  Check(f != nullptr, "open output file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the test, so the file is closed even after a failed write, and an error
  // in flushing is noticed.
  Check(std::fclose(f) == 0 && ok, "write PEM");
}

}  // namespace

TestPKI MakeTestPKI(const std::filesystem::path& dir, const std::string& prefix,
                    const std::string& caName, const std::string& subjectAltName) {
  PKey caKey = NewKey();
  Cert ca = NewCert(caName, caKey.get(), nullptr, caKey.get(), 1);
  PKey serverKey = NewKey();
  Cert server = NewCert("localhost", serverKey.get(), ca.get(), caKey.get(), 2, subjectAltName);
  TestPKI pki{(dir / (prefix + "ca.pem")).string(), (dir / (prefix + "cert.pem")).string(),
              (dir / (prefix + "key.pem")).string()};
  WritePem(pki.caFile, ca.get(), nullptr);
  WritePem(pki.certFile, server.get(), nullptr);
  WritePem(pki.keyFile, nullptr, serverKey.get());
  return pki;
}

}  // namespace kvtest
