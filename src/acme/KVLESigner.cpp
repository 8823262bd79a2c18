/*
 * Loads an RSA key from a PEM file through OpenSSL, creating the file first if needed, and derives
 * the public JWK text and signature size that later calls use. LoadOrGenerate fills these fields
 * together and Release empties them together, with FKey telling whether a key is loaded. Sign
 * needs a loaded key, while RSAJwkMembers and JwkThumbprint use no object state.
 */
#include "KVLESigner.h"

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "KV.Common.Hash.h"
#include "KVLEBase64Url.h"
#include "KVLEErrors.h"

namespace kv {

namespace {

// Everything a memory BIO holds, read line by line.
std::string ReadBIOText(BIO* bio) {
  std::string result;
  char buf[1024];
  // BIO_gets stores at most 1023 characters here plus the closing NUL, so the 1024 hex digits of a
  // 4096-bit modulus take two passes: 1023, then 1.
  while (BIO_eof(bio) == 0) {
    const int n = OSSL.BIO_gets(bio, buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, std::strlen(buf));
  }
  return result;
}

std::string HexOf(const BIGNUM* ANumber) {
  BIOPtr bio(NewMemoryBIO());
  OSSL.BN_print(bio.get(), ANumber);
  return ReadBIOText(bio.get());
}

}  // namespace

void TKVLESigner::LoadOrGenerate(const std::string& AFileName) {
  if (FKey && AFileName == FFileName) return;
  // Dropping the old key first means that a load that fails below leaves no key, instead of the
  // previous file's.
  Release();
  std::error_code ec;
  if (!std::filesystem::exists(AFileName, ec)) {
    TRSAKeyPair pair;
    pair.GenerateNew();
    WritePrivateKeyFile(AFileName, pair.Key());
  }
  BIOPtr bio(OSSL.BIO_new(OSSL.BIO_s_file()));
  if (!bio) RaiseLEException("LE_aux_OpenSSLFile", "Could not read file \"" + AFileName + "\".");
  BIO_read_filename(bio.get(), AFileName.c_str());
  // With a null callback, OpenSSL would ask for an encrypted key's pass phrase on the terminal.
  RSAPtr rsa(FileBIOIsOpen(bio.get()) ? OSSL.PEM_read_bio_RSAPrivateKey(
                                            bio.get(), nullptr, NoPassphraseCallback, nullptr)
                                      : nullptr);
  if (!rsa) RaiseLEException("LoadOrGenerateKey", "Unable to load private key file");
  EVPKeyPtr key(OSSL.EVP_PKEY_new());
  if (!key || OSSL.EVP_PKEY_set1_RSA(key.get(), rsa.get()) != 1)
    RaiseLEException("LE_get_signature", "[RSA] Unable to extract private key");
  FJwkMembers = RSAJwkMembers(HexOf(RSA_n(rsa.get())), HexOf(RSA_e(rsa.get())));
  FSignatureSize = static_cast<size_t>(OSSL.RSA_size(rsa.get()));
  FKey = std::move(key);
  FFileName = AFileName;
}

void TKVLESigner::Release() {
  FKey.reset();
  FFileName.clear();
  FJwkMembers.clear();
  FSignatureSize = 0;
}

std::string TKVLESigner::RSAJwkMembers(const std::string& AModulusHex,
                                       const std::string& AExponentHex) {
  // The numbers' unsigned big-endian bytes without leading zero bytes: an odd count of digits
  // gets one "0" in front to fill the first byte.
  const auto bytesOf = [](std::string hex) {
    // Exponent 65537 arrives as "10001", becomes "010001", then the bytes 01 00 01 and so "AQAB".
    if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
    return Base64UrlOfHex(hex);
  };
  const nlohmann::ordered_json jwk = {
      {"e", bytesOf(AExponentHex)}, {"kty", "RSA"}, {"n", bytesOf(AModulusHex)}};
  const std::string text = jwk.dump();
  // dump() writes no spaces, as the thumbprint's canonical text requires; only the outer braces
  // are cut off.
  return text.substr(1, text.size() - 2);
}

std::string TKVLESigner::JwkThumbprint(const std::string& AJwk) {
  return Base64UrlOfHex(TKVSHA256Hash::HashAsString(std::string_view(AJwk)));
}

std::string TKVLESigner::Sign(const std::string& AProtected, const std::string& APayload) const {
  if (!FKey) RaiseLEException("LE_get_signature", "[RSA] Unable to extract private key");
  MDContextPtr ctx(EVP_MD_CTX_create());
  if (!ctx) RaiseLEException("LE_get_signature", "Error creating Context");
  const EVP_MD* md = OSSL.EVP_get_digestbyname("SHA256");
  if (md == nullptr) RaiseLEException("LE_get_signature", "Error creating SHA256 digest");
  const std::string input = AProtected + "." + APayload;
  std::string signature(FSignatureSize, '\0');
  unsigned int len = 0;
  // The chain stops at the first failing call, and a failure gives an empty text instead of an
  // exception, so callers must test for it.
  if (OSSL.EVP_DigestInit(ctx.get(), md) != 1 ||
      OSSL.EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
      OSSL.EVP_SignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                         FKey.get()) != 1 ||
      len == 0)
    return {};
  signature.resize(len);
  return Base64UrlOfBytes(signature);
}

}  // namespace kv
