// The Renewals page: one row per request marked for unattended renewal, with what the renew
// program last did for it (its renewal record), and the actions "Renew now", "Try without
// changing anything" and "Stop renewing". The actions run the renewer of the renew program on
// a thread of their own while the side panel's busy indicator turns.
#pragma once

#include <QString>
#include <QWidget>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KVRenewalRecord.h"
#include "KVRenewer.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace kv {

class TfrmMain;

class TKVRenewalsPage : public QWidget {
  Q_OBJECT

 public:
  // Columns of lvRenewals.
  enum TColumn : int {
    colNames = 0,
    colDaysLeft,
    colLastAttempt,
    colOutcome,
    colNextAttempt,
    colEndpoints,
    colCA,
    colKeyType,
    colCount
  };

  TKVRenewalsPage(TfrmMain& AMain, QWidget* AParent = nullptr);

  // Reads the marks and their records again; keeps the selected row when it is still there.
  void Refresh();
  // The primary name of the selected row; empty when none.
  QString SelectedName() const;
  // The time the rows' days are counted from; 0: the clock (tests set it).
  std::time_t Now = 0;

  QLabel* lblTitleRenewals;
  QLabel* lblSubtitleRenewals;
  QTreeWidget* lvRenewals;
  QPlainTextEdit* memRenewalDetails;  // the selected row's last message in full, and more
  QPushButton* btnRenewNow;
  QPushButton* btnRenewDryRun;
  QPushButton* btnStopRenewing;

 private:
  void ShowSelected();
  void RenewSelected(bool ADryRun);
  void StopRenewing();
  std::time_t Clock() const;

  TfrmMain& FMain;
  // What each row shows, by the row's index (kept in its item).
  std::vector<std::shared_ptr<std::pair<TRenewalRow, TKVRenewalRecord>>> FRows;
};

}  // namespace kv
