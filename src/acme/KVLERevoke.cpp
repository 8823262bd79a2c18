/*
 * Sends a revocation request to the CA and signs it with whichever key can be used.
 * RevokeCertificate first gets the endpoint addresses, then builds one payload that both signing
 * routes share. It looks up the account of the account key file and, if the CA knows it, posts
 * with that key; otherwise TKeySigner signs with the certificate's own key. Both routes leave
 * their answer in the same transport, and the checks at the end read it from there. Every failure
 * is raised under the one method name in kMethod.
 */
#include "KVLERevoke.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "KV.HTTP.Client.h"
#include "KVLEBase64Url.h"
#include "KVLEErrors.h"
#include "KVLESigner.h"
#include "KVLETransport.h"

namespace kv {

namespace {

constexpr const char* kMethod = "Revoke_cert";
constexpr const char* kAlreadyRevoked = "urn:ietf:params:acme:error:alreadyRevoked";

using TJson = nlohmann::ordered_json;

// These deleters let unique_ptr release the OpenSSL objects on every path, including the ones
// where RaiseLEException leaves the function.
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct TBnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct TSigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
using TBnPtr = std::unique_ptr<BIGNUM, TBnFree>;

// A number, big-endian, left-padded to `ASize` bytes (0: its own length).
std::string BnBytes(const BIGNUM* ABn, int ASize) {
  const int n = ASize > 0 ? ASize : BN_num_bytes(ABn);
  std::string out(static_cast<size_t>(n), '\0');
  // Padding adds leading zeros: the value 0x0102 with ASize 32 becomes thirty zero bytes followed
  // by 01 02, and with ASize 0 just 01 02.
  BN_bn2binpad(ABn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// bn starts as null so that OpenSSL allocates the number, which the caller then owns. A parameter
// that cannot be read leaves it null, and the callers test for that.
TBnPtr BnParam(EVP_PKEY* AKey, const char* AName) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(AKey, AName, &bn);
  return TBnPtr(bn);
}

// The JWS signer of a certificate's own key: ES256 for P-256, RS256 for RSA (RFC 7518).
class TKeySigner {
 public:
  explicit TKeySigner(EVP_PKEY* AKey) : FKey(AKey) {
    const int type = EVP_PKEY_get_base_id(AKey);
    if (type == EVP_PKEY_RSA) {
      FAlg = "RS256";
      const TBnPtr n = BnParam(AKey, OSSL_PKEY_PARAM_RSA_N),
                   e = BnParam(AKey, OSSL_PKEY_PARAM_RSA_E);
      if (!n || !e) RaiseLEException(kMethod, "The certificate's RSA key cannot be read");
      // RSA numbers go into a JWK at their own length, without leading zeros, hence the size 0.
      FJwk = TJson{{"e", Base64UrlOfBytes(BnBytes(e.get(), 0))},
                   {"kty", "RSA"},
                   {"n", Base64UrlOfBytes(BnBytes(n.get(), 0))}};
    } else if (type == EVP_PKEY_EC) {
      char curve[64] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(AKey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len);
      // A curve name that cannot be read leaves the buffer empty and is refused here as well.
      if (std::string(curve) != "prime256v1")
        RaiseLEException(kMethod, "The certificate's key is on the curve \"" + std::string(curve) +
                                      "\"; only P-256 keys sign here");
      FAlg = "ES256";
      const TBnPtr x = BnParam(AKey, OSSL_PKEY_PARAM_EC_PUB_X),
                   y = BnParam(AKey, OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!x || !y) RaiseLEException(kMethod, "The certificate's EC key cannot be read");
      // P-256 coordinates must have a fixed 32 bytes. A coordinate whose top byte is zero would
      // otherwise come out as 31 bytes and make the JWK invalid.
      FJwk = TJson{{"crv", "P-256"},
                   {"kty", "EC"},
                   {"x", Base64UrlOfBytes(BnBytes(x.get(), 32))},
                   {"y", Base64UrlOfBytes(BnBytes(y.get(), 32))}};
    } else {
      RaiseLEException(kMethod, "The certificate's key is neither RSA nor EC P-256");
    }
    // Empties OpenSSL's per-thread error queue, so that entries left by the calls above are not
    // taken for the failure of a later operation.
    ERR_clear_error();
  }
  const std::string& Alg() const { return FAlg; }
  const TJson& Jwk() const { return FJwk; }

  // base64url of the JWS signature over "<AProtected>.<APayload>".
  std::string Sign(const std::string& AProtected, const std::string& APayload) const {
    const std::string input = AProtected + "." + APayload;
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    // The first EVP_DigestSign call has no output buffer and only reports the largest possible
    // size; the second one signs. For RSA the default padding is PKCS #1 v1.5, which is the one
    // RS256 requires.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, FKey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      RaiseLEException(kMethod, "The certificate's key cannot sign");
    std::string sig(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      RaiseLEException(kMethod, "The certificate's key cannot sign");
    // A DER-coded ECDSA signature varies in length and is often shorter than the reported maximum,
    // so the unused tail is cut off.
    sig.resize(size);
    ERR_clear_error();
    if (FAlg == "RS256") return Base64UrlOfBytes(sig);
    // ES256 takes r and s as two 32-byte numbers, not the DER sequence the library gives.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    std::unique_ptr<ECDSA_SIG, TSigFree> ecdsa(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!ecdsa) RaiseLEException(kMethod, "The certificate's key gave no ECDSA signature");
    // r and s still belong to ecdsa and are copied out before it is freed. Padding each to 32
    // bytes gives exactly 64, so the receiver can split them in the middle.
    return Base64UrlOfBytes(BnBytes(ECDSA_SIG_get0_r(ecdsa.get()), 32) +
                            BnBytes(ECDSA_SIG_get0_s(ecdsa.get()), 32));
  }

 private:
  // Not owned: the key must outlive the signer, since Sign uses it on each call.
  EVP_PKEY* FKey;
  std::string FAlg;
  TJson FJwk;
};

struct TEndpoints {
  std::string NewNonce, NewAccount, RevokeCert;
};

// An address ending in "/" is answered by appending fixed names, without any request. Any other
// address is fetched as a directory, and all three entries must be present.
TEndpoints ReadEndpoints(IKVLEChannel& AClient, const std::string& AURL) {
  TEndpoints e;
  if (!AURL.empty() && AURL.back() == '/') {  // a Let's Encrypt base address
    e.NewNonce = AURL + "new-nonce";
    e.NewAccount = AURL + "new-acct";
    e.RevokeCert = AURL + "revoke-cert";
    return e;
  }
  if (!AClient.Get(AURL) || AClient.ResponseCode() != 200)
    RaiseLEException(kMethod, "The directory " + AURL + " cannot be read: " +
                                  (AClient.ResponseCode() != 0
                                       ? "Error code " + std::to_string(AClient.ResponseCode())
                                       : AClient.ErrorMessage()));
  // With exceptions switched off, unreadable JSON gives a discarded value that is no object, so it
  // ends in the "names no" error below.
  const TJson dir = TJson::parse(AClient.ResponseBody(), nullptr, false);
  auto url = [&](const char* name) {
    const std::string v = dir.is_object() && dir.contains(name) && dir[name].is_string()
                              ? dir[name].get<std::string>()
                              : std::string();
    // A missing or non-text entry arrives here as an empty string, so this one test refuses it
    // together with addresses that are not https.
    if (v.rfind("https://", 0) != 0)
      RaiseLEException(kMethod, "The directory " + AURL + " names no \"" + name + "\" address");
    return v;
  };
  e.NewNonce = url("newNonce");
  e.NewAccount = url("newAccount");
  e.RevokeCert = url("revokeCert");
  return e;
}

// The CA's reason for a refusal: the problem document's detail, else the start of the body.
std::string Refusal(const TKVLETransport& ATransport) {
  // Reads the latest answer held by the transport, so it must be called before another request is
  // posted.
  const TJson problem = TJson::parse(ATransport.Body(), nullptr, false);
  std::string text = "Error code " + std::to_string(ATransport.Code());
  if (problem.is_object() && problem.contains("detail") && problem["detail"].is_string())
    return text + ": " + problem["detail"].get<std::string>();
  return text + (ATransport.Body().empty() ? "" : ": " + ATransport.Body().substr(0, 300));
}

}  // namespace

// The position in the list is the reason code: "superseded" is at index 4 and gives 4. Inserting,
// removing or reordering entries would change the codes sent to the CA.
const std::vector<std::string>& RevocationReasonNames() {
  static const std::vector<std::string> names = {
      "unspecified",   "keyCompromise",        "cACompromise",    "affiliationChanged",
      "superseded",    "cessationOfOperation", "certificateHold", "",
      "removeFromCRL", "privilegeWithdrawn",   "aACompromise"};
  return names;
}

// Matching is exact and case-sensitive, an empty name never matches, and ACode is left untouched
// when the result is false.
bool RevocationReasonFromName(const std::string& AName, int& ACode) {
  const auto& names = RevocationReasonNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && names[i] == AName) {
      ACode = static_cast<int>(i);
      return true;
    }
  return false;
}

TKVLERevocationResult RevokeCertificate(const TKVLERevocation& ARevocation) {
  if (ARevocation.CertificateDer.empty()) RaiseLEException(kMethod, "No certificate is given");
  TKVHTTPClient client;
  TKVLEHttpChannel channel(client);
  TKVLETransport transport(channel);
  const TEndpoints endpoints = ReadEndpoints(channel, ARevocation.AcmeURL);
  // The callback refers to the local endpoints, which stays alive for all the requests of this
  // function.
  transport.SetNonceURL([&] { return endpoints.NewNonce; });
  transport.SetReuseNonces(true);

  TJson payload{{"certificate", Base64UrlOfBytes(std::string(ARevocation.CertificateDer.begin(),
                                                             ARevocation.CertificateDer.end()))}};
  // Zero is a real code ("unspecified") and is sent; only negative values leave the member out.
  if (ARevocation.Reason >= 0) payload["reason"] = ARevocation.Reason;
  const std::string payloadText = Base64UrlOfBytes(payload.dump());

  TKVLERevocationResult result;
  int32_t code = 0;
  std::error_code ec;
  std::string accountProblem;
  // With ec passed in, a path that cannot be examined counts as missing instead of throwing. The
  // test comes before LoadOrGenerate, so a missing file leads to the certificate's key.
  if (!ARevocation.AccountKeyFile.empty() &&
      std::filesystem::is_regular_file(ARevocation.AccountKeyFile, ec)) {
    TKVLESigner signer;
    signer.LoadOrGenerate(ARevocation.AccountKeyFile);
    const TJson jwk = TJson::parse("{" + signer.JwkMembers() + "}");
    auto jose = [&](const std::string& AURL, const TJson& AKeyMember, const std::string& APayload) {
      // The returned function outlives this call of jose, so the three parameters are captured by
      // copy. It takes the nonce as an argument because the signature covers the header: each
      // nonce needs a newly built and signed one.
      return [&, AURL, AKeyMember, APayload](const std::string& ANonce) {
        TJson header{{"alg", TKVLESigner::kAlgorithm}};
        header.update(AKeyMember);
        header["nonce"] = ANonce;
        header["url"] = AURL;
        const std::string protectedText = Base64UrlOfBytes(header.dump());
        return TJson{{"protected", protectedText},
                     {"payload", APayload},
                     {"signature", signer.Sign(protectedText, APayload)}}
            .dump();
      };
    };
    // The account of that key, without creating one.
    code = transport.PostJose(endpoints.NewAccount, false,
                              jose(endpoints.NewAccount, TJson{{"jwk", jwk}},
                                   Base64UrlOfBytes(TJson{{"onlyReturnExisting", true}}.dump())));
    // The account's address becomes the "kid" of the next request, so it is read before that
    // request replaces the answer.
    const std::string account = transport.Header("Location");
    if ((code == 200 || code == 201) && !account.empty()) {
      code = transport.PostJose(endpoints.RevokeCert, true,
                                jose(endpoints.RevokeCert, TJson{{"kid", account}}, payloadText));
      // Set whatever the CA answered: once the account is known, a refused revocation is not tried
      // again with the certificate's key.
      result.SignedWithAccount = true;
    } else {
      accountProblem = "the account of " + ARevocation.AccountKeyFile +
                       " is not known to the CA (" + Refusal(transport) + ")";
    }
  } else {
    accountProblem = "there is no account key " + ARevocation.AccountKeyFile;
  }
  if (!result.SignedWithAccount) {
    // Both ways of getting here have filled accountProblem, so the message can say why the account
    // key was not used.
    if (ARevocation.CertificateKey == nullptr)
      RaiseLEException(kMethod, "The certificate cannot be revoked: " + accountProblem +
                                    ", and the machine holds no private key of the certificate");
    const TKeySigner signer(ARevocation.CertificateKey);
    // No account is involved on this route, so the header carries the public key itself as "jwk"
    // in place of a "kid".
    code = transport.PostJose(endpoints.RevokeCert, false, [&](const std::string& ANonce) {
      TJson header{{"alg", signer.Alg()},
                   {"jwk", signer.Jwk()},
                   {"nonce", ANonce},
                   {"url", endpoints.RevokeCert}};
      const std::string protectedText = Base64UrlOfBytes(header.dump());
      return TJson{{"protected", protectedText},
                   {"payload", payloadText},
                   {"signature", signer.Sign(protectedText, payloadText)}}
          .dump();
    });
  }
  if (code == 200) return result;
  // A certificate that was revoked earlier counts as success, with a flag to tell the two apart;
  // any other answer raises.
  if (transport.IsProblem(kAlreadyRevoked)) {
    result.AlreadyRevoked = true;
    return result;
  }
  RaiseLEException(kMethod, "The CA refused the revocation: " + Refusal(transport));
}

}  // namespace kv
