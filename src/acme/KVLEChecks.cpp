/*
 * Checks values from the user or the CA before they are used, shown or logged. The predicates only
 * answer yes or no, while the checking functions build on them and raise EKVLEException naming the
 * calling method. Values quoted in these messages are first cleaned and cut. Nothing is kept
 * between calls.
 */
#include "KVLEChecks.h"

#include <sys/stat.h>

#include <algorithm>

#include "KV.Common.Strings.h"
#include "KVLEClasses.h"

namespace kv {

namespace {

[[noreturn]] void Raise(const std::string& method, const std::string& text) {
  throw EKVLEException("TKVLetsEncrypt." + method + ": " + text);
}

// The value as it may be shown: control characters become blanks, long ones are cut.
std::string Shown(const std::string& value) {
  // Cut before cleaning, so a huge value costs little; the result is at most 203 characters, dots
  // included.
  std::string text = value.substr(0, 200);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (value.size() > 200) text += "...";
  return text;
}

}  // namespace

bool HasControlChar(std::string_view AText) {
  // Taking unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and
  // so as control characters.
  return std::any_of(AText.begin(), AText.end(),
                     [](unsigned char c) { return c < 32 || c == 127; });
}

void CheckNoControlChar(const std::string& AMethod, const std::string& AWhat,
                        const std::string& AValue) {
  if (HasControlChar(AValue)) Raise(AMethod, "The " + AWhat + " holds a control character");
}

bool IsCAURL(const std::string& AURL) {
  if (AURL.size() > kMaxCAURLLength || HasControlChar(AURL)) return false;
  constexpr std::string_view kScheme = "https://";
  if (AURL.size() <= kScheme.size() ||
      CompareTextNoCase(std::string_view(AURL).substr(0, kScheme.size()), kScheme) != 0)
    return false;
  if (AURL.find_first_of(" \"<>\\^`{|}") != std::string::npos) return false;
  // A host: something before the first "/", "?" or "#" after the scheme, not only a port.
  const std::string_view rest = std::string_view(AURL).substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information. Without an "@", rfind gives npos, and npos + 1 wraps to 0, which keeps
  // the whole authority. From "u@host:8443" remains "host:8443", which passes; ":8443" alone is
  // refused.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  return !host.empty() && host.front() != ':';
}

void CheckCAURL(const std::string& AMethod, const std::string& AWhat, const std::string& AURL) {
  // IsCAURL repeats these first two tests; they stand here to give each cause its own message.
  if (HasControlChar(AURL)) Raise(AMethod, "The " + AWhat + " URL holds a control character");
  if (AURL.size() > kMaxCAURLLength)
    Raise(AMethod, "The " + AWhat + " URL is longer than " + std::to_string(kMaxCAURLLength) +
                       " characters");
  if (!IsCAURL(AURL))
    Raise(AMethod, "The " + AWhat + " URL is not an absolute https URL: \"" + Shown(AURL) + "\"");
}

std::string CAAddressProblem(const std::string& AURL) {
  // Blanks around the address are forgiven here, unlike in CheckCAURL, where a blank makes the URL
  // invalid.
  const std::string url = Trim(AURL);
  if (IsCAURL(url)) return {};
  return "The CA URL is not an absolute https URL: \"" + Shown(url) +
         "\". ACME is spoken over https only.";
}

void CheckCAAddress(const std::string& AMethod, const std::string& AURL) {
  const std::string problem = CAAddressProblem(AURL);
  if (!problem.empty()) Raise(AMethod, problem);
}

bool IsEmailAddress(const std::string& AText) {
  const size_t at = AText.find('@');
  // Something must stand on both sides of the "@"; a dot in the domain is not asked for, so "a@b"
  // passes.
  if (at == std::string::npos || at == 0 || at + 1 >= AText.size()) return false;
  if (AText.find('@', at + 1) != std::string::npos) return false;
  if (AText.size() > 254 || HasControlChar(AText)) return false;
  return AText.find_first_of(" \"<>\\,;:()[]{}|^`") == std::string::npos;
}

bool IsSymbolicLink(const std::string& APath) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts. A path that can't
  // be examined gives false.
  return ::lstat(APath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LoggedPrefix(const std::string& AText) {
  if (AText.size() <= kMaxLoggedBodyLength) return AText;
  // The limit applies to the text alone; the note comes on top of it and gives the number of bytes
  // left out.
  return AText.substr(0, kMaxLoggedBodyLength) + "\r\n[... " +
         std::to_string(AText.size() - kMaxLoggedBodyLength) + " more bytes not logged]";
}

}  // namespace kv
