// Small helpers shared by the units of the ACME client; not for use outside src/acme.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "KV.Common.Strings.h"
#include "KV.OpenSSL.h"
#include "KVLEClasses.h"

namespace kv::le {

// A CA's text shown to the user: control characters become blanks.
inline std::string PlainText(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return text;
}

// A JSON document's text: members in the order given, no white space, text values escaped.
inline std::string JsonText(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         CompareTextNoCase(std::string_view(text).substr(0, prefix.size()), prefix) == 0;
}

}  // namespace kv::le

namespace kv {

// The new certificate key of a request, from its certificate request until the certificate
// is in.
struct TKVLetsEncrypt::TCertKey {
  TRSAKeyPair RSA;
  TECKeyPair EC;
  EVP_PKEY* Key() const { return RSA.Key() != nullptr ? RSA.Key() : EC.Key(); }
};

}  // namespace kv
