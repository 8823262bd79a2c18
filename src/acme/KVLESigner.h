// The account key of an ACME request and what it signs: the key is read once into an owned
// key object, its public JWK (RFC 7517) and RFC 7638 thumbprint are made from it, and every JWS
// (RFC 7515, RS256) of the request is signed with it. The key never leaves this object.
#pragma once

#include <string>

#include "KV.OpenSSL.h"

namespace kv {

class TKVLESigner {
 public:
  // The JWS algorithm of the account key.
  static constexpr const char* kAlgorithm = "RS256";

  // Reads the RSA key of `AFileName`, first generating an RSA 4096 key and writing it there
  // (owner-only) when the file does not exist. Keeps a key already read from the same file.
  // Raises EKVLEException "TKVLetsEncrypt.LoadOrGenerateKey: Unable to load private key file"
  // when the file holds no RSA key it can read.
  void LoadOrGenerate(const std::string& AFileName);
  bool Loaded() const { return FKey != nullptr; }
  // Forgets the key.
  void Release();

  // The public JWK's members without the braces ("e", "kty", "n" in this order, as RFC 7638
  // orders them); the key must be loaded.
  const std::string& JwkMembers() const { return FJwkMembers; }
  // RFC 7638 thumbprint of the public JWK: base64url of its SHA-256.
  std::string Thumbprint() const { return JwkThumbprint("{" + FJwkMembers + "}"); }
  // The base64url RS256 signature over "<AProtected>.<APayload>"; the empty text when the
  // library gives none. Raises EKVLEException "TKVLetsEncrypt.LE_get_signature: ..." when the
  // key is not loaded or no digest context can be made.
  std::string Sign(const std::string& AProtected, const std::string& APayload) const;

  // The members of an RSA public JWK from the modulus and exponent as hex digits (as the
  // library prints them: no leading zeros, so an odd count is one nibble short).
  static std::string RSAJwkMembers(const std::string& AModulusHex, const std::string& AExponentHex);
  // base64url of the SHA-256 of a JWK's canonical text (RFC 7638 section 3).
  static std::string JwkThumbprint(const std::string& AJwk);

 private:
  EVPKeyPtr FKey;
  std::string FFileName;
  std::string FJwkMembers;
  size_t FSignatureSize = 0;
};

}  // namespace kv
