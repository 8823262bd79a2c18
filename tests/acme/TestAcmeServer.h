// A small ACME certificate authority for tests, on a free loopback port over TLS.
//
// It answers the fixed paths of Let's Encrypt's ACME v2 service under BaseURL() ("new-nonce",
// "new-acct", "new-order", "acct/N", "authz/N", "chall/N", "order/N", "finalize/N", "cert/N")
// and, for clients that start from a directory, a directory at DirectoryURL() whose newNonce,
// newAccount and newOrder point elsewhere and whose accounts live at "/my-account/N".
//
// It checks what a real CA checks and refuses with an RFC 8555 problem document otherwise:
// the JWS form and content type, every RS256 signature against the JWK or the account's key,
// "jwk" only for new accounts and a known "kid" for the rest, each nonce issued by it and used
// once, "url" equal to the request's URL, ownership of every resource, the CSR's signature and
// names against the order. It validates http-01 for real: it fetches
// http://127.0.0.1:<Http01Port>/.well-known/acme-challenge/<token> with the name as Host and
// compares the answer with the key authorization.
//
// TLS: the listener's certificate (DNS:localhost, IP:127.0.0.1) is issued by a test root written
// to CAFile(); issued certificates chain to the same root through an intermediate.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

// The kinds of request the CA answers; used to inject errors and to count requests.
enum class AcmeStep {
  Directory,
  Nonce,
  Account,
  Order,
  Authz,
  Challenge,
  Finalize,
  OrderPoll,
  Certificate,
  RenewalInfo,  // GET <renewalInfo>/<certificate identifier> (RFC 9773)
  Other
};

struct AcmeRequestRecord {
  AcmeStep step = AcmeStep::Other;
  std::string method;
  std::string path;
  int status = 0;
  std::string protectedHeader;  // decoded JWS protected header of a POST
  std::string payload;          // decoded JWS payload of a POST
};

// A certificate profile the CA offers in its directory, with the lifetime of what it issues.
struct AcmeProfile {
  std::string name;
  std::string description;
  long validitySeconds = 90L * 24 * 3600;
};

class TestAcmeServer {
 public:
  virtual ~TestAcmeServer() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;

  virtual int Port() const = 0;
  virtual std::string Origin() const = 0;        // https://127.0.0.1:<port>
  virtual std::string BaseURL() const = 0;       // Origin() + "/acme/"
  virtual std::string DirectoryURL() const = 0;  // Origin() + "/dir"
  // PEM file of the root the TLS listener and all issued certificates chain to.
  virtual std::string CAFile() const = 0;
  virtual std::string RootPEM() const = 0;
  virtual std::string IntermediatePEM() const = 0;

  // Port of the web server on 127.0.0.1 that serves the challenge folder.
  virtual void SetHttp01Port(int port) = 0;
  // Finalize answers "processing" without a certificate URL; the order turns "valid" (or
  // "invalid" with an error when `turnsInvalid`) after `pollsUntilDone` polls of its URL.
  // A non-empty `retryAfter` is sent as "Retry-After" with processing answers.
  virtual void SetAsyncFinalize(bool on, int pollsUntilDone = 1, bool turnsInvalid = false,
                                std::string retryAfter = {}) = 0;
  // Valid authorizations of an account are reused by its later orders (Let's Encrypt's way).
  virtual void SetReuseValidAuthz(bool on) = 0;
  // Certificates in the downloaded chain: 1 (leaf), 2 (leaf, intermediate), 3 (and root) or 4
  // (and the root cross-signed by an older root).
  virtual void SetChainLength(int n) = 0;
  // POSTs whose path begins with `pathPrefix` are answered only after `milliseconds` (empty
  // prefix: none).
  virtual void SetStall(std::string pathPrefix, int milliseconds) = 0;
  // Forgets every account, as a CA that lost its state.
  virtual void ForgetAccounts() = 0;
  // Text sent after the issued chain (empty: nothing).
  virtual void SetChainSuffix(std::string text) = 0;
  // The next `times` requests of `step` are answered with this status and body (a signed
  // request only after all its checks passed and its nonce was spent).
  virtual void InjectAnswer(AcmeStep step, int status, std::string body, int times = 1) = 0;
  // The same with these header lines in the answer (after its own).
  virtual void InjectAnswerWithHeaders(AcmeStep step, int status, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       int times = 1) = 0;
  // The same with an RFC 8555 problem document of type "urn:ietf:params:acme:error:<type>".
  virtual void InjectProblem(AcmeStep step, int status, const std::string& type,
                             const std::string& detail, int times = 1) = 0;
  // The next `count` signed requests with good nonces are refused with badNonce.
  virtual void RejectNextNonces(int count) = 0;
  // Serves this text as the directory instead of the real one (empty: the real one).
  virtual void SetDirectoryBody(std::string body) = 0;
  // Hands out this text as the token of every new http-01 challenge (empty: random tokens).
  virtual void SetTokenOverride(std::string token) = 0;

  // Renewal information (RFC 9773): the directory names a "renewalInfo" endpoint while `on`;
  // it answers every certificate this CA issued with this window (UTC seconds), the
  // Retry-After header when `retryAfter` is not empty and the explanationURL when given, and
  // 404 for an identifier it did not issue.
  virtual void SetRenewalInfo(bool on, long windowStart = 0, long windowEnd = 0,
                              std::string retryAfter = {}, std::string explanationURL = {}) = 0;
  // The ARI identifier (RFC 9773) of the certificate the CA issued last, computed here.
  virtual std::string LastIssuedCertId() const = 0;
  // An order naming "replaces" must name a certificate this CA issued that no earlier order
  // replaced (else 409 alreadyReplaced). With `unknown`, the CA takes no "replaces" at all and
  // refuses it as malformed.
  virtual void SetReplacesUnknown(bool unknown) = 0;
  // The "replaces" value of every order, in order (empty text: an order without one).
  virtual std::vector<std::string> OrderReplaces() const = 0;
  // The profiles of "meta.profiles" (none: the directory names none and orders' "profile" is
  // ignored; otherwise an order's unknown profile is refused with invalidProfile).
  virtual void SetProfiles(std::vector<AcmeProfile> profiles) = 0;
  // The "profile" of every order, in order (empty: none).
  virtual std::vector<std::string> OrderProfiles() const = 0;
  // The certificate download names one alternate chain (Link rel="alternate"): the leaf and
  // the intermediate cross-signed by "KV Test ACME Alt Root" (AltRootPEM()).
  virtual void SetAlternateChain(bool on) = 0;
  virtual std::string AltRootPEM() const = 0;
  // The identifiers ("type:value") of the last order.
  virtual std::vector<std::string> LastOrderIdentifiers() const = 0;

  virtual std::vector<AcmeRequestRecord> Requests() const = 0;
  virtual int Count(AcmeStep step) const = 0;
  // Every refusal for a failed check, in order ("JWS verification error on /acme/new-order").
  virtual std::vector<std::string> Violations() const = 0;
  virtual size_t AccountCount() const = 0;
  virtual size_t OrderCount() const = 0;
  // Names (CN and subjectAltName DNS and IP, lower case, sorted) of the last accepted CSR.
  virtual std::vector<std::string> LastCSRNames() const = 0;
  // The chain (PEM) of the last issued certificate.
  virtual std::string LastIssuedChain() const = 0;
  // Number of http-01 fetches made.
  virtual int ValidationFetches() const = 0;
};

// A plain HTTP server on 127.0.0.1 (free port) that serves a folder at
// /.well-known/acme-challenge/.
class TestChallengeWebServer {
 public:
  virtual ~TestChallengeWebServer() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual int Port() const = 0;
  virtual int Hits() const = 0;
};

// The servers live in a module of their own, loaded on first use: the HTTP library they use
// initialises the crypto library when it is loaded, and the toolkit's InitOpenSSL must come
// before that. So call kv::InitOpenSSL() first. A program using these defines
// KV_TEST_ACME_SERVER_MODULE as the module's file ($<TARGET_FILE:kv_test_acme_server>) and
// links ${CMAKE_DL_LIBS}.
std::unique_ptr<TestAcmeServer> MakeTestAcmeServer(const std::string& workDir);
std::unique_ptr<TestChallengeWebServer> MakeTestChallengeWebServer(const std::string& folder);

#ifdef KV_TEST_ACME_SERVER_MODULE
namespace detail {
inline void* TestAcmeServerSymbol(const char* name) {
  static void* module = [] {
    void* m = ::dlopen(KV_TEST_ACME_SERVER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (m == nullptr)
      throw std::runtime_error(std::string("cannot load the test CA: ") + ::dlerror());
    return m;
  }();
  void* sym = ::dlsym(module, name);
  if (sym == nullptr) throw std::runtime_error(std::string("test CA module lacks ") + name);
  return sym;
}
}  // namespace detail

inline std::unique_ptr<TestAcmeServer> MakeTestAcmeServer(const std::string& workDir) {
  using Factory = TestAcmeServer* (*)(const std::string&);
  auto make = reinterpret_cast<Factory>(detail::TestAcmeServerSymbol("kvtest_make_acme_server"));
  return std::unique_ptr<TestAcmeServer>(make(workDir));
}

inline std::unique_ptr<TestChallengeWebServer> MakeTestChallengeWebServer(
    const std::string& folder) {
  using Factory = TestChallengeWebServer* (*)(const std::string&);
  auto make = reinterpret_cast<Factory>(detail::TestAcmeServerSymbol("kvtest_make_web_server"));
  return std::unique_ptr<TestChallengeWebServer>(make(folder));
}
#endif

}  // namespace kvtest
