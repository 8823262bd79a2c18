#include "KVStoreLists.h"

#include <QHash>

#include "CertificateDialogs.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVDateFormat.h"

namespace kv {

namespace {

// Rows of certificates that run out within 30 days are shown in the warning colours.
constexpr int64_t kWarningSeconds = 30 * 86400;

int64_t DayOf(std::time_t t) {
  return static_cast<int64_t>(t) / 86400;
}

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

void TKVStoreLists::Fill(TKVListModel& model, const std::string& store, std::time_t now) {
  TCertList rows;
  ListCertificates(store, &rows);  // a store that cannot be read shows what was gathered
  model.BeginBulk();
  model.Clear();
  // Rows with the same days left share one tooltip text.
  QHash<int64_t, QString> tips[2];
  for (auto& row : rows) {
    const std::vector<std::string> fields = SplitCommaText(row.Text);
    QStringList sub;
    sub.reserve(4);
    for (size_t i = 1; i < 5; ++i) sub << (i < fields.size() ? Q(fields[i]) : QString());
    TKVListItem* item = model.AddItem(fields.empty() ? QString() : Q(fields[0]), sub);
    item->Data = std::shared_ptr<CERT_ID>(row.Id.release(), TCertIdDeleter{});
    std::tm t{};
    if (fields.size() < 3 || !TryStrToDateTime(fields[2], t)) continue;
    const std::time_t at = timegm(&t);
    item->setSortKey(static_cast<int64_t>(at));
    const int64_t remaining = static_cast<int64_t>(at) - static_cast<int64_t>(now);
    const bool expired = remaining <= 0;
    // Whole days, rounded toward the past.
    const int64_t days = remaining >= 0 ? remaining / 86400 : -((-remaining + 86399) / 86400);
    QString& tip = tips[expired ? 1 : 0][days];
    if (tip.isNull()) tip = ExpiryDaysText(days, expired);
    item->setToolTip(tip);
    if (expired) {
      item->setColour(TKVRowColour::Error);
    } else if (days * 86400 < kWarningSeconds) {
      item->setColour(TKVRowColour::Warning);
    }
  }
  model.EndBulk();
}

TKVListModel* TKVStoreLists::Rows(const QString& store, bool& fresh) {
  const std::string name = store.toStdString();
  const std::time_t now = std::time(nullptr);
  TEntry& e = FLists[store];
  // The look comes before the reading: a change made while the rows are read shows later.
  const TFileStamp stamp = StoreStamp(name);
  fresh = !e.Model || !stamp.Same(e.Stamp) || e.Day != DayOf(now);
  if (!fresh) return e.Model.get();
  if (!e.Model) e.Model = std::make_unique<TKVListModel>();
  Fill(*e.Model, name, now);
  e.Stamp = stamp;
  e.Day = DayOf(now);
  e.SortState = -1;
  return e.Model.get();
}

void TKVStoreLists::Forget(const QString& store) {
  auto it = FLists.find(store);
  if (it != FLists.end()) it->second.Stamp = TFileStamp{};
}

int TKVStoreLists::SortState(const QString& store) const {
  auto it = FLists.find(store);
  return it == FLists.end() ? -1 : it->second.SortState;
}

void TKVStoreLists::SetSortState(const QString& store, int state) {
  auto it = FLists.find(store);
  if (it != FLists.end()) it->second.SortState = state;
}

}  // namespace kv
