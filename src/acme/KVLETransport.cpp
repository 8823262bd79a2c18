#include "KVLETransport.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KV.Common.Strings.h"
#include "KV.HTTP.Client.h"
#include "KVLEBase64Url.h"
#include "KVLEChecks.h"
#include "KVLEErrors.h"
#include "KVLEInternal.h"
#include "KVLEJson.h"

namespace kv {

namespace {

constexpr const char* kJoseContentType = "application/jose+json";
// How often a pause looks at the abort check.
constexpr int32_t kPauseSliceMs = 50;
// The most of an answer's body an error message quotes.
constexpr size_t kMaxBodyInMessage = 4096;
// The longest wait a "Retry-After" answer may impose on one poll.
constexpr int32_t kMaxRetryAfterMs = 60000;

}  // namespace

// ---- The channel over the HTTP client -------------------------------------------------------

bool TKVLEHttpChannel::Get(const std::string& AURL) {
  return FClient.Get(AURL);
}

bool TKVLEHttpChannel::Post(const std::string& AURL, const std::string& ABody,
                            const std::string& AContentType) {
  return FClient.Post(AURL, ABody, AContentType);
}

int32_t TKVLEHttpChannel::ResponseCode() const {
  return FClient.ResponseCode();
}

std::string TKVLEHttpChannel::ResponseBody() const {
  return FClient.DataAsString();
}

std::string TKVLEHttpChannel::ResponseHeader(const std::string& AName) const {
  return Trim(FClient.ResponseRawHeaders().Values(AName));
}

std::string TKVLEHttpChannel::ResponseHeadersText() const {
  return FClient.ResponseRawHeaders().Text();
}

std::string TKVLEHttpChannel::ErrorMessage() const {
  return FClient.ErrorMessage();
}

// ---- Rules -----------------------------------------------------------------------------------

int32_t RetryAfterMilliseconds(const std::string& AValue, int32_t ADefault, std::time_t ANow) {
  if (AValue.empty()) return ADefault;
  int64_t ms = -1;
  const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  if (std::all_of(AValue.begin(), AValue.end(), digit)) {
    ms = AValue.size() > 9 ? kMaxRetryAfterMs : std::stoll(AValue) * 1000;
  } else {
    std::tm tm{};
    const char* end = strptime(AValue.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return ADefault;
    const std::time_t when = timegm(&tm);
    ms = when > ANow ? static_cast<int64_t>(when - ANow) * 1000 : 0;
  }
  return static_cast<int32_t>(std::min<int64_t>(ms, kMaxRetryAfterMs));
}

std::string TKVLETransport::Nonce() {
  if (Aborted()) return {};
  std::string held;
  if (FReuseNonces && FNonces.Take(held)) return held;
  const std::string url = FNonceURL ? FNonceURL() : std::string();
  FNonces.CountFetch();
  const bool ok = FChannel.Get(url);
  if (!ok || FChannel.ResponseCode() != 204) RaiseHttpError("New_Nonce");
  return FChannel.ResponseHeader("Replay-Nonce");
}

bool TKVLETransport::IsProblem(const char* AType) const {
  if (FChannel.ResponseCode() < 400) return false;
  return TKVJsonDoc::Parse(FBody).StrOrEmpty("type") == AType;
}

int32_t TKVLETransport::PostJose(const std::string& AURL, bool AKeyIdSigned,
                                 const TJoseBuilder& ABuild) {
  int badNonces = 0;
  int32_t busy = 0;
  for (;;) {
    const std::string body = ABuild(Nonce());
    FChannel.Post(AURL, body, kJoseContentType);
    FBody = FChannel.ResponseBody();
    Log("---- Request ----");
    Log(AURL);
    Log(body);
    Log("---- Response ----");
    Log(LoggedPrefix(FChannel.ResponseHeadersText()));
    Log(LoggedPrefix(FBody));
    const int32_t code = FChannel.ResponseCode();
    // Every answer brings the nonce of the next request, a badNonce answer as well.
    const std::string next = Header("Replay-Nonce");
    if (IsBase64UrlToken(next)) FNonces.Offer(next);
    // An aborted request sends empty nonces, whose refusal is final.
    if (Aborted()) return code;
    if (badNonces < kBadNonceRetries && IsProblem(kBadNonceType)) {
      ++badNonces;
      continue;
    }
    // A CA that lost the account: registered again once, then the request goes on.
    if (AKeyIdSigned && !FReRegistered && FOnAccountLost && IsProblem(kAccountDoesNotExistType)) {
      FReRegistered = true;
      FOnAccountLost();
      continue;
    }
    // Busy or rate-limited with a time to come back: wait as told, then again.
    if ((code == 503 || code == 429) && !Header("Retry-After").empty() && busy < FBusyRetries) {
      ++busy;
      Pause(RetryAfterOr(FDefaultWaitMs));
      if (Aborted()) return code;
      continue;
    }
    return code;
  }
}

void TKVLETransport::RaiseHttpError(const std::string& AMethod) const {
  std::string text = "Error code " + std::to_string(FChannel.ResponseCode());
  const std::string reason = FChannel.ErrorMessage();
  if (FChannel.ResponseCode() == 0 && !reason.empty())
    // No answer: what the transport says (with the URL), not a body of some earlier answer.
    text += ": " + le::PlainText(reason);
  else if (!FBody.empty())
    // A message shows at most the start of a long answer.
    text += ": " + (FBody.size() <= kMaxBodyInMessage ? FBody
                                                      : FBody.substr(0, kMaxBodyInMessage) + "...");
  RaiseLEException(AMethod, text);
}

int32_t TKVLETransport::RetryAfterOr(int32_t ADefault) const {
  return RetryAfterMilliseconds(Header("Retry-After"), ADefault, std::time(nullptr));
}

void TKVLETransport::Pause(int32_t AMilliseconds) {
  if (FPause) {
    if (!Aborted()) FPause(AMilliseconds);
    return;
  }
  // In short slices, so that an abort ends the wait at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  while (!Aborted()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPauseSliceMs)));
  }
}

}  // namespace kv
