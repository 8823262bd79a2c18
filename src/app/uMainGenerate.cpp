// Generation page: RSA key pairs, self-signed certificates and certificate requests; the
// binding of OpenSSL at start-up.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::ConnectGeneratePage() {
  OnClick(btnGenerateKeyPair, &TfrmMain::btnGenerateKeyPairClick);
  OnClick(btnGenerateSelfSigned, &TfrmMain::btnGenerateCertificateClick);
  OnClick(btnGenerateCertificateRequest, &TfrmMain::btnGenerateCertificateReqClick);
  OnClick(Button3, &TfrmMain::Button3Click);
  OnClick(Button4, &TfrmMain::Button4Click);
  OnRightButton(edSaveRequestTo, &TfrmMain::edSaveRequestToRightButtonClick);
}

void TfrmMain::InitOpenSSLStep() {
  // Binding and seeding OpenSSL lands with the toolkit.
}

void TfrmMain::btnGenerateKeyPairClick() {
  // Writing a key pair lands with the generation page.
}

void TfrmMain::btnGenerateCertificateClick() {
  ShowPage(pgGenerate);
  SetGenerationMode(true);
}

void TfrmMain::btnGenerateCertificateReqClick() {
  ShowPage(pgGenerate);
  SetGenerationMode(false);
}

void TfrmMain::SetGenerationMode(bool /*ASelfSigned*/) {
  // The mode switch lands with the generation page.
}

void TfrmMain::Button3Click() {
  // Generation lands with the generation page.
}

void TfrmMain::Button4Click() {
  // The page's second button lands with the generation page.
}

void TfrmMain::edSaveRequestToRightButtonClick(QObject* /*Sender*/) {
  // The folder dialog lands with the generation page.
}

void TfrmMain::GenerateKeyPairFiles(const QString& /*ADir*/) {}
void TfrmMain::GenerateSelfSignedFiles(const QString& /*ADir*/) {}
void TfrmMain::GenerateRequestFiles(const QString& /*ADir*/) {}
void TfrmMain::CreateSelfSignedCertificate() {}
void TfrmMain::CreateCertificateRequest() {}

}  // namespace kv
