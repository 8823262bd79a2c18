/*
 * Holds the state of one certificate request and turns it into signed ACME posts. The setters fill
 * in address, domain, folders and binding, and some of them save the configuration at once. A post
 * starts with BuildPayload, which makes the encoded body; SignedPost then wraps it in a protected
 * header and a signature made with the account key, and hands it to the transport. The form of the
 * address decides how names are split and whether profiles and replacements apply. The working
 * folder must be set before the key, the log or the configuration is used, since their paths are
 * built by plain concatenation.
 */
#include "KVLEClasses.h"

#include <algorithm>
#include <filesystem>

#include "KV.Common.AppInfo.h"
#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"
#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"
#include "KVLEAccountBinding.h"
#include "KVLEBase64Url.h"
#include "KVLEChallengeRules.h"
#include "KVLEChecks.h"
#include "KVLEDirectory.h"
#include "KVLEIdentifiers.h"
#include "KVLEInternal.h"
#include "KVLELog.h"
#include "KVLEProfiles.h"
#include "KVLERenewalConf.h"
#include "KVLEResult.h"
#include "KVLESigner.h"
#include "KVLETransport.h"

namespace kv {

using le::JsonText;
using le::PlainText;

namespace {

const char kPathDelim = '/';

// Turns "conf" into "conf/" and leaves "conf/" alone. An empty path becomes "/", the root, so
// callers put in their default folder first.
std::string IncludeTrailingPathDelimiter(std::string path) {
  if (path.empty() || path.back() != kPathDelim) path += kPathDelim;
  return path;
}

// Trim of blanks and control characters, as the folder setters need.
std::string TrimFolderText(const std::string& value) {
  return Trim(value);
}

}  // namespace

// ---- Construction, reset, properties ----------------------------------------------------------

TKVLetsEncrypt::TKVLetsEncrypt() {
  InitOpenSSL();
  LoadOpenSSLLibrary();
  FSigner = std::make_unique<TKVLESigner>();
  // Client, channel and transport are built in this order because each is constructed over the one
  // before it.
  FHttpClient = std::make_unique<TKVHTTPClient>();
  FChannel = std::make_unique<TKVLEHttpChannel>(*FHttpClient);
  FTransport = std::make_unique<TKVLETransport>(*FChannel);
  // Reset uses the transport without a null check, so it has to come after the transport is made.
  Reset();
  // Transfers and their waits end as soon as the request is aborted.
  FHttpClient->SetAbortCheck([this] { return Aborted(); });
  // One connection serves the whole request.
  FHttpClient->SetKeepAlive(true);
  // These callbacks hold `this`, which stays valid because the object can be neither copied nor
  // moved. They read the fields when called, so an address or abort check set after construction
  // still counts.
  FTransport->SetAbortCheck([this] { return Aborted(); });
  FTransport->SetLog([this](const std::string& ALine) { WriteLog(ALine); });
  FTransport->SetNonceURL([this] { return NonceURL(); });
  // Registers the account again through the same code as a normal registration, with errors named
  // after New_acct.
  FTransport->SetOnAccountLost([this] { RegisterAccount("New_acct"); });
}

TKVLetsEncrypt::~TKVLetsEncrypt() {
  ReleaseKey();
  FResultWriter.reset();  // removes a certificate key that got no certificate
}

// Assigns the fields directly instead of through the setters, which would write the emptied values
// to the configuration file.
void TKVLetsEncrypt::Reset() {
  FAcmeURL.clear();
  FAcctKeyFile = kAcctKeyFileName;
  FAcctEmail.clear();
  FAcctId.clear();
  FAcctThumb.clear();
  FStatus.clear();
  FDomain.clear();
  FIncludeWWW = false;
  FFinalize.clear();
  FTransport->ClearBody();
  ReleaseKey();
  FAborted = false;
  // At 5000 ms a pause, 18 unready polls come to about 90 seconds. Other values set before a Reset
  // are lost and must be set again after it.
  FSleepTime = 5000;
  FMaxRetries = 18;
}

// Clears the values in memory only: the configuration file and a loaded account key stay as they
// are.
void TKVLetsEncrypt::ResetAcctInfo() {
  FAcctEmail.clear();
  FAcctId.clear();
  FAcctThumb.clear();
}

void TKVLetsEncrypt::SetAcctEmail(const std::string& Value) {
  // A value that differs only in letter case counts as unchanged: it is neither taken over nor
  // saved.
  if (CompareTextNoCase(Value, FAcctEmail) == 0) return;
  FAcctEmail = Value;
  SaveConfig();
}

// Stores the normalised id without saving, unlike the setters of e-mail and domain.
void TKVLetsEncrypt::SetEABKeyId(const std::string& Value) {
  FEABKeyId = EABKeyIdOf(Value);
}

void TKVLetsEncrypt::SetEABHMACKey(const std::string& Value) {
  FEABHMACKey = Value;
}

void TKVLetsEncrypt::SetEABHMACKey(const TKVSecret& Value) {
  FEABHMACKey = Value;
}

void TKVLetsEncrypt::SetDomain(const std::string& Value) {
  if (CompareTextNoCase(Value, FDomain) == 0) return;
  FDomain = Value;
  SaveConfig();
}

void TKVLetsEncrypt::SetIncludeWWW(bool Value) {
  if (Value == FIncludeWWW) return;
  FIncludeWWW = Value;
  SaveConfig();
}

bool TKVLetsEncrypt::IsPending() const {
  return CompareTextNoCase(FStatus, "pending") == 0;
}
bool TKVLetsEncrypt::IsReady() const {
  return CompareTextNoCase(FStatus, "ready") == 0;
}

bool TKVLetsEncrypt::Aborted() const {
  if (FOnCheckAborted) return FOnCheckAborted();
  return FAborted;
}

void TKVLetsEncrypt::SetAborted(bool /*Value*/) {
  FAborted = false;
}

bool TKVLetsEncrypt::IsDirectoryMode() const {
  return !FAcmeURL.empty() && FAcmeURL.back() != '/';
}

std::vector<std::string> TKVLetsEncrypt::Names() const {
  std::vector<std::string> names;
  if (IsDirectoryMode()) {
    std::string name;
    // The added blank ends the last name, so the loop needs no extra step after it. "a.com, b.com
    // a.com" gives a.com and b.com: the empty piece between comma and blank and the repeated name
    // are dropped.
    for (const char c : FDomain + " ") {
      if (c == ' ' || c == ',' || c == '\t') {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(name);
        name.clear();
      } else {
        name += c;
      }
    }
  } else {
    // Here the domain is one name as it stands, even if it holds blanks or commas.
    names.push_back(FDomain);
  }
  // The result is never empty, so callers may use front() without a check; with no domain it is an
  // empty text.
  if (names.empty()) names.push_back(std::string());
  if (FIncludeWWW) {
    const std::string www = "www." + names.front();
    if (std::find(names.begin(), names.end(), www) == names.end()) names.push_back(www);
  }
  return names;
}

void TKVLetsEncrypt::SetWorkingDir(const std::string& Value) {
  if (Value == FWorkingDir) return;
  FWorkingDir = TrimFolderText(Value);
  // A value of blanks alone gets the default here, before the delimiter is added; otherwise it
  // would turn into "/".
  if (FWorkingDir.empty()) FWorkingDir = TKVAppInfo::GetAppPath() + "acme-config";
  FWorkingDir = IncludeTrailingPathDelimiter(FWorkingDir);
  std::error_code ec;
  std::filesystem::create_directories(FWorkingDir, ec);
  // A folder that already exists is no error for create_directories, so the outcome is judged by
  // the error code and by whether a directory is there now.
  if (ec || !std::filesystem::is_directory(FWorkingDir, ec))
    RaiseLEError("SetWorkingDir", "Could not create working directory \"" + FWorkingDir + "\"");
}

void TKVLetsEncrypt::SetChallengeDir(const std::string& Value) {
  if (Value == FChallengeDir) return;
  FChallengeDir = TrimFolderText(Value);
  if (FChallengeDir.empty()) FChallengeDir = TKVAppInfo::GetAppPath() + "acme-challenge";
  FChallengeDir = IncludeTrailingPathDelimiter(FChallengeDir);
  std::error_code ec;
  std::filesystem::create_directories(FChallengeDir, ec);
  if (ec || !std::filesystem::is_directory(FChallengeDir, ec))
    RaiseLEError("SetChallengeDir",
                 "Could not create challenge directory \"" + FChallengeDir + "\"");
}

// ---- Log, errors, files ---------------------------------------------------------------------

void TKVLetsEncrypt::WriteLog(const std::string& AText) {
  if (FDebugLogEnabled) AppendLELogEntry(FWorkingDir + kLELogFileName, AText);
}

void TKVLetsEncrypt::RaiseLEError(const std::string& AMethod, const std::string& AText) const {
  RaiseLEException(AMethod, AText);
}

void TKVLetsEncrypt::RaiseHttpError(const std::string& AMethod) const {
  FTransport->RaiseHttpError(AMethod);
}

// Codes from 400 up raise, 399 and below pass. The error is built from what the transport holds,
// not from ACode, so call this before the next exchange.
void TKVLetsEncrypt::CheckHttpError(const std::string& AMethod, int32_t ACode) const {
  if (ACode >= 400) RaiseHttpError(AMethod);
}

void TKVLetsEncrypt::WriteTextFile(const std::string& AFileName, const std::string& AText) {
  // A link is refused first so that the text does not end up under a name that points elsewhere.
  if (IsSymbolicLink(AFileName))
    throw Exception("Cannot create file \"" + AFileName + "\". It is a symbolic link.");
  if (const int e = WriteFileAtomic(AFileName, AText.data(), AText.size(), 0666))
    throw Exception("Cannot create file \"" + AFileName + "\". " +
                    SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
}

// ---- base64url ---------------------------------------------------------------------------------

std::string TKVLetsEncrypt::Base64UrlEncode(const std::string& AText) {
  return Base64UrlOfBytes(AText);
}

std::string TKVLetsEncrypt::Base64ToBase64Url(const std::string& AText) {
  return Base64UrlOfBase64(AText);
}

std::string TKVLetsEncrypt::HexToBase64Url(const std::string& AHex) {
  return Base64UrlOfHex(AHex);
}

// ---- Account key, JWS -------------------------------------------------------------------------

void TKVLetsEncrypt::LoadOrGenerateKey() {
  FSigner->LoadOrGenerate(FWorkingDir + FAcctKeyFile);
}

void TKVLetsEncrypt::ReleaseKey() {
  if (FSigner) FSigner->Release();
}

std::string TKVLetsEncrypt::GetJWK() {
  LoadOrGenerateKey();
  return FSigner->JwkMembers();
}

void TKVLetsEncrypt::UpdateAcctThumb() {
  LoadOrGenerateKey();
  FAcctThumb = FSigner->Thumbprint();
}

std::string TKVLetsEncrypt::JwkProtectedHeader(const std::string& AURL, const std::string& ANonce) {
  // The signer gives the JWK's members without braces; they are added below to parse them into a
  // nested object. The ordered JSON type keeps the members in the order written.
  const std::string jwk = GetJWK();
  const nlohmann::ordered_json header = {{"alg", TKVLESigner::kAlgorithm},
                                         {"jwk", nlohmann::ordered_json::parse("{" + jwk + "}")},
                                         {"nonce", ANonce},
                                         {"url", AURL}};
  return Base64UrlEncode(JsonText(header));
}

std::string TKVLetsEncrypt::KidProtectedHeader(const std::string& AKid, const std::string& AURL,
                                               const std::string& ANonce) {
  const nlohmann::ordered_json header = {
      {"alg", TKVLESigner::kAlgorithm}, {"kid", AKid}, {"nonce", ANonce}, {"url", AURL}};
  return Base64UrlEncode(JsonText(header));
}

std::string TKVLetsEncrypt::LE_get_signature(const std::string& AProtected,
                                             const std::string& APayload) {
  LoadOrGenerateKey();
  return FSigner->Sign(AProtected, APayload);
}

// ---- Exchanges --------------------------------------------------------------------------------

const std::string& TKVLetsEncrypt::PostResponse() const {
  return FTransport->Body();
}

const TKVNonceSource& TKVLetsEncrypt::Nonces() const {
  return FTransport->Nonces();
}

std::string TKVLetsEncrypt::ResponseHeader(const std::string& AName) const {
  return FTransport->Header(AName);
}

std::string TKVLetsEncrypt::New_nonce() {
  return FTransport->Nonce();
}

bool TKVLetsEncrypt::IsProblemAnswer(const char* AType) const {
  return FTransport->IsProblem(AType);
}

int32_t TKVLetsEncrypt::SignedPost(const std::string& AURL, bool AWithJwk,
                                   const std::string& APayload) {
  // Set anew for each post, because the address, retries and pause may have changed since the last
  // one.
  FTransport->SetReuseNonces(IsDirectoryMode());
  FTransport->SetBusyRetries(FMaxRetries, FSleepTime);
  // Header and signature are made inside the callback because the signature covers the nonce:
  // another nonce needs a new signature. KeyIdentifier() is also read there, so an account id
  // renewed in between is picked up.
  return FTransport->PostJose(AURL, !AWithJwk, [&](const std::string& ANonce) {
    const std::string header = AWithJwk ? JwkProtectedHeader(AURL, ANonce)
                                        : KidProtectedHeader(KeyIdentifier(), AURL, ANonce);
    const std::string signature = LE_get_signature(header, APayload);
    return JsonText({{"protected", header}, {"payload", APayload}, {"signature", signature}});
  });
}

int32_t TKVLetsEncrypt::RetryAfterOr(int32_t ADefault) const {
  return FTransport->RetryAfterOr(ADefault);
}

void TKVLetsEncrypt::Pause(int32_t AMilliseconds) {
  FTransport->Pause(AMilliseconds);
}

void TKVLetsEncrypt::CheckDomainName(const std::string& AMethod) const {
  // The domain becomes part of file names, so either kind of slash is refused, whatever the
  // platform.
  if (FDomain.find('/') != std::string::npos || FDomain.find('\\') != std::string::npos)
    RaiseLEError(AMethod, "The domain name must not contain a path delimiter: \"" + FDomain + "\"");
  for (const std::string& name : Names()) {
    // An IP address (RFC 8738) is validated over http-01 on the address itself.
    if (IsDirectoryMode() && !FSolver && IsIPAddress(name)) continue;
    const std::string refusal = ChallengeNameRefusal(name, FSolver.get());
    if (!refusal.empty()) RaiseLEError(AMethod, refusal);
  }
}

// "*.example.com" becomes "__example_com": the star and each dot turn into an underscore. Further
// names of the request play no part.
std::string TKVLetsEncrypt::DomainFilePart() const {
  return FastStringReplace(FastStringReplace(Names().front(), "*", "_", rfReplaceAll), ".", "_",
                           rfReplaceAll);
}

std::string TKVLetsEncrypt::BuildPayload(const std::string& AKind) {
  std::string text;
  if (AKind == "new-acct") {
    // Returned as NewAccountPayload gives it, past the encoding at the end of this method.
    return NewAccountPayload(AccountURL(), false);
  } else if (AKind == "new-order") {
    // Cleared first so that a profile from an earlier order cannot reach this one; in base mode it
    // stays empty.
    FProfileUsed.clear();
    if (IsDirectoryMode()) {
      // Must come before FDirectory->Info is read below.
      ReadDirectory();
      std::string note;
      FProfileUsed = ChooseProfile(FProfile, Names(), FDirectory->Info, note);
      // Building the payload again for a repeated order would give the same note, so it is logged
      // and kept once.
      if (!note.empty() && std::find(FNotes.begin(), FNotes.end(), note) == FNotes.end()) {
        WriteLog(note);
        FNotes.push_back(note);
      }
    }
    text =
        NewOrderPayloadText(Names(), IsDirectoryMode() ? FReplaces : std::string(), FProfileUsed);
  } else if (AKind == "finalize") {
    // Two encodings apply: the CSR's base64 becomes base64url inside the JSON, and the whole JSON
    // text is encoded again below.
    text = JsonText({{"csr", Base64ToBase64Url(GenerateCSR())}});
  } else {
    // An unknown kind gives an empty payload instead of an error.
    return {};
  }
  return Base64UrlEncode(text);
}

}  // namespace kv
