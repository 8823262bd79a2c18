// Let's Encrypt page: one ACME request on a worker thread, its challenge prompt and its end.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::ConnectLetsEncryptPage() {
  OnClick(btnReqLetsEncrypt, &TfrmMain::btnReqLetsEncryptClick);
  OnClick(Button1, &TfrmMain::Button1Click);
  OnClick(Button2, &TfrmMain::Button2Click);
  OnRightButton(edWorkingDir, &TfrmMain::edWorkingDirRightButtonClick);
  OnRightButton(edChallengeDir, &TfrmMain::edChallengeDirRightButtonClick);
  // clicked: the user's clicks only, not a state set by the program.
  OnClick(cbDebugLog, &TfrmMain::cbDebugLogClick);
}

void TfrmMain::LoadLetsEncryptDefaults() {
  // The defaults and last settings land with the Let's Encrypt page.
}

void TfrmMain::btnReqLetsEncryptClick() {
  ShowPage(pgLetsEncrypt);
}

void TfrmMain::Button1Click() {
  // The request lands with the Let's Encrypt page.
}

void TfrmMain::Button2Click() {
  // Abort and return land with the Let's Encrypt page.
}

void TfrmMain::edWorkingDirRightButtonClick(QObject* /*Sender*/) {
  // The folder dialog lands with the Let's Encrypt page.
}

void TfrmMain::edChallengeDirRightButtonClick(QObject* /*Sender*/) {
  // The folder dialog lands with the Let's Encrypt page.
}

void TfrmMain::cbDebugLogClick() {
  // The warning lands with the Let's Encrypt page.
}

void TfrmMain::RequestLECertificate() {}

bool TfrmMain::ConfirmChallengeFiles(const QString& /*AFileNames*/) {
  return false;
}

void TfrmMain::LERequestEnded(std::exception_ptr /*AError*/) {}

}  // namespace kv
