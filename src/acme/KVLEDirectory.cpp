// The directory of a CA and the endpoints a request posts to: named by the directory, or, for
// a Let's Encrypt style base address, that address followed by the endpoint's name.
#include "KVLEDirectory.h"

#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLEInternal.h"
#include "KVLEJson.h"

namespace kv {

using le::PlainText;
using le::StartsWithNoCase;

namespace {

// Names ReadDirectory in the message although the parser is a free function, so failures of the
// parse and of the fetch look alike.
[[noreturn]] void RaiseDirectoryError(const std::string& AText) {
  RaiseLEException("ReadDirectory", AText);
}

}  // namespace

TKVLEDirectory ParseACMEDirectory(const std::string& AURL, const std::string& ABody) {
  const TKVJsonDoc doc = TKVJsonDoc::Parse(ABody);
  if (!doc.IsObject())
    RaiseDirectoryError("The answer of \"" + AURL + "\" is not an ACME directory");
  // Fetches one required endpoint or raises, so the first bad one ends the parse and a directory
  // with only some endpoints is never returned.
  auto member = [&](const char* name) {
    const nlohmann::json* v = doc.Find(name);
    if (v == nullptr || !v->is_string() || v->get<std::string>().empty())
      RaiseDirectoryError(std::string("The ACME directory has no \"") + name + "\" URL");
    const std::string s = v->get<std::string>();
    if (!StartsWithNoCase(s, "https://"))
      RaiseDirectoryError(std::string("The ACME directory's \"") + name +
                          "\" URL is not https: \"" + PlainText(s) + "\"");
    CheckCAURL("ReadDirectory", std::string("directory's \"") + name + "\"", s);
    return s;
  };
  TKVLEDirectory dir;
  dir.NewNonce = member("newNonce");
  dir.NewAccount = member("newAccount");
  dir.NewOrder = member("newOrder");
  // Only a JSON true counts: a missing member, null or the text "true" leaves the flag false.
  const nlohmann::json* required = doc.Find("meta.externalAccountRequired");
  dir.ExternalAccountRequired =
      required != nullptr && required->is_boolean() && required->get<bool>();
  dir.Info = ParseDirectoryInfo(ABody);
  return dir;
}

void TKVLetsEncrypt::ReadDirectory() {
  // The directory is fetched once and kept. FDirectory is set only after a successful parse, so
  // after a failure the next call asks again.
  if (FDirectory) return;
  const std::string url = FAcmeURL;
  // Every request of a directory's CA, and every redirect, stays on https.
  FHttpClient->SetHttpsOnly(true);
  if (!StartsWithNoCase(url, "https://"))
    RaiseLEError("ReadDirectory", "ACME directory URL is not https: \"" + url + "\"");
  const bool ok = FHttpClient->Get(url);
  const std::string body = FHttpClient->DataAsString();
  WriteLog("---- Request ----");
  WriteLog(url);
  WriteLog("");
  WriteLog("---- Response ----");
  WriteLog(LoggedPrefix(FHttpClient->ResponseRawHeaders().Text()));
  WriteLog(LoggedPrefix(body));
  if (!ok || FHttpClient->ResponseCode() != 200) {
    // The client's own message is preferred when Get failed and left one; otherwise a 503 with a
    // body reads "Error code 503: " followed by that body.
    std::string text = "Error code " + std::to_string(FHttpClient->ResponseCode());
    if (!ok && !FHttpClient->ErrorMessage().empty())
      text += ": " + FHttpClient->ErrorMessage();
    else if (!body.empty())
      text += ": " + body;
    RaiseLEError("ReadDirectory", text);
  }
  FDirectory = std::make_unique<TKVLEDirectory>(ParseACMEDirectory(url, body));
}

// Outside directory mode nothing is fetched and the name is appended as is, so FAcmeURL must end
// with a slash. AccountURL and OrderURL work alike.
std::string TKVLetsEncrypt::NonceURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-nonce";
  ReadDirectory();
  return FDirectory->NewNonce;
}

std::string TKVLetsEncrypt::AccountURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-acct";
  ReadDirectory();
  return FDirectory->NewAccount;
}

std::string TKVLetsEncrypt::OrderURL() {
  if (!IsDirectoryMode()) return FAcmeURL + "new-order";
  ReadDirectory();
  return FDirectory->NewOrder;
}

// In directory mode FAcctId is used as the complete identifier. Otherwise it is only the last
// part: id 123 gives the base address plus "acct/123".
std::string TKVLetsEncrypt::KeyIdentifier() const {
  if (IsDirectoryMode()) return FAcctId;
  return FAcmeURL + "acct/" + FAcctId;
}

}  // namespace kv
