// The ACME v2 client: one certificate request as a TKVLetsEncrypt object, with its
// configuration file "LE_Config.ini", its debug log "LE.log", the account key and the signed
// requests, and the driver that runs a whole request on a worker thread.
//
// The CA is named by an address. One that ends in "/" is the base address of a Let's Encrypt
// style service: its endpoints are that address followed by "new-nonce", "new-acct" and
// "new-order". Any other address is the URL of an RFC 8555 directory, which names the
// endpoints; the account URL is then the key identifier as it is, and the order is polled at
// its own URL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KV.Common.RTL.h"
#include "KV.Common.Secret.h"
#include "KV.Common.WorkerThread.h"
#include "KV.HTTP.Client.h"
#include "KVLEChallengeSolver.h"
#include "KVLEDirectory.h"
#include "KVLEErrors.h"
#include "KVLENonce.h"
#include "KVLETransport.h"

namespace kv {

class TKVLEResultWriter;
class TKVLESigner;

// Full names of the files a successful request wrote (d = the domain's file part).
struct TKVLEResultFiles {
  std::string Certificate;  // d ".crt": the issued certificate
  std::string Chain;        // "LE.crt": every certificate after the first
  std::string FullChain;    // d "-fullchain.pem": the issued certificate and its chain
  std::string PrivateKey;   // d "_private.pem": the certificate's key
};

// The account key's file in a request's working folder.
inline constexpr const char* kAcctKeyFileName = "LE_Account_Cert_4096.pem";

// Base addresses of Let's Encrypt's ACME v2 services.
inline constexpr const char* kLEProductionURL = "https://acme-v02.api.letsencrypt.org/acme/";
inline constexpr const char* kLEStagingURL = "https://acme-staging-v02.api.letsencrypt.org/acme/";
// The address a configuration file without "url" stands for.
inline constexpr const char* kLEDefaultURL = kLEStagingURL;

// The key types of a certificate key, with their names in "LE_Config.ini" and renewal files.
enum class TKVCertKeyType { RSA4096, ECDSAP256 };
inline constexpr const char* kKeyTypeRSA4096 = "rsa4096";
inline constexpr const char* kKeyTypeECDSAP256 = "ecdsa-p256";
const char* KeyTypeName(TKVCertKeyType AType);
// The key type of a name; false for an unknown name.
bool KeyTypeFromName(const std::string& AName, TKVCertKeyType& AType);

using TKVCheckAbortedFunc = std::function<bool()>;
using TKVReceiveChallengeFunc = std::function<bool(const std::string& AFileNames)>;

class TKVLetsEncrypt {
 public:
  // Binds and initialises libcrypto, resets the fields; touches no file.
  TKVLetsEncrypt();
  ~TKVLetsEncrypt();
  TKVLetsEncrypt(const TKVLetsEncrypt&) = delete;
  TKVLetsEncrypt& operator=(const TKVLetsEncrypt&) = delete;

  // Clears the request's values (not the folders, flags, callbacks, lists or certificate URL)
  // and releases a held account key; writes no file.
  void Reset();
  void ResetAcctInfo();

  // Reads "LE_Config.ini" of the working folder into the object; assigns without saving.
  void LoadConfig(bool ALoadOrder);
  // The page's values from "LE_Config.ini" in `WorkingDir` (ending with a delimiter), with
  // their defaults when the file or a key is missing. Only reads.
  static void ReadUIConfig(const std::string& WorkingDir, std::string& AcmeURL, std::string& Email,
                           std::string& Domain, bool& IndyServer, bool& IncludeWWW);
  // The certificate key type stored there ("LE" "key_type"), RSA 4096 when it is missing or
  // unknown. Only reads.
  static TKVCertKeyType ReadUIKeyType(const std::string& WorkingDir);
  // The EAB key id stored there ("LE" "eab_kid"), empty when it is missing. Only reads.
  static std::string ReadUIEABKeyId(const std::string& WorkingDir);

  // A fresh nonce; the empty text, without any request, when the abort check says stop.
  std::string New_nonce();
  // Creates the account or finds the existing one for the account key.
  void New_acct();
  // Places the order and drives it to the downloaded certificate files.
  void New_order();
  // Sends the certificate request to the finalize URL and downloads the certificate.
  void LE_aux_finalize();
  // Revocation is not offered: no effect.
  void Revoke_cert() {}

  const std::string& AcmeURL() const { return FAcmeURL; }
  void SetAcmeURL(const std::string& Value) { FAcmeURL = Value; }
  const std::string& AcctEmail() const { return FAcctEmail; }
  void SetAcctEmail(const std::string& Value);  // saves on change
  const std::string& AcctId() const { return FAcctId; }
  void SetAcctId(const std::string& Value) { FAcctId = Value; }
  const std::string& AcctThumb() const { return FAcctThumb; }
  void SetAcctThumb(const std::string& Value) { FAcctThumb = Value; }
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& Value);  // saves on change
  bool IncludeWWW() const { return FIncludeWWW; }
  void SetIncludeWWW(bool Value);  // saves on change
  const std::string& WorkingDir() const { return FWorkingDir; }
  // Trims, defaults to "acme-config" beside the program, adds the delimiter, creates it.
  void SetWorkingDir(const std::string& Value);
  const std::string& ChallengeDir() const { return FChallengeDir; }
  void SetChallengeDir(const std::string& Value);
  bool IndyServer() const { return FIndyServer; }
  void SetIndyServer(bool Value) { FIndyServer = Value; }
  bool DebugLogEnabled() const { return FDebugLogEnabled; }
  void SetDebugLogEnabled(bool Value) { FDebugLogEnabled = Value; }
  // The body of the CA's last answer to a signed request.
  const std::string& PostResponse() const;
  bool IsPending() const;
  bool IsReady() const;
  // The abort callback's answer when it is set, otherwise the internal flag.
  bool Aborted() const;
  // Clears the internal flag whatever is written.
  void SetAborted(bool Value);
  const TKVCheckAbortedFunc& OnCheckAborted() const { return FOnCheckAborted; }
  void SetOnCheckAborted(TKVCheckAbortedFunc Value) { FOnCheckAborted = std::move(Value); }
  // Challenge notification: receives the tokens, each followed by ","; True lets the request
  // tell the CA that the challenges are ready.
  void SetOnReceiveChallenge(TKVReceiveChallengeFunc Value) {
    FOnReceiveChallenge = std::move(Value);
  }

  const std::string& Status() const { return FStatus; }
  const std::string& Finalize() const { return FFinalize; }
  const std::string& Certificate() const { return FCertificate; }
  const TKVStringList& ResponseAuthz() const { return FResponseAuthz; }
  const TKVStringList& ResponseChallenges() const { return FResponseChallenges; }
  // The files of the certificate this request obtained; null until it has one.
  const TKVLEResultFiles* ResultFiles() const { return FResultFiles.get(); }
  // Milliseconds between two polls (5000) and polls that may end unready (18).
  int32_t SleepTime() const { return FSleepTime; }
  void SetSleepTime(int32_t Value) { FSleepTime = Value; }
  int32_t MaxRetries() const { return FMaxRetries; }
  void SetMaxRetries(int32_t Value) { FMaxRetries = Value; }
  TKVHTTPClient& HttpClient() { return *FHttpClient; }
  // True when the address names an ACME directory (does not end in "/").
  bool IsDirectoryMode() const;
  // The names of the request: in directory mode the domain may list several, separated by
  // blanks or commas (the first names the files and is the common name); then "www." and the
  // first when IncludeWWW. Base mode: the domain (and its "www." name).
  std::vector<std::string> Names() const;
  // The certificate key type (RSA 4096 unless set).
  TKVCertKeyType KeyType() const { return FKeyType; }
  void SetKeyType(TKVCertKeyType Value) { FKeyType = Value; }
  const TKVNonceSource& Nonces() const;
  // The external account binding for a CA that requires one (KVLEAccountBinding.h): the key
  // id (saved with the configuration) and the HMAC key, a secret that is used for the account
  // request only and never saved, logged or shown. Both empty: no binding.
  const std::string& EABKeyId() const { return FEABKeyId; }
  void SetEABKeyId(const std::string& Value);  // without surrounding blanks
  void SetEABHMACKey(const std::string& Value);
  void SetEABHMACKey(const TKVSecret& Value);
  bool HasEABHMACKey() const { return !FEABHMACKey.empty(); }
  // The solver of the request's challenges when they are not http-01 files (dns-01); null:
  // http-01. Its records are removed when the order ends, however it ends.
  void SetChallengeSolver(std::shared_ptr<TKVLEChallengeSolver> Value) {
    FSolver = std::move(Value);
  }
  const std::shared_ptr<TKVLEChallengeSolver>& ChallengeSolver() const { return FSolver; }
  // The renewal information identifier of the certificate the order replaces (RFC 9773), and
  // the profile it asks for (empty: the CA's default, or "shortlived" for IP addresses when
  // the CA offers it; KVLEProfiles.h). Directory mode only.
  const std::string& Replaces() const { return FReplaces; }
  void SetReplaces(const std::string& Value) { FReplaces = Value; }
  const std::string& Profile() const { return FProfile; }
  void SetProfile(const std::string& Value) { FProfile = Value; }
  // The profile the last order named (empty: none).
  const std::string& ProfileUsed() const { return FProfileUsed; }
  // The issuer name of the topmost certificate of the chain to take when the CA offers
  // alternate chains (KVLEChains.h); empty: the CA's default chain.
  const std::string& PreferredChain() const { return FPreferredChain; }
  void SetPreferredChain(const std::string& Value) { FPreferredChain = Value; }
  // What the request did on its own account, one line each (an order sent again without a
  // "replaces" the CA refused, the profile chosen for IP addresses).
  const std::vector<std::string>& Notes() const { return FNotes; }

  // base64url without padding of the text's bytes.
  static std::string Base64UrlEncode(const std::string& AText);
  // The same data in base64url: line breaks and trailing "=" removed, "+" -> "-", "/" -> "_".
  static std::string Base64ToBase64Url(const std::string& AText);
  // The bytes the hex digits spell, in base64url (an odd last digit is dropped).
  static std::string HexToBase64Url(const std::string& AHex);

 private:
  void SaveConfig();
  void WriteLog(const std::string& AText);
  [[noreturn]] void RaiseLEError(const std::string& AMethod, const std::string& AText) const;
  [[noreturn]] void RaiseHttpError(const std::string& AMethod) const;
  void CheckHttpError(const std::string& AMethod, int32_t ACode) const;
  void WriteTextFile(const std::string& AFileName, const std::string& AText);

  // Account key and signing.
  void LoadOrGenerateKey();
  std::string GetJWK();
  void UpdateAcctThumb();
  std::string JwkProtectedHeader(const std::string& AURL, const std::string& ANonce);
  std::string KidProtectedHeader(const std::string& AKid, const std::string& AURL,
                                 const std::string& ANonce);
  std::string LE_get_signature(const std::string& AProtected, const std::string& APayload);
  void ReleaseKey();

  // Exchanges.
  int32_t SignedPost(const std::string& AURL, bool AWithJwk, const std::string& APayload);
  bool IsProblemAnswer(const char* AType) const;
  // The account request (new-account) and what its answer sets; AMethod names the errors.
  void RegisterAccount(const std::string& AMethod);
  // The new-account payload: a lookup of the key's existing account, or a new account with
  // its contact and, when the request has one, its external account binding for `AURL`.
  std::string NewAccountPayload(const std::string& AURL, bool ALookupOnly);
  // Refuses an incomplete or malformed binding before anything is sent.
  void CheckEABInput(const std::string& AMethod);
  [[noreturn]] void RaiseEABRequired(const std::string& AMethod, const std::string& ADetail) const;
  // The CA's reason of a refused account request, as its own text; returns when the answer is
  // no refusal of that kind.
  void CheckAccountRefusal(bool ASentBinding, bool ALookupOnly) const;
  std::string KeyIdentifier() const;
  std::string NonceURL();
  std::string AccountURL();
  std::string OrderURL();
  void ReadDirectory();
  std::string ResponseHeader(const std::string& AName) const;
  int32_t RetryAfterOr(int32_t ADefault) const;
  void Pause(int32_t AMilliseconds);
  void CheckDomainName(const std::string& AMethod) const;
  [[noreturn]] void RaiseInvalid(const std::string& AMethod, const std::string& AWhat,
                                 const std::string& AOrderBody);
  bool WaitForCertificate(const std::string& AFinalizeLocation);
  void LE_aux_authz_v3();
  void WriteChallengeFiles();
  bool DoOnReceiveChallenge();
  void LE_aux_chall_v3();
  std::string GenerateCSR();
  std::string BuildPayload(const std::string& AKind);
  // The downloaded chain, or the alternate one the preferred chain names.
  std::string PreferredChainOf(std::string ADefaultChain);
  void LE_aux_certificate();
  std::string DomainFilePart() const;

  // The account key: read once, signs every request.
  std::unique_ptr<TKVLESigner> FSigner;
  std::string FAcmeURL;
  std::string FAcctKeyFile;
  std::string FAcctEmail;
  std::string FAcctId;
  std::string FAcctThumb;
  std::string FStatus;
  std::string FDomain;
  bool FIncludeWWW = false;
  std::string FFinalize;
  std::string FCertificate;
  std::unique_ptr<TKVHTTPClient> FHttpClient;
  // The exchanges over FHttpClient, with their nonces and retry rules.
  std::unique_ptr<TKVLEHttpChannel> FChannel;
  std::unique_ptr<TKVLETransport> FTransport;
  int32_t FSleepTime = 5000;
  int32_t FMaxRetries = 18;
  TKVStringList FResponseAuthz{'='};
  TKVStringList FResponseChallenges{'='};
  std::string FWorkingDir;
  std::string FChallengeDir;
  bool FAborted = false;
  bool FIndyServer = false;
  TKVCheckAbortedFunc FOnCheckAborted;
  TKVReceiveChallengeFunc FOnReceiveChallenge;
  bool FDebugLogEnabled = false;
  // The order's own URL (the "Location" of the last new-order answer).
  std::string FOrderURL;
  std::unique_ptr<TKVLEDirectory> FDirectory;
  // The new certificate key and the writer of the result files, from the certificate request
  // until the certificate is in.
  struct TCertKey;
  std::unique_ptr<TCertKey> FCertKey;
  std::unique_ptr<TKVLEResultWriter> FResultWriter;
  std::unique_ptr<TKVLEResultFiles> FResultFiles;
  std::vector<std::string> FChallengeFilesWritten;
  TKVCertKeyType FKeyType = TKVCertKeyType::RSA4096;
  std::string FEABKeyId;
  TKVSecret FEABHMACKey;  // as given
  std::shared_ptr<TKVLEChallengeSolver> FSolver;
  std::vector<TKVLEChallenge> FSolverChallenges;
  std::string FReplaces;
  std::string FProfile;
  std::string FProfileUsed;
  std::string FPreferredChain;
  std::vector<std::string> FNotes;
};

// ---- A whole request -------------------------------------------------------------------------

// Everything one request is started with.
struct TKVLERequest {
  std::string AcmeURL;
  std::string AcctEmail;
  std::string Domain;
  bool IncludeWWW = false;
  std::string WorkingDir;
  std::string ChallengeDir;
  bool IndyServer = false;
  bool DebugLog = false;
  TKVCertKeyType KeyType = TKVCertKeyType::RSA4096;
  // The external account binding of a CA that requires one (both empty: none). The HMAC key
  // is a secret: used for the account request only, and every copy of the request wipes it.
  std::string EABKeyId;
  TKVSecret EABHMACKey;
  // Solves the challenges instead of http-01 files (dns-01); null: http-01.
  std::shared_ptr<TKVLEChallengeSolver> ChallengeSolver;
  // The certificate the order replaces (renewal information identifier) and the profile.
  std::string Replaces;
  std::string Profile;
  std::string PreferredChain;  // the issuer name of the chain's topmost certificate
  // Called on the thread that runs the request; absent: the request goes on as if it said True.
  TKVReceiveChallengeFunc OnReceiveChallenge;
  TKVCheckAbortedFunc OnCheckAborted;
  // Poll pause and retries (milliseconds; polls that may end unready).
  int32_t SleepTime = 5000;
  int32_t MaxRetries = 18;
};

// What a request that ended without an exception did.
struct TKVLEOutcome {
  bool Issued = false;  // false: the abort check stopped it
  TKVLEResultFiles Files;
  int ConnectionsOpened = 0;       // connections the request's HTTP client opened
  std::string Profile;             // the profile the order named (empty: the CA's default)
  std::vector<std::string> Notes;  // TKVLetsEncrypt::Notes()
};

// Runs a whole request on the calling thread (set up as the driver's worker sets one up) and
// returns when it has ended. Raises what ended the request.
TKVLEOutcome RunLERequest(const TKVLERequest& ARequest);

// The directory's endpoints (TKVLEDirectory, ParseACMEDirectory) are in KVLEDirectory.h, the
// exchanges with their retry rules (RetryAfterMilliseconds) in KVLETransport.h and the worker
// thread (TKVThreadBase) in KV.Common.WorkerThread.h.

class TKVLetsEncryptHelper {
 public:
  // Starts a whole request on the worker thread "LEThread" and returns at once; every outcome
  // arrives through AOnTerminate. The challenge callback runs on the user-interface thread
  // while the worker waits; the abort check runs on the worker.
  static void GetLECertificate(const std::string& AAcmeURL, const std::string& AAcctEmail,
                               const std::string& ADomain, bool AIncludeWWW,
                               const std::string& AWorkingDir, const std::string& AChallengeDir,
                               TKVReceiveChallengeFunc AOnReceiveChallenge,
                               TKVCheckAbortedFunc AOnCheckTerminated,
                               TKVTerminateFunc AOnTerminate, bool ASynchronize, bool AIndyServer,
                               bool ADebugLog);

  // The same for a request given whole: `AOnEnd` gets the exception that ended it (or null)
  // and, when it ended without one, its outcome (else null).
  using TEndFunc = std::function<void(const std::exception* AException, const TKVLEOutcome*)>;
  static void GetLECertificate(const TKVLERequest& ARequest, TEndFunc AOnEnd, bool ASynchronize);

  // Poll pause and retries that every later request copies into its TKVLetsEncrypt object
  // (for tests and tools; the defaults are 5000 ms and 18).
  struct TRequestTuning {
    int32_t SleepTime = 5000;
    int32_t MaxRetries = 18;
    // The certificate key type of a request started by the form above, which names none.
    TKVCertKeyType KeyType = TKVCertKeyType::RSA4096;
  };
  static void SetTuning(const TRequestTuning& ATuning);
  static TRequestTuning Tuning();
};

}  // namespace kv
