// The exchanges of an ACME request with its CA (RFC 8555 section 6): plain GETs, and POSTs of
// JOSE documents with the rules every signed request follows:
// - each POST carries a fresh anti-replay nonce: for a directory's CA the one of the previous
//   answer when one is held (each answer brings one in "Replay-Nonce"), else one fetched from
//   the nonce URL;
// - a "badNonce" refusal is sent again with the nonce of that refusal (section 6.5), up to
//   kBadNonceRetries times;
// - 503 or 429 with "Retry-After" is sent again after the wait it asks for (at most one minute),
//   up to the busy-retry limit;
// - "accountDoesNotExist" for a request signed with the account's key id: the account is
//   registered again once per transport, then the request is sent again;
// - an aborted request returns its answer at once.
// The channel below is the HTTP client in the program and a scripted fake in unit tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "KVLENonce.h"

namespace kv {

class TKVHTTPClient;

// One HTTP exchange at a time, the answer kept until the next.
class IKVLEChannel {
 public:
  virtual ~IKVLEChannel() = default;
  // False when no answer came (the reason is in ErrorMessage).
  virtual bool Get(const std::string& AURL) = 0;
  virtual bool Post(const std::string& AURL, const std::string& ABody,
                    const std::string& AContentType) = 0;
  // The last answer: its status (0 without one), body, one header's value (trimmed; empty
  // when absent), every header line as text, and the reason of a failed exchange.
  virtual int32_t ResponseCode() const = 0;
  virtual std::string ResponseBody() const = 0;
  virtual std::string ResponseHeader(const std::string& AName) const = 0;
  virtual std::string ResponseHeadersText() const = 0;
  virtual std::string ErrorMessage() const = 0;
};

// The channel over the program's HTTP client (which stays the caller's).
class TKVLEHttpChannel final : public IKVLEChannel {
 public:
  explicit TKVLEHttpChannel(TKVHTTPClient& AClient) : FClient(AClient) {}
  bool Get(const std::string& AURL) override;
  bool Post(const std::string& AURL, const std::string& ABody,
            const std::string& AContentType) override;
  int32_t ResponseCode() const override;
  std::string ResponseBody() const override;
  std::string ResponseHeader(const std::string& AName) const override;
  std::string ResponseHeadersText() const override;
  std::string ErrorMessage() const override;

 private:
  TKVHTTPClient& FClient;
};

// Nonces a CA may refuse in one exchange before the refusal is final.
inline constexpr int kBadNonceRetries = 20;
inline constexpr const char* kBadNonceType = "urn:ietf:params:acme:error:badNonce";
inline constexpr const char* kAccountDoesNotExistType =
    "urn:ietf:params:acme:error:accountDoesNotExist";

// The milliseconds a "Retry-After" value asks to wait: a number of seconds, or an HTTP date
// counted from `ANow` (0 when past); at most one minute. `ADefault` for an empty or unreadable
// value.
int32_t RetryAfterMilliseconds(const std::string& AValue, int32_t ADefault, std::time_t ANow);

class TKVLETransport {
 public:
  // Builds the JOSE document of one attempt from the nonce its protected header carries.
  using TJoseBuilder = std::function<std::string(const std::string& ANonce)>;

  explicit TKVLETransport(IKVLEChannel& AChannel) : FChannel(AChannel) {}

  // True stops the request (checked after every answer and during pauses). Default: never.
  void SetAbortCheck(std::function<bool()> ACheck) { FAborted = std::move(ACheck); }
  // Receives the lines of the debug log. Default: none.
  void SetLog(std::function<void(const std::string&)> ALog) { FLog = std::move(ALog); }
  // Waits the milliseconds given; default: sleeps in short slices, ending at an abort.
  void SetPause(std::function<void(int32_t)> APause) { FPause = std::move(APause); }
  // The URL a nonce is fetched from (asked when one is needed).
  void SetNonceURL(std::function<std::string()> AURL) { FNonceURL = std::move(AURL); }
  // True (a directory's CA): a held nonce is used before one is fetched.
  void SetReuseNonces(bool AValue) { FReuseNonces = AValue; }
  // Registers the account again when the CA says it does not exist.
  void SetOnAccountLost(std::function<void()> AHandler) { FOnAccountLost = std::move(AHandler); }
  // Busy or rate-limited answers sent again at most `ACount` times per POST; `ADefaultMs` is
  // the wait of a "Retry-After" that cannot be read.
  void SetBusyRetries(int32_t ACount, int32_t ADefaultMs) {
    FBusyRetries = ACount;
    FDefaultWaitMs = ADefaultMs;
  }

  // A nonce for the next signed request; the empty text, without any request, when aborted.
  // Raises EKVLEException "TKVLetsEncrypt.New_Nonce: Error code ..." when the nonce URL does
  // not answer 204.
  std::string Nonce();
  // POST of the JOSE documents `ABuild` makes, with the rules above. `AKeyIdSigned`: signed
  // with the account's key id (so the account may be lost). Returns the last answer's status;
  // its body is Body().
  int32_t PostJose(const std::string& AURL, bool AKeyIdSigned, const TJoseBuilder& ABuild);

  // The body of the last POST's answer.
  const std::string& Body() const { return FBody; }
  void ClearBody() { FBody.clear(); }
  // A header of the last answer, trimmed.
  std::string Header(const std::string& AName) const { return FChannel.ResponseHeader(AName); }
  int32_t Code() const { return FChannel.ResponseCode(); }
  // True when the last answer is an error whose problem document has the type `AType`.
  bool IsProblem(const char* AType) const;
  // Raises EKVLEException "TKVLetsEncrypt.<AMethod>: Error code <status>" with the reason of
  // a failed exchange, or the start of the last POST's answer.
  [[noreturn]] void RaiseHttpError(const std::string& AMethod) const;
  // The wait the last answer's "Retry-After" asks for, or `ADefault`.
  int32_t RetryAfterOr(int32_t ADefault) const;
  // Waits (through the pause function); an abort ends the wait.
  void Pause(int32_t AMilliseconds);
  const TKVNonceSource& Nonces() const { return FNonces; }
  bool Aborted() const { return FAborted && FAborted(); }
  void Log(const std::string& ALine) const {
    if (FLog) FLog(ALine);
  }

 private:
  IKVLEChannel& FChannel;
  std::function<bool()> FAborted;
  std::function<void(const std::string&)> FLog;
  std::function<void(int32_t)> FPause;
  std::function<std::string()> FNonceURL;
  std::function<void()> FOnAccountLost;
  bool FReuseNonces = false;
  bool FReRegistered = false;
  int32_t FBusyRetries = 18;
  int32_t FDefaultWaitMs = 5000;
  TKVNonceSource FNonces;
  std::string FBody;
};

}  // namespace kv
