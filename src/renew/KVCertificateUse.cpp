/*
 * Finds what depends on a stored certificate, namely endpoint bindings and renewal marks, and
 * deletes the certificate together with them. FindCertificateUse collects the uses, Description
 * words them as a warning, and DeleteCertificateWithUses looks them up afresh and removes them
 * before the certificate itself. The reverse check lists bindings whose certificate is not found
 * in its store. Store names are compared without regard to case, and a binding without one counts
 * as "MY".
 */
#include "KVCertificateUse.h"

#include <algorithm>

#include "KV.Common.Strings.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVWebServer.h"

namespace kv {

namespace {

std::string StoreOf(const TBindingInfo& b) {
  return b.StoreName.empty() ? std::string("MY") : b.StoreName;
}

bool SameStore(const std::string& a, const std::string& b) {
  return CompareTextNoCase(a, b) == 0;
}

bool InStore(const std::string& storeName, const std::string& thumbprint) {
  if (thumbprint.empty()) return false;
  const TBytes hash = HexToBytes(thumbprint);
  try {
    // A store that cannot be opened or searched counts as not holding the certificate.
    return TMachineStore::Open(storeName, true)->FindBySha1(hash.data(), hash.size()) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// "a", "a and b", "a, b and c"
std::string List(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

std::string TCertificateUse::Description() const {
  if (!InUse()) return {};
  std::vector<std::string> endpoints, parts;
  for (const TBindingInfo& b : Bindings) endpoints.push_back(b.Endpoint.Text());
  if (!endpoints.empty()) parts.push_back("bound to " + List(endpoints));
  if (!Marks.empty()) parts.push_back("marked for renewal as " + List(Marks));
  std::string text = "It is " + List(parts) + ". Deleting it ";
  std::vector<std::string> effects;
  if (!Bindings.empty())
    effects.push_back(std::string("removes ") +
                      (Bindings.size() == 1 ? "this binding" : "these bindings") + " and " +
                      (Bindings.size() == 1 ? "its" : "their") +
                      " certificate files (web servers that serve them lose their certificate)");
  if (!Marks.empty())
    effects.push_back(std::string("stops ") +
                      (Marks.size() == 1 ? "that renewal" : "those renewals"));
  return text + List(effects) + ".";
}

TCertificateUse FindCertificateUse(const std::string& storeName, const TBytes& hash) {
  TCertificateUse use;
  use.StoreName = storeName;
  use.Thumbprint = BytesToHex(hash);
  // Without this, an empty hash would match the bindings that name no certificate.
  if (hash.empty()) return use;
  for (const TBindingInfo& b : ListBindings())
    if (b.Thumbprint == use.Thumbprint && SameStore(StoreOf(b), storeName))
      use.Bindings.push_back(b);
  // Renewal marks are matched by thumbprint alone and count for the "MY" store only; the same
  // certificate in another store shows none.
  if (SameStore(storeName, "MY")) {
    for (const std::string& file : RenewalConfFiles(GetMachineDataRoot())) {
      try {
        const TKVRenewalConf conf = LoadRenewalConf(file);
        if (conf.Thumbprint == use.Thumbprint) use.Marks.push_back(conf.PrimaryName());
      } catch (const std::exception&) {
        // A mark that cannot be read names nothing.
      }
    }
  }
  return use;
}

TDeployReport DeleteCertificateWithUses(const std::string& storeName, const TBytes& hash) {
  const TCertificateUse use = FindCertificateUse(storeName, hash);
  TDeployReport report;
  for (const TBindingInfo& b : use.Bindings) {
    try {
      report.Append(RemoveBinding(b.Endpoint, hash, StoreOf(b)));
    } catch (const std::exception& e) {
      // The report is lost with the throw, so its text goes into the message: the user still
      // learns which bindings were removed before this one failed.
      throw Exception(report.Text() + (report.Done.empty() ? "" : "\r\n") + "The binding of " +
                      b.Endpoint.Text() + " could not be removed: " + e.what() +
                      "\r\nThe certificate was not deleted.");
    }
  }
  if (!use.Bindings.empty()) {  // the web-server sites written for those bindings go too
    std::vector<TDeployEndpoint> gone;
    for (const TBindingInfo& b : use.Bindings) gone.push_back(b.Endpoint);
    try {
      report.Append(RemoveSites(gone));
    } catch (const std::exception& e) {
      // Unlike a binding that cannot be removed, this does not stop the deletion; the caller finds
      // it in the report.
      report.Problems.push_back(e.what());
    }
  }
  for (const std::string& mark : use.Marks) {
    // A mark that is reported as not removed adds no line, so the report claims only what was
    // done.
    if (UnmarkForRenewal(GetMachineDataRoot(), mark))
      report.Done.push_back("Removed the renewal mark of " + mark + ".");
  }
  auto store = TMachineStore::Open(storeName, false);
  TCertificatePtr cert = store->FindBySha1(hash.data(), hash.size());
  if (!cert) RaiseOSError(err::kCryptNotFound);
  // Comes last, so that a failure in removing a binding leaves the certificate in place.
  store->Delete(*cert);
  report.Done.push_back("Deleted certificate " + use.Thumbprint + " from the store \"" + storeName +
                        "\".");
  return report;
}

std::vector<TBindingInfo> BindingsWithoutCertificate() {
  std::vector<TBindingInfo> gone;
  for (const TBindingInfo& b : ListBindings())
    if (!b.Thumbprint.empty() && !InStore(StoreOf(b), b.Thumbprint)) gone.push_back(b);
  return gone;
}

std::string GoneCertificateText(const TBindingInfo& ABinding) {
  return "The binding of " + ABinding.Endpoint.Text() + " names certificate " +
         ABinding.Thumbprint + ", which is not in the store \"" + StoreOf(ABinding) +
         "\": the endpoint has no certificate to serve.";
}

}  // namespace kv
