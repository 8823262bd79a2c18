/*
 * Runs an ACME certificate authority and a small challenge web server on loopback ports for the
 * client tests. A signed request passes the JWS checks in a fixed order (format, nonce, URL, key,
 * signature) and then reaches the step that its path names. Accounts, orders, authorizations and
 * certificates live in one State object, guarded by one mutex that handler threads and test calls
 * share. Client mistakes are answered with a problem document and also noted as violations,
 * whereas faults that a test asks for are only answered. Settings and results go through the same
 * State, so tests can change behaviour while the server runs.
 */
#include "TestAcmeServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

using nlohmann::json;

namespace kvtest {

// base64url without padding, both ways (decoding accepts no other alphabet).
std::string B64UrlEncode(const std::string& bytes);
bool B64UrlDecode(const std::string& text, std::string& bytes);

namespace {

constexpr const char* kErrPrefix = "urn:ietf:params:acme:error:";

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// X509Ptr is a shared pointer, which takes its deleter when it is constructed; MakeCert passes
// this one.
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
using X509Ptr = std::shared_ptr<X509>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test CA: " + what);
}

// The argument counts raw bytes, not characters: 16 bytes become 22 characters and 32 bytes become
// 43, as the encoding adds no padding.
std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    Fail("RAND_bytes");
  return B64UrlEncode(raw);
}

// Returns the 32 raw digest bytes, not hexadecimal text, since the thumbprint encodes them itself.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) Fail("cannot write " + path);
}

PkeyPtr NewRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) Fail("EVP_RSA_gen");
  return PkeyPtr(key);
}

// The context supplies the certificates that values such as "hash" and "keyid:always" are computed
// from. The subject's public key must therefore be set already, and the issuer must already carry
// its subject key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  // Adding stores a copy, so the extension made here is still freed afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A version 3 certificate for `subjectKey`, signed by `issuerKey` (self-signed when `issuer`
// is null).
X509Ptr MakeCert(const std::string& cn, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCA, const std::string& san, long validitySeconds = 90L * 24 * 3600) {
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  // The top bits are left to chance, so the serial can be shorter than eight bytes or have its
  // highest bit set. AriId handles both cases.
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // The start lies one hour back, so the certificate is valid at once even when clocks differ a
  // little. The end counts from now: the default of 90 days is 7,776,000 seconds, which makes the
  // whole span 7,779,600.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), validitySeconds);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, subjectKey);
  // A self-signed certificate acts as its own issuer, in the name above as well as in the
  // extension context.
  X509* iss = issuer ? issuer : cert;
  if (isCA) {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, iss, NID_ext_key_usage, "serverAuth");
  }
  // This identifier is derived from the public key. Two certificates over the same key therefore
  // get the same one, which lets a leaf fit both the normal and the alternate intermediate.
  AddExt(cert, iss, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(cert, iss, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(cert, iss, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) Fail("X509_sign");
  return X509Ptr(cert, X509Del());
}

// The character goes through unsigned char because std::tolower is undefined for negative values,
// which bytes above 127 can have as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The RSA public key of a JWK; null when the JWK is not a well-formed RSA key.
PkeyPtr KeyFromJwk(const json& jwk, std::string& thumbprint) {
  if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") ||
      !jwk.contains("e") || !jwk["n"].is_string() || !jwk["e"].is_string())
    return nullptr;
  // The usual exponent text "AQAB" decodes to the bytes 1, 0, 1, which is 65537. The same number
  // written as "AAEAAQ" starts with a zero byte and is turned down below.
  std::string n, e;
  if (!B64UrlDecode(jwk["n"].get<std::string>(), n) ||
      !B64UrlDecode(jwk["e"].get<std::string>(), e) || n.empty() || e.empty())
    return nullptr;
  // RFC 7518: unsigned big-endian without leading zero octets.
  if (n[0] == '\0' || e[0] == '\0') return nullptr;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                         static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                         static_cast<int>(e.size()), nullptr);
  // The builder keeps references to the two numbers until the parameters are made from it, so the
  // numbers are freed only at the end.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // On failure `key` stays null; the cleanup below runs either way and the caller gets a null
  // pointer.
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // RFC 7638 fixes this text: the required members in alphabetical order without white space. Any
  // other order or spacing would change the hash, and the client's key authorization would no
  // longer match in Validate.
  const std::string canonical = "{\"e\":\"" + jwk["e"].get<std::string>() +
                                "\",\"kty\":\"RSA\",\"n\":\"" + jwk["n"].get<std::string>() + "\"}";
  thumbprint = B64UrlEncode(Sha256(canonical));
  return PkeyPtr(key);
}

// RS256 is RSA with PKCS#1 v1.5 padding, the default here, over SHA-256.
bool VerifyRS256(EVP_PKEY* key, const std::string& input, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A failed verification leaves entries in the thread's error queue. They are cleared because
  // later TLS calls on the same thread consult that queue.
  ERR_clear_error();
  return ok;
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
  return EVP_PKEY_eq(a, b) == 1;
}

// The CN (unless `sanOnly`) and DNS subjectAltNames of a CSR, lower case, sorted, unique.
std::vector<std::string> CsrNames(X509_REQ* req, bool sanOnly) {
  // The set sorts the names and drops duplicates, so a common name repeated among the alternative
  // names counts once. Finalize relies on this when it compares lists.
  std::set<std::string> names;
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0 && !sanOnly) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    // The conversion allocates `utf8`. On failure the length is negative and the pointer stays
    // null, which the free below accepts.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len > 0) names.insert(Lower(std::string(reinterpret_cast<char*>(utf8), len)));
    OPENSSL_free(utf8);
  }
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (exts != nullptr) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
      // An extension that cannot be decoded gives null, and the loop condition then skips it.
      auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      for (int j = 0; gens && j < sk_GENERAL_NAME_num(gens); ++j) {
        GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens, j);
        if (gen->type == GEN_IPADD) {
          const ASN1_OCTET_STRING* ip = gen->d.iPAddress;
          char text[INET6_ADDRSTRLEN] = "";
          const int len = ASN1_STRING_length(ip);
          if ((len == 4 || len == 16) &&
              inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                        sizeof text) != nullptr)
            names.insert(text);
          else
            names.insert("<bad IP address>");
          continue;
        }
        if (gen->type != GEN_DNS) continue;
        const auto* s = gen->d.dNSName;
        names.insert(Lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                       ASN1_STRING_length(s))));
      }
      GENERAL_NAMES_free(gens);
    }
    // The extension list was built for this call, so the list and its elements are both freed.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  return {names.begin(), names.end()};
}

// The buffer holds the larger of the two results, 16 bytes for IPv6. Brackets or a port make the
// text a name, not an address.
bool IsIP(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string B64(const std::string& bytes);

// RFC 9773 section 4.1, computed from the certificate's parts: the key id of its authority key
// identifier, and the serial number's two's-complement bytes (a leading zero byte when the top
// bit of the magnitude is set).
std::string AriId(X509* cert) {
  AUTHORITY_KEYID* aki = static_cast<AUTHORITY_KEYID*>(
      X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr));
  // A certificate without an authority key identifier, such as a self-signed one from MakeCert,
  // has no renewal identifier and gives an empty text.
  if (aki == nullptr || aki->keyid == nullptr) {
    AUTHORITY_KEYID_free(aki);
    return {};
  }
  const std::string keyId(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki->keyid)),
                          ASN1_STRING_length(aki->keyid));
  AUTHORITY_KEYID_free(aki);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  std::string serial(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(serial.data()));
  BN_free(bn);
  // The serial bytes 87 65 43 21 (hexadecimal) have the top bit set, so they become 00 87 65 43 21
  // and encode to "AIdlQyE". A serial of zero has no magnitude bytes and also gets the single zero
  // byte.
  if (serial.empty() || (static_cast<unsigned char>(serial[0]) & 0x80) != 0)
    serial.insert(0, 1, '\0');
  return B64(keyId) + "." + B64(serial);
}

}  // namespace

std::string B64UrlEncode(const std::string& bytes);
namespace {
std::string B64(const std::string& bytes) {
  return B64UrlEncode(bytes);
}
}  // namespace

std::string B64UrlEncode(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits and are cut into four groups of six, from the highest down: the bytes
  // 1, 0, 1 become "AQAB".
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three, with the unused low bits
  // zero. No '=' follows, and empty input gives empty text.
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Padding, line breaks and the '+' and '/' of plain base64 are refused. Empty text is valid and
// gives no bytes. After a false result `bytes` may hold the part decoded so far.
bool B64UrlDecode(const std::string& text, std::string& bytes) {
  bytes.clear();
  uint32_t acc = 0;
  int bits = 0;
  // A single character beyond a multiple of four carries only six bits, which cannot make a byte.
  if (text.size() % 4 == 1) return false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return false;
    // The accumulator is never reset; older bits run out at the top, which is harmless because
    // only the lowest `bits` plus eight matter. After "AQ" twelve bits are in, eight of them are
    // written as the byte 1 and four remain unused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// The CA behind the TestAcmeServer interface. Setters and readers may be called from the test's
// thread while requests are served, so those touching changeable state lock State::mutex. The port
// and the URLs are meaningful only after Start.
class AcmeServerImpl : public TestAcmeServer {
 public:
  explicit AcmeServerImpl(const std::string& workDir);
  ~AcmeServerImpl() override;
  void Start() override;
  void Stop() override;
  int Port() const override { return mPort; }
  std::string Origin() const override;
  std::string BaseURL() const override;
  std::string DirectoryURL() const override;
  std::string CAFile() const override { return mCAFile; }
  std::string RootPEM() const override;
  std::string IntermediatePEM() const override;
  void SetHttp01Port(int port) override;
  void SetAsyncFinalize(bool on, int pollsUntilDone, bool turnsInvalid,
                        std::string retryAfter) override;
  void SetReuseValidAuthz(bool on) override;
  void SetChainLength(int n) override;
  void SetChainSuffix(std::string text) override;
  void SetStall(std::string pathPrefix, int milliseconds) override;
  void ForgetAccounts() override;
  void InjectAnswer(AcmeStep step, int status, std::string body, int times) override;
  void InjectAnswerWithHeaders(AcmeStep step, int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               int times) override;
  void InjectProblem(AcmeStep step, int status, const std::string& type, const std::string& detail,
                     int times) override;
  void RejectNextNonces(int count) override;
  void SetDirectoryBody(std::string body) override;
  void SetTokenOverride(std::string token) override;
  void SetRenewalInfo(bool on, long windowStart, long windowEnd, std::string retryAfter,
                      std::string explanationURL) override;
  std::string LastIssuedCertId() const override;
  void SetReplacesUnknown(bool unknown) override;
  std::vector<std::string> OrderReplaces() const override;
  void SetProfiles(std::vector<AcmeProfile> profiles) override;
  std::vector<std::string> OrderProfiles() const override;
  std::vector<std::string> LastOrderIdentifiers() const override;
  void SetAlternateChain(bool on) override;
  std::string AltRootPEM() const override;
  std::vector<AcmeRequestRecord> Requests() const override;
  int Count(AcmeStep step) const override;
  std::vector<std::string> Violations() const override;
  size_t AccountCount() const override;
  size_t OrderCount() const override;
  std::vector<std::string> LastCSRNames() const override;
  std::string LastIssuedChain() const override;
  int ValidationFetches() const override;

 private:
  struct State;
  // Declared before the server and the thread, and so destroyed after them. The handlers hold a
  // plain pointer to it.
  std::unique_ptr<State> mState;
  std::unique_ptr<httplib::SSLServer> mServer;
  std::thread mThread;
  int mPort = 0;
  std::string mCAFile;
  std::string mCertFile;
  std::string mKeyFile;
};

// Serves the files of the challenge folder, as a site's web server would during validation. The
// mutex guards only the hit counter, because the folder name does not change after construction.
class WebServerImpl : public TestChallengeWebServer {
 public:
  explicit WebServerImpl(const std::string& folder);
  ~WebServerImpl() override;
  void Start() override;
  void Stop() override;
  int Port() const override { return mPort; }
  int Hits() const override;

 private:
  std::string mFolder;
  std::unique_ptr<httplib::Server> mServer;
  std::thread mThread;
  int mPort = 0;
  mutable std::mutex mMutex;
  int mHits = 0;
};

// ---------------------------------------------------------------------------------------------

struct AcmeServerImpl::State {
  // The URL doubles as the "kid" of later requests. The key has a single owner, so an account can
  // be moved but not copied.
  struct Account {
    std::string url;
    PkeyPtr key;
    std::string thumbprint;
    json contact;
  };
  // Holds one name's authorization together with its http-01 challenge, which share the id. The
  // two statuses change together in Validate.
  struct Authz {
    std::string account;  // account URL
    std::string name;
    std::string status = "pending";
    std::string token;
    std::string challStatus = "pending";
    json challError;
    std::string id;
  };
  // An order refers to its authorizations by id, since a valid one can serve several orders. The
  // certificate id stays empty until finalization.
  struct Order {
    std::string id;
    std::string account;
    // The sequence is kept because the first name becomes the certificate's common name;
    // comparisons sort copies.
    std::vector<std::string> names;  // as ordered
    std::vector<std::string> authz;  // ids
    std::string status = "pending";
    std::string certId;
    int pollsLeft = 0;
    json error;
    long validity = 90L * 24 * 3600;
  };
  struct Injection {
    AcmeStep step;
    int status;
    std::string body;
    int times;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // State's own methods do not lock: the caller must hold the mutex. It is not recursive, so a
  // handler that called one of the locking setters would deadlock.
  mutable std::mutex mutex;
  std::string origin;
  int http01Port = 0;
  bool asyncFinalize = false;
  int asyncPolls = 1;
  bool asyncInvalid = false;
  std::string retryAfter;
  bool reuseAuthz = true;
  int chainLength = 2;
  std::string stallPath;
  int stallMs = 0;
  bool stopping = false;
  std::string chainSuffix;
  int rejectNonces = 0;
  std::string directoryBody;
  std::string tokenOverride;
  // One counter serves accounts, orders, authorizations and certificates, so an id is not repeated
  // between these kinds.
  int nextId = 1000;
  int validationFetches = 0;
  // Holds the nonces issued and not yet spent; erasing one is how a request uses it up.
  std::set<std::string> nonces;
  std::map<std::string, Account> accounts;   // by url
  std::map<std::string, Authz> authzs;       // by id
  std::map<std::string, Order> orders;       // by id
  std::map<std::string, std::string> certs;  // id -> chain
  std::deque<Injection> injections;
  std::vector<AcmeRequestRecord> records;
  std::vector<std::string> violations;
  std::vector<std::string> lastCsrNames;
  std::string lastChain;
  bool renewalInfo = false;
  long ariStart = 0, ariEnd = 0;
  std::string ariRetryAfter, ariExplanation;
  std::set<std::string> issuedIds;    // ARI identifiers of the issued certificates
  std::set<std::string> replacedIds;  // those an order replaced
  std::string lastIssuedId;
  bool replacesUnknown = false;
  std::vector<std::string> orderReplaces, orderProfiles, lastOrderIdentifiers;
  std::vector<AcmeProfile> profiles;
  bool alternateChain = false;
  // Issue leaves the alternate chain here, and Finalize must file it under the certificate's id
  // before the next issue replaces it.
  std::string lastAltChain;
  std::map<std::string, std::string> altCerts;  // id -> the alternate chain
  PkeyPtr altRootKey;
  X509Ptr altRoot, altInter;  // the intermediate (same subject and key) under the other root

  PkeyPtr rootKey, interKey;
  X509Ptr root, inter;
  X509Ptr crossRoot;  // the fourth certificate of a chain of four: the root signed by another

  std::string NewNonce() {
    std::string n = RandomToken(16);
    nonces.insert(n);
    return n;
  }
  std::string NextId() { return std::to_string(nextId++); }
  std::string Url(const std::string& path) const { return origin + path; }

  // Answers with the first queued injection for this step and leaves those of other steps alone.
  // With `times` 2 the first call leaves 1, and the second reaches 0 and removes the entry; a
  // count of zero or less still serves once. The content type follows from the first character of
  // the body.
  bool TakeInjection(AcmeStep step, httplib::Response& res) {
    for (auto it = injections.begin(); it != injections.end(); ++it) {
      if (it->step != step) continue;
      res.status = it->status;
      for (const auto& [name, value] : it->headers) res.set_header(name, value);
      res.set_content(it->body, it->body.size() > 0 && it->body[0] == '{'
                                    ? "application/problem+json"
                                    : "text/plain");
      if (--it->times <= 0) injections.erase(it);
      // Returning right after the erase matters, because the iterator is no longer valid.
      return true;
    }
    return false;
  }

  // Answers without noting a violation. It suits refusals that a correct client can meet, such as
  // injected faults or a lookup that finds nothing.
  static void Problem(httplib::Response& res, int status, const std::string& type,
                      const std::string& detail) {
    json body = {{"type", std::string(kErrPrefix) + type}, {"detail", detail}, {"status", status}};
    res.status = status;
    res.set_content(body.dump(), "application/problem+json");
  }

  // Notes a violation as well as answering, so a test that checks for an empty violation list
  // fails even when the client recovers from the refusal.
  void Refuse(httplib::Response& res, const std::string& path, int status, const std::string& type,
              const std::string& detail) {
    violations.push_back(detail + " on " + path);
    Problem(res, status, type, detail);
  }

  // The status is worked out on demand from the authorizations and stored in the order. One valid
  // and one pending leave it pending, all valid make it ready, and a single invalid one makes it
  // invalid. Later states such as processing or valid are returned as they stand.
  std::string OrderStatus(Order& o) {
    if (o.status == "pending") {
      bool all = true;
      for (const auto& id : o.authz) {
        const auto& a = authzs[id];
        if (a.status == "invalid") {
          o.status = "invalid";
          return o.status;
        }
        if (a.status != "valid") all = false;
      }
      if (all) o.status = "ready";
    }
    return o.status;
  }

  json OrderJson(Order& o) {
    json ids = json::array();
    for (const auto& n : o.names) ids.push_back({{"type", IsIP(n) ? "ip" : "dns"}, {"value", n}});
    json az = json::array();
    for (const auto& id : o.authz) az.push_back(Url("/acme/authz/" + id));
    // Asking for the status may update the order, so this must come before the test for "valid"
    // below.
    json j = {{"status", OrderStatus(o)},
              {"expires", "2099-01-01T00:00:00Z"},
              {"identifiers", ids},
              {"authorizations", az},
              {"finalize", Url("/acme/finalize/" + o.id)}};
    if (o.status == "valid") j["certificate"] = Url("/acme/cert/" + o.certId);
    if (!o.error.is_null()) j["error"] = o.error;
    return j;
  }

  json AuthzJson(const Authz& a) {
    // The error member appears only after a failed validation. The Challenge step picks this
    // object out again by its position in the list.
    json http01 = {{"type", "http-01"},
                   {"url", Url("/acme/chall/" + a.id)},
                   {"token", a.token},
                   {"status", a.challStatus}};
    if (!a.challError.is_null()) http01["error"] = a.challError;
    // The http-01 challenge stands between two others, as Let's Encrypt lists them.
    json dns01 = {{"type", "dns-01"},
                  {"url", Url("/acme/chall/" + a.id + "-dns")},
                  {"token", RandomToken(32)},
                  {"status", "pending"}};
    json alpn = {{"type", "tls-alpn-01"},
                 {"url", Url("/acme/chall/" + a.id + "-alpn")},
                 {"token", RandomToken(32)},
                 {"status", "pending"}};
    // The http-01 entry must stay at index 1, because the Challenge step reads it from there. The
    // tokens of its two neighbours are new on each call and are not stored.
    return {{"identifier", {{"type", IsIP(a.name) ? "ip" : "dns"}, {"value", a.name}}},
            {"status", a.status},
            {"expires", "2099-01-01T00:00:00Z"},
            {"challenges", json::array({dns01, http01, alpn})}};
  }

  // Fetches the key authorization from the challenge web server and settles the challenge.
  void Validate(Authz& a) {
    // The lookup cannot fail here: the Challenge step calls this only when the authorization
    // belongs to the account that signed the request.
    const Account& acct = accounts.at(a.account);
    // The key authorization ties the token to the account key: the token, a dot and the key's
    // thumbprint. A file written with another account's key fails the comparison.
    const std::string expected = a.token + "." + acct.thumbprint;
    const std::string where = "http://" + a.name + "/.well-known/acme-challenge/" + a.token;
    std::string detail;
    std::string type;
    ++validationFetches;
    // The connection goes to loopback whatever the name, so test domains need no DNS; the name
    // travels only in the Host header. The State mutex is held meanwhile, so other signed requests
    // wait for up to the time limits set below.
    httplib::Client cli("127.0.0.1", http01Port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(5, 0);
    httplib::Headers headers = {{"Host", a.name}};
    auto res = cli.Get(("/.well-known/acme-challenge/" + a.token).c_str(), headers);
    // No response at all, a time-out included, is reported as a connection error.
    if (!res) {
      type = "connection";
      detail = "127.0.0.1: Fetching " + where + ": Connection refused";
    } else if (res->status != 200) {
      type = "unauthorized";
      detail = "127.0.0.1: Invalid response from " + where + ": " + std::to_string(res->status);
    } else {
      std::string body = res->body;
      // White space at the end is ignored, so a challenge file ending in a line feed still
      // matches.
      while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
        body.pop_back();
      if (body != expected) {
        type = "unauthorized";
        detail =
            "The key authorization file from the server did not match this challenge. "
            "Expected \"" +
            expected + "\" (got \"" + body + "\")";
      }
    }
    // An empty detail means success. The order is not touched here; it follows the next time
    // OrderStatus is asked.
    if (detail.empty()) {
      a.challStatus = "valid";
      a.status = "valid";
    } else {
      a.challStatus = "invalid";
      a.status = "invalid";
      a.challError = {
          {"type", std::string(kErrPrefix) + type}, {"detail", detail}, {"status", 403}};
    }
  }

  std::string Issue(X509_REQ* req, const std::vector<std::string>& names, long validity) {
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    std::string san;
    for (const auto& n : names)
      san += (san.empty() ? "" : ",") + std::string(IsIP(n) ? "IP:" : "DNS:") + n;
    X509Ptr leaf = MakeCert(names.front(), pub, inter.get(), interKey.get(), false, san, validity);
    // The identifier is registered at once, so renewal information and the "replaces" field of an
    // order accept it.
    lastIssuedId = AriId(leaf.get());
    issuedIds.insert(lastIssuedId);
    // The alternate chain is the same leaf with the other intermediate. The configured chain
    // length and suffix do not apply to it.
    lastAltChain = ToPEM(leaf.get()) + ToPEM(altInter.get());
    std::string chain = ToPEM(leaf.get());
    // Length 1 or less gives the leaf alone, 2 adds the intermediate, 3 the root and 4 or more the
    // cross-signed root. The suffix then follows as it is, so it can be text that is not a
    // certificate.
    if (chainLength >= 2) chain += ToPEM(inter.get());
    if (chainLength >= 3) chain += ToPEM(root.get());
    if (chainLength >= 4) chain += ToPEM(crossRoot.get());
    return chain + chainSuffix;
  }
};

// ---------------------------------------------------------------------------------------------

AcmeServerImpl::AcmeServerImpl(const std::string& workDir) : mState(std::make_unique<State>()) {
  // Keys and certificates are built issuer first, because each signature needs its issuer's key
  // and name.
  State& s = *mState;
  s.rootKey = NewRsaKey(2048);
  s.root = MakeCert("KV Test ACME Root", s.rootKey.get(), nullptr, s.rootKey.get(), true, "");
  s.interKey = NewRsaKey(2048);
  s.inter = MakeCert("KV Test ACME Intermediate", s.interKey.get(), s.root.get(), s.rootKey.get(),
                     true, "");
  PkeyPtr oldRootKey = NewRsaKey(2048);
  X509Ptr oldRoot =
      MakeCert("KV Test ACME Old Root", oldRootKey.get(), nullptr, oldRootKey.get(), true, "");
  // Has the name and key of the root but is signed by the old root, so the intermediate verifies
  // against either of them.
  s.crossRoot =
      MakeCert("KV Test ACME Root", s.rootKey.get(), oldRoot.get(), oldRootKey.get(), true, "");
  s.altRootKey = NewRsaKey(2048);
  s.altRoot =
      MakeCert("KV Test ACME Alt Root", s.altRootKey.get(), nullptr, s.altRootKey.get(), true, "");
  // Has the name and key of the normal intermediate but is signed by the alternate root. One leaf
  // signature therefore fits both chains.
  s.altInter = MakeCert("KV Test ACME Intermediate", s.interKey.get(), s.altRoot.get(),
                        s.altRootKey.get(), true, "");
  PkeyPtr tlsKey = NewRsaKey(2048);
  X509Ptr tls = MakeCert("localhost", tlsKey.get(), s.root.get(), s.rootKey.get(), false,
                         "DNS:localhost,IP:127.0.0.1");
  mCAFile = workDir + "/test-acme-root.pem";
  mCertFile = workDir + "/test-acme-tls.pem";
  mKeyFile = workDir + "/test-acme-tls.key";
  WriteFile(mCAFile, ToPEM(s.root.get()));
  WriteFile(mCertFile, ToPEM(tls.get()));
  BIO* bio = BIO_new(BIO_s_mem());
  // Written without encryption, since the TLS server is given only the file name and no pass
  // phrase.
  PEM_write_bio_PrivateKey(bio, tlsKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  WriteFile(mKeyFile, std::string(data, static_cast<size_t>(len)));
  BIO_free(bio);
}

// Destroying a thread that is still joinable ends the process, so the listener is stopped and
// joined first.
AcmeServerImpl::~AcmeServerImpl() {
  Stop();
}

// The port is part of the text, so this is useful only after Start; before that it holds port 0.
std::string AcmeServerImpl::Origin() const {
  return "https://127.0.0.1:" + std::to_string(mPort);
}
std::string AcmeServerImpl::BaseURL() const {
  return Origin() + "/acme/";
}
std::string AcmeServerImpl::DirectoryURL() const {
  return Origin() + "/dir";
}
std::string AcmeServerImpl::RootPEM() const {
  return ToPEM(mState->root.get());
}
std::string AcmeServerImpl::IntermediatePEM() const {
  return ToPEM(mState->inter.get());
}

// Handler threads read the settings under the same mutex, so a change made while the server runs
// applies to requests that take the lock afterwards.
void AcmeServerImpl::SetHttp01Port(int port) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->http01Port = port;
}
// With two polls, finalization answers "processing", the first poll still says "processing" and
// the second settles the order. Zero or one settles it at the first poll.
void AcmeServerImpl::SetAsyncFinalize(bool on, int pollsUntilDone, bool turnsInvalid,
                                      std::string retryAfter) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->asyncFinalize = on;
  mState->asyncPolls = pollsUntilDone;
  mState->asyncInvalid = turnsInvalid;
  mState->retryAfter = std::move(retryAfter);
}
void AcmeServerImpl::SetReuseValidAuthz(bool on) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->reuseAuthz = on;
}
void AcmeServerImpl::SetChainLength(int n) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->chainLength = n;
}
// Applies to POST requests whose path begins with the given text. An empty prefix turns stalling
// off.
void AcmeServerImpl::SetStall(std::string pathPrefix, int milliseconds) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->stallPath = std::move(pathPrefix);
  mState->stallMs = milliseconds;
}
// Orders and authorizations stay but belong to URLs that no longer exist. A client that keeps
// using its old URL is refused, and registering the same key again gives a new URL.
void AcmeServerImpl::ForgetAccounts() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->accounts.clear();
}
void AcmeServerImpl::SetChainSuffix(std::string text) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->chainSuffix = std::move(text);
}
// Injections queue up: two for the same step are served one after the other, the first until its
// count runs out.
void AcmeServerImpl::InjectAnswer(AcmeStep step, int status, std::string body, int times) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->injections.push_back({step, status, std::move(body), times, {}});
}
void AcmeServerImpl::InjectAnswerWithHeaders(
    AcmeStep step, int status, std::string body,
    std::vector<std::pair<std::string, std::string>> headers, int times) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->injections.push_back({step, status, std::move(body), times, std::move(headers)});
}
void AcmeServerImpl::InjectProblem(AcmeStep step, int status, const std::string& type,
                                   const std::string& detail, int times) {
  json body = {{"type", std::string(kErrPrefix) + type}, {"detail", detail}, {"status", status}};
  // InjectAnswer takes the lock, so this method must not hold it.
  InjectAnswer(step, status, body.dump(), times);
}
void AcmeServerImpl::RejectNextNonces(int count) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->rejectNonces = count;
}
// An empty text brings back the generated directory.
void AcmeServerImpl::SetDirectoryBody(std::string body) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->directoryBody = std::move(body);
}
void AcmeServerImpl::SetTokenOverride(std::string token) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->tokenOverride = std::move(token);
}
// The window's bounds are seconds since 1970 in UTC. They apply to whichever issued certificate is
// asked about.
void AcmeServerImpl::SetRenewalInfo(bool on, long windowStart, long windowEnd,
                                    std::string retryAfter, std::string explanationURL) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->renewalInfo = on;
  mState->ariStart = windowStart;
  mState->ariEnd = windowEnd;
  mState->ariRetryAfter = std::move(retryAfter);
  mState->ariExplanation = std::move(explanationURL);
}
std::string AcmeServerImpl::LastIssuedCertId() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->lastIssuedId;
}
void AcmeServerImpl::SetReplacesUnknown(bool unknown) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->replacesUnknown = unknown;
}
// Has one entry for each order request that passed the identifier checks, refused ones included.
// The entry is empty when the field was absent, so positions match those of OrderProfiles.
std::vector<std::string> AcmeServerImpl::OrderReplaces() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->orderReplaces;
}
void AcmeServerImpl::SetProfiles(std::vector<AcmeProfile> profiles) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->profiles = std::move(profiles);
}
std::vector<std::string> AcmeServerImpl::OrderProfiles() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->orderProfiles;
}
void AcmeServerImpl::SetAlternateChain(bool on) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->alternateChain = on;
}
// Reads without the lock, as the certificates made in the constructor do not change afterwards.
std::string AcmeServerImpl::AltRootPEM() const {
  return ToPEM(mState->altRoot.get());
}
std::vector<std::string> AcmeServerImpl::LastOrderIdentifiers() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->lastOrderIdentifiers;
}
std::vector<AcmeRequestRecord> AcmeServerImpl::Requests() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->records;
}
int AcmeServerImpl::Count(AcmeStep step) const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return static_cast<int>(std::count_if(mState->records.begin(), mState->records.end(),
                                        [&](const auto& r) { return r.step == step; }));
}
std::vector<std::string> AcmeServerImpl::Violations() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->violations;
}
size_t AcmeServerImpl::AccountCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->accounts.size();
}
size_t AcmeServerImpl::OrderCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->orders.size();
}
std::vector<std::string> AcmeServerImpl::LastCSRNames() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->lastCsrNames;
}
std::string AcmeServerImpl::LastIssuedChain() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->lastChain;
}
int AcmeServerImpl::ValidationFetches() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->validationFetches;
}

// Registers the handlers, binds a free port, publishes the origin and only then starts listening,
// so the first request already sees correct URLs. A later Start builds a new server over the same
// State, which keeps the accounts and orders.
void AcmeServerImpl::Start() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopping = false;
  }
  mServer = std::make_unique<httplib::SSLServer>(mCertFile.c_str(), mKeyFile.c_str());
  if (!mServer->is_valid()) Fail("TLS listener could not be set up");
  // The handlers capture plain pointers. They stay valid because Stop joins the listener before
  // the server is destroyed, and State outlives both.
  State* s = mState.get();
  httplib::SSLServer* server = mServer.get();

  // The caller must hold the mutex and must have filled in the response, since the status is
  // copied as it stands at this moment.
  auto record = [s](AcmeStep step, const httplib::Request& req, const httplib::Response& res,
                    const std::string& payload, const std::string& prot = {}) {
    s->records.push_back({step, req.method, req.path, res.status, prot, payload});
  };

  // GET/HEAD of the nonce endpoints.
  auto nonceHandler = [s, record](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->TakeInjection(AcmeStep::Nonce, res)) {
      // RFC 8555 gives 200 to HEAD and 204 to GET. The library passes HEAD requests to the GET
      // handlers, so one handler serves both. An injected answer replaces the nonce as well.
      res.status = req.method == "HEAD" ? 200 : 204;
      res.set_header("Replay-Nonce", s->NewNonce());
      res.set_header("Cache-Control", "no-store");
    }
    record(AcmeStep::Nonce, req, res, {});
  };
  // The service with fixed paths and the one found through the directory share the handler and the
  // pool of nonces, so a nonce from either is good for both.
  for (const char* path : {"/acme/new-nonce", "/dir-api/nonce-plz"}) {
    server->Get(path, nonceHandler);
  }

  server->Get("/dir", [s, record](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->TakeInjection(AcmeStep::Directory, res)) {
      if (!s->directoryBody.empty()) {
        res.set_content(s->directoryBody, "application/json");
      } else {
        // The paths for nonce, account and order differ from the fixed ones under /acme/.
        // Authorization, challenge, finalize and certificate URLs are the same for both services,
        // so clients take those from the answers.
        json dir = {{"newNonce", s->Url("/dir-api/nonce-plz")},
                    {"newAccount", s->Url("/dir-api/sign-me-up")},
                    {"newOrder", s->Url("/dir-api/order-plz")},
                    {"revokeCert", s->Url("/dir-api/revoke-cert")},
                    {"keyChange", s->Url("/dir-api/rollover-account-key")},
                    {"meta", {{"termsOfService", s->Url("/terms")}}}};
        // Renewal information and profiles are announced only when a test has switched them on;
        // otherwise the members are absent rather than empty.
        if (s->renewalInfo) dir["renewalInfo"] = s->Url("/dir-api/renewal-info");
        if (!s->profiles.empty()) {
          json profiles = json::object();
          for (const AcmeProfile& p : s->profiles) profiles[p.name] = p.description;
          dir["meta"]["profiles"] = profiles;
        }
        res.set_content(dir.dump(), "application/json");
      }
    }
    record(AcmeStep::Directory, req, res, {});
  });

  server->Get(R"(/dir-api/renewal-info/(.*))",
              [s, record](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard<std::mutex> lock(s->mutex);
                if (!s->TakeInjection(AcmeStep::RenewalInfo, res)) {
                  const std::string id = req.matches[1].str();
                  // An unknown identifier and a switched-off service both give 404, without a
                  // violation.
                  if (!s->renewalInfo || s->issuedIds.count(id) == 0) {
                    State::Problem(res, 404, "malformed", "no certificate with this identifier");
                  } else {
                    // The time 1000000000 becomes "2001-09-09T01:46:40Z". gmtime_r fills a local
                    // structure, so threads do not share a buffer.
                    const auto rfc3339 = [](long t) {
                      const std::time_t tt = t;
                      std::tm tm{};
                      gmtime_r(&tt, &tm);
                      char text[32];
                      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
                      return std::string(text);
                    };
                    json body = {{"suggestedWindow",
                                  {{"start", rfc3339(s->ariStart)}, {"end", rfc3339(s->ariEnd)}}}};
                    if (!s->ariExplanation.empty()) body["explanationURL"] = s->ariExplanation;
                    if (!s->ariRetryAfter.empty()) res.set_header("Retry-After", s->ariRetryAfter);
                    res.status = 200;
                    res.set_content(body.dump(), "application/json");
                  }
                }
                record(AcmeStep::RenewalInfo, req, res, {});
              });

  // Every signed request: checks the JWS, then dispatches on the path.
  server->Post(R"(/.*)", [s, record](const httplib::Request& req, httplib::Response& res) {
    {
      // A stalled answer: nothing is sent for a while (the server's stop ends the wait).
      std::unique_lock<std::mutex> stall(s->mutex);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      if (!s->stallPath.empty() && req.path.rfind(s->stallPath, 0) == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->stallMs);
        while (!s->stopping && std::chrono::steady_clock::now() < until) {
          // The mutex is released while sleeping, so other requests proceed and Stop can set its
          // flag. The wait then ends within about 20 milliseconds.
          stall.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          stall.lock();
        }
      }
    }
    // Held to the end of the request, so the checks and the change they allow form one step, and
    // pointers into the maps stay valid.
    std::lock_guard<std::mutex> lock(s->mutex);
    const std::string& path = req.path;
    AcmeStep step = AcmeStep::Other;
    std::string id;
    // A match also stores the rest of the path as the id: "/acme/order/1003" gives "1003".
    auto starts = [&](const char* prefix) {
      if (path.rfind(prefix, 0) != 0) return false;
      id = path.substr(std::string(prefix).size());
      return true;
    };
    if (path == "/acme/new-acct" || path == "/dir-api/sign-me-up")
      step = AcmeStep::Account;
    else if (path == "/acme/new-order" || path == "/dir-api/order-plz")
      step = AcmeStep::Order;
    else if (starts("/acme/authz/"))
      step = AcmeStep::Authz;
    else if (starts("/acme/chall/"))
      step = AcmeStep::Challenge;
    else if (starts("/acme/finalize/"))
      step = AcmeStep::Finalize;
    else if (starts("/acme/order/"))
      step = AcmeStep::OrderPoll;
    else if (starts("/acme/cert/"))
      step = AcmeStep::Certificate;
    std::string payload;
    std::string protText;
    // Each answer from here on carries a new nonce, refusals included, so a client can retry
    // without fetching one. The record holds whatever was decoded by then, so early refusals show
    // an empty payload.
    auto done = [&]() {
      res.set_header("Replay-Nonce", s->NewNonce());
      record(step, req, res, payload, protText);
    };

    // Settled before the signature checks, so no nonce is spent and no violation is noted.
    if (step == AcmeStep::Other) {
      State::Problem(res, 404, "malformed", "no such resource");
      return done();
    }
    if (req.get_header_value("Content-Type") != "application/jose+json") {
      s->Refuse(res, path, 415, "malformed", "content type must be application/jose+json");
      return done();
    }
    // Parsing with exceptions off gives a discarded value for bad text, which is not an object.
    // Exactly three members are allowed, so an unprotected "header" member is refused too.
    json jws = json::parse(req.body, nullptr, false);
    if (!jws.is_object() || !jws.contains("protected") || !jws.contains("payload") ||
        !jws.contains("signature") || !jws["protected"].is_string() ||
        !jws["payload"].is_string() || !jws["signature"].is_string() || jws.size() != 3) {
      s->Refuse(res, path, 400, "malformed", "request is not a flattened JWS");
      return done();
    }
    const std::string p64 = jws["protected"], l64 = jws["payload"], sig64 = jws["signature"];
    std::string sig;
    // The protected header and the payload are decoded straight into the recorded texts, so tests
    // can read them even when a later check fails.
    if (!B64UrlDecode(p64, protText) || !B64UrlDecode(l64, payload) || !B64UrlDecode(sig64, sig)) {
      s->Refuse(res, path, 400, "malformed", "JWS member is not base64url");
      return done();
    }
    json prot = json::parse(protText, nullptr, false);
    if (!prot.is_object() || prot.value("alg", "") != "RS256") {
      s->Refuse(res, path, 400, "badSignatureAlgorithm", "protected header alg must be RS256");
      return done();
    }
    // Nonce: issued here and not used before.
    const std::string nonce = prot.value("nonce", "");
    // Erasing both tests and spends the nonce. A request refused further down has used it up and
    // must be repeated with a new one.
    if (nonce.empty() || s->nonces.erase(nonce) == 0) {
      s->Refuse(res, path, 400, "badNonce",
                "JWS has an invalid anti-replay nonce: \"" + nonce + "\"");
      return done();
    }
    if (prot.value("url", "") != s->Url(path)) {
      s->Refuse(res, path, 400, "unauthorized", "JWS header parameter 'url' incorrect");
      return done();
    }
    const bool hasJwk = prot.contains("jwk"), hasKid = prot.contains("kid");
    // Equal flags mean that both are present or that neither is.
    if (hasJwk == hasKid) {
      s->Refuse(res, path, 400, "malformed", "JWS must hold exactly one of jwk and kid");
      return done();
    }
    // A new account is signed with the key itself because it has no URL yet; the other steps must
    // name the account.
    if ((step == AcmeStep::Account) != hasJwk) {
      s->Refuse(res, path, 400, "malformed",
                hasJwk ? "jwk is only for new accounts" : "new account needs jwk");
      return done();
    }
    PkeyPtr jwkKey;
    std::string thumb;
    EVP_PKEY* verifyKey = nullptr;
    State::Account* acct = nullptr;
    if (hasJwk) {
      jwkKey = KeyFromJwk(prot["jwk"], thumb);
      if (!jwkKey) {
        s->Refuse(res, path, 400, "badPublicKey", "jwk is not a valid RSA key");
        return done();
      }
      verifyKey = jwkKey.get();
    } else {
      // A "kid" that is not a string is looked up as empty text and finds nothing, as account URLs
      // begin with the origin.
      auto it = s->accounts.find(prot["kid"].is_string() ? prot["kid"].get<std::string>() : "");
      if (it == s->accounts.end()) {
        s->Refuse(res, path, 400, "accountDoesNotExist", "kid names no account");
        return done();
      }
      // Elements of a std::map stay in place when others are added, so the pointer holds while the
      // lock does.
      acct = &it->second;
      verifyKey = acct->key.get();
    }
    // The signature covers the two encoded texts as received, joined by a dot. Encoding the
    // decoded content again could give different bytes.
    if (!VerifyRS256(verifyKey, p64 + "." + l64, sig)) {
      s->Refuse(res, path, 400, "malformed", "JWS verification error");
      return done();
    }
    // Comes after the real checks, so only a request that was correct is turned away. Its nonce is
    // already spent, and no violation is noted; a count of 2 rejects the next two such requests.
    if (s->rejectNonces > 0) {
      --s->rejectNonces;
      State::Problem(res, 400, "badNonce", "JWS has an invalid anti-replay nonce");
      return done();
    }
    // For signed steps an injection is used up only by a request that passed the checks above.
    if (s->TakeInjection(step, res)) return done();

    // An empty payload (POST-as-GET) leaves this null, so testing for an object also catches a
    // missing payload.
    json pl;
    if (!payload.empty()) {
      pl = json::parse(payload, nullptr, false);
      if (!pl.is_object()) {
        s->Refuse(res, path, 400, "malformed", "payload is not a JSON object");
        return done();
      }
    }

    switch (step) {
      case AcmeStep::Account: {
        const bool viaDir = path == "/dir-api/sign-me-up";
        // An account is found by its key, whichever service created it. The answer is 200 with the
        // stored URL and contact; a new contact in the request is not taken over.
        for (auto& [url, a] : s->accounts) {
          if (SameKey(a.key.get(), jwkKey.get())) {
            res.status = 200;
            res.set_header("Location", url);
            res.set_content(json({{"status", "valid"}, {"contact", a.contact}}).dump(),
                            "application/json");
            return done();
          }
        }
        // A lookup of the key's account finds none (RFC 8555 section 7.3.1).
        if (pl.is_object() && pl.value("onlyReturnExisting", false) == true) {
          State::Problem(res, 400, "accountDoesNotExist", "no account for this key");
          return done();
        }
        if (!pl.is_object() || pl.value("termsOfServiceAgreed", false) != true) {
          s->Refuse(res, path, 400, "malformed", "terms of service must be agreed");
          return done();
        }
        // No contact at all is accepted. "mailto:" has seven characters, so an entry needs at
        // least one more.
        json contact = pl.value("contact", json::array());
        for (const auto& c : contact) {
          if (!c.is_string() || c.get<std::string>().rfind("mailto:", 0) != 0 ||
              c.get<std::string>().size() <= 7) {
            s->Refuse(res, path, 400, "invalidContact", "contact must be a mailto: address");
            return done();
          }
        }
        // The path tells later steps which service the account came from: "/my-account/" marks the
        // directory service, and Challenge and Finalize choose their behaviour by it.
        const std::string url = s->Url((viaDir ? "/my-account/" : "/acme/acct/") + s->NextId());
        s->accounts[url] = {url, std::move(jwkKey), thumb, contact};
        res.status = 201;
        res.set_header("Location", url);
        res.set_content(json({{"status", "valid"}, {"contact", contact}}).dump(),
                        "application/json");
        return done();
      }
      case AcmeStep::Order: {
        if (!pl.is_object() || !pl.contains("identifiers") || !pl["identifiers"].is_array() ||
            pl["identifiers"].empty()) {
          s->Refuse(res, path, 400, "malformed", "order needs identifiers");
          return done();
        }
        // Names are compared in lower case from here on, while the identifier list for the tests
        // keeps the spelling that was sent.
        std::vector<std::string> names;
        s->lastOrderIdentifiers.clear();
        for (const auto& ident : pl["identifiers"]) {
          const bool valueOk = ident.is_object() && ident.contains("value") &&
                               ident["value"].is_string() &&
                               !ident["value"].get<std::string>().empty();
          const std::string value = valueOk ? ident["value"].get<std::string>() : "";
          const std::string type = ident.is_object() ? ident.value("type", "") : "";
          // RFC 8738: an address is an "ip" identifier, never a "dns" one.
          if (!valueOk || (type != "dns" && type != "ip") || (type == "ip") != IsIP(value)) {
            s->Refuse(res, path, 400, "rejectedIdentifier",
                      "identifier must be a dns name or an ip address of type ip");
            return done();
          }
          s->lastOrderIdentifiers.push_back(type + ":" + value);
          names.push_back(Lower(value));
        }
        const std::string replaces = pl.contains("replaces") && pl["replaces"].is_string()
                                         ? pl["replaces"].get<std::string>()
                                         : "";
        const std::string profile = pl.contains("profile") && pl["profile"].is_string()
                                        ? pl["profile"].get<std::string>()
                                        : "";
        // Noted before the checks that follow, so tests also see what a refused order asked for.
        s->orderReplaces.push_back(replaces);
        s->orderProfiles.push_back(profile);
        // Plays a CA that does not know the field at all, so its mere presence is refused,
        // whatever its value.
        if (pl.contains("replaces") && s->replacesUnknown) {
          State::Problem(res, 400, "malformed", "unknown field \"replaces\" in the order");
          return done();
        }
        // An identifier this CA never issued is the client's mistake and counts as a violation.
        // One replaced earlier gives 409 below without a violation, since a correct client can run
        // into it.
        if (!replaces.empty() && s->issuedIds.count(replaces) == 0) {
          s->Refuse(res, path, 400, "malformed", "replaces names no certificate issued here");
          return done();
        }
        if (!replaces.empty() && s->replacedIds.count(replaces) != 0) {
          State::Problem(res, 409, "alreadyReplaced",
                         "the certificate " + replaces + " has been replaced already");
          return done();
        }
        long validity = 90L * 24 * 3600;
        // A profile is ignored while the CA offers none. Without one the certificate is valid for
        // 90 days.
        if (!profile.empty() && !s->profiles.empty()) {
          auto it = std::find_if(s->profiles.begin(), s->profiles.end(),
                                 [&](const AcmeProfile& p) { return p.name == profile; });
          if (it == s->profiles.end()) {
            State::Problem(res, 400, "invalidProfile",
                           "profile \"" + profile + "\" is not one this CA offers");
            return done();
          }
          validity = it->validitySeconds;
        }
        // Marked only after the profile has been accepted, so an order refused for its profile can
        // be repeated with the same "replaces" value.
        if (!replaces.empty()) s->replacedIds.insert(replaces);
        // Comparing sorted copies makes the sequence irrelevant: an order for b.test and a.test
        // matches an open one for a.test and b.test.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        for (auto& [oid, o] : s->orders) {
          std::vector<std::string> other = o.names;
          std::sort(other.begin(), other.end());
          const std::string st = s->OrderStatus(o);
          // An open order of the same account and names is handed out again instead of a new one.
          // It keeps its own validity, even when this request named another profile.
          if (o.account == acct->url && other == sorted && (st == "pending" || st == "ready")) {
            res.status = 201;
            res.set_header("Location", s->Url("/acme/order/" + oid));
            res.set_content(s->OrderJson(o).dump(), "application/json");
            return done();
          }
        }
        State::Order o;
        o.id = s->NextId();
        o.account = acct->url;
        o.names = names;
        o.validity = validity;
        for (const auto& n : names) {
          std::string reuse;
          // A valid authorization of the same account and name is taken over. If that covers all
          // names, the new order is ready at once and the client has no challenge to answer.
          if (s->reuseAuthz) {
            for (auto& [aid, a] : s->authzs)
              if (a.account == acct->url && a.name == n && a.status == "valid") reuse = aid;
          }
          if (reuse.empty()) {
            State::Authz a;
            a.id = s->NextId();
            a.account = acct->url;
            a.name = n;
            a.token = s->tokenOverride.empty() ? RandomToken(32) : s->tokenOverride;
            reuse = a.id;
            // The order stores only the id, so a later validation changes this shared entry.
            s->authzs[a.id] = a;
          }
          o.authz.push_back(reuse);
        }
        s->orders[o.id] = o;
        res.status = 201;
        res.set_header("Location", s->Url("/acme/order/" + o.id));
        // Uses the stored order, not the local copy, so a status computed for the answer is kept.
        res.set_content(s->OrderJson(s->orders[o.id]).dump(), "application/json");
        return done();
      }
      case AcmeStep::Authz: {
        auto it = s->authzs.find(id);
        // Another account's authorization is answered like a missing one, which does not reveal
        // that it exists.
        if (it == s->authzs.end() || it->second.account != acct->url) {
          s->Refuse(res, path, 404, "malformed", "no such authorization");
          return done();
        }
        if (!payload.empty()) {
          s->Refuse(res, path, 400, "malformed", "authorization fetch must be POST-as-GET");
          return done();
        }
        res.status = 200;
        res.set_content(s->AuthzJson(it->second).dump(), "application/json");
        return done();
      }
      case AcmeStep::Challenge: {
        auto it = s->authzs.find(id);
        if (it == s->authzs.end() || it->second.account != acct->url) {
          // dns-01 and tls-alpn-01 challenges are listed but never answered here.
          s->Refuse(res, path, 404, "malformed", "no such challenge");
          return done();
        }
        State::Authz& a = it->second;
        if (!payload.empty() && a.challStatus != "pending" &&
            acct->url.find("/my-account/") != std::string::npos) {
          // Pebble's answer; Let's Encrypt's base service answers with the challenge.
          State::Problem(
              res, 400, "malformed",
              "Cannot update challenge with status " + a.challStatus + ", only status pending");
          return done();
        }
        // An empty payload only reads the challenge; the object {} tells the CA to start
        // validating.
        if (!payload.empty()) {
          if (pl.is_object() && !pl.empty()) {
            s->Refuse(res, path, 400, "malformed", "challenge notice payload must be {}");
            return done();
          }
          // Validation finishes before the answer is sent, so the challenge comes back as valid or
          // invalid, not as processing. A settled challenge is not fetched again.
          if (a.challStatus == "pending") s->Validate(a);
        }
        json chall = s->AuthzJson(a)["challenges"][1];
        res.status = 200;
        res.set_header("Link", "<" + s->Url("/acme/authz/" + a.id) + ">;rel=\"up\"");
        res.set_content(chall.dump(), "application/json");
        return done();
      }
      case AcmeStep::Finalize: {
        auto it = s->orders.find(id);
        if (it == s->orders.end() || it->second.account != acct->url) {
          s->Refuse(res, path, 404, "malformed", "no such order");
          return done();
        }
        State::Order& o = it->second;
        // Asking refreshes the status first, so a challenge settled a moment ago counts. An order
        // already finalized is processing or valid and is refused as well.
        if (s->OrderStatus(o) != "ready") {
          s->Refuse(res, path, 403, "orderNotReady",
                    "Order's status (\"" + o.status + "\") is not acceptable for finalization");
          return done();
        }
        std::string der;
        if (!pl.is_object() || !pl.contains("csr") || !pl["csr"].is_string() ||
            !B64UrlDecode(pl["csr"].get<std::string>(), der)) {
          s->Refuse(res, path, 400, "malformed", "finalize needs a base64url csr");
          return done();
        }
        // The decoder moves this pointer forward, so it works on a copy and the text keeps its
        // own.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509_REQ* req509 = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        if (req509 == nullptr) {
          ERR_clear_error();
          s->Refuse(res, path, 400, "badCSR", "CSR is not DER");
          return done();
        }
        // Frees the request on each return below. The key taken from it is only borrowed and must
        // not be freed separately.
        std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> reqHolder(req509, X509_REQ_free);
        EVP_PKEY* csrKey = X509_REQ_get0_pubkey(req509);
        // A CSR is signed with its own key; verifying it shows that the client holds the private
        // key.
        if (csrKey == nullptr || X509_REQ_verify(req509, csrKey) != 1) {
          ERR_clear_error();
          s->Refuse(res, path, 400, "badCSR", "CSR signature does not verify");
          return done();
        }
        if (SameKey(csrKey, acct->key.get())) {
          s->Refuse(res, path, 400, "badCSR", "certificate key must differ from account key");
          return done();
        }
        // Like Let's Encrypt, the base service takes the common name and the subjectAltNames
        // together; like Pebble, the directory service takes the subjectAltNames alone.
        const bool viaDirectory = acct->url.find("/my-account/") != std::string::npos;
        std::vector<std::string> names = CsrNames(req509, viaDirectory);
        // The ordered names are sorted and freed of duplicates in a copy, to match the form
        // CsrNames returns. The order keeps its own sequence for the common name.
        std::vector<std::string> want = o.names;
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        if (names != want) {
          s->Refuse(res, path, 400, "badCSR", "CSR names do not match the order");
          return done();
        }
        s->lastCsrNames = names;
        o.certId = s->NextId();
        // The certificate is made now even when finalization is asynchronous; only the status is
        // held back, and the Certificate step refuses it until the order is valid.
        s->certs[o.certId] = s->Issue(req509, o.names, o.validity);
        s->altCerts[o.certId] = s->lastAltChain;
        s->lastChain = s->certs[o.certId];
        if (s->asyncFinalize) {
          o.status = "processing";
          o.pollsLeft = s->asyncPolls;
          if (!s->retryAfter.empty()) res.set_header("Retry-After", s->retryAfter);
        } else {
          o.status = "valid";
        }
        res.status = 200;
        res.set_header("Location", s->Url("/acme/order/" + o.id));
        res.set_content(s->OrderJson(o).dump(), "application/json");
        return done();
      }
      case AcmeStep::OrderPoll: {
        auto it = s->orders.find(id);
        if (it == s->orders.end() || it->second.account != acct->url) {
          s->Refuse(res, path, 404, "malformed", "no such order");
          return done();
        }
        if (!payload.empty()) {
          s->Refuse(res, path, 400, "malformed", "order fetch must be POST-as-GET");
          return done();
        }
        State::Order& o = it->second;
        if (o.status == "processing") {
          // Each poll counts down once. With `pollsLeft` at 2 the first poll leaves 1 and stays in
          // processing, and the second reaches 0 and settles the order.
          if (--o.pollsLeft <= 0) {
            if (s->asyncInvalid) {
              o.status = "invalid";
              o.error = {{"type", std::string(kErrPrefix) + "serverInternal"},
                         {"detail", "Error finalizing order: issuance failed"},
                         {"status", 500}};
            } else {
              o.status = "valid";
            }
          } else if (!s->retryAfter.empty()) {
            // Sent only while the client still has to wait, not with the final status.
            res.set_header("Retry-After", s->retryAfter);
          }
        }
        res.status = 200;
        res.set_header("Location", s->Url("/acme/order/" + o.id));
        res.set_content(s->OrderJson(o).dump(), "application/json");
        return done();
      }
      case AcmeStep::Certificate: {
        // "<id>/alt/1": the alternate chain of the certificate.
        const size_t alt = id.find("/alt/");
        const bool alternate = alt != std::string::npos;
        // "1007/alt/1" is cut to "1007", so both chains go through the same ownership and status
        // checks.
        if (alternate) id = id.substr(0, alt);
        auto order = std::find_if(s->orders.begin(), s->orders.end(),
                                  [&](const auto& kv) { return kv.second.certId == id; });
        if (order == s->orders.end() || order->second.account != acct->url ||
            order->second.status != "valid") {
          s->Refuse(res, path, 404, "malformed", "no such certificate");
          return done();
        }
        if (!payload.empty()) {
          s->Refuse(res, path, 400, "malformed", "certificate fetch must be POST-as-GET");
          return done();
        }
        res.status = 200;
        // The link appears only with the main chain, so a client following alternates does not go
        // round in circles.
        if (s->alternateChain && !alternate)
          res.set_header("Link",
                         "<" + s->Url("/acme/cert/" + id + "/alt/1") + ">;rel=\"alternate\"");
        res.set_content(alternate ? s->altCerts[id] : s->certs[id],
                        "application/pem-certificate-chain");
        return done();
      }
      default:
        State::Problem(res, 404, "malformed", "no such resource");
        return done();
    }
  });

  // Binding comes before the thread starts, so the port is known and the origin is set before a
  // request can be handled.
  mPort = mServer->bind_to_any_port("127.0.0.1");
  if (mPort <= 0) Fail("cannot bind a loopback port");
  mState->origin = Origin();
  // The wait that follows makes Start return only once the server is running, so a test can
  // connect, or stop it, straight away.
  mThread = std::thread([server] { server->listen_after_bind(); });
  while (!mServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AcmeServerImpl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    // The flag ends a stalled answer, which would otherwise hold up the join. The lock is released
    // before joining, because the handlers need it to finish.
    mState->stopping = true;
  }
  // A second call, or one without Start, finds no server and does nothing.
  if (mServer) {
    mServer->stop();
    if (mThread.joinable()) mThread.join();
    mServer.reset();
  }
}

// ---------------------------------------------------------------------------------------------

WebServerImpl::WebServerImpl(const std::string& folder) : mFolder(folder) {}
WebServerImpl::~WebServerImpl() {
  Stop();
}

void WebServerImpl::Start() {
  mServer = std::make_unique<httplib::Server>();
  // The pattern admits only base64url characters, so neither a slash nor a dot can lead out of the
  // folder. A path that does not match is not counted as a hit.
  mServer->Get(R"(/\.well-known/acme-challenge/([A-Za-z0-9_\-]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 {
                   std::lock_guard<std::mutex> lock(mMutex);
                   // Counted before the file is looked up, so a request for a missing file is a
                   // hit too. The lock ends before the file is read.
                   ++mHits;
                 }
                 // Opened anew for each request, so files the client writes after Start are served
                 // and removed ones give 404.
                 std::ifstream f(mFolder + "/" + req.matches[1].str(), std::ios::binary);
                 if (!f) {
                   res.status = 404;
                   return;
                 }
                 std::string body((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
                 res.set_content(body, "application/octet-stream");
               });
  // The same order as in the CA: bind to learn the port, listen on a thread of its own, then wait
  // until the server is running.
  mPort = mServer->bind_to_any_port("127.0.0.1");
  if (mPort <= 0) Fail("cannot bind a loopback port");
  httplib::Server* server = mServer.get();
  mThread = std::thread([server] { server->listen_after_bind(); });
  while (!mServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebServerImpl::Stop() {
  if (mServer) {
    mServer->stop();
    // Joined before the server is destroyed, because the thread is still using it.
    if (mThread.joinable()) mThread.join();
    mServer.reset();
  }
}

int WebServerImpl::Hits() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHits;
}

}  // namespace kvtest

// C linkage gives the function a plain symbol name, and default visibility keeps it exported from
// a library built with hidden symbols. The caller owns the returned object; its destructor is
// virtual, so deleting it through the interface stops the server.
extern "C" __attribute__((visibility("default"))) kvtest::TestAcmeServer* kvtest_make_acme_server(
    const std::string& workDir) {
  return new kvtest::AcmeServerImpl(workDir);
}

// Follows the same ownership rule. The folder is only remembered here; serving begins with Start.
extern "C" __attribute__((visibility("default"))) kvtest::TestChallengeWebServer*
kvtest_make_web_server(const std::string& folder) {
  return new kvtest::WebServerImpl(folder);
}
