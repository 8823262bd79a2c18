/*
 * Shows the requests marked for renewal in a list, with a text box for the current one and buttons
 * to renew it, try it or unmark it. Refresh asks TKVRenewer for the rows, joins each with its
 * stored record, and keeps the pairs in FRows; the tree items carry an index into FRows and the
 * request's name. ShowSelected follows that index to build the details, while the buttons work by
 * name. Both actions end with Refresh, which rebuilds items and FRows together, so no item or
 * index may be held across it.
 */
#include "KVRenewalsPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <sstream>
#include <utility>

#include "KVBackground.h"
#include "KVLERenewalConf.h"
#include "KVNotifyText.h"
#include "KVRenewalNotes.h"
#include "KVRenewalRecord.h"
#include "KVRenewer.h"
#include "uMain.h"

namespace kv {

namespace {

// The store list's expiry colours: within 30 days, and expired.
constexpr int64_t kWarningDays = 30;
const QColor kWarningBack(0xFF, 0xF4, 0xCE), kWarningText(0x6B, 0x45, 0x00);
const QColor kErrorBack(0xFD, 0xE7, 0xE9), kErrorText(0xA4, 0x26, 0x2C);
// Both roles sit on the colNames column. A row whose mark could not be read gets neither, and that
// is how the other methods recognise it.
constexpr int kNameRole = Qt::UserRole + 1;
constexpr int kIndexRole = Qt::UserRole + 2;

QString Q(const std::string& AText) {
  return QString::fromStdString(AText);
}

// Line ends are first brought to LF and then expanded, so a CRLF already in the text does not turn
// into CR CR LF. For example, "a\r\nb\n" becomes "a\r\nb" once the trim has dropped the last line
// end.
QString Crlf(const std::string& AText) {
  QString text = Q(AText);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.trimmed();
}

// Zero stands for "no such time" in the rows and records, so it is shown as a dash and not as a
// date in 1970.
QString When(std::time_t ATime) {
  return ATime == 0 ? QStringLiteral("-") : Q(FormatUtc(ATime));
}

// A time for the list, to the minute (the columns say UTC).
QString Short(std::time_t ATime) {
  if (ATime == 0) return QStringLiteral("-");
  std::tm tm{};
  ::gmtime_r(&ATime, &tm);
  // The format yields 16 characters for a four-digit year, such as "2030-01-02 03:04", and one
  // more for the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return QString::fromLatin1(text);
}

// The CA by its host: "acme-v02.api.letsencrypt.org".
QString CAHost(const std::string& AUrl) {
  const size_t start = AUrl.find("://");
  if (start == std::string::npos) return Q(AUrl);
  const std::string rest = AUrl.substr(start + 3);
  // Without a slash after the host, find returns npos and substr takes the whole rest. A port
  // stays in the result.
  return Q(rest.substr(0, rest.find('/')));
}

// Paints a row's own background (the expiry colours) under the text, which the style sheet's
// item rule would otherwise leave out.
class TRowColourDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QVariant back = index.data(Qt::BackgroundRole);
    // A selected row is left to the style's selection colours. An item without a background
    // returns an invalid variant, which does not convert to a brush, so nothing is filled.
    if (back.canConvert<QBrush>() && !(option.state & QStyle::State_Selected))
      painter->fillRect(option.rect, back.value<QBrush>());
    // The text is drawn after the fill; the other order would cover it.
    QStyledItemDelegate::paint(painter, option, index);
  }
};

// The outcome as the page shows it.
QString OutcomeText(const std::string& AOutcome) {
  if (AOutcome == "renewed") return QStringLiteral("Renewed");
  if (AOutcome == "not-due") return QStringLiteral("Not due");
  if (AOutcome == "failed") return QStringLiteral("Failed");
  if (AOutcome == "dry-run") return QStringLiteral("Trial run succeeded");
  if (AOutcome == "dry-run-failed") return QStringLiteral("Trial run failed");
  // An empty outcome comes from a request without a stored attempt. An outcome not listed above is
  // shown as it was written, so a new one still reaches the page.
  return AOutcome.empty() ? QStringLiteral("Never tried") : Q(AOutcome);
}

// Everything about one row for the text box under the list.
QString DetailsText(const TRenewalRow& ARow, const TKVRenewalRecord& ARecord, std::time_t ANow) {
  // Collects the lines in order and joins them at the end; optional facts add a line only when
  // their value is set. ANow is passed in so that the lifetime check uses the page's clock.
  QStringList lines;
  const TKVRenewalConf& c = ARow.Conf;
  // The two-argument form of arg replaces both places in one pass, so a percent sign and digit
  // within the first text is not taken for a place marker.
  lines << QStringLiteral("%1 (%2)").arg(Q(c.PrimaryName()), Q(JoinText(c.Names(), ", ")));
  // What needs the administrator's attention, as the alerts tell it.
  QStringList attention;
  if (ARecord.Failing) attention << QStringLiteral("the last renewal failed");
  // Both ends of the lifetime must be known: NotAfter comes from the row and NotBefore from the
  // record, and a zero in either would make the fraction meaningless.
  if (ARow.NotAfter != 0 && ARecord.NotBefore != 0 &&
      LifetimeShort(ARecord.NotBefore, ARow.NotAfter, ANow))
    attention << QStringLiteral("less than a fifth of the certificate's lifetime is left");
  for (const TKVProbeNote& p : ARecord.Probes)
    if (p.Verdict == "other")
      attention << Q(p.Endpoint) + QStringLiteral(" serves another certificate");
  if (!ARecord.Pending.empty()) attention << QStringLiteral("deploy hooks wait to run again");
  // The reasons are gathered first so that the line is left out altogether when there are none.
  if (!attention.isEmpty())
    lines << QStringLiteral("Attention: ") + attention.join(QStringLiteral("; ")) + ".";
  lines << QString();
  if (ARecord.Outcome.empty()) {
    lines << QStringLiteral(
        "Last attempt: none yet (kvcertificatemanager-renew has not run for it).");
  } else {
    lines << QStringLiteral("Last attempt: %1, %2")
                 .arg(When(ARecord.LastAttempt), OutcomeText(ARecord.Outcome));
    lines << Q(ARecord.Message);
  }
  lines << QString();
  // A due request has no moment worth showing, as the next run takes it; otherwise the planned
  // time is given.
  lines << QStringLiteral("Next attempt: ") +
               (ARow.Due ? QStringLiteral("at the next run (due)") : When(ARow.NextRenewal));
  if (c.AriEnd != 0)
    lines << QStringLiteral("Renewal window suggested by the CA: %1 to %2")
                 .arg(When(c.AriStart), When(c.AriEnd));
  if (c.AriChosen != 0) lines << QStringLiteral("Renewal time chosen in it: ") + When(c.AriChosen);
  if (c.Failures > 0)
    lines << QStringLiteral("Failures in a row: %1, next attempt after them: %2")
                 .arg(c.Failures)
                 .arg(When(c.NextAttempt));
  lines << QStringLiteral("Certificate in use: ") +
               (ARow.Thumbprint.empty()
                    ? QStringLiteral("none yet")
                    : Q(ARow.Thumbprint) + QStringLiteral(", expires ") + When(ARow.NotAfter));
  lines << QStringLiteral("CA: ") + Q(c.AcmeURL) + QStringLiteral(", key type ") + Q(c.KeyType);
  lines << QStringLiteral("Working folder: ") + Q(c.WorkingDir);
  if (!ARow.Endpoints.empty()) {
    lines << QStringLiteral("Endpoints:");
    for (const std::string& e : ARow.Endpoints) {
      QString line = QStringLiteral("  ") + Q(e);
      // Probe notes are matched to endpoints by their exact text. An endpoint without a note is
      // listed bare, and several notes for one endpoint are appended one after another.
      for (const TKVProbeNote& p : ARecord.Probes)
        if (p.Endpoint == e)
          line += QStringLiteral(": ") + Q(p.Text) + QStringLiteral(" (") + When(p.Time) + ")";
      lines << line;
    }
  }
  for (const TKVPendingDeploy& p : ARecord.Pending)
    lines << QStringLiteral("Deploy hooks to run again: %1 (%2)").arg(Q(p.Endpoint), Q(p.Action));
  return lines.join(QStringLiteral("\r\n"));
}

}  // namespace

// Builds the widgets and connects them, but loads nothing: the list stays empty until Refresh is
// called. The children belong to the page through their Qt parent, while AMain is kept as a
// reference and must outlive the page.
TKVRenewalsPage::TKVRenewalsPage(TfrmMain& AMain, QWidget* AParent)
    : QWidget(AParent), FMain(AMain) {
  setObjectName(QStringLiteral("tabRenewals"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 26, 32, 24);
  layout->setSpacing(12);

  lblTitleRenewals = new QLabel(QStringLiteral("Renewals"), this);
  lblTitleRenewals->setObjectName(QStringLiteral("lblTitleRenewals"));
  lblTitleRenewals->setProperty("kvRole", QStringLiteral("title"));
  lblSubtitleRenewals = new QLabel(
      QStringLiteral("The requests that kvcertificatemanager-renew renews unattended, and what it "
                     "did last time. Alerts go where notify.conf in the machine data folder says."),
      this);
  lblSubtitleRenewals->setObjectName(QStringLiteral("lblSubtitleRenewals"));
  lblSubtitleRenewals->setProperty("kvRole", QStringLiteral("subtitle"));
  lblSubtitleRenewals->setWordWrap(true);
  layout->addWidget(lblTitleRenewals);
  layout->addWidget(lblSubtitleRenewals);

  lvRenewals = new QTreeWidget(this);
  lvRenewals->setObjectName(QStringLiteral("lvRenewals"));
  lvRenewals->setColumnCount(colCount);
  // The titles are assigned by position, so their order must match the col constants that Refresh
  // uses to fill the cells.
  lvRenewals->setHeaderLabels({QStringLiteral("Names"), QStringLiteral("Days left"),
                               QStringLiteral("Last attempt (UTC)"), QStringLiteral("Outcome"),
                               QStringLiteral("Next attempt (UTC)"), QStringLiteral("Endpoints"),
                               QStringLiteral("CA"), QStringLiteral("Key type")});
  lvRenewals->setUniformRowHeights(true);
  // The tree does not take ownership of a delegate, so the tree is given as its parent to have it
  // deleted along with it.
  lvRenewals->setItemDelegate(new TRowColourDelegate(lvRenewals));
  lvRenewals->setRootIsDecorated(false);

  memRenewalDetails = new QPlainTextEdit(this);
  memRenewalDetails->setObjectName(QStringLiteral("memRenewalDetails"));
  memRenewalDetails->setReadOnly(true);
  memRenewalDetails->setPlaceholderText(
      QStringLiteral("Select a request to see its last message in full."));

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(lvRenewals);
  split->addWidget(memRenewalDetails);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);

  auto* buttons = new QHBoxLayout();
  btnRenewNow = new QPushButton(QStringLiteral("Renew now"), this);
  btnRenewNow->setObjectName(QStringLiteral("btnRenewNow"));
  btnRenewNow->setToolTip(QStringLiteral("Renew the selected request now, due or not"));
  btnRenewDryRun = new QPushButton(QStringLiteral("Try without changing anything"), this);
  btnRenewDryRun->setObjectName(QStringLiteral("btnRenewDryRun"));
  btnRenewDryRun->setToolTip(
      QStringLiteral("Run the request against the CA and install or bind nothing"));
  btnStopRenewing = new QPushButton(QStringLiteral("Stop renewing"), this);
  btnStopRenewing->setObjectName(QStringLiteral("btnStopRenewing"));
  btnStopRenewing->setToolTip(
      QStringLiteral("Remove the mark: the certificate stays installed and bound"));
  buttons->addWidget(btnRenewNow);
  buttons->addWidget(btnRenewDryRun);
  // The stretch pushes the button that removes the mark to the far side, away from the two that
  // run a renewal.
  buttons->addStretch(1);
  buttons->addWidget(btnStopRenewing);
  layout->addLayout(buttons);

  // This also fires while Refresh rebuilds the list, so ShowSelected has to cope with a null
  // current item.
  connect(lvRenewals, &QTreeWidget::currentItemChanged, this,
          [this] { FMain.RunHandler([this] { ShowSelected(); }); });
  connect(btnRenewNow, &QPushButton::clicked, this,
          [this] { FMain.RunHandler([this] { RenewSelected(false); }); });
  connect(btnRenewDryRun, &QPushButton::clicked, this,
          [this] { FMain.RunHandler([this] { RenewSelected(true); }); });
  connect(btnStopRenewing, &QPushButton::clicked, this,
          [this] { FMain.RunHandler([this] { StopRenewing(); }); });
}

std::time_t TKVRenewalsPage::Clock() const {
  // A non-zero Now replaces the system clock for the list and the details, so a fixed moment gives
  // repeatable day counts.
  return Now != 0 ? Now : std::time(nullptr);
}

// Empty without a current item and for a mark that could not be read. Callers treat both as
// nothing to act on.
QString TKVRenewalsPage::SelectedName() const {
  const QTreeWidgetItem* item = lvRenewals->currentItem();
  return item ? item->data(colNames, kNameRole).toString() : QString();
}

// Rebuilds the list from the files in the machine data folder and tries to keep the same request
// selected. The rows are fetched before anything is cleared, so an exception from that step leaves
// the old list standing.
void TKVRenewalsPage::Refresh() {
  // Must be read before clear() deletes the items; the name is what survives the rebuild.
  const QString selected = SelectedName();
  const std::string data = FMain.Environment().MachineDataDir;
  TRenewOptions options;
  options.DataDir = data;
  options.Now = Clock();
  // The renewer needs a stream to write to; its text is dropped here, as just the rows are wanted.
  std::ostringstream unused;
  const std::vector<TRenewalRow> rows = TKVRenewer(options, unused).Rows();

  lvRenewals->clear();
  FRows.clear();
  QTreeWidgetItem* again = nullptr;
  for (const TRenewalRow& row : rows) {
    auto* item = new QTreeWidgetItem();
    // Such a row shows its file name and keeps the error as a tooltip, from where ShowSelected
    // takes it. It gets no name or index, so the buttons do not act on it.
    if (!row.Error.empty()) {
      item->setText(colNames, Q(row.File));
      item->setText(colOutcome, QStringLiteral("Cannot be read"));
      item->setToolTip(colOutcome, Q(row.Error));
      lvRenewals->addTopLevelItem(item);
      continue;
    }
    TKVRenewalRecord record;
    QString recordError;
    // Caught for each row, so one bad record does not keep the other requests from being listed.
    // The row goes on with an empty record and tells the error in its outcome cell.
    try {
      record = LoadRenewalRecord(data, row.Conf.PrimaryName());
    } catch (const std::exception& e) {
      recordError = Q(e.what());
    }
    const QString name = Q(row.Conf.PrimaryName());
    item->setData(colNames, kNameRole, name);
    item->setText(colNames, name);
    item->setToolTip(colNames, Q(JoinText(row.Conf.Names(), ", ")));
    item->setText(colCA, CAHost(row.Conf.AcmeURL));
    item->setToolTip(colCA, Q(row.Conf.AcmeURL));
    item->setText(colKeyType, Q(row.Conf.KeyType));
    item->setText(colLastAttempt, Short(record.LastAttempt));
    item->setText(colOutcome, recordError.isEmpty() ? OutcomeText(record.Outcome)
                                                    : QStringLiteral("Record cannot be read"));
    if (!recordError.isEmpty()) item->setToolTip(colOutcome, recordError);
    item->setText(colNextAttempt, row.Due ? QStringLiteral("Now (due)") : Short(row.NextRenewal));
    item->setText(colEndpoints, row.Endpoints.empty() ? QStringLiteral("none")
                                                      : Q(JoinText(row.Endpoints, ", ")));
    if (row.NotAfter == 0) {
      item->setText(colDaysLeft, QStringLiteral("-"));
    } else {
      const std::time_t left = row.NotAfter - Clock();
      const bool expired = left < 0;
      // Expired time is rounded away from zero and remaining time down, so the sign tells them
      // apart. One second past expiry gives -((1 + 86399) / 86400) = -1, and 86401 seconds past
      // gives -2, while 86399 seconds left gives 0.
      const int64_t days = expired ? -((-left + 86399) / 86400) : left / 86400;
      item->setText(colDaysLeft, QString::number(days));
      // With a limit of 30, a row showing 29 is coloured and one showing 30 is not. An expired row
      // takes the error colours instead of the warning ones.
      if (expired || days < kWarningDays) {
        item->setBackground(colDaysLeft, QBrush(expired ? kErrorBack : kWarningBack));
        item->setForeground(colDaysLeft, QBrush(expired ? kErrorText : kWarningText));
      }
    }
    // Follows the record's own flag and not the outcome text, so the colour does not depend on the
    // wording of the cell.
    if (record.Failing) {
      item->setBackground(colOutcome, QBrush(kErrorBack));
      item->setForeground(colOutcome, QBrush(kErrorText));
    }
    // The size before push_back is the slot this row is about to get, so this must come first.
    // Unreadable rows take no slot: with one at the top, the next item is tree row 1 but index 0.
    item->setData(colNames, kIndexRole, static_cast<int>(FRows.size()));
    FRows.push_back(std::make_shared<std::pair<TRenewalRow, TKVRenewalRecord>>(row, record));
    lvRenewals->addTopLevelItem(item);
    if (name == selected) again = item;
  }
  // The last column is left out, as the header stretches it over the remaining width. The others
  // fit their content up to 260 pixels, so a long list of endpoints cannot push the rest out of
  // sight.
  for (int c = 0; c + 1 < colCount; ++c) {
    lvRenewals->resizeColumnToContents(c);
    if (lvRenewals->columnWidth(c) > 260) lvRenewals->setColumnWidth(c, 260);
  }
  // When the old request is gone, or nothing was selected, the first row is taken. An empty list
  // leaves this null, which clears the current item.
  if (again == nullptr && lvRenewals->topLevelItemCount() > 0) again = lvRenewals->topLevelItem(0);
  lvRenewals->setCurrentItem(again);
  // Called directly because an empty list may bring no change of the current item, and the hint
  // about marking a request would then not appear.
  ShowSelected();
  // The buttons need a readable request as well as machine data that can be changed from here.
  const bool any = SelectedName().size() > 0 && FMain.MachineDataChangeable();
  for (QPushButton* b : {btnRenewNow, btnRenewDryRun, btnStopRenewing}) b->setEnabled(any);
}

// Has three cases: no current item, giving a hint if the list is empty; an item without a valid
// index, giving its stored error; and a normal row, giving the full details.
void TKVRenewalsPage::ShowSelected() {
  const QTreeWidgetItem* item = lvRenewals->currentItem();
  if (item == nullptr) {
    memRenewalDetails->setPlainText(
        lvRenewals->topLevelItemCount() == 0
            ? QStringLiteral("No request is marked for renewal. Tick \"Renew automatically\" on "
                             "the Let's Encrypt page, or install and bind an obtained certificate.")
            : QString());
    return;
  }
  const QVariant index = item->data(colNames, kIndexRole);
  // The range check also guards the access below should an item and FRows ever disagree.
  if (!index.isValid() || index.toInt() < 0 || index.toInt() >= static_cast<int>(FRows.size())) {
    memRenewalDetails->setPlainText(item->toolTip(colOutcome));  // a mark that cannot be read
    return;
  }
  const auto& data = *FRows[static_cast<size_t>(index.toInt())];
  memRenewalDetails->setPlainText(DetailsText(data.first, data.second, Clock()));
}

// Runs the renewer for the one selected request on a worker, then reloads the page and reports the
// captured output. Real and trial runs differ just in the DryRun option.
void TKVRenewalsPage::RenewSelected(bool ADryRun) {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  TRenewOptions options;
  options.DataDir = FMain.Environment().MachineDataDir;
  // Makes the run go ahead even when the request is not due yet.
  options.Force = true;
  options.DryRun = ADryRun;
  // Limits the run to the selected request, although the method called is RenewAll.
  options.Domains = {name.toStdString()};
  // The options are captured by value, and the renewer and its stream live inside the worker's
  // function, so it shares no widget or page state. Exit code and text come back together as a
  // pair.
  const auto [rc, out] = RunAwayFromGui(FMain.ActivityIndicator1, [options] {
    std::ostringstream text;
    TKVRenewer renewer(options, text);
    const int code = renewer.RenewAll();
    return std::make_pair(code, text.str());
  });
  // Comes before the message, so the list behind it already shows the new outcome.
  Refresh();
  if (rc == 0)
    FMain.ShowInfo(Crlf(out));
  else
    FMain.ShowWarning(Crlf(out));
}

// Asks first, then removes the mark and the stored record of the selected request.
void TKVRenewalsPage::StopRenewing() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  if (!FMain.Confirm(QStringLiteral("Stop renewing %1? Its mark is removed, so "
                                    "kvcertificatemanager-renew no longer renews it; the "
                                    "certificate stays installed and bound.")
                         .arg(name),
                     mbNo))
    return;
  const std::string data = FMain.Environment().MachineDataDir;
  // The mark goes before the record: if removing the mark throws, the record of a request that is
  // still marked is kept.
  UnmarkForRenewal(data, name.toStdString());
  RemoveRenewalRecord(data, name.toStdString());
  // The name is no longer in the list, so the selection moves to the first row or the empty-list
  // hint appears.
  Refresh();
}

}  // namespace kv
