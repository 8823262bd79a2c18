// The account of a request: the new-account request (RFC 8555 section 7.3), the lookup of an
// existing account, and the external account binding a CA may require.
#include <filesystem>

#include "KV.OpenSSL.h"
#include "KVLEAccountBinding.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLEDirectory.h"
#include "KVLEInternal.h"
#include "KVLEJson.h"
#include "KVLETransport.h"

namespace kv {

using le::JsonText;
using le::PlainText;

namespace {

constexpr const char* kExternalAccountRequiredType =
    "urn:ietf:params:acme:error:externalAccountRequired";
constexpr const char* kUnauthorizedType = "urn:ietf:params:acme:error:unauthorized";

}  // namespace

void TKVLetsEncrypt::New_acct() {
  if (Aborted()) return;
  CheckDomainName("New_acct");
  if (!IsEmailAddress(FAcctEmail))
    RaiseLEError("New_acct", "The account e-mail address is not an e-mail address: \"" +
                                 PlainText(FAcctEmail) + "\"");
  CheckEABInput("New_acct");
  RegisterAccount("New_acct");
}

void TKVLetsEncrypt::CheckEABInput(const std::string& AMethod) {
  CheckNoControlChar(AMethod, "EAB key id", FEABKeyId);
  // A key id alone (the one saved by an earlier request) makes no binding: the account of an
  // existing account key needs none.
  if (FEABHMACKey.empty()) return;
  if (FEABKeyId.empty())
    RaiseLEError(AMethod,
                 "An external account binding needs both the EAB key id and the EAB HMAC key: the "
                 "EAB key id is empty");
  std::string key, problem;
  const bool ok = DecodeEABHMACKey(FEABHMACKey.Text(), key, problem);
  CleanseSecret(key);
  if (!ok) RaiseLEError(AMethod, problem);
}

void TKVLetsEncrypt::RaiseEABRequired(const std::string& AMethod,
                                      const std::string& ADetail) const {
  RaiseLEError(AMethod,
               "The certificate authority requires an external account binding (EAB) for a new "
               "account: enter the EAB key id and the EAB HMAC key that it gives you. Both are on "
               "the CA's account dashboard, on its ACME (or API) settings page." +
                   (ADetail.empty() ? std::string() : " The CA says: " + PlainText(ADetail)));
}

std::string TKVLetsEncrypt::NewAccountPayload(const std::string& AURL, bool ALookupOnly) {
  if (ALookupOnly) return Base64UrlEncode(JsonText({{"onlyReturnExisting", true}}));
  nlohmann::ordered_json payload = {
      {"termsOfServiceAgreed", true},
      {"contact", nlohmann::ordered_json::array({"mailto:" + FAcctEmail})}};
  if (!FEABKeyId.empty() && !FEABHMACKey.empty()) {
    std::string key, problem;
    struct TWipe {
      std::string& Key;
      ~TWipe() { CleanseSecret(Key); }
    } wipe{key};
    if (!DecodeEABHMACKey(FEABHMACKey.Text(), key, problem)) RaiseLEError("New_acct", problem);
    // The binding's payload is the very JWK of the outer header.
    payload["externalAccountBinding"] = nlohmann::ordered_json::parse(
        ExternalAccountBindingJWS(FEABKeyId, key, "{" + GetJWK() + "}", AURL));
  }
  return Base64UrlEncode(JsonText(payload));
}

void TKVLetsEncrypt::CheckAccountRefusal(bool ASentBinding, bool ALookupOnly) const {
  if (FHttpClient->ResponseCode() < 400) return;
  const TKVJsonDoc problem = TKVJsonDoc::Parse(PostResponse());
  const std::string type = problem.StrOrEmpty("type");
  const std::string detail = problem.StrOrEmpty("detail");
  // The lookup of an account found none: a new one needs the binding.
  if (type == kExternalAccountRequiredType || (ALookupOnly && type == kAccountDoesNotExistType))
    RaiseEABRequired("New_acct", detail);
  if (type == kUnauthorizedType)
    RaiseLEError(
        "New_acct",
        std::string(ASentBinding ? "The certificate authority refused the external account "
                                   "binding: check the EAB key id and the EAB HMAC key on the "
                                   "CA's account dashboard."
                                 : "The certificate authority refused the account request.") +
            (detail.empty() ? std::string() : " The CA says: " + PlainText(detail)));
}

void TKVLetsEncrypt::RegisterAccount(const std::string& AMethod) {
  const std::string url = AccountURL();
  const bool sendBinding = !FEABKeyId.empty() && !FEABHMACKey.empty();
  bool lookupOnly = false;
  if (IsDirectoryMode() && FDirectory->ExternalAccountRequired && !sendBinding) {
    // Without a binding only an account that exists already can be had: the one of an account
    // key registered before (a renewal, or a request after the first).
    std::error_code ec;
    if (!std::filesystem::exists(FWorkingDir + FAcctKeyFile, ec)) RaiseEABRequired(AMethod, "");
    lookupOnly = true;
  }
  const int32_t code = SignedPost(url, true, NewAccountPayload(url, lookupOnly));
  CheckAccountRefusal(sendBinding, lookupOnly);
  CheckHttpError(AMethod == "New_acct" ? "New_Acctr" : AMethod, code);
  if (code != 200 && code != 201) RaiseHttpError("New_acct");
  const TKVJsonDoc doc = TKVJsonDoc::Parse(PostResponse());
  if (doc.JsonStr("status") != "valid")
    RaiseLEError("New_acct", "Status is not valid: " + PostResponse());
  FAcctId = ResponseHeader("Location");
  CheckCAURL("New_acct", "account", FAcctId);
  if (!IsDirectoryMode())
    FAcctId = FastStringReplace(FAcctId, FAcmeURL + "acct/", "", rfReplaceAll);
  UpdateAcctThumb();
  SaveConfig();
}

}  // namespace kv
