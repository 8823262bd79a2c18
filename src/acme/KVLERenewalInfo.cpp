/*
 * Works out when a certificate should be renewed from the window its CA suggests.
 * ARICertIdentifier turns a certificate into the id that FetchRenewalInfo appends to the CA's URL;
 * the answer goes through ParseRenewalInfo, which yields the window and the earliest time to ask
 * again. ChooseRenewalTime then picks a moment inside that window. The current time and the random
 * source are passed in, so the results can be reproduced. Unusable answers raise EKVLEException,
 * whereas a certificate that gives no id yields an empty string.
 */
#include "KVLERenewalInfo.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>

#include "KV.Common.Strings.h"
#include "KV.HTTP.Client.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"
#include "KVLEJson.h"

namespace kv {

namespace {

[[noreturn]] void Fail(const std::string& AText) {
  throw EKVLEException("TKVLetsEncrypt.RenewalInfo: " + AText);
}

// Checks the bounds itself, so callers may pass a position past the end. AValue may hold a partial
// number after a failure.
bool Digits(const std::string& AText, size_t APos, size_t ACount, int& AValue) {
  if (APos + ACount > AText.size()) return false;
  AValue = 0;
  for (size_t i = APos; i < APos + ACount; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(AText[i]))) return false;
    AValue = AValue * 10 + (AText[i] - '0');
  }
  return true;
}

// Used on text from outside before it enters an error message, so that line breaks or escape codes
// in it cannot alter the output.
std::string PlainText(std::string AText) {
  for (char& c : AText)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return AText;
}

}  // namespace

std::time_t ARIRetryAfterSeconds(const std::string& ARetryAfter, std::time_t ANow) {
  const std::string value = Trim(ARetryAfter);
  std::time_t seconds = kARIDefaultRetrySeconds;
  if (!value.empty() && std::all_of(value.begin(), value.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // More than nine digits go straight to the maximum, because std::stoll would throw on a number
    // that overflows.
    seconds = value.size() > 9 ? kARIMaxRetrySeconds : static_cast<std::time_t>(std::stoll(value));
  } else if (!value.empty()) {
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text has to match, otherwise the default stays. A date 600 seconds after ANow
    // gives 600; one in the past gives a negative number, which the clamp below lifts to the
    // minimum.
    if (end != nullptr && *end == '\0') seconds = ::timegm(&tm) - ANow;
  }
  return std::clamp(seconds, kARIMinRetrySeconds, kARIMaxRetrySeconds);
}

std::string ARICertIdentifier(X509* ACert) {
  if (ACert == nullptr) return {};
  // Read from the extension itself: the certificate's cached extensions may not be set up.
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> aki(
      static_cast<AUTHORITY_KEYID*>(
          X509_get_ext_d2i(ACert, NID_authority_key_identifier, nullptr, nullptr)),
      AUTHORITY_KEYID_free);
  // A failed decode can leave entries in OpenSSL's error queue for this thread, where later calls
  // might take them for their own. This empties the whole queue, including entries from before
  // this call.
  ERR_clear_error();
  const ASN1_OCTET_STRING* keyId = aki ? aki->keyid : nullptr;
  if (keyId == nullptr || ASN1_STRING_length(keyId) <= 0) return {};
  const ASN1_INTEGER* serial = X509_get0_serialNumber(ACert);
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(serial, &der);
  // Tag and length alone take two octets, so this covers an encoding without content as well as
  // the negative result of a failure.
  if (len <= 2) {
    OPENSSL_free(der);
    return {};
  }
  // Past the tag and the length octets: the content octets, with the leading zero octet a
  // positive number whose top bit is set carries.
  const unsigned char* p = der;
  long contentLength = 0;
  int tag = 0, cls = 0;
  // Moves p past the header and sets contentLength; bit 0x80 of the result reports a malformed
  // header. Serial 0x80, for example, is encoded as 02 02 00 80, which leaves the content 00 80. p
  // points into der, so the bytes are copied before der is freed.
  const int info = ASN1_get_object(&p, &contentLength, &tag, &cls, len);
  std::string serialBytes;
  if ((info & 0x80) == 0 && tag == V_ASN1_INTEGER)
    serialBytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(contentLength));
  OPENSSL_free(der);
  ERR_clear_error();
  if (serialBytes.empty()) return {};
  const std::string keyIdBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                               static_cast<size_t>(ASN1_STRING_length(keyId)));
  return TKVLetsEncrypt::Base64UrlEncode(keyIdBytes) + "." +
         TKVLetsEncrypt::Base64UrlEncode(serialBytes);
}

bool ParseRFC3339(const std::string& AText, std::time_t& ATime) {
  int year, month, day, hour, minute, second;
  const std::string& t = AText;
  // The length test precedes every direct index: 20 characters is the shortest valid form, with a
  // one-letter zone after the seconds. ATime is written only on success.
  if (!Digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, month) ||
      t[7] != '-' || !Digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !Digits(t, 11, 2, hour) || t[13] != ':' || !Digits(t, 14, 2, minute) || t[16] != ':' ||
      !Digits(t, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  size_t pos = 19;
  // Fractions of a second are skipped, not rounded, but a dot needs at least one digit after it.
  if (t[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos == start) return false;
  }
  long offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (!Digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !Digits(t, pos + 4, 2, om) || oh > 23 || om > 59)
      return false;
    // The offset is subtracted from the time read as UTC: 12:00 at +02:00 gives 7200 seconds and
    // so 10:00 UTC.
    offset = (t[pos] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    pos += 6;
  } else {
    return false;
  }
  if (pos != t.size()) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A leap second, 60, is accepted above and counted as 59, so it does not roll over into the next
  // minute.
  tm.tm_sec = std::min(second, 59);
  ATime = ::timegm(&tm) - offset;
  return true;
}

std::string FormatRFC3339(std::time_t ATime) {
  std::tm tm{};
  ::gmtime_r(&ATime, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

TKVARIAnswer ParseRenewalInfo(const std::string& ABody, const std::string& ARetryAfter,
                              std::time_t ANow) {
  const TKVJsonDoc doc = TKVJsonDoc::Parse(ABody);
  if (!doc.IsObject()) Fail("The renewal information is not a JSON object");
  const nlohmann::json* start = doc.Find("suggestedWindow.start");
  const nlohmann::json* end = doc.Find("suggestedWindow.end");
  if (start == nullptr || end == nullptr || !start->is_string() || !end->is_string())
    Fail("The renewal information has no suggestedWindow with a start and an end");
  TKVARIAnswer answer;
  if (!ParseRFC3339(start->get<std::string>(), answer.Window.Start) ||
      !ParseRFC3339(end->get<std::string>(), answer.Window.End))
    Fail("The suggested window \"" + PlainText(start->get<std::string>()) + "\" to \"" +
         PlainText(end->get<std::string>()) + "\" is not made of RFC 3339 times");
  // Equal times are refused too, so an accepted window spans at least one second.
  if (answer.Window.End <= answer.Window.Start)
    Fail("The suggested window ends before it starts: " + FormatRFC3339(answer.Window.Start) +
         " to " + FormatRFC3339(answer.Window.End));
  const std::string url = doc.StrOrEmpty("explanationURL");
  // A link that fails the check is dropped without an error, as the window is usable without it.
  if (IsCAURL(url)) answer.Window.ExplanationURL = url;
  answer.NextFetch = ANow + ARIRetryAfterSeconds(ARetryAfter, ANow);
  return answer;
}

TKVARIAnswer FetchRenewalInfo(TKVHTTPClient& AClient, const std::string& ARenewalInfoURL,
                              const std::string& ACertId, std::time_t ANow) {
  if (ACertId.empty()) Fail("The certificate has no identifier the CA could know it by");
  std::string url = ARenewalInfoURL;
  // The id has to be a path segment of its own, whether or not the CA's URL ends in a slash.
  if (url.empty() || url.back() != '/') url += '/';
  url += ACertId;
  const bool ok = AClient.Get(url);
  // Even a completed request counts as failed unless the code is 200, so error pages never reach
  // the JSON parser.
  if (!ok || AClient.ResponseCode() != 200) {
    std::string text = "The CA answered the renewal information request with code " +
                       std::to_string(AClient.ResponseCode());
    if (!ok && !AClient.ErrorMessage().empty()) text += ": " + PlainText(AClient.ErrorMessage());
    Fail(text);
  }
  return ParseRenewalInfo(AClient.DataAsString(),
                          AClient.ResponseRawHeaders().Values("Retry-After"), ANow);
}

// Returns 0 to ABound - 1. ABound must not be 0, since the subtraction would wrap to the largest
// uint64_t. Each thread seeds its own engine, so no lock is needed.
uint64_t SystemRandom(uint64_t ABound) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, ABound - 1)(engine);
}

std::time_t ChooseRenewalTime(const TKVARIWindow& AWindow, std::time_t ANow,
                              const TKVRandomFunc& ARandom) {
  // A window that has begun or already passed means renewing now. The second test also keeps span
  // above zero for the modulo below.
  if (AWindow.Start <= ANow || AWindow.End <= AWindow.Start) return ANow;
  const uint64_t span = static_cast<uint64_t>(AWindow.End - AWindow.Start);
  // The modulo keeps the result inside the window even if ARandom ignores its bound; End itself is
  // never chosen. With a window of 1000 to 1600, a random value of 650 gives 50 and thus 1050.
  return AWindow.Start + static_cast<std::time_t>(ARandom(span) % span);
}

}  // namespace kv
