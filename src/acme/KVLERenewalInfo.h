// ACME Renewal Information (RFC 9773): the identifier of a certificate, the CA's suggested
// renewal window for it, and the choice of the time to renew inside that window.
//
//   GET <directory "renewalInfo">/<identifier>
//   200 {"suggestedWindow": {"start": "2027-01-02T04:00:00Z", "end": "2027-01-03T04:00:00Z"},
//        "explanationURL": "https://..."}      Retry-After: 21600
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

typedef struct x509_st X509;

namespace kv {

class TKVHTTPClient;

// The window the CA suggests, and the page that explains it (empty when it names none).
struct TKVARIWindow {
  std::time_t Start = 0;
  std::time_t End = 0;
  std::string ExplanationURL;
};

// One answer: its window and the earliest time to ask again.
struct TKVARIAnswer {
  TKVARIWindow Window;
  std::time_t NextFetch = 0;
};

// How long to wait before asking again, from the answer's Retry-After (seconds or an HTTP
// date): 6 hours when it has none or cannot be read, at least a minute, at most a day.
inline constexpr std::time_t kARIDefaultRetrySeconds = 6 * 3600;
inline constexpr std::time_t kARIMinRetrySeconds = 60;
inline constexpr std::time_t kARIMaxRetrySeconds = 24 * 3600;
std::time_t ARIRetryAfterSeconds(const std::string& ARetryAfter, std::time_t ANow);

// The certificate's identifier: base64url of its authority key identifier's key id, ".",
// base64url of the DER content octets of its serial number. Empty when the certificate has no
// key id in its authority key identifier (no CA can name it then).
std::string ARICertIdentifier(X509* ACert);

// "2027-01-02T04:00:00Z" (fractions of a second and offsets such as "+02:00" accepted) as UTC
// seconds; false for any other text.
bool ParseRFC3339(const std::string& AText, std::time_t& ATime);
// "2027-01-02T04:00:00Z"
std::string FormatRFC3339(std::time_t ATime);

// The answer body and its Retry-After at `ANow`. Raises EKVLEException
// "TKVLetsEncrypt.RenewalInfo: ..." when the body is no object with a suggestedWindow whose
// start and end are RFC 3339 times, start before end; an explanationURL that is no https URL
// is left out.
TKVARIAnswer ParseRenewalInfo(const std::string& ABody, const std::string& ARetryAfter,
                              std::time_t ANow);

// Fetches the renewal information of `ACertId` from the directory's `ARenewalInfoURL`. Raises
// EKVLEException when the CA does not answer 200 or the answer does not parse.
TKVARIAnswer FetchRenewalInfo(TKVHTTPClient& AClient, const std::string& ARenewalInfoURL,
                              const std::string& ACertId, std::time_t ANow);

// A number from 0 to ABound - 1 (ABound > 0).
using TKVRandomFunc = std::function<uint64_t(uint64_t ABound)>;
// A uniformly random number drawn from the system's random source.
uint64_t SystemRandom(uint64_t ABound);

// When to renew: now when the window has begun (or lies in the past), else a time drawn
// uniformly from [start, end).
std::time_t ChooseRenewalTime(const TKVARIWindow& AWindow, std::time_t ANow,
                              const TKVRandomFunc& ARandom = SystemRandom);

}  // namespace kv
