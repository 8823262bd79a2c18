// The store's certificate file reader over any bytes: a file named by the SHA-1 of its bytes
// lists exactly when those bytes are one DER certificate, and every text the certificate
// viewer builds from a certificate can be made.
#include <openssl/sha.h>

#include <filesystem>

#include "FuzzSupport.h"
#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KVCertDetails.h"
#include "KVMachineStore.h"

namespace {

void Describe(const kv::TMachineCertificate& cert) {
  FUZZ_CHECK(cert.Thumbprint().size() == 40);
  (void)cert.SimpleDisplayName(false);
  (void)cert.SimpleDisplayName(true);
  std::tm tm{};
  (void)cert.NotAfter(tm);
  (void)cert.NotBefore(tm);
  for (const kv::TCertField& f : kv::CertificateFields(cert)) FUZZ_CHECK(!f.Name.empty());
  (void)kv::NameText(cert, false);
  (void)kv::NameText(cert, true);
  (void)kv::PublicKeyText(cert);
  FUZZ_CHECK(kv::Sha1Fingerprint(cert) == cert.Thumbprint());
  FUZZ_CHECK(kv::Sha256Fingerprint(cert).size() == 64);
  FUZZ_CHECK(kv::CertificatePem(cert).rfind("-----BEGIN CERTIFICATE-----", 0) == 0);
  (void)kv::IsSelfIssued(cert);
  auto copy = cert.Clone();
  FUZZ_CHECK(copy->Encoded() == cert.Encoded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = kvfuzz::ScratchDir() + "/machine";
  kv::SetMachineDataRoot(root);

  kv::TCertificatePtr cert = kv::TMachineCertificate::Parse(data, size);
  if (cert) {
    FUZZ_CHECK(cert->Encoded() == kv::TBytes(data, data + size));
    Describe(*cert);
  }

  // The same bytes as a store's file, named by their hash.
  uint8_t sha1[SHA_DIGEST_LENGTH];
  SHA1(data, size, sha1);
  const std::string thumb = kv::BytesToHex(sha1, sizeof sha1);
  auto store = kv::TMachineStore::Open("MY", false, root);
  const std::string file = store->Folder() + "/" + thumb + ".cer";
  kvfuzz::WriteScratchFile(file, data, size);
  size_t listed = 0;
  store->Enumerate([&](kv::TCertificatePtr c) {
    ++listed;
    FUZZ_CHECK(c->Thumbprint() == thumb);
    FUZZ_CHECK(c->StoreName() == "MY");
    Describe(*c);
    return true;
  });
  FUZZ_CHECK(listed == (cert ? 1u : 0u));
  kv::TCertificatePtr found = store->FindBySha1(sha1, sizeof sha1);
  FUZZ_CHECK((found != nullptr) == (cert != nullptr));
  if (found) {
    kv::TCertificatePtr same =
        store->FindByIssuerSerial(found->Info().Issuer, found->Info().SerialNumber);
    FUZZ_CHECK(same != nullptr);
  }
  std::filesystem::remove(file);
  return 0;
}
