// The certificate lists of the store page: one list of rows per store, kept while the store's
// folder does not change on disk, so that going back to a store tab shows what was read after
// one look at the folder.
#pragma once

#include <QString>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>

#include "KVFileStamp.h"
#include "KVListView.h"

namespace kv {

class TKVStoreLists {
 public:
  // The rows of `store`: those read before when the store did not change on disk since and
  // the day is the same (the expiry colours count days), else the store's certificates read
  // anew (a store that cannot be read gives the rows gathered, possibly none). `fresh`
  // receives whether they were read anew.
  TKVListModel* Rows(const QString& store, bool& fresh);
  // The next Rows of `store` reads it again.
  void Forget(const QString& store);

  // What the rows of a store were last sorted by (for a list that is sorted when shown).
  int SortState(const QString& store) const;
  void SetSortState(const QString& store, int state);

  // Fills `model` with the certificates of `store` (subject, issuer, expiry, serial number,
  // thumbprint; the identity record as the row's data, the expiry moment as its sort key, the
  // expiry colours and days left).
  static void Fill(TKVListModel& model, const std::string& store, std::time_t now);

 private:
  struct TEntry {
    std::unique_ptr<TKVListModel> Model;
    TFileStamp Stamp;
    int64_t Day = 0;
    int SortState = -1;
  };
  std::map<QString, TEntry> FLists;
};

}  // namespace kv
