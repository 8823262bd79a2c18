/*
 * Turns PEM text into entries of a system certificate store. The certificates are read first, then
 * the optional private key, which is checked against the first certificate. Both are packed into
 * an in-memory PKCS#12 container under a one-time password, and the import of that container
 * yields the certificates that go into the store. The store is opened only after the checks and
 * the import have succeeded, so a bad file or pass phrase leaves it untouched. Failures raise
 * Exception, and the OpenSSL error queue is cleared on the way.
 */
#include "KVPemInstall.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "KV.Common.RTL.h"
#include "KVCertStore.h"
#include "KVCryptoOwners.h"

namespace kv {

namespace {

using TBioFree = crypto::TFree<&BIO_free>;
using TKeyFree = crypto::TFree<&EVP_PKEY_free>;
using TP12Free = crypto::TFree<&PKCS12_free>;
using TX509Ptr = crypto::UniqueX509;

std::unique_ptr<BIO, TBioFree> OpenFile(const std::string& fileName) {
  std::unique_ptr<BIO, TBioFree> bio(BIO_new_file(fileName.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    throw Exception("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
  return bio;
}

// Carries the question into the C callback and its outcome back: Asked tells a protected key from
// an absent one, Error keeps the text of an exception raised while asking.
struct TPassPhraseCall {
  const std::function<std::string()>* Ask = nullptr;
  bool Asked = false;
  std::string Error;
};

// Called by OpenSSL only when the key is encrypted. An exception must not pass through the C
// library, so its text is kept in the call record and -1 reports the failure.
int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  auto* call = static_cast<TPassPhraseCall*>(user);
  call->Asked = true;
  if (call->Ask == nullptr || !*call->Ask) return -1;
  std::string phrase;
  try {
    phrase = (*call->Ask)();
  } catch (const std::exception& e) {
    call->Error = e.what();
    return -1;
  }
  // OpenSSL takes the returned length, so no terminating zero is written, and at most `size` bytes
  // are copied.
  const int n = static_cast<int>(std::min<size_t>(phrase.size(), static_cast<size_t>(size)));
  std::memcpy(buf, phrase.data(), static_cast<size_t>(n));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return n;
}

}  // namespace

bool IsPemFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  char c = 0;
  while (in.get(c) && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
  }
  if (!in) return false;
  // The first non-blank byte plus up to ten more make the eleven characters of the header; a
  // shorter file gives a shorter text and compares unequal.
  std::string head(1, c);
  char more[10] = {};
  in.read(more, sizeof more);
  head.append(more, static_cast<size_t>(in.gcount()));
  return head == "-----BEGIN ";
}

TBytes InstallPEMCertificate(const std::string& certFile, const std::string& keyFile,
                             const std::function<std::string()>& passPhrase,
                             const std::string& storeName, bool* keyInstalled) {
  if (keyInstalled) *keyInstalled = false;
  std::vector<TX509Ptr> certs;
  {
    auto bio = OpenFile(certFile);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
    // The read loop ends with an error at the end of the file too, so the queue is cleared even
    // after success.
    ERR_clear_error();
  }
  if (certs.empty()) throw Exception("The file \"" + certFile + "\" holds no PEM certificate");

  std::unique_ptr<EVP_PKEY, TKeyFree> key;
  if (!keyFile.empty()) {
    auto bio = OpenFile(keyFile);
    TPassPhraseCall call{&passPhrase};
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback, &call));
    ERR_clear_error();
    if (!key) {
      // An exception from asking wins over the general messages, so a user who gave up is not told
      // of a wrong pass phrase.
      if (!call.Error.empty()) throw Exception(call.Error);
      throw Exception(call.Asked ? "The pass phrase of the private key in \"" + keyFile +
                                       "\" is not correct"
                                 : "The file \"" + keyFile + "\" holds no PEM private key");
    }
    if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
      ERR_clear_error();
      throw Exception("The private key in \"" + keyFile +
                      "\" does not belong to the certificate in \"" + certFile + "\"");
    }
  }

  // The store takes certificates with their keys from a PKCS#12 container: one made in memory
  // under a random password, never written anywhere.
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) throw Exception("No random bytes for the import");
  std::string password = BytesToHex(TBytes(random, random + sizeof random));
  OPENSSL_cleanse(random, sizeof random);
  const crypto::UniqueX509BorrowingStack chain(sk_X509_new_null());
  // Pushing takes no reference: `certs` keeps owning the certificates and must outlive `chain`.
  // Index 0 is the leaf and is passed separately.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain.get(), certs[i].get());
  std::unique_ptr<PKCS12, TP12Free> p12(PKCS12_create(
      password.c_str(), nullptr, key.get(), certs.front().get(), chain.get(), 0, 0, 0, 0, 0));
  if (!p12) {
    ERR_clear_error();
    throw Exception("The certificate of \"" + certFile + "\" cannot be prepared for the store");
  }
  unsigned char* der = nullptr;
  // With a null `der` the library allocates the buffer, which is wiped and freed once copied.
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) throw Exception("The certificate of \"" + certFile + "\" cannot be prepared");
  TBytes bytes(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));

  std::unique_ptr<TPfxCertStore> pfx = TPfxCertStore::Import(bytes, password);
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  unsigned char leafHash[20];
  unsigned int n = 0;
  X509_digest(certs.front().get(), EVP_sha1(), leafHash, &n);
  const TBytes hash(leafHash, leafHash + n);
  TCertStorePtr store = OpenSystemStore(storeName, false);
  for (const auto& cert : pfx->Certificates()) {
    store->Add(*cert, TAddDisposition::ReplaceExisting);
    // The SHA-1 hash picks out the leaf among the imported certificates, so chain certificates do
    // not affect the flag.
    if (keyInstalled && GetCertificateHash(cert.get()) == hash)
      *keyInstalled = cert->CarriesPrivateKey();
  }
  return hash;
}

}  // namespace kv
