// TfrmMain: the program's one window. Its controls come from the layout resource "TFRMMAIN"
// (read through KVComponentStreamReader, built by TKVUiLoader) and are members under their
// layout names. The handlers of each page live in their own file:
//   uMain.cpp             frame: creation, size, page switching, about page, helpers
//   uMainGenerate.cpp     keys, self-signed certificates and requests; binding of OpenSSL
//   uMainConvert.cpp      PEM to DER and PKCS#12
//   uMainLetsEncrypt.cpp  Let's Encrypt request
//   uMainStores.cpp       certificate stores
//   uMainBindings.cpp     SSL bindings
//   uMainTrust.cpp        trusting a certificate as a root of the machine
//   uMainDeploy.cpp       installing and binding an obtained certificate
//   uMainRenewals.cpp     the Renewals page (KVRenewalsPage) and the bindings' Check
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KVDialogs.h"
#include "KVWebServer.h"

class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QTabBar;
class QTabWidget;

namespace kv {

struct CERT_ID;

class TKVActivityIndicator;
class TKVBindingList;
class TKVStoreLists;
class TKVButtonedEdit;
struct TKVLEResultFiles;
enum class TKVCertKeyType;
class TKVImage;
class TKVListItem;
class TKVListView;
class TKVRenewalsPage;
class TKVResourceModule;
struct TDeployReport;
struct TKVLEResultFiles;
struct TKVRenewalConf;

// The application's title: the title of the default error report.
inline constexpr char kApplicationTitle[] = "KVCertificateManager";

// Settings of the build (KVBuildConfig.h), read in one unit so that a changed setting
// recompiles that unit alone: the machine data folder and the crypto library's file name.
std::string BuildMachineDataDir();
std::string BuildOpenSSLLibrary();

// Facts of the environment the window works in. The program uses the defaults; tests point
// them at temporary folders.
struct TKVAppEnvironment {
  // Root of the machine's certificate stores and SSL binding table.
  std::string MachineDataDir = BuildMachineDataDir();
  // The program's folder, ending with "/"; empty: TKVAppInfo's.
  std::string AppPath;
  // File name of the crypto library bound at run time.
  std::string OpenSSLLibrary = BuildOpenSSLLibrary();
  // The module holding the layout resource; null: the program's own.
  const TKVResourceModule* Resources = nullptr;
  // Called with the step's number (7 to 11) before each start-up step of FormCreate that
  // binds a subsystem; what it raises counts as that step's failure.
  std::function<void(int step)> OnStartupStep;
  // Whether this process may change the machine data folder; empty: asked of the file system
  // (CanChangeMachineData).
  std::optional<bool> MachineDataChangeable;
  // The user's data and documents folders, ending with "/"; empty: the system's (XDG).
  std::string UserDataDir;
  std::string DocumentsDir;
};

// Page indexes of pcMain.
enum TKVPage : int {
  pgStores = 0,
  pgLetsEncrypt = 1,
  pgGenerate = 2,
  pgConvert = 3,
  pgBindings = 4,
  pgAddBinding = 5,
  pgAbout = 6,
  pgRenewals = 7,  // added by the window itself (KVRenewalsPage)
};

// Shows the hourglass cursor and lets the window process pending messages; the cursor comes
// back when the holder goes out of scope, also on an error.
class TKVHourglass {
 public:
  TKVHourglass();
  ~TKVHourglass();
  TKVHourglass(const TKVHourglass&) = delete;
  TKVHourglass& operator=(const TKVHourglass&) = delete;
};

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // Reads the layout and runs FormCreate. Raises Exception when the layout resource is
  // missing or cannot be deciphered, inflated or built; errors of FormCreate's steps are
  // reported instead.
  explicit TfrmMain(IKVDialogs& dialogs, TKVAppEnvironment environment = {},
                    QWidget* parent = nullptr);
  ~TfrmMain() override;

  // ---- Frame
  QWidget* frmMain;  // the layout's root
  QFrame* pnl1;
  QWidget* pnlLinks;
  TKVImage* Image1;
  TKVActivityIndicator* ActivityIndicator1;
  QTabWidget* pcMain;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QWidget* TabSheet4;
  QWidget* tabSSLBinding;
  QWidget* tabAddBinding;
  QWidget* tabAbout;
  // Links of the side panel.
  QPushButton* Label1;
  QPushButton* btnInstall;
  QPushButton* btnExport;
  QPushButton* btnDelete;
  QPushButton* btnProperties;
  QPushButton* btnReqLetsEncrypt;
  QPushButton* btnGenerateSelfSigned;
  QPushButton* btnGenerateCertificateRequest;
  QPushButton* btnGenerateKeyPair;
  QPushButton* btnConvertToPKCS12;
  QPushButton* btnConvertToDER;
  QPushButton* btnSslBinding;
  QPushButton* btnAddBinding;
  QPushButton* btnDeleteBinding;
  QPushButton* LinkLabel2;
  QPushButton* btnRenewals = nullptr;      // the Renewals page
  QPushButton* btnCheckBinding = nullptr;  // what the selected endpoint serves
  QAction* miCheckBinding = nullptr;
  // Dialogs (their state; they run through the dialog seam).
  TKVFileDialog OpenDialog1{TKVFileDialog::TKind::Open};
  TKVFileDialog SaveDialog1{TKVFileDialog::TKind::Save};
  TKVFolderDialog SaveDirDlg;

  // ---- Page 0: certificate stores
  QTabBar* tcStores;
  TKVListView* lvCerts;     // subject, issuer, expiry, serial number, thumbprint
  QLineEdit* edCertFilter;  // filters lvCerts by any column (Ctrl+F)
  QMenu* popupCert;
  QAction* miProperties;
  QAction* Export1;
  QAction* Delete1;
  QAction* CopyThubmnailtoClipboard1;
  QAction* miTrustAsRoot;
  QPushButton* btnTrustAsRoot;

  // ---- Page 1: Let's Encrypt
  QGroupBox* GroupBox1;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label24;
  QComboBox* cbACME;  // item 0 production, item 1 staging
  QLineEdit* edDomain;
  QCheckBox* cbIncludeWWW;
  QLineEdit* edEmail;
  TKVButtonedEdit* edWorkingDir;
  TKVButtonedEdit* edChallengeDir;
  QComboBox* cbWebServerType;  // item 1: the server that also wants cert.pem, root.pem, key.pem
  QCheckBox* cbDebugLog;
  QPushButton* Button1;
  QPushButton* Button2;

  // ---- Page 2: generation
  QGroupBox* gb2;
  QLabel* Label8;
  QLabel* Label9;
  QLabel* Label10;
  QLabel* Label11;
  QLabel* Label12;
  QLabel* Label13;
  QLabel* Label14;
  QLabel* Label15;
  QComboBox* cbCountryCode;
  QLineEdit* edState;
  QLineEdit* edCity;
  QLineEdit* edOrganization;
  QLineEdit* edOrganizationalUnit;
  QLineEdit* edDomain2;
  QCheckBox* cbIncludeWWW2;
  QLineEdit* edEmail2;
  TKVButtonedEdit* edSaveRequestTo;
  QPushButton* Button3;
  QPushButton* Button4;

  // ---- Page 3: conversion
  QGroupBox* GroupBox2;
  QLabel* Label16;
  QLabel* Label17;
  QLabel* Label18;
  QLabel* Label19;
  QLabel* Label20;
  QLabel* Label23;
  TKVButtonedEdit* edtCertFile;
  TKVButtonedEdit* edtPrivateKeyFile;
  TKVButtonedEdit* edtCAFiles;
  TKVButtonedEdit* edtSavePFXTo;
  QLineEdit* edtPassword;
  QLineEdit* edtFriendlyName;
  QPushButton* Button5;
  QPushButton* Button6;

  // ---- Pages 4 and 5: SSL bindings
  TKVListView* lvBindings;     // endpoint, subject, thumbprint, application id, store
  QLineEdit* edBindingFilter;  // filters lvBindings by any column (Ctrl+F)
  QMenu* popupBindings;
  QAction* MenuItem1;
  QAction* MenuItem3;
  QAction* N1;  // separator
  QAction* ShowCertificate1;
  QPushButton* Label2;
  QComboBox* cbIpOrHostName;  // item 0 host name, item 1 IP address
  QLineEdit* edtIpAddrOrHostName;
  QLineEdit* edtPortNumber;
  TKVButtonedEdit* edtThumbprint;
  TKVButtonedEdit* edtAppId;
  QPushButton* Button7;
  QPushButton* Button8;
  class TKVWebServerChoice* cbBindWebServer = nullptr;  // made by AddWebServerChoices

  // ---- Page 6: about
  TKVImage* Image2;
  TKVImage* Image3;
  QGroupBox* GroupBox4;
  QLabel* StaticText1;
  QLabel* StaticText2;
  QLabel* StaticText3;
  QLabel* StaticText4;
  QLabel* StaticText5;
  QLabel* StaticText6;
  QLabel* StaticText7;
  QPushButton* btnVelmoraLink;
  QPushButton* LinkLabel1;
  QPushButton* LinkLabel3;
  QPushButton* LinkLabel4;
  QPushButton* LinkLabel5;

  // ---- Shared helpers (user-interface thread only)
  void ShowInfo(const QString& AMessage);
  void ShowWarning(const QString& AMessage);
  void ShowError(const QString& AMessage);
  // Yes/No box; True only for Yes.
  bool Confirm(const QString& AMessage, TMsgDlgBtn ADefaultButton);
  static QString SystemErrorText(uint32_t ACode);
  // Size of the file; -1 when it cannot be opened (or is a folder).
  static int64_t FileSize64(const QString& AFileName);
  // Raises Exception "<caption> must be informed" when the text is empty after trimming
  // blanks and control characters.
  static void CheckRequired(const QString& AText, const QString& ACaption);
  // Raises Exception "<caption> "<file>" does not exist" or "... is an empty file".
  static void CheckInputFile(const QString& AFileName, const QString& ACaption);
  static bool IsWin81OrLater();
  void ShowPage(int AIndex);

  // The default error report: an error box titled with the application's title, holding
  // the innermost error's message with the full-stop rule; EAbort shows nothing.
  void HandleException(std::exception_ptr AError) noexcept;
  // The text the default error report shows for an error; nothing for EAbort.
  static std::optional<QString> ErrorReportText(std::exception_ptr AError);
  // Runs a handler; what it raises goes to the default error report.
  void RunHandler(const std::function<void()>& AHandler) noexcept;

  // Dialogs through the seam.
  bool Execute(TKVFileDialog& ADialog);
  bool Execute(TKVFolderDialog& ADialog);
  bool InputQuery(const QString& ACaption, const QString& APrompt, QString& AValue, bool AMasked);
  void SetClipboardText(const QString& AText);
  void OpenURL(const QString& AURL);
  IKVDialogs& Dialogs() const { return FDialogs; }
  const TKVAppEnvironment& Environment() const { return FEnvironment; }
  // The program's folder, ending with "/" (the environment's, else the executable's).
  std::string AppPath() const;
  // False when the machine data folder cannot be changed by this process: the changing
  // actions are then disabled and the window said so at start.
  bool MachineDataChangeable() const { return FMachineDataChangeable; }
  // The text of the start-up notice shown when the machine data folder cannot be changed.
  QString MachineRightsNotice() const;
  // What a service of cbACME is (its address, or a typed one), and what each web server type
  // makes the request write: the notes under the two boxes and their items' tooltips.
  static QString ACMEServiceNote(const QString& AService);
  static QString WebServerTypeNote(int AIndex);
  // The button that Enter runs on a page; null for a page without one.
  QPushButton* MainButton(int APage) const;
  // The busy indicator shown beside a button while the work it started runs; null until the
  // button first started some.
  TKVActivityIndicator* BesideIndicator(const QAbstractButton* AButton) const;

  // Connects a signal of the layout to a handler through RunHandler.
  void OnClick(QAbstractButton* AButton, void (TfrmMain::*AHandler)());
  void OnTriggered(QAction* AAction, void (TfrmMain::*AHandler)());
  void OnRightButton(TKVButtonedEdit* AEdit, void (TfrmMain::*AHandler)(QObject*));

 public slots:
  // ---- Frame (uMain.cpp)
  void FormCreate();
  void FormResize();
  void LinkLabel2Click();
  void Image1Click();
  void btnVelmoraLinkClick();
  void LinkLabel3Click();
  void LinkLabel1Click();
  void LinkLabel4Click();
  void LinkLabel5Click();
  void Image3Click();

  // ---- Generation (uMainGenerate.cpp)
  void btnGenerateKeyPairClick();
  void btnGenerateCertificateClick();
  void btnGenerateCertificateReqClick();
  void Button3Click();
  void Button4Click();
  void edSaveRequestToRightButtonClick(QObject* Sender);

  // ---- Conversion (uMainConvert.cpp)
  void btnConvertToDERClick();
  void btnConvertToPKCS12Click();
  void edtCertFileRightButtonClick(QObject* Sender);
  void edtPrivateKeyFileRightButtonClick(QObject* Sender);
  void edtCAFilesRightButtonClick(QObject* Sender);
  void edtSavePFXToRightButtonClick(QObject* Sender);
  void Button5Click();
  void Button6Click();

  // ---- Let's Encrypt (uMainLetsEncrypt.cpp)
  void btnReqLetsEncryptClick();
  void Button1Click();
  void Button2Click();
  void edWorkingDirRightButtonClick(QObject* Sender);
  void edChallengeDirRightButtonClick(QObject* Sender);
  void cbDebugLogClick();

  // ---- Certificate stores (uMainStores.cpp)
  void tcStoresChange();
  void lvCertsColumnClick(int Column);
  void tbInstallClick();
  void tbExportClick();
  void tbDeleteClick();
  void miPropertiesClick();
  void CopyThubmnailtoClipboard1Click();
  void Label1Click();
  // ---- Trust (uMainTrust.cpp)
  void miTrustAsRootClick();
  void miRevokeClick();  // uMainRevoke.cpp
  // The identity of the certificate list's selected row, or null when no row is selected.
  const CERT_ID* SelectedCertificateId() const;

  // ---- SSL bindings (uMainBindings.cpp)
  void btnSslBindingClick();
  void btnAddBindingClick();
  void btnDeleteBindingClick();
  void ShowCertificate1Click();
  // The binding list's "Request a certificate for this address" (uMainBindingRequest.cpp).
  void AddBindingRequestAction();
  void RequestForSelectedAddress();
  void lvBindingsColumnClick(int Column);
  void Button7Click();
  void edtThumbprintRightButtonClick(QObject* Sender);
  void edtAppIdRightButtonClick(QObject* Sender);
  void cbIpOrHostNameChange();

  // ---- Renewals (uMainRenewals.cpp)
  void btnRenewalsClick();
  void btnCheckBindingClick();

 public:
  // Sort orders of the two lists (negative: Item1 first).
  int lvCertsCompare(TKVListItem* Item1, TKVListItem* Item2);
  int lvBindingsCompare(TKVListItem* Item1, TKVListItem* Item2);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Enter that no field took runs the page's main button (or the focused button).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend struct TfrmMainTestPeer;

  // ---- State, in declaration order; zero, False or empty until FormCreate.
  int32_t FMinWidth = 0;
  int32_t FMinHeight = 0;
  bool FIsWin81 = false;
  std::atomic<bool> FAborted{false};  // also read by the Let's Encrypt worker
  QString FWorkingDir;
  QString FChallengeDir;
  bool FIsSelfSignedCert = false;
  bool Descending = false;
  int32_t SortedColumn = 0;
  int32_t SortedColumnBinding = 0;
  int32_t FSavedPage = 0;

  IKVDialogs& FDialogs;
  TKVAppEnvironment FEnvironment;
  bool FMachineDataChangeable = true;
  // The button whose click handler is running, and the one whose work the busy indicator shows.
  QAbstractButton* FClickedButton = nullptr;
  QAbstractButton* FWorkButton = nullptr;
  QHash<const QAbstractButton*, TKVActivityIndicator*> FBesideIndicators;
  QScrollArea* FLinksScroll = nullptr;  // the side panel's links, scrolled when they do not fit
  // The rows of the store tabs read so far, and the binding list as last listed.
  std::unique_ptr<TKVStoreLists> FStoreLists;
  std::unique_ptr<TKVBindingList> FBindingList;
  int FLinksTop = 0;  // where the layout puts them

  // ---- Renewals (uMainRenewals.cpp): the page, its link, the bindings' Check.
  void AddRenewalsPage();
  TKVRenewalsPage* FRenewalsPage = nullptr;

  // ---- Frame (uMain.cpp)
  void LoadLayout();
  void BindControls();
  void ConnectFrame();
  void DecorateFrame();
  // The minimum tracking size (FMinWidth, FMinHeight).
  void ApplyMinTrackSize();
  void MessageBox(const QString& ATitle, const QString& AMessage, TMsgDlgType AType);
  // Without the rights on the machine data folder: the actions that change it are disabled,
  // and a notice is shown once when the message loop first runs.
  void ApplyMachineRights();
  // The buttons and menu items whose handlers change the machine data folder.
  QList<QObject*> MachineChangingControls() const;
  // Keys of the window and the lists, the side panel's mnemonics, the list filters.
  void ConnectKeyboard();
  void AssignLinkMnemonics();
  void DescribeLetsEncryptChoices();
  // The indicator beside the button that started the work follows ActivityIndicator1, and the
  // button is disabled while it runs.
  void FollowBusyIndicator(bool AOn);
  // ActivityIndicator1 while a button's click runs (its end gives the button back), else null.
  TKVActivityIndicator* BusyIndicatorForWork() const {
    return FClickedButton ? ActivityIndicator1 : nullptr;
  }
  void EndClick(QAbstractButton* AButton);

  // ---- Generation (uMainGenerate.cpp)
  void ConnectGeneratePage();
  void InitOpenSSLStep();  // FormCreate step 7
  // Before the layout is read: initialises OpenSSL ahead of the program's first use of it.
  void InitOpenSSLEarly() noexcept;
  void SetGenerationMode(bool ASelfSigned);
  void GenerateKeyPairFiles(const QString& ADir);
  void GenerateCertificateFiles(const QString& ADir, bool ASelfSigned);
  void CreateSelfSignedCertificate();
  void CreateCertificateRequest();

  // ---- Conversion (uMainConvert.cpp)
  void ConnectConvertPage();
  bool SelectOpenFile(const QString& AFilter, const QString& ATitle);
  bool PickFileInto(QLineEdit* AEdit, const QString& AFilter, const QString& ADefaultFileName,
                    const QString& ATitle);
  void ConvertFileToDER(const QString& APEMFileName, const QString& ADERFileName);

  // ---- Let's Encrypt (uMainLetsEncrypt.cpp)
  void ConnectLetsEncryptPage();
  void LoadLetsEncryptDefaults();  // FormCreate step 11
  void RequestLECertificate();
  bool ConfirmChallengeFiles(const QString& AFileNames);
  // The certificate key type chosen on the page.
  TKVCertKeyType SelectedKeyType() const;
  // The end handler; `AFiles` names what a successful request wrote (null otherwise).
  void LERequestEnded(std::exception_ptr AError, const TKVLEResultFiles* AFiles = nullptr);

  // ---- Certificate stores (uMainStores.cpp)
  void ConnectStoresPage();
  void FillStoreTabsStep();  // FormCreate step 8 (step 9 is tcStoresChange)
  void ConnectTrustActions();
  void ConnectRevokeAction();
  // The rows of the distribution's trust anchors say that they are read-only.
  void MarkTrustAnchorRows();
  // Shows the problems of a deployment (failed hooks, a certificate without its key) in one
  // warning; nothing when there are none.
  void ReportDeployProblems(const TDeployReport& AReport);
  // After a successful request: asks once whether to install the obtained certificate with its
  // key and chain into "MY" and bind the request's names on port 443; Yes does it, marks the
  // request for renewal with what it bound, and shows what was done.
  void OfferInstallAndBind(const TKVLEResultFiles& AFiles, const TKVRenewalConf& ARequest);

  // ---- SSL bindings (uMainBindings.cpp)
  void ConnectBindingsPage();
  // Lists the bindings again unless the list as last listed still holds (nothing changed on
  // disk since).
  void LoadBindingList();
  // FormCreate step 10: the bindings are listed when their page is first shown.
  void PrepareBindingList();
  // Sorts the binding list when a sort was chosen.
  void SortBindingList();

  // ---- Web servers of this machine (uMainWebServer.cpp)
  // The "Web server" choices of the binding page and of the install-and-bind step.
  void AddWebServerChoices();
  // Sites for bound endpoints (AKind None: a reload of the servers that name their files);
  // failures become problems of the report.
  TDeployReport ServeBound(TWebServerKind AKind, const std::vector<TSiteRequest>& ASites);
  TDeployReport RemoveServedSites(const TDeployEndpoint& AEndpoint);
  // One message with what the web servers did; nothing when they did nothing.
  void ShowWebServerReport(const TDeployReport& AReport);
  class TKVWebServerChoice* cbLEServeWith = nullptr;
  class TKVProfileBox* cbLEProfile = nullptr;  // made by ConnectLetsEncryptPage
};

}  // namespace kv
