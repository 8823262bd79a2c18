// Chains of the live files: the issuers of a bound certificate found through the stores' rows.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "KV.Common.RTL.h"
#include "KVCryptoOwners.h"
#include "KVDeployInternal.h"
#include "KVMachineStore.h"

namespace kv::deploy_detail {

namespace {

constexpr size_t kMaxChainDepth = 10;

bool SelfSigned(X509* x) {
  if (X509_check_issued(x, x) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  const bool ok = key && X509_verify(x, key) == 1;
  ERR_clear_error();
  return ok;
}

bool IssuedBy(X509* subject, X509* issuer) {
  if (X509_check_issued(issuer, subject) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const bool ok = key && X509_verify(subject, key) == 1;
  ERR_clear_error();
  return ok;
}

// The hash of a name's canonical form (as OpenSSL compares names): names that X509_check_issued
// takes as equal have the same key, whatever string types their encodings use.
unsigned long NameKey(const X509_NAME* name) {
  int ok = 0;
  const unsigned long h = name ? X509_NAME_hash_ex(name, nullptr, nullptr, &ok) : 0;
  ERR_clear_error();
  return ok ? h : 0;
}

unsigned long NameKey(const TBytes& encoded) {
  const unsigned char* p = encoded.data();
  const crypto::UniqueX509Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(encoded.size())));
  return NameKey(name.get());
}

// The certificates of every machine store (the trust anchors included) by subject name, each
// once (the first store that holds it), in the stores' order.
class TChainIndex {
 public:
  TChainIndex() {
    std::set<TSha1Hash> seen;
    for (const auto& name : EnumMachineStores()) {
      try {
        std::shared_ptr<TMachineStore> store = TMachineStore::Open(name, true);
        const size_t at = FStores.size();
        FStores.push_back(store);
        store->EnumerateRows([&](const TCertRowPtr& row) {
          if (seen.insert(row->Sha1).second)
            FBySubject[NameKey(row->Info.Subject)].push_back({at, row->Sha1});
          return true;
        });
      } catch (const EOSError&) {
        // A store that cannot be read adds nothing to the chain.
      }
    }
  }

  // The chain as PEM text (see ChainPemOf).
  std::string ChainPem(const TMachineCertificate& leaf) {
    std::string pem;
    std::set<TSha1Hash> used{leaf.Sha1Hash()};
    std::vector<TCertificatePtr> held;  // the chain's certificates while it is built
    const TMachineCertificate* cur = &leaf;
    size_t depth = 0;
    while (depth < kMaxChainDepth && !SelfSigned(cur->Handle())) {
      const TMachineCertificate* next = nullptr;
      auto it = FBySubject.find(NameKey(X509_get_issuer_name(cur->Handle())));
      if (it != FBySubject.end())
        for (const TCandidate& c : it->second) {
          if (used.count(c.Sha1)) continue;
          TCertificatePtr cert = Load(c);
          if (cert && IssuedBy(cur->Handle(), cert->Handle())) {
            held.push_back(std::move(cert));
            next = held.back().get();
            break;
          }
        }
      if (!next || SelfSigned(next->Handle())) break;
      used.insert(next->Sha1Hash());
      pem += PemOf(next->Handle());
      ++depth;
      cur = next;
    }
    return pem;
  }

 private:
  struct TCandidate {
    size_t Store;
    TSha1Hash Sha1;
  };

  TCertificatePtr Load(const TCandidate& c) {
    try {
      return FStores[c.Store]->FindBySha1(c.Sha1.data(), c.Sha1.size());
    } catch (const EOSError&) {
      return nullptr;
    }
  }

  std::vector<std::shared_ptr<TMachineStore>> FStores;
  std::unordered_map<unsigned long, std::vector<TCandidate>> FBySubject;
};

// The chains of the change under way on this thread.
struct TScopeState {
  std::unique_ptr<TChainIndex> Index;
  std::map<TSha1Hash, std::string> Chains;
};
thread_local TScopeState* tScope = nullptr;

}  // namespace

std::string PemOf(X509* x) {
  const crypto::UniqueBIO bio(BIO_new(BIO_s_mem()));
  if (!bio) RaiseOSError(8);
  std::string out;
  if (PEM_write_bio_X509(bio.get(), x) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return out;
}

std::string ChainPemOf(const TMachineCertificate& leaf) {
  if (!tScope) return TChainIndex().ChainPem(leaf);
  auto known = tScope->Chains.find(leaf.Sha1Hash());
  if (known != tScope->Chains.end()) return known->second;
  if (!tScope->Index) tScope->Index = std::make_unique<TChainIndex>();
  return tScope->Chains[leaf.Sha1Hash()] = tScope->Index->ChainPem(leaf);
}

TChainScope::TChainScope() : FOuter(tScope == nullptr) {
  if (FOuter) tScope = new TScopeState;
}

TChainScope::~TChainScope() {
  if (!FOuter) return;
  delete tScope;
  tScope = nullptr;
}

}  // namespace kv::deploy_detail
