// The binding list of the SSL binding page: the machine's bindings as rows, listed when the page
// is shown, and listed again only when the binding table or a store its rows name changed on
// disk since.
#pragma once

#include <QString>
#include <map>
#include <string>

#include "KVFileStamp.h"
#include "KVListView.h"

namespace kv {

// Kind markers of the binding rows (the rows' data).
inline constexpr int kHostNameBinding = 1;
inline constexpr int kIpBinding = 2;

class TKVBindingList {
 public:
  // True when the rows listed last still hold: listed with the same kinds, and neither the
  // binding table nor a store their rows name changed on disk since.
  bool Current(bool hostNames) const;
  // Lists the bindings into `view`: host-name bindings first when asked for, then the IP
  // bindings, each group from the last line the system reports to the first. A query that
  // raises leaves the rows added so far, and the error goes on to the caller.
  void Load(TKVListView* view, bool hostNames);
  // The next Current says false.
  void Forget() { FLoaded = false; }
  bool Loaded() const { return FLoaded; }

 private:
  bool FLoaded = false;
  bool FHostNames = false;
  TFileStamp FTable;
  std::map<std::string, TFileStamp> FStores;  // the stores the rows name
};

}  // namespace kv
