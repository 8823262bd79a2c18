// Conversion page: PEM to DER, and PEM with its key and CA certificates to PKCS#12.
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include "KV.OpenSSL.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

// Converts certificate files through TX509CertificateConverter: one PEM file to DER straight from
// a file dialog, or a certificate, its key and optional CA files to PKCS#12 from the fields of a
// page. The field buttons go through PickFileInto and SelectOpenFile, which share the one
// OpenDialog1, so its filter, title and file name carry over from one use to the next unless set
// again. Output names are derived from the certificate's name by the small path helpers, which
// treat "/" as the folder delimiter.
const QString kCertificateFilter =
    QStringLiteral("Certificate files (*.pem, *.cer, *.crt)|*.pem;*.cer;*.crt|All Files|*.*");
const QString kCertificateTitle = QStringLiteral("Select a certificate file");
const QString kPrivateKeyFilter =
    QStringLiteral("PEM Certificate files (*.pem)|*.pem|All Files|*.*");
const QString kPrivateKeyTitle = QStringLiteral("Select Private Key file");

// File names, passwords and the friendly name all reach the converter as UTF-8 through this
// function.
std::string ToOpenSSLText(const QString& text) {
  return text.toStdString();
}

// Without blanks and control characters at either end.
QString TrimText(const QString& text) {
  // The range [first, last) shrinks from both ends. For text made only of blanks the two meet and
  // the result is empty, which callers test with isEmpty.
  qsizetype first = 0, last = text.size();
  while (first < last && text[first].unicode() <= 32) ++first;
  while (last > first && text[last - 1].unicode() <= 32) --last;
  return text.mid(first, last - first);
}

// A delimiter already there is not doubled. Empty text would become "/", the root folder, so a
// caller has to rule it out first.
QString WithTrailingDelimiter(const QString& dir) {
  return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

// The folder part of a file name with its trailing delimiter; empty without a folder.
QString FolderPart(const QString& fileName) {
  // Without a slash lastIndexOf gives -1, so the length is 0 and the result empty. For
  // "/tmp/a.crt" the slash is at 4 and the first 5 characters, "/tmp/", are returned.
  return fileName.left(fileName.lastIndexOf(QLatin1Char('/')) + 1);
}

QString FilePart(const QString& fileName) {
  // Without a slash this starts at 0 and returns the whole name.
  return fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
}

// The file name with the extension of its last part replaced (or added).
QString ChangeFileExt(const QString& fileName, const QString& extension) {
  const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  // A dot counts only after the last slash. "cert.pem" has its dot at 4 and slash at -1, so the
  // extension is replaced; in "/a.b/cert" the dot at 2 lies before the slash at 4, so the
  // extension is added. With neither, both are -1 and it is added too.
  if (dot > slash) return fileName.left(dot) + extension;
  return fileName + extension;
}

}  // namespace

void TfrmMain::ConnectConvertPage() {
  OnClick(btnConvertToDER, &TfrmMain::btnConvertToDERClick);
  // This button only opens the page; the conversion to PKCS#12 itself starts from Button5.
  OnClick(btnConvertToPKCS12, &TfrmMain::btnConvertToPKCS12Click);
  OnRightButton(edtCertFile, &TfrmMain::edtCertFileRightButtonClick);
  OnRightButton(edtPrivateKeyFile, &TfrmMain::edtPrivateKeyFileRightButtonClick);
  OnRightButton(edtCAFiles, &TfrmMain::edtCAFilesRightButtonClick);
  OnRightButton(edtSavePFXTo, &TfrmMain::edtSavePFXToRightButtonClick);
  OnClick(Button5, &TfrmMain::Button5Click);
  OnClick(Button6, &TfrmMain::Button6Click);
}

// ---- PEM to DER ---------------------------------------------------------------------------

void TfrmMain::btnConvertToDERClick() {
  // Comes before the dialog, so that OpenSSL is dealt with before the user is asked for a file.
  RequireOpenSSL();
  if (!SelectOpenFile(kCertificateFilter, kCertificateTitle)) return;
  const QString pemName = OpenDialog1.FileName;
  // The result goes next to the source: "/certs/site.pem" gives "/certs/site.cer".
  const QString derName = ChangeFileExt(pemName, QStringLiteral(".cer"));
  const QFileInfo existing(derName);
  if (existing.exists() && !existing.isDir() &&
      !Confirm(QStringLiteral("File \"%1\" already exists. Overwrite?").arg(derName), mbNo))
    return;
  TKVHourglass hourglass;
  ConvertFileToDER(pemName, derName);
}

void TfrmMain::ConvertFileToDER(const QString& APEMFileName, const QString& ADERFileName) {
  TX509CertificateConverter::ConvertPEMToDER(ToOpenSSLText(APEMFileName),
                                             ToOpenSSLText(ADERFileName));
  // Shown only when the conversion returned without an exception.
  ShowInfo(QStringLiteral("Certificate file \"%1\" successfully created.").arg(ADERFileName));
}

// ---- File fields --------------------------------------------------------------------------

bool TfrmMain::SelectOpenFile(const QString& AFilter, const QString& ATitle) {
  // FileName is not touched here: a caller that wants a certain start name sets it before the
  // call, and reads the choice from it after a true result.
  OpenDialog1.Filter = AFilter;
  OpenDialog1.Title = ATitle;
  return Execute(OpenDialog1);
}

// The dialog starts with the field's own text, or with ADefaultFileName when the field is empty.
// AEdit may be null, as the callers pass the result of a qobject_cast; the dialog then still runs,
// but no field is written.
bool TfrmMain::PickFileInto(QLineEdit* AEdit, const QString& AFilter,
                            const QString& ADefaultFileName, const QString& ATitle) {
  // Drops the name left by the last use of the shared dialog, which would otherwise show up when
  // AEdit is null.
  OpenDialog1.FileName.clear();
  if (AEdit) OpenDialog1.FileName = AEdit->text();
  if (!ADefaultFileName.isEmpty() && OpenDialog1.FileName.isEmpty())
    OpenDialog1.FileName = ADefaultFileName;
  const bool confirmed = SelectOpenFile(AFilter, ATitle);
  // After a cancel the field keeps its text.
  if (AEdit && confirmed) AEdit->setText(OpenDialog1.FileName);
  return confirmed;
}

void TfrmMain::btnConvertToPKCS12Click() {
  ShowPage(pgConvert);
  edtCertFile->setFocus();
}

void TfrmMain::edtCertFileRightButtonClick(QObject* Sender) {
  PickFileInto(qobject_cast<QLineEdit*>(Sender), kCertificateFilter, QStringLiteral("Cert.crt"),
               kCertificateTitle);
  // Proposes the certificate's folder for the output, but only while that field is blank, so a
  // folder the user chose is kept. "/certs/site.crt" proposes "/certs/"; a name without a folder
  // leaves the field empty.
  if (TrimText(edtSavePFXTo->text()).isEmpty())
    edtSavePFXTo->setText(FolderPart(edtCertFile->text()));
}

void TfrmMain::edtPrivateKeyFileRightButtonClick(QObject* Sender) {
  PickFileInto(qobject_cast<QLineEdit*>(Sender), kPrivateKeyFilter,
               QStringLiteral("PrivateKey.pem"), kPrivateKeyTitle);
}

void TfrmMain::edtCAFilesRightButtonClick(QObject* Sender) {
  // No default name is offered, since CA files are optional: Button5Click does not require this
  // field.
  PickFileInto(qobject_cast<QLineEdit*>(Sender), kCertificateFilter, QString(), kCertificateTitle);
}

// The output folder's button: a folder dialog.
void TfrmMain::edtSavePFXToRightButtonClick(QObject* /*Sender*/) {
  if (Execute(SaveDirDlg)) edtSavePFXTo->setText(WithTrailingDelimiter(SaveDirDlg.FileName));
}

// Clears every field of the page.
void TfrmMain::Button6Click() {
  // The casts give the list one element type, QLineEdit*, which a braced list in a range-based for
  // needs.
  for (QLineEdit* edit :
       {static_cast<QLineEdit*>(edtCertFile), static_cast<QLineEdit*>(edtPrivateKeyFile),
        static_cast<QLineEdit*>(edtCAFiles), static_cast<QLineEdit*>(edtSavePFXTo), edtPassword,
        edtFriendlyName})
    edit->clear();
  edtCertFile->setFocus();
}

// ---- PEM to PKCS#12 -----------------------------------------------------------------------

void TfrmMain::Button5Click() {
  // Required fields come first, then the input files, then OpenSSL, so the converter is called
  // only after these checks have passed.
  CheckRequired(edtCertFile->text(), QStringLiteral("Certificate File"));
  CheckRequired(edtPrivateKeyFile->text(), QStringLiteral("Private Key File"));
  CheckRequired(edtSavePFXTo->text(), QStringLiteral("Save To"));
  const QString certName = TrimText(edtCertFile->text());
  CheckInputFile(certName, QStringLiteral("Certificate File"));
  const QString keyName = TrimText(edtPrivateKeyFile->text());
  CheckInputFile(keyName, QStringLiteral("Private Key File"));
  // Passed on without a check, as it may be empty.
  const QString caNames = TrimText(edtCAFiles->text());
  RequireOpenSSL();
  // The output takes the certificate's file name and the chosen folder: "/certs/site.crt" saved to
  // "/out" gives "/out/site.pfx".
  const QString outName = WithTrailingDelimiter(TrimText(edtSavePFXTo->text())) +
                          ChangeFileExt(FilePart(certName), QStringLiteral(".pfx"));

  // A protected key asks for its pass phrase in a masked input box.
  const TPassphraseProvider askPassPhrase = [this](const std::string& AFileName,
                                                   std::string& APassPhrase) {
    // The lambda returns false when the input box is dismissed and leaves APassPhrase as it was.
    QString value;
    if (!InputQuery(QStringLiteral("Private Key File"),
                    QStringLiteral("Pass phrase of the private key file \"%1\":")
                        .arg(QString::fromStdString(AFileName)),
                    value, true))
      return false;
    APassPhrase = ToOpenSSLText(value);
    // Overwrites the typed characters in value; APassPhrase already holds its own converted copy.
    value.fill(QChar(0));
    return true;
  };
  TX509CertificateConverter::ConvertPEMToPKCS12(
      ToOpenSSLText(certName), ToOpenSSLText(keyName), ToOpenSSLText(outName),
      ToOpenSSLText(caNames), ToOpenSSLText(edtPassword->text()),
      ToOpenSSLText(edtFriendlyName->text()), askPassPhrase);

  // Success is judged by the file itself: an output that is empty is reported as a failure even
  // though the converter threw nothing.
  if (FileSize64(outName) > 0)
    ShowInfo(QStringLiteral("Certificate file \"%1\" successfully created.").arg(outName));
  else
    ShowError(QStringLiteral("Failed to create certificate file \"%1\".").arg(outName));
}

}  // namespace kv
