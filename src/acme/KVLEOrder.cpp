// The order of a request (RFC 8555 section 7.4): placing it, its authorizations and http-01
// challenges, finalizing it with the certificate request, waiting for issuance and taking the
// certificate in through the result writer.
#include <unistd.h>

#include <algorithm>

#include "KV.OpenSSL.h"
#include "KVLEBase64Url.h"
#include "KVLEChains.h"
#include "KVLEChallengeRules.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLEIdentifiers.h"
#include "KVLEInternal.h"
#include "KVLEJson.h"
#include "KVLEPolling.h"
#include "KVLEProfiles.h"
#include "KVLEResult.h"

namespace kv {

using le::JsonText;
using le::PlainText;

namespace {

// After a finalize answered "processing" without Retry-After, the first look at the order comes
// this soon: CAs usually issue within milliseconds, so a whole poll interval is mostly idle.
constexpr int32_t kFirstIssuancePollMs = 250;

}  // namespace

void TKVLetsEncrypt::RaiseInvalid(const std::string& AMethod, const std::string& AWhat,
                                  const std::string& AOrderBody) {
  // The CA's reason: the order's own error, else the first invalid authorization's challenge
  // error.
  const TKVJsonDoc order = TKVJsonDoc::Parse(AOrderBody);
  std::string detail = order.StrOrEmpty("error.detail");
  if (detail.empty()) {
    const TKVStringList authz = FResponseAuthz;
    for (size_t i = 0; i < authz.Count() && detail.empty(); ++i) {
      if (Aborted()) break;
      if (SignedPost(authz.ValueFromIndex(i), false, "") != 200) continue;
      const TKVJsonDoc a = TKVJsonDoc::Parse(PostResponse());
      if (a.StrOrEmpty("status") != "invalid") continue;
      const nlohmann::json* challenges = a.Find("challenges");
      for (size_t k = 0; challenges && challenges->is_array() && k < challenges->size(); ++k) {
        detail = a.StrOrEmpty("challenges[" + std::to_string(k) + "].error.detail");
        if (!detail.empty()) break;
      }
      if (detail.empty()) detail = a.StrOrEmpty("error.detail");
    }
  }
  if (detail.empty()) detail = "the CA gave no reason";
  RaiseLEError(AMethod, AWhat + " is invalid: " + PlainText(detail));
}

void TKVLetsEncrypt::New_order() {
  if (Aborted()) return;
  CheckDomainName("New_order");
  // However the order ends, a certificate key that got no certificate goes.
  struct TDropPendingKey {
    TKVLetsEncrypt* Self;
    ~TDropPendingKey() {
      Self->FResultWriter.reset();
      Self->FCertKey.reset();
      // The challenge files have served their purpose.
      for (const std::string& file : Self->FChallengeFilesWritten) ::unlink(file.c_str());
      Self->FChallengeFilesWritten.clear();
      if (Self->FSolver) Self->FSolver->CleanUp();
    }
  } dropPendingKey{this};
  bool authorized = !FResponseChallenges.Empty();
  int32_t polls = 0;
  FOrderURL.clear();
  const bool directory = IsDirectoryMode();
  // After the challenges are answered the first look comes soon, later ones back off.
  TKVPollBackoff backoff(std::min(FSleepTime, kFirstPollMs), FSleepTime);
  do {
    int32_t wait = backoff.Next();
    if (directory && !FOrderURL.empty()) {
      // The order is polled at its own URL.
      const int32_t code = SignedPost(FOrderURL, false, "");
      CheckHttpError("New_Order", code);
      if (code == 200) {
        const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
        FStatus = doc.JsonStr("status");
        CheckNoControlChar("New_Order", "order status", FStatus);
        SaveConfig();
        if (FStatus == "invalid") RaiseInvalid("New_Order", "The order", PostResponse());
        if (IsReady()) {
          LE_aux_finalize();
          return;
        }
        wait = RetryAfterOr(wait);
      }
    } else {
      FResponseAuthz.Clear();
      const int32_t code = SignedPost(OrderURL(), false, BuildPayload("new-order"));
      if (code >= 400 && !FReplaces.empty() && IsReplacesRefusal(code, PostResponse())) {
        // The renewal goes on as a new order of its own.
        const std::string note = "the CA refused \"replaces\" (" +
                                 PlainText(ProblemDetail(PostResponse())) +
                                 "): ordered again without it";
        WriteLog(note);
        FNotes.push_back(note);
        FReplaces.clear();
        continue;
      }
      if (code >= 400 && ProblemType(PostResponse()) == "invalidProfile")
        RaiseLEError("New_Order",
                     InvalidProfileMessage(FProfileUsed, ProblemDetail(PostResponse())));
      CheckHttpError("New_Order", code);
      if (code == 201) {
        const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
        FStatus = doc.JsonStr("status");
        CheckNoControlChar("New_Order", "order status", FStatus);
        FFinalize = doc.JsonStr("finalize");
        CheckCAURL("New_Order", "finalize", FFinalize);
        const int count = doc.JsonArrayCount("authorizations");
        for (int i = 0; i < count; ++i) {
          const std::string idx = std::to_string(i);
          const std::string name = doc.JsonStr("identifiers[" + idx + "].value");
          const std::string url = doc.JsonStr("authorizations[" + idx + "]");
          CheckNoControlChar("New_Order", "identifier", name);
          CheckCAURL("New_Order", "authorization", url);
          FResponseAuthz.AddPair(name, url);
        }
        SaveConfig();
        FOrderURL = ResponseHeader("Location");
        if (directory) {
          if (FOrderURL.empty())
            RaiseLEError("New_Order", "The new order answer has no \"Location\" header");
          CheckCAURL("New_Order", "order", FOrderURL);
          if (FStatus == "invalid") RaiseInvalid("New_Order", "The order", PostResponse());
        }
        if (!authorized) {
          LE_aux_authz_v3();
          authorized = true;
        }
        if (authorized && IsReady()) {
          LE_aux_finalize();
          return;
        }
      }
    }
    ++polls;
    if (polls > FMaxRetries)
      RaiseLEError("New_Order",
                   "Could not finalize certificate challenge within specified timeout");
    if (!Aborted()) Pause(wait);
  } while (!Aborted());
}

void TKVLetsEncrypt::LE_aux_authz_v3() {
  FResponseChallenges.Clear();
  FSolverChallenges.clear();
  const std::string wanted = FSolver ? FSolver->Type() : std::string("http-01");
  for (size_t i = 0; i < FResponseAuthz.Count(); ++i) {
    const int32_t code = SignedPost(FResponseAuthz.ValueFromIndex(i), false, "");
    if (code != 200) RaiseHttpError("LE_aux_authz_v3");
    const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
    // A CA of a directory may reuse an authorization that is valid already: it needs no
    // challenge, and RFC 8555 CAs refuse a notice for a challenge that is not pending.
    if (IsDirectoryMode() && doc.StrOrEmpty("status") == "valid") continue;
    const int count = doc.JsonArrayCount("challenges");
    bool found = false;
    std::string offered;
    for (int k = 0; k < count; ++k) {
      const std::string idx = "challenges[" + std::to_string(k) + "]";
      const std::string type = doc.JsonStr(idx + ".type");
      offered += (offered.empty() ? "" : ", ") + PlainText(type);
      if (type == wanted) {
        found = true;
        const std::string token = doc.JsonStr(idx + ".token");
        if (!IsBase64UrlToken(token))
          RaiseLEError("LE_aux_authz_v3",
                       "The challenge token is not a base64url text: \"" + PlainText(token) + "\"");
        const std::string url = doc.JsonStr(idx + ".url");
        CheckCAURL("LE_aux_authz_v3", "challenge", url);
        FResponseChallenges.AddPair(token, url);
        if (FSolver) FSolverChallenges.push_back(SolverChallenge(doc, token, FAcctThumb, url));
        break;
      }
    }
    // A directory's CA that offers no http-01 challenge for a name: nothing can satisfy it.
    if (IsDirectoryMode() && !found && doc.StrOrEmpty("status") == "pending")
      RaiseLEError("LE_aux_authz_v3",
                   "The authorization for \"" + PlainText(doc.StrOrEmpty("identifier.value")) +
                       "\" offers no " + wanted +
                       " challenge, only: " + (offered.empty() ? std::string("none") : offered));
  }
  SaveConfig();
  if (FSolver) {
    // The solver's records are in place and visible when it returns; the CA is told at once.
    if (!FSolverChallenges.empty() &&
        !PresentChallenges(*FSolver, FSolverChallenges, [this] { return Aborted(); }))
      return;
    LE_aux_chall_v3();
    return;
  }
  if (!FResponseChallenges.Empty()) WriteChallengeFiles();
  // With every authorization valid already there is nothing for the user to copy.
  if (IsDirectoryMode() && FResponseChallenges.Empty() && !FResponseAuthz.Empty()) return;
  if (DoOnReceiveChallenge()) {
    LE_aux_chall_v3();
  } else if (!Aborted()) {
    // "Click cancel to abort." does what it says.
    throw EKVLECancelled("TKVLetsEncrypt.LE_aux_authz_v3: The request was cancelled");
  }
}

void TKVLetsEncrypt::WriteChallengeFiles() {
  // Every token is checked before the first file is named after one.
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const std::string token = FResponseChallenges.Names(i);
    if (!IsBase64UrlToken(token))
      RaiseLEError("WriteChallengeFiles",
                   "The challenge token is not a base64url text: \"" + PlainText(token) + "\"");
  }
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const std::string token = FResponseChallenges.Names(i);
    WriteTextFile(FChallengeDir + token, token + "." + FAcctThumb);
    FChallengeFilesWritten.push_back(FChallengeDir + token);
  }
}

bool TKVLetsEncrypt::DoOnReceiveChallenge() {
  if (!FOnReceiveChallenge) return true;
  std::string text;
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i)
    text += FResponseChallenges.Names(i) + ",";
  return FOnReceiveChallenge(text);
}

void TKVLetsEncrypt::LE_aux_chall_v3() {
  if (Aborted()) return;
  for (size_t i = 0; i < FResponseChallenges.Count(); ++i) {
    const int32_t code =
        SignedPost(FResponseChallenges.ValueFromIndex(i), false, Base64UrlEncode("{}"));
    if (code != 200) RaiseHttpError("LE_aux_chall_v3");
  }
}

bool TKVLetsEncrypt::WaitForCertificate(const std::string& AFinalizeLocation) {
  const std::string url = !FOrderURL.empty() ? FOrderURL : AFinalizeLocation;
  TKVPollBackoff backoff(std::min(FSleepTime, kFirstIssuancePollMs), FSleepTime);
  int32_t wait = RetryAfterOr(backoff.Next());
  for (int32_t polls = 0;;) {
    if (Aborted()) return false;
    Pause(wait);
    if (Aborted()) return false;
    const int32_t code = SignedPost(url, false, "");
    CheckHttpError("LE_aux_finalize", code);
    if (code == 200) {
      const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
      FStatus = doc.StrOrEmpty("status");
      if (FStatus == "invalid") RaiseInvalid("LE_aux_finalize", "The order", PostResponse());
      if (FStatus == "valid" && doc.Find("certificate") != nullptr) {
        FCertificate = doc.JsonStr("certificate");
        CheckCAURL("LE_aux_finalize", "certificate", FCertificate);
        return true;
      }
    }
    wait = RetryAfterOr(backoff.Next());
    if (++polls >= FMaxRetries)
      RaiseLEError("LE_aux_finalize", "The certificate was not issued within specified timeout");
  }
}

void TKVLetsEncrypt::LE_aux_finalize() {
  if (Aborted()) return;
  const int32_t code = SignedPost(FFinalize, false, BuildPayload("finalize"));
  if (code != 200) RaiseHttpError("LE_aux_finalize");
  const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
  const std::string status = doc.StrOrEmpty("status");
  if (doc.Find("certificate") == nullptr && status == "invalid")
    RaiseInvalid("LE_aux_finalize", "The order", PostResponse());
  const std::string location = ResponseHeader("Location");
  if (doc.Find("certificate") == nullptr && (status == "processing" || status == "valid") &&
      (!FOrderURL.empty() || !location.empty())) {
    // Issuance goes on after the answer: the order is polled until it names the certificate.
    FStatus = status;
    if (!WaitForCertificate(location)) return;
  } else {
    FCertificate = doc.JsonStr("certificate");
    CheckCAURL("LE_aux_finalize", "certificate", FCertificate);
  }
  SaveConfig();
  LE_aux_certificate();
}

std::string TKVLetsEncrypt::GenerateCSR() {
  // The new key waits under a temporary name until its certificate is in (KVLEResult.h).
  FResultWriter.reset();
  FCertKey = std::make_unique<TCertKey>();
  if (FKeyType == TKVCertKeyType::ECDSAP256) {
    FCertKey->EC.GenerateNew();
  } else {
    FCertKey->RSA.SetPassword("");
    FCertKey->RSA.GenerateNew();
  }
  EVP_PKEY* const key = FCertKey->Key();
  FResultWriter = std::make_unique<TKVLEResultWriter>(FWorkingDir, DomainFilePart(), FIndyServer);
  FResultWriter->WritePendingKey(key);
  const std::vector<std::string> names = Names();
  std::string text;
  if (IsDirectoryMode() && HasIPAddress(names)) {
    text = IPCertificateRequestPEM(key, names, FAcctEmail);
  } else {
    TX509Certificate cert(key);
    cert.SetCountryCode("");
    cert.SetState("");
    cert.SetCity("");
    cert.SetOrganization("Velmora Software Limited");
    cert.SetOrganizationalUnit("R&D");
    cert.SetCommonName(names.front());
    if (IsDirectoryMode()) {
      // Every name of the order as a subjectAltName: RFC 8555 CAs such as Pebble match the
      // order against these alone, not against the common name.
      cert.SetAltName(names.front());
      cert.SetExtraAltNames(std::vector<std::string>(names.begin() + 1, names.end()));
    } else if (FIncludeWWW) {
      cert.SetAltName("www." + FDomain);
    }
    cert.SetEmailAddress(FAcctEmail);
    cert.GenerateRequest();
    TMemoryStream stream;
    WriteX509RequestToStream(stream, cert.X509_REQ());
    text = stream.DataString();
  }
  text = FastStringReplace(text, "-----BEGIN CERTIFICATE REQUEST-----", "", rfReplaceAll);
  text = FastStringReplace(text, "-----END CERTIFICATE REQUEST-----", "", rfReplaceAll);
  WriteLog("---- CSR ----");
  WriteLog(text);
  return text;
}

std::string TKVLetsEncrypt::PreferredChainOf(std::string ADefaultChain) {
  if (FPreferredChain.empty() || ChainIssuedBy(ADefaultChain, FPreferredChain))
    return ADefaultChain;
  for (const std::string& url : AlternateChainURLs(FChannel->ResponseHeadersText())) {
    if (Aborted() || !IsCAURL(url)) continue;
    if (SignedPost(url, false, "") != 200) continue;
    if (ChainIssuedBy(PostResponse(), FPreferredChain)) {
      const std::string note = "the chain issued by \"" + PlainText(FPreferredChain) +
                               "\" was taken from the CA's alternate chains";
      WriteLog(note);
      FNotes.push_back(note);
      return PostResponse();
    }
  }
  const std::string note = "no chain of the CA is issued by \"" + PlainText(FPreferredChain) +
                           "\": its default chain was taken";
  WriteLog(note);
  FNotes.push_back(note);
  return ADefaultChain;
}

void TKVLetsEncrypt::LE_aux_certificate() {
  if (Aborted()) return;
  const int32_t code = SignedPost(FCertificate, false, "");
  if (code != 200) RaiseHttpError("LE_aux_certificate");
  if (!FResultWriter || !FResultWriter->HasPendingKey())
    RaiseLEError("LE_aux_certificate", "No certificate key is waiting for its certificate");
  const std::string chain = PreferredChainOf(PostResponse());
  // The answer is checked against the new key before any file is replaced.
  FResultFiles =
      std::make_unique<TKVLEResultFiles>(FResultWriter->Commit("LE_aux_certificate", chain));
  FResultWriter.reset();
  FCertKey.reset();
}

}  // namespace kv
