/*
 * Turns the key id and HMAC key a user pasted from a CA into the signed object that a new-account
 * request carries. The key text is trimmed, checked in full and only then decoded. The decoded
 * bytes go to the signing step, which encodes header and JWK first, because the MAC covers their
 * encoded forms. The functions share no state; wiping the decoded key is left to the caller.
 */
#include "KVLEAccountBinding.h"

#include <nlohmann/json.hpp>

#include "KV.Common.Strings.h"
#include "KV.OpenSSL.h"
#include "KVLEClasses.h"

namespace kv {

namespace {

// The value of a base64url (or base64) character; -1 for any other.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Both alphabets give the same values, so a mix of them can't be seen here; DecodeEABHMACKey
  // looks for it separately.
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string WithoutSurroundingBlanks(const std::string& AText) {
  size_t from = 0, to = AText.size();
  while (from < to && IsBlank(AText[from])) ++from;
  while (to > from && IsBlank(AText[to - 1])) --to;
  return AText.substr(from, to - from);
}

}  // namespace

std::string EABKeyIdOf(const std::string& AText) {
  return WithoutSurroundingBlanks(AText);
}

bool DecodeEABHMACKey(const std::string& AText, std::string& AKey, std::string& AProblem) {
  AKey.clear();
  AProblem.clear();
  std::string text = WithoutSurroundingBlanks(AText);
  // The trimmed copy is the secret too: the destructor cleanses it on every return below. It must
  // be declared after the text it refers to, so that it runs first.
  struct TWipe {
    std::string& Text;
    ~TWipe() { CleanseSecret(Text); }
  } wipe{text};
  size_t end = text.size();
  size_t padding = 0;
  // Only trailing "=" is taken off: "QUI=" gives end 3 and padding 1. An "=" further inside stays
  // within the checked range and is refused there as a foreign character.
  while (end > 0 && text[end - 1] == '=') {
    --end;
    ++padding;
  }
  const char* const kAlphabet =
      "The EAB HMAC key is not a base64url text: it may hold only the letters A-Z and a-z, the "
      "digits 0-9, \"-\" and \"_\" (or \"+\" and \"/\" of standard base64), and \"=\" at its "
      "end. Copy it again from the CA's account page.";
  bool urlAlphabet = false, standardAlphabet = false;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (Base64Value(c) < 0) {
      AProblem = kAlphabet;
      return false;
    }
    urlAlphabet = urlAlphabet || c == '-' || c == '_';
    standardAlphabet = standardAlphabet || c == '+' || c == '/';
  }
  if (urlAlphabet && standardAlphabet) {
    AProblem =
        "The EAB HMAC key is not a base64url text: it mixes \"-\" and \"_\" with the \"+\" and "
        "\"/\" of standard base64. Copy it again from the CA's account page.";
    return false;
  }
  if (end == 0) {
    AProblem = "The EAB HMAC key is empty.";
    return false;
  }
  // A group of four characters spells three bytes; a last group of one character spells none,
  // and padding never exceeds what the last group lacks.
  if (end % 4 == 1 || padding > 2 || (padding > 0 && (end + padding) % 4 != 0)) {
    // "QUI=" passes, as 3 + 1 fills a group; "QUJD=" fails, as 4 + 1 does not. "QUJD====" adds up
    // to 8, so only the limit of two refuses it.
    AProblem =
        "The EAB HMAC key is not a base64url text: its length does not fit. Copy it again, "
        "whole, from the CA's account page.";
    return false;
  }
  std::string bytes;
  bytes.reserve(end * 3 / 4);
  // A bit queue: each character adds six bits, and a byte leaves once eight are waiting. Over one
  // group the count runs 6, 12 to 4, 10 to 2, 8 to 0, which gives three bytes. Older bits shift
  // out of the top harmlessly. The four or two bits left after a short last group are dropped.
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(Base64Value(text[i]));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  AKey.swap(bytes);
  return true;
}

std::string ExternalAccountBindingJWS(const std::string& AKeyId, const std::string& AHMACKey,
                                      const std::string& AJwk, const std::string& AURL) {
  // The ordered type keeps the members in the order written. In the dump, a key id that is not
  // valid UTF-8 gets replacement characters instead of raising.
  const nlohmann::ordered_json header = {{"alg", kEABAlgorithm}, {"kid", AKeyId}, {"url", AURL}};
  const std::string protectedHeader = TKVLetsEncrypt::Base64UrlEncode(
      header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const std::string payload = TKVLetsEncrypt::Base64UrlEncode(AJwk);
  std::string mac = HMACDigest("SHA256", AHMACKey, protectedHeader + "." + payload);
  const std::string signature = TKVLetsEncrypt::Base64UrlEncode(mac);
  CleanseSecret(mac);
  const nlohmann::ordered_json jws = {
      {"protected", protectedHeader}, {"payload", payload}, {"signature", signature}};
  return jws.dump();
}

}  // namespace kv
