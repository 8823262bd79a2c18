/*
 * Builds an ACME revocation request from three things found by thumbprint: the certificate in
 * "MY", the key file kept for it and the renewal mark that names it. The mark is optional; it
 * supplies the CA address, the account key's path and the domain to unmark. A missing certificate
 * or CA address is refused before the CA is asked, and the mark is removed only after the
 * revocation call has returned.
 */
#include "KVRevokeCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "KV.Common.Hash.h"
#include "KVLEClasses.h"
#include "KVLERevoke.h"
#include "KVMachineStore.h"

namespace kv {

namespace {

struct TKeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

// The private key the machine keeps for the certificate (<root>/keys/<thumbprint>.key), or null.
std::unique_ptr<EVP_PKEY, TKeyFree> StoredKey(const std::string& root,
                                              const std::string& thumbprint) {
  // A missing or unreadable file ends as a null key, not an exception, so the account key can
  // still be tried.
  BIO* bio = BIO_new_file((root + "/keys/" + thumbprint + ".key").c_str(), "rb");
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // A failed open or parse leaves entries in OpenSSL's error queue, where later code that inspects
  // the queue could take them for its own failure.
  ERR_clear_error();
  return std::unique_ptr<EVP_PKEY, TKeyFree>(key);
}

}  // namespace

std::optional<TKVRenewalConf> FindRenewalMarkOf(const std::string& machineDataDir,
                                                const std::string& thumbprint) {
  for (const std::string& file : RenewalConfFiles(machineDataDir)) {
    try {
      TKVRenewalConf conf = LoadRenewalConf(file);
      // The comparison is exact text and the first match wins.
      if (conf.Thumbprint == thumbprint) return conf;
    } catch (const std::exception&) {
      // A mark that cannot be read names nothing.
    }
  }
  return std::nullopt;
}

TRevokeOutcome RevokeMachineCertificate(const std::string& machineDataDir,
                                        const std::string& thumbprint, int reason,
                                        const std::string& acmeURL) {
  const TBytes hash = HexToBytes(thumbprint);
  const TCertificatePtr cert =
      TMachineStore::Open("MY", true, machineDataDir)->FindBySha1(hash.data(), hash.size());
  if (!cert)
    throw Exception("The store \"MY\" holds no certificate " + thumbprint +
                    ": Cannot find object or property");
  const std::optional<TKVRenewalConf> mark = FindRenewalMarkOf(machineDataDir, thumbprint);
  TRevokeOutcome outcome;
  // A given address wins over the mark's; with neither, the string is empty and refused below.
  outcome.AcmeURL = !acmeURL.empty() ? acmeURL : mark ? mark->AcmeURL : std::string();
  if (outcome.AcmeURL.empty())
    throw Exception("No renewal mark names the certificate " + thumbprint +
                    ", so its CA is not known: give the CA's directory address");

  const auto key = StoredKey(machineDataDir, thumbprint);
  TKVLERevocation revocation;
  revocation.AcmeURL = outcome.AcmeURL;
  if (mark) revocation.AccountKeyFile = mark->WorkingDir + kAcctKeyFileName;
  revocation.CertificateDer = cert->Encoded();
  // Borrowed: the local key keeps ownership and outlives the call.
  revocation.CertificateKey = key.get();
  revocation.Reason = reason;
  const TKVLERevocationResult result = RevokeCertificate(revocation);
  outcome.SignedWithAccount = result.SignedWithAccount;
  outcome.AlreadyRevoked = result.AlreadyRevoked;

  if (mark && UnmarkForRenewal(machineDataDir, mark->Domain))
    outcome.UnmarkedFile = RenewalConfPath(machineDataDir, mark->Domain);
  // Bindings are only reported here, not moved or removed.
  for (const TBindingInfo& b : ListBindings())
    if (b.Thumbprint == thumbprint) outcome.StillBound.push_back(b.Endpoint);
  return outcome;
}

}  // namespace kv
