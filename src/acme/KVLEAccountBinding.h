// External account binding (RFC 8555 section 7.3.4): a CA that keeps its accounts tied to
// accounts of its own gives the user a key identifier and an HMAC key; the new-account request
// then carries a JWS, MACed with that key, over the account key's public JWK.
//
// The HMAC key is a secret. It is read here, used for the one MAC and wiped; nothing here puts
// it into a message.
#pragma once

#include <string>

namespace kv {

// The MAC algorithm of the binding. RFC 8555 gives a CA no way to ask for another one, so
// every binding is HS256 (HMAC with SHA-256).
inline constexpr const char* kEABAlgorithm = "HS256";

// The key identifier as typed, without surrounding blanks; empty when it is empty.
std::string EABKeyIdOf(const std::string& AText);

// Decodes an HMAC key as CAs hand it out: base64url (RFC 4648 section 5), with surrounding
// blanks and trailing "=" padding allowed; the standard base64 alphabet ("+" and "/") is read
// as well, but not mixed with "-" and "_". False with `AProblem` (a text without the key) when
// the key is malformed or empty after decoding; `AKey` then stays empty.
bool DecodeEABHMACKey(const std::string& AText, std::string& AKey, std::string& AProblem);

// The externalAccountBinding member's value: the flattened JWS (members protected, payload,
// signature) whose payload is the JWK text `AJwk` (a JSON object, exactly as in the outer JWS
// header), whose protected header is {"alg":"HS256","kid":AKeyId,"url":AURL} and whose
// signature is the HMAC-SHA256 of "<protected>.<payload>" under `AHMACKey` (decoded bytes).
// Raises EKVOpenSSLException when the MAC cannot be computed.
std::string ExternalAccountBindingJWS(const std::string& AKeyId, const std::string& AHMACKey,
                                      const std::string& AJwk, const std::string& AURL);

}  // namespace kv
