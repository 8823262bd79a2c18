// Conversion page: PEM to DER, and PEM with its key and CA certificates to PKCS#12.
#include <QLineEdit>
#include <QPushButton>

#include "KVWidgets.h"
#include "uMain.h"

namespace kv {

void TfrmMain::ConnectConvertPage() {
  OnClick(btnConvertToDER, &TfrmMain::btnConvertToDERClick);
  OnClick(btnConvertToPKCS12, &TfrmMain::btnConvertToPKCS12Click);
  OnRightButton(edtCertFile, &TfrmMain::edtCertFileRightButtonClick);
  OnRightButton(edtPrivateKeyFile, &TfrmMain::edtPrivateKeyFileRightButtonClick);
  OnRightButton(edtCAFiles, &TfrmMain::edtCAFilesRightButtonClick);
  OnRightButton(edtSavePFXTo, &TfrmMain::edtSavePFXToRightButtonClick);
  OnClick(Button5, &TfrmMain::Button5Click);
  OnClick(Button6, &TfrmMain::Button6Click);
}

void TfrmMain::btnConvertToDERClick() {
  // PEM to DER lands with the conversion page.
}

void TfrmMain::btnConvertToPKCS12Click() {
  ShowPage(pgConvert);
  edtCertFile->setFocus();
}

void TfrmMain::edtCertFileRightButtonClick(QObject* /*Sender*/) {
  // The file dialog lands with the conversion page.
}

void TfrmMain::edtPrivateKeyFileRightButtonClick(QObject* /*Sender*/) {
  // The file dialog lands with the conversion page.
}

void TfrmMain::edtCAFilesRightButtonClick(QObject* /*Sender*/) {
  // The file dialog lands with the conversion page.
}

void TfrmMain::edtSavePFXToRightButtonClick(QObject* /*Sender*/) {
  // The folder dialog lands with the conversion page.
}

void TfrmMain::Button5Click() {
  // PEM to PKCS#12 lands with the conversion page.
}

void TfrmMain::Button6Click() {
  // The page's second button lands with the conversion page.
}

bool TfrmMain::SelectOpenFile(const QString& /*AFilter*/, const QString& /*ATitle*/) {
  return false;
}

bool TfrmMain::PickFileInto(QLineEdit* /*AEdit*/, const QString& /*AFilter*/,
                            const QString& /*ADefaultFileName*/, const QString& /*ATitle*/) {
  return false;
}

void TfrmMain::ConvertFileToDER(const QString& /*APEMFileName*/, const QString& /*ADERFileName*/) {}

}  // namespace kv
