// The deploy operations: bindings with their live files and hooks, installing an obtained
// certificate, moving bindings to a renewed certificate.
#include "KVDeploy.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVCryptoOwners.h"
#include "KVDeployInternal.h"
#include "KVFileOps.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"

namespace kv {

using deploy_detail::TDeployLock;

namespace {

// A hook run owed after the lock is let go.
struct TPendingHook {
  TDeployEndpoint Endpoint;
  std::string Action, OldThumbprint, NewThumbprint;
};

void RunPending(const std::vector<TPendingHook>& pending, TDeployReport& report) {
  for (const auto& h : pending)
    RunDeployHooks(h.Endpoint, h.Action, h.OldThumbprint, h.NewThumbprint, report);
}

// Runs AChange(report, pending) under the deploy lock, then the hooks it queued once the lock is
// let go. When the change raises, the hooks of what it did before still run (their report is
// dropped) and the error goes on.
template <typename TChange>
TDeployReport ChangeThenRunHooks(TChange&& AChange) {
  TDeployReport report;
  std::vector<TPendingHook> pending;
  try {
    TDeployLock lock;
    deploy_detail::TChainScope chains;  // each certificate's chain worked out once
    AChange(report, pending);
  } catch (...) {
    TDeployReport ignored;
    RunPending(pending, ignored);
    throw;
  }
  RunPending(pending, report);
  return report;
}

bool SameEndpoint(const TDeployEndpoint& a, const TDeployEndpoint& b) {
  if (a.Kind != b.Kind || a.Port != b.Port) return false;
  return a.IsHostName() ? CompareTextNoCase(a.Address, b.Address) == 0 : a.Address == b.Address;
}

const TBindingInfo* FindBinding(const std::vector<TBindingInfo>& all, const TDeployEndpoint& e) {
  for (const auto& b : all)
    if (SameEndpoint(b.Endpoint, e)) return &b;
  return nullptr;
}

void Bind(const TDeployEndpoint& e, const TBytes& hash, const TGUID& appId,
          const std::string& store) {
  if (e.IsHostName()) {
    BindCertificate(e.Address, e.Port, hash, store, appId);
  } else {
    BindCertificate(e.Text(), hash, appId, store);
  }
}

void Unbind(const TDeployEndpoint& e, const TBytes& hash, const std::string& store) {
  if (e.IsHostName()) {
    UnbindCertificate(e.Address, e.Port, hash, store);
  } else {
    UnbindCertificate(e.Text(), hash, store);
  }
}

// Longer names than this the file systems refuse.
constexpr size_t kMaxFolderName = 255;

// Binds and writes the files; the hook run goes into `pending`. Under the deploy lock. When the
// files cannot be written, the binding goes back to what it was (the endpoint's old binding
// with its files, or none) and the error is raised: the table never names a certificate whose
// files are not in place.
void DeployLocked(const TDeployEndpoint& endpoint, const TBytes& hash, const TGUID& appId,
                  const std::string& storeName, TDeployReport& report,
                  std::vector<TPendingHook>& pending) {
  const std::vector<TBindingInfo> before = ListBindings();
  const TBindingInfo* found = FindBinding(before, endpoint);
  const std::optional<TBindingInfo> old =
      found ? std::optional<TBindingInfo>(*found) : std::nullopt;
  const std::string oldThumb = old ? old->Thumbprint : std::string();
  const std::string folder = EndpointFolderName(endpoint);
  if (folder.size() > kMaxFolderName)
    throw EOSError(206, "The certificate files of " + endpoint.Text() +
                            " cannot be written: the name of its folder would be " +
                            std::to_string(folder.size()) + " bytes long, more than the " +
                            std::to_string(kMaxFolderName) +
                            " a file system allows. The binding was not changed.");
  Bind(endpoint, hash, appId, storeName);
  TDeployReport written;
  try {
    WriteLiveFiles(endpoint, hash, storeName, written);
  } catch (...) {
    bool filesBack = false;
    try {
      if (old && !old->Thumbprint.empty()) {
        const TBytes oldHash = HexToBytes(old->Thumbprint);
        const std::string oldStore = old->StoreName.empty() ? "MY" : old->StoreName;
        Bind(endpoint, oldHash, old->AppId, oldStore);
        TDeployReport ignored;
        WriteLiveFiles(endpoint, oldHash, oldStore, ignored);
        filesBack = true;
      } else {
        Unbind(endpoint, hash, storeName);
      }
    } catch (...) {
      // What could not be put back stays as the table now says; the files go below.
    }
    if (!filesBack) {
      // No file may go on serving a certificate the endpoint does not name.
      try {
        if (RemoveLiveFiles(endpoint) && old) pending.push_back({endpoint, "unbind", oldThumb, ""});
      } catch (...) {
      }
    }
    throw;
  }
  report.Done.push_back("Bound " + endpoint.Text() + " to certificate " + BytesToHex(hash) +
                        " with application id " + GUIDToString(appId) + ".");
  report.Append(written);
  pending.push_back({endpoint, "bind", oldThumb, BytesToHex(hash)});
}

std::string ReadTextFile(const std::string& path, bool mayBeMissing) {
  TBytes bytes;
  const uint32_t rc = ReadWholeFile(path, bytes, 1u << 20);
  if (rc == err::kFileNotFound && mayBeMissing) return {};
  if (rc != 0) throw Exception("Cannot read file \"" + path + "\". " + SystemErrorText(rc));
  std::string text(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

crypto::UniqueBIO MemBio(const std::string& text) {
  crypto::UniqueBIO bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) RaiseOSError(8);
  return bio;
}

}  // namespace

// ---- bindings ---------------------------------------------------------------------------------

std::vector<TBindingInfo> ListBindings() {
  std::vector<TBindingInfo> out;
  auto add = [&](const std::vector<std::string>& lines, bool host) {
    for (const auto& line : lines) {
      const std::vector<std::string> f = SplitCommaText(line);
      if (f.size() < 5) continue;
      TBindingInfo b;
      try {
        b.Endpoint = TDeployEndpoint::FromListText(f[0], host);
      } catch (const Exception&) {
        continue;
      }
      b.Thumbprint = f[2];
      TryStringToGUID(f[3], b.AppId);
      b.StoreName = f[4];
      out.push_back(std::move(b));
    }
  };
  std::vector<std::string> lines;
  QuerySSLStoreHost(&lines);
  add(lines, true);
  lines.clear();
  QuerySSLStoreIPAddr(&lines);
  add(lines, false);
  return out;
}

bool IsCertificateBound(const TBytes& hash) {
  const std::string thumb = BytesToHex(hash);
  for (const auto& b : ListBindings())
    if (b.Thumbprint == thumb) return true;
  return false;
}

TDeployReport DeployBinding(const TDeployEndpoint& endpoint, const TBytes& hash, const TGUID& appId,
                            const std::string& storeName) {
  return ChangeThenRunHooks([&](TDeployReport& report, std::vector<TPendingHook>& pending) {
    DeployLocked(endpoint, hash, appId, storeName, report, pending);
  });
}

TDeployReport RemoveBinding(const TDeployEndpoint& endpoint, const TBytes& hash,
                            const std::string& storeName) {
  TDeployReport report;
  {
    TDeployLock lock;
    // A live folder that is a link or not ours fails the removal before the table changes.
    { deploy_detail::TLiveDir probe(EndpointFolderName(endpoint), false); }
    Unbind(endpoint, hash, storeName);
    report.Done.push_back("Removed the binding of " + endpoint.Text() + ".");
    if (RemoveLiveFiles(endpoint))
      report.Done.push_back("Removed the certificate files of " + endpoint.Text() + ".");
  }
  RunDeployHooks(endpoint, "unbind", BytesToHex(hash), "", report);
  return report;
}

TDeployReport SyncLiveFiles() {
  TDeployReport report;
  std::vector<TPendingHook> pending;
  {
    TDeployLock lock;
    deploy_detail::TChainScope chains;  // each certificate's chain worked out once
    const std::vector<TBindingInfo> all = ListBindings();
    std::vector<std::string> keep;
    // Each row on its own: one that fails is reported and the others still get their files.
    for (const auto& b : all) {
      const std::string folder = EndpointFolderName(b.Endpoint);
      keep.push_back(folder);
      try {
        if (WriteLiveFiles(b.Endpoint, HexToBytes(b.Thumbprint), b.StoreName, report))
          pending.push_back({b.Endpoint, "update", b.Thumbprint, b.Thumbprint});
      } catch (const std::exception& e) {
        // The certificate is gone from its store (or its files cannot be written): no file
        // may go on serving what the binding no longer has.
        try {
          if (RemoveLiveFiles(b.Endpoint))
            pending.push_back({b.Endpoint, "unbind", b.Thumbprint, ""});
        } catch (const std::exception&) {
        }
        report.Problems.push_back("The certificate files of " + b.Endpoint.Text() +
                                  " could not be written: " + e.what());
      }
    }
    for (const auto& name : deploy_detail::LiveFolderNames()) {
      if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
      try {
        if (deploy_detail::RemoveLiveFolder(name))
          report.Done.push_back("Removed the certificate files of " + name +
                                ", which is no longer bound.");
      } catch (const std::exception& e) {
        report.Problems.push_back(e.what());
      }
    }
  }
  RunPending(pending, report);
  return report;
}

// ---- obtained certificates --------------------------------------------------------------------

TObtainedFiles ObtainedFilesOf(const std::string& workingDir, const std::string& filePart) {
  std::string dir = workingDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return {dir + filePart + ".crt", dir + filePart + "_private.pem", dir + "LE.crt"};
}

TInstalledCertificate InstallObtainedCertificate(const TObtainedFiles& files,
                                                 const std::string& storeName) {
  const std::string certText = ReadTextFile(files.Certificate, false);
  std::string keyText = ReadTextFile(files.PrivateKey, false);
  const std::string chainText =
      files.Chain.empty() ? std::string() : ReadTextFile(files.Chain, true);

  auto certBio = MemBio(certText);
  const crypto::UniqueX509 leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf) throw Exception("File \"" + files.Certificate + "\" holds no PEM certificate");
  crypto::UniqueEVPKey key;
  {
    auto keyBio = MemBio(keyText);
    key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    OPENSSL_cleanse(keyText.data(), keyText.size());
    ERR_clear_error();
  }
  if (!key) throw Exception("File \"" + files.PrivateKey + "\" holds no PEM private key");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    throw Exception("The private key of \"" + files.PrivateKey +
                    "\" does not belong to the certificate of \"" + files.Certificate + "\"");
  }
  const crypto::UniqueX509Stack chain(sk_X509_new_null());
  if (!chain) RaiseOSError(8);
  if (!chainText.empty()) {
    auto chainBio = MemBio(chainText);
    while (crypto::UniqueX509 x{PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)}) {
      if (X509_cmp(x.get(), leaf.get()) == 0) continue;  // a chain file that starts with the leaf
      // The stack takes the certificate over only when the push succeeds.
      if (sk_X509_push(chain.get(), x.get()) > 0) (void)x.release();
    }
    ERR_clear_error();
  }
  // The certificate, its key and its chain travel to the store as a PKCS#12 import does; the
  // container lives in memory only, so no password guards anything.
  const crypto::UniquePKCS12 p12(
      PKCS12_create("", nullptr, key.get(), leaf.get(), chain.get(), 0, 0, 0, 0, 0));
  if (!p12) {
    ERR_clear_error();
    RaiseOSError(err::kInvalidData);
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    RaiseOSError(err::kInvalidData);
  }
  const crypto::UniqueOpenSSLBytes owned(der);
  TBytes pfx(der, der + n);
  OPENSSL_cleanse(der, static_cast<size_t>(n));
  std::unique_ptr<TPfxCertStore> imported = TPfxCertStore::Import(pfx, "");
  OPENSSL_cleanse(pfx.data(), pfx.size());

  TInstalledCertificate result;
  auto store = TMachineStore::Open(storeName, false);
  const TMachineCertificate* leafCert = nullptr;
  for (const auto& c : imported->Certificates())
    if (c->CarriesPrivateKey()) leafCert = c.get();
  if (!leafCert) RaiseOSError(err::kInvalidData);
  // The leaf (with its key) goes in last: once it is there, so is its chain.
  for (const auto& c : imported->Certificates()) {
    if (c.get() == leafCert) continue;
    store->Add(*c, TAddDisposition::ReplaceExisting);
    ++result.ChainCertificates;
  }
  store->Add(*leafCert, TAddDisposition::ReplaceExisting);
  result.Hash.assign(leafCert->Sha1Hash().begin(), leafCert->Sha1Hash().end());
  result.Thumbprint = leafCert->Thumbprint();
  result.Subject = leafCert->SimpleDisplayName(false);
  return result;
}

TDeployReport BindEndpoints(const std::vector<TDeployEndpoint>& endpoints, const TBytes& hash) {
  return ChangeThenRunHooks([&](TDeployReport& report, std::vector<TPendingHook>& pending) {
    const std::vector<TBindingInfo> all = ListBindings();
    for (const auto& e : endpoints) {
      const TBindingInfo* present = FindBinding(all, e);
      const TGUID appId = present && !present->AppId.IsEmpty() ? present->AppId : CreateGUID();
      DeployLocked(e, hash, appId, "MY", report, pending);
    }
  });
}

TDeployReport BindHostNames(const std::vector<std::string>& hostNames, uint16_t port,
                            const TBytes& hash) {
  std::vector<TDeployEndpoint> endpoints;
  for (const auto& host : hostNames) endpoints.push_back(TDeployEndpoint::FromHostName(host, port));
  return BindEndpoints(endpoints, hash);
}

namespace {

TRebinding RebindingOf(const TDeployEndpoint& e, const TBytes& hash, const TGUID& appId,
                       const std::string& store) {
  TRebinding r;
  if (e.IsHostName()) {
    r.HostName = e.Address;
    r.Port = e.Port;
  } else {
    r.Endpoint = e.Text();
  }
  r.Hash = hash;
  r.AppId = appId;
  r.StoreName = store;
  return r;
}

}  // namespace

TDeployReport MoveBindings(const TBytes& oldHash, const TBytes& newHash,
                           std::vector<TDeployEndpoint>* moved) {
  const std::string oldThumb = BytesToHex(oldHash);
  const std::string newThumb = BytesToHex(newHash);
  return ChangeThenRunHooks([&](TDeployReport& report, std::vector<TPendingHook>& pending) {
    const std::vector<TBindingInfo> all = ListBindings();
    std::vector<const TBindingInfo*> targets;
    std::vector<TRebinding> forward, back;
    for (const auto& b : all) {
      if (b.Thumbprint != oldThumb) continue;
      const std::string folder = EndpointFolderName(b.Endpoint);
      if (folder.size() > kMaxFolderName)
        throw EOSError(206, "The certificate files of " + b.Endpoint.Text() +
                                " cannot be written: the name of its folder would be " +
                                std::to_string(folder.size()) + " bytes long, more than the " +
                                std::to_string(kMaxFolderName) +
                                " a file system allows. The bindings were not changed.");
      targets.push_back(&b);
      forward.push_back(RebindingOf(b.Endpoint, newHash, b.AppId, "MY"));
      back.push_back(
          RebindingOf(b.Endpoint, oldHash, b.AppId, b.StoreName.empty() ? "MY" : b.StoreName));
    }
    // Every binding moves in one change of the table; nothing changed when it fails.
    RebindCertificates(forward);
    size_t written = 0;
    try {
      for (const TBindingInfo* b : targets) {
        TDeployReport files;
        WriteLiveFiles(b->Endpoint, newHash, "MY", files);
        report.Done.push_back("Bound " + b->Endpoint.Text() + " to certificate " + newThumb +
                              " with application id " + GUIDToString(b->AppId) + ".");
        report.Append(files);
        pending.push_back({b->Endpoint, "bind", oldThumb, newThumb});
        ++written;
      }
    } catch (...) {
      // Back to the old certificate, as the bindings were: the table in one change again, and
      // the files of the endpoints written so far (the failing one too).
      try {
        RebindCertificates(back);
      } catch (...) {
      }
      for (size_t i = 0; i <= written && i < targets.size(); ++i) {
        try {
          TDeployReport ignored;
          WriteLiveFiles(targets[i]->Endpoint, oldHash, back[i].StoreName, ignored);
          if (i < written) pending.push_back({targets[i]->Endpoint, "bind", newThumb, oldThumb});
        } catch (...) {
        }
      }
      throw;
    }
    if (moved)
      for (const TBindingInfo* b : targets) moved->push_back(b->Endpoint);
    if (oldHash != newHash && !IsCertificateBound(oldHash)) {
      auto store = TMachineStore::Open("MY", false);
      if (TCertificatePtr old = store->FindBySha1(oldHash.data(), oldHash.size())) {
        store->Delete(*old);
        report.Done.push_back("Removed the old certificate " + oldThumb +
                              " from the store \"MY\": nothing is bound to it any more.");
      }
    }
  });
}

}  // namespace kv
