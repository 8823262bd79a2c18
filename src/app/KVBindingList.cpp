#include "KVBindingList.h"

#include <set>
#include <vector>

#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVHSysUtils.h"

namespace kv {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// Ends the view's update on every way out.
struct TUpdateGuard {
  explicit TUpdateGuard(TKVListView* v) : view(v) { view->BeginUpdate(); }
  ~TUpdateGuard() { view->EndUpdate(); }
  TKVListView* view;
};

bool CertificateInStore(const std::string& store, const std::string& thumbprint) {
  const TBytes hash = HexToBytes(thumbprint);
  try {
    return TMachineStore::Open(store.empty() ? "MY" : store, true)
               ->FindBySha1(hash.data(), hash.size()) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// Adds the lines as rows, the last line first; `stores` receives the store names they name.
void AddRows(TKVListView* view, const std::vector<std::string>& lines, int kind,
             std::set<std::string>& stores) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::vector<std::string> fields = SplitCommaText(*it);
    QStringList sub;
    sub.reserve(4);
    for (size_t i = 1; i < 5; ++i) sub << (i < fields.size() ? Q(fields[i]) : QString());
    // A certificate deleted behind the binding's back has no subject: say why.
    if (fields.size() >= 5 && fields[1].empty() && !fields[2].empty() &&
        !CertificateInStore(fields[4], fields[2]))
      sub[0] = QStringLiteral("<certificate not in the store: the endpoint serves nothing>");
    stores.insert(fields.size() > 4 && !fields[4].empty() ? fields[4] : std::string("MY"));
    TKVListItem* item = view->AddItem(fields.empty() ? QString() : Q(fields[0]), sub);
    item->Data = kind;
  }
}

}  // namespace

bool TKVBindingList::Current(bool hostNames) const {
  if (!FLoaded || hostNames != FHostNames || !SSLBindingsStamp().Same(FTable)) return false;
  for (const auto& [name, stamp] : FStores)
    if (!StoreStamp(name).Same(stamp)) return false;
  return true;
}

void TKVBindingList::Load(TKVListView* view, bool hostNames) {
  FLoaded = false;
  // The looks come before the reading: a change made while the lines are read shows later.
  // The stores named last time are looked at now; a store named for the first time when its
  // rows arrive.
  const TFileStamp table = SSLBindingsStamp();
  std::map<std::string, TFileStamp> stores;
  for (const auto& [name, stamp] : FStores) stores[name] = StoreStamp(name);
  std::set<std::string> named;
  {
    TUpdateGuard update(view);
    view->clear();
    std::vector<std::string> lines;
    if (hostNames) {
      QuerySSLStoreHost(&lines);
      AddRows(view, lines, kHostNameBinding, named);
    }
    lines.clear();
    QuerySSLStoreIPAddr(&lines);
    AddRows(view, lines, kIpBinding, named);
  }
  FStores.clear();
  for (const std::string& name : named) {
    auto it = stores.find(name);
    FStores[name] = it != stores.end() ? it->second : StoreStamp(name);
  }
  FTable = table;
  FHostNames = hostNames;
  FLoaded = true;
}

}  // namespace kv
