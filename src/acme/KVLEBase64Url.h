// base64url (RFC 4648 section 5) without padding, as every part of a JWS carries it.
#pragma once

#include <string>

namespace kv {

// The bytes of `ABytes` in base64url without padding.
std::string Base64UrlOfBytes(const std::string& ABytes);
// The same data in base64url: line breaks and trailing "=" removed, "+" -> "-", "/" -> "_".
std::string Base64UrlOfBase64(const std::string& ABase64);
// The bytes the hex digits spell, in base64url (an odd last digit is dropped; a character that
// is no hex digit counts as 0).
std::string Base64UrlOfHex(const std::string& AHex);

// True when `AToken` is a non-empty base64url text (letters, digits, "-", "_").
bool IsBase64UrlToken(const std::string& AToken);

}  // namespace kv
