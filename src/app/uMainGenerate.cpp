// Generation page: RSA key pairs, self-signed certificates and certificate requests; the
// binding of OpenSSL at start-up.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "KV.OpenSSL.h"
#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

namespace {

std::string ToOpenSSLText(const QString& text) {
  return text.toStdString();
}

QString WithTrailingDelimiter(const QString& dir) {
  return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

// Runs the busy indicator from construction to destruction (also when an error leaves).
class TBusyIndicator {
 public:
  explicit TBusyIndicator(TKVActivityIndicator* indicator) : FIndicator(indicator) {
    FIndicator->StartAnimation();
    QCoreApplication::processEvents();
  }
  ~TBusyIndicator() { FIndicator->StopAnimation(); }
  TBusyIndicator(const TBusyIndicator&) = delete;
  TBusyIndicator& operator=(const TBusyIndicator&) = delete;

 private:
  TKVActivityIndicator* FIndicator;
};

// The files of a key pair folder, in the order they are written.
QStringList KeyPairFileNames() {
  return {QString::fromLatin1(kPrivateKeyRSAFileName), QString::fromLatin1(kPublicKeyRSAFileName),
          QString::fromLatin1(kPrivateKeyFileName), QString::fromLatin1(kPublicKeyFileName)};
}

// Every file a self-signed certificate or a request writes, in the order they are written.
QStringList CertificateFileNames(bool ASelfSigned) {
  QStringList names = KeyPairFileNames();
  if (ASelfSigned)
    names << QString::fromLatin1(kCertKeyFileName) << QString::fromLatin1(kCertPEMFileName)
          << QString::fromLatin1(kCertDERFileName);
  else
    names << QString::fromLatin1(kCertReqFileName);  // PrivateKey.pem is among the key files
  return names;
}

// "a", "b" and "c".
QString FileListText(const QStringList& ANames) {
  QStringList quoted;
  for (const QString& name : ANames) quoted << QLatin1Char('"') + name + QLatin1Char('"');
  if (quoted.size() < 2) return quoted.join(QString());
  const QString last = quoted.takeLast();
  return quoted.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// Asks once, default No, when any of the files already exists in the folder; True when
// nothing would be replaced or the user said Yes.
bool ConfirmReplacingFiles(TfrmMain& AForm, const QString& ADir, const QStringList& ANames) {
  QStringList existing;
  for (const QString& name : ANames) {
    const QFileInfo file(WithTrailingDelimiter(ADir) + name);
    if (file.exists() && !file.isDir()) existing << name;
  }
  if (existing.isEmpty()) return true;
  const QString text = existing.size() == 1
                           ? QStringLiteral("File %1 already exists in \"%2\". Overwrite?")
                           : QStringLiteral("Files %1 already exist in \"%2\". Overwrite?");
  return AForm.Confirm(text.arg(FileListText(existing), ADir), mbNo);
}

}  // namespace

void TfrmMain::ConnectGeneratePage() {
  OnClick(btnGenerateKeyPair, &TfrmMain::btnGenerateKeyPairClick);
  OnClick(btnGenerateSelfSigned, &TfrmMain::btnGenerateCertificateClick);
  OnClick(btnGenerateCertificateRequest, &TfrmMain::btnGenerateCertificateReqClick);
  OnClick(Button3, &TfrmMain::Button3Click);
  OnClick(Button4, &TfrmMain::Button4Click);
  OnRightButton(edSaveRequestTo, &TfrmMain::edSaveRequestToRightButtonClick);
}

void TfrmMain::InitOpenSSLEarly() noexcept {
  // The layout reader's digest is the program's first use of libcrypto, and the library takes
  // the program's memory functions only before its first allocation: initialise before it. A
  // failure here is left for FormCreate, which initialises again and reports it.
  try {
    SetOpenSSLLibraryFileName(FEnvironment.OpenSSLLibrary);
    InitOpenSSL();
  } catch (...) {
  }
}

void TfrmMain::InitOpenSSLStep() {
  SetOpenSSLLibraryFileName(FEnvironment.OpenSSLLibrary);
  InitOpenSSL();
}

// ---- Key pair -----------------------------------------------------------------------------

void TfrmMain::btnGenerateKeyPairClick() {
  RequireOpenSSL();
  if (!Execute(SaveDirDlg)) return;
  const QString dir = SaveDirDlg.FileName;
  if (!ConfirmReplacingFiles(*this, dir, KeyPairFileNames())) return;
  {
    TKVHourglass hourglass;
    GenerateKeyPairFiles(dir);
  }
  ShowInfo(QStringLiteral("Key files %1 successfully created in \"%2\".")
               .arg(FileListText(KeyPairFileNames()), dir));
}

void TfrmMain::GenerateKeyPairFiles(const QString& ADir) {
  TRSAKeyPair pair;
  pair.SetPassword({});
  pair.GenerateNew();
  pair.WriteKeysToDefaultFiles(ToOpenSSLText(ADir));
}

// ---- Self-signed certificates and requests ------------------------------------------------

void TfrmMain::btnGenerateCertificateClick() {
  ShowPage(pgGenerate);
  SetGenerationMode(true);
}

void TfrmMain::btnGenerateCertificateReqClick() {
  ShowPage(pgGenerate);
  SetGenerationMode(false);
}

void TfrmMain::SetGenerationMode(bool ASelfSigned) {
  if (ASelfSigned == FIsSelfSignedCert) return;
  FIsSelfSignedCert = ASelfSigned;
  gb2->setTitle(ASelfSigned ? QStringLiteral("Generate Self-Signed Certificate")
                            : QStringLiteral("Generate Certificate Request"));
}

void TfrmMain::Button3Click() {
  if (FIsSelfSignedCert)
    CreateSelfSignedCertificate();
  else
    CreateCertificateRequest();
}

// Clears the subject fields; the folder stays.
void TfrmMain::Button4Click() {
  cbCountryCode->setCurrentIndex(-1);
  cbCountryCode->setEditText(QString());
  for (QLineEdit* edit :
       {edState, edCity, edOrganization, edOrganizationalUnit, edDomain2, edEmail2})
    edit->clear();
  cbIncludeWWW2->setChecked(false);
  cbCountryCode->setFocus();
}

void TfrmMain::edSaveRequestToRightButtonClick(QObject* /*Sender*/) {
  if (Execute(SaveDirDlg)) edSaveRequestTo->setText(WithTrailingDelimiter(SaveDirDlg.FileName));
}

namespace {

// The page's fields into the certificate object, as typed.
void FillSubject(TfrmMain& form, TX509Certificate& cert) {
  cert.SetCountryCode(ToOpenSSLText(form.cbCountryCode->currentText().left(2)));
  cert.SetState(ToOpenSSLText(form.edState->text()));
  cert.SetCity(ToOpenSSLText(form.edCity->text()));
  cert.SetOrganization(ToOpenSSLText(form.edOrganization->text()));
  cert.SetOrganizationalUnit(ToOpenSSLText(form.edOrganizationalUnit->text()));
  cert.SetCommonName(ToOpenSSLText(form.edDomain2->text()));
  if (form.cbIncludeWWW2->isChecked())
    cert.SetAltName(ToOpenSSLText(QStringLiteral("www.") + form.edDomain2->text()));
  cert.SetEmailAddress(ToOpenSSLText(form.edEmail2->text()));
}

}  // namespace

void TfrmMain::GenerateCertificateFiles(const QString& ADir, bool ASelfSigned) {
  const std::string dir = ToOpenSSLText(ADir);
  TRSAKeyPair pair;
  pair.SetPassword({});
  pair.GenerateNew();
  pair.WriteKeysToDefaultFiles(dir);
  TX509Certificate cert(pair.Key());  // freed before the pair
  FillSubject(*this, cert);
  if (ASelfSigned) {
    cert.GenerateNewSelfSigned();
    cert.WriteCertificateFile(dir, true);
  } else {
    cert.GenerateRequest();
    cert.WriteCertificateRequest(dir, true);
  }
}

namespace {

// The checks of the generation page, in order, then the folder.
void CheckGenerationFields(TfrmMain& form) {
  TfrmMain::CheckRequired(form.cbCountryCode->currentText(), QStringLiteral("Country Code"));
  TfrmMain::CheckRequired(form.edCity->text(), QStringLiteral("City"));
  TfrmMain::CheckRequired(form.edOrganization->text(), QStringLiteral("Organization"));
  TfrmMain::CheckRequired(form.edOrganizationalUnit->text(), QStringLiteral("Organization Unit"));
  TfrmMain::CheckRequired(form.edDomain2->text(), QStringLiteral("Domain"));
  TfrmMain::CheckRequired(form.edEmail2->text(), QStringLiteral("Account E-mail"));
  TfrmMain::CheckRequired(form.edSaveRequestTo->text(), QStringLiteral("SaveTo Directory"));
  // The names go into the subjectAltName: host names only, checked before anything is made.
  const std::string domain = ToOpenSSLText(form.edDomain2->text());
  CheckHostName(domain, "Domain");
  if (form.cbIncludeWWW2->isChecked()) CheckHostName("www." + domain, "Alternative name");
  RequireOpenSSL();
  const QString dir = form.edSaveRequestTo->text();
  if (!QDir().mkpath(dir))
    throw Exception(QStringLiteral("Cannot create directory \"%1\"").arg(dir).toStdString());
}

}  // namespace

void TfrmMain::CreateSelfSignedCertificate() {
  CheckGenerationFields(*this);
  const QString dir = edSaveRequestTo->text();
  const QStringList files = CertificateFileNames(true);
  if (!ConfirmReplacingFiles(*this, dir, files)) return;
  TBusyIndicator busy(ActivityIndicator1);
  GenerateCertificateFiles(dir, true);
  ShowInfo(QStringLiteral("Certificate file \"Cert.pem\" successfully created.\r\n"
                          "Files written to \"%1\": %2.")
               .arg(dir, FileListText(files)));
}

void TfrmMain::CreateCertificateRequest() {
  CheckGenerationFields(*this);
  const QString dir = edSaveRequestTo->text();
  const QStringList files = CertificateFileNames(false);
  if (!ConfirmReplacingFiles(*this, dir, files)) return;
  TBusyIndicator busy(ActivityIndicator1);
  GenerateCertificateFiles(dir, false);
  ShowInfo(QStringLiteral("Certificate file \"CertReq.pem\" successfully created.\r\n"
                          "Files written to \"%1\": %2.")
               .arg(dir, FileListText(files)));
}

}  // namespace kv
