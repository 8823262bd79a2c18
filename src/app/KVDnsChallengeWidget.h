// The Let's Encrypt page's choice of challenge: http-01 (files in the challenge directory)
// or dns-01 (TXT records written by RFC 2136 or by a hook), with the dns-01 settings. Placed
// into the page's grid by AttachDnsChallenge.
#pragma once

#include <QWidget>

#include "KVDnsSettings.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace kv {

class TKVDnsChallengeWidget : public QWidget {
  Q_OBJECT

 public:
  explicit TKVDnsChallengeWidget(QWidget* AParent = nullptr);

  // True while dns-01 is chosen.
  bool IsDns01() const;
  // The dns-01 settings as entered (not checked; TKVDnsSettings::Check does that).
  TKVDnsSettings Settings() const;
  // Shows the settings of a renewal mark (dns-01 chosen when it has a provider).
  void SetSettings(const TKVDnsSettings& ASettings);

 signals:
  void ChallengeTypeChanged(bool ADns01);

 private:
  void UpdateRows();

  QComboBox* cbChallengeType;
  QComboBox* cbDnsProvider;
  QWidget* pnlDns;
  QFormLayout* FForm;
  QLineEdit* edDnsServer;
  QLineEdit* edDnsKeyFile;
  QLineEdit* edDnsKeyName;
  QLineEdit* edDnsHook;
  QLineEdit* edDnsZone;
  QLineEdit* edDnsResolver;
  QSpinBox* seDnsNameServerPort;
  QSpinBox* seDnsWait;
  QLabel* lblDnsNote;
};

// Adds the widget to the grid that holds `ABelow` (a row of its own at the grid's end, with the
// label "Challenge"), puts it into the tab order after `ATabAfter` and before `ATabBefore`, and
// returns it; null when `ABelow` is in no grid.
TKVDnsChallengeWidget* AttachDnsChallenge(QWidget* ABelow, QWidget* ATabAfter, QWidget* ATabBefore);

}  // namespace kv
