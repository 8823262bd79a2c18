// The machine's trust anchors read from any bundle file and any local anchor file: each
// certificate once, in thumbprint order, each found again by its thumbprint; those of the local
// file are local anchors.
#include <filesystem>

#include "FuzzSupport.h"
#include "KVTrustStore.h"

namespace {

std::vector<std::string> Anchors(const std::string& root) {
  std::vector<std::string> thumbs;
  kv::trust::Enumerate(root, [&](kv::TCertificatePtr c) {
    FUZZ_CHECK(c != nullptr);
    thumbs.push_back(c->Thumbprint());
    return true;
  });
  for (size_t i = 1; i < thumbs.size(); ++i) FUZZ_CHECK(thumbs[i - 1] < thumbs[i]);
  for (const std::string& t : thumbs) {
    kv::TCertificatePtr c = kv::trust::Find(root, t);
    FUZZ_CHECK(c != nullptr && c->Thumbprint() == t);
    FUZZ_CHECK(kv::trust::IsTrusted(root, t));
  }
  return thumbs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  // New names each time, so that no bundle read before stands in for this one.
  static unsigned counter = 0;
  const std::string n = std::to_string(counter++);
  const std::string root = kvfuzz::ScratchDir() + "/machine";
  const std::string local = kvfuzz::ScratchDir() + "/local" + n;
  kv::TTrustStoreSettings settings;
  settings.BundleFile = kvfuzz::ScratchDir() + "/bundle" + n + ".crt";
  settings.LocalAnchorsDir = local;
  settings.UpdateCommand = {"/bin/false"};  // nothing here changes the anchors
  kv::SetTrustStoreSettings(settings);

  // The input as the bundle.
  fs::remove_all(local);
  fs::create_directories(local);
  kvfuzz::WriteScratchFile(settings.BundleFile, data, size);
  const std::vector<std::string> bundle = Anchors(root);
  for (const std::string& t : bundle) FUZZ_CHECK(!kv::trust::IsLocalAnchor(root, t));

  // The input as a local anchor file beside an empty bundle.
  fs::remove(settings.BundleFile);
  settings.BundleFile += ".empty";
  kvfuzz::WriteScratchFile(settings.BundleFile, std::string_view());
  kv::SetTrustStoreSettings(settings);
  kvfuzz::WriteScratchFile(local + "/anchor.crt", data, size);
  const std::vector<std::string> own = Anchors(root);
  for (const std::string& t : own) FUZZ_CHECK(kv::trust::IsLocalAnchor(root, t));
  FUZZ_CHECK(own == bundle);
  kv::SetTrustStoreSettings(std::nullopt);
  fs::remove(settings.BundleFile);
  fs::remove_all(local);
  return 0;
}
