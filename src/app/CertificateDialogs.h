// The certificate dialogs of the program: a viewer of one certificate and a picker over one
// store. The store access calls them through the interface it is given at start-up
// (InstallCertificateDialogs); they run modally through the window's dialog seam.
#pragma once

#include <QDialog>
#include <cstdint>
#include <ctime>
#include <string>

#include "KVMachineStore.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace kv {

class IKVDialogs;
class TfrmMain;

// Shows one certificate: General (issued to and by, validity, private key, fingerprints),
// Details (every field and extension, the selected one's whole value below the list),
// Certification Path (the chain as far as the machine's stores hold it) and PEM (with a copy
// button that puts the text on the clipboard).
class TKVCertificateViewer : public QDialog {
  Q_OBJECT

 public:
  TKVCertificateViewer(const TMachineCertificate& cert, const std::string& storeName,
                       IKVDialogs& dialogs, QWidget* parent = nullptr);

  QTabWidget* Tabs;
  // General
  QLabel* IssuedTo;
  QLabel* IssuedBy;
  QLabel* ValidFrom;
  QLabel* ValidTo;
  QLabel* Status;
  QLabel* PrivateKeyNote;
  QLabel* Sha1;
  QLabel* Sha256;
  // Details: field and value; the selected field's whole value
  QTreeWidget* Fields;
  QPlainTextEdit* FieldValue;
  // Certification Path: the root at the top, this certificate at the bottom
  QTreeWidget* Chain;
  QLabel* ChainNote;
  // PEM
  QPlainTextEdit* Pem;
  QPushButton* CopyPem;

 private:
  void BuildGeneral(const TMachineCertificate& cert, const std::string& storeName);
  void BuildDetails(const TMachineCertificate& cert);
  void BuildChain(const TMachineCertificate& cert);
  void BuildPem(const TMachineCertificate& cert, IKVDialogs& dialogs);
};

// Lists the certificates of one store (issued to, issued by, expiry, thumbprint); OK takes
// the selected one.
class TKVCertificatePicker : public QDialog {
  Q_OBJECT

 public:
  explicit TKVCertificatePicker(const TMachineStore& store, QWidget* parent = nullptr);

  QTreeWidget* List;  // the thumbprint is column 3
  QPushButton* OkButton;
  QPushButton* CancelButton;

  // The thumbprint text of the selected row; empty when none is selected.
  QString SelectedThumbprint() const;
};

// Days from `now` to the certificate's expiry moment given as the list's expiry text, rounded
// down (negative once expired); false when the text is no date.
bool ExpiryDaysLeft(const QString& expiryText, std::time_t now, int64_t& days, bool& expired);

// "12 days left", "1 day left", "Expires today", "Expired 3 days ago", … for ExpiryDaysLeft's
// result.
QString ExpiryDaysText(int64_t days, bool expired);

// Registers the viewer and the picker with the store access, run through `form`'s dialog seam
// while the window exists.
void InstallCertificateDialogs(TfrmMain& form);

}  // namespace kv
