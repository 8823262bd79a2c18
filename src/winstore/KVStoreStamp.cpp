#include "KVCertStore.h"
#include "KVFileStamp.h"

namespace kv {

TFileStamp StoreStamp(const std::string& storeName) noexcept {
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    if (store->IsTrustStore()) return {};  // its anchors come from the system's bundle
    return FileStamp(store->Folder());
  } catch (...) {
    return {};
  }
}

}  // namespace kv
