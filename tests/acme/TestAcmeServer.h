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

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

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

class TestAcmeServer {
 public:
  // Writes the test PKI into `workDir` (which must exist).
  explicit TestAcmeServer(const std::string& workDir);
  ~TestAcmeServer();
  TestAcmeServer(const TestAcmeServer&) = delete;
  TestAcmeServer& operator=(const TestAcmeServer&) = delete;

  void Start();
  void Stop();

  int Port() const { return mPort; }
  std::string Origin() const;        // https://127.0.0.1:<port>
  std::string BaseURL() const;       // Origin() + "/acme/"
  std::string DirectoryURL() const;  // Origin() + "/dir"
  // PEM file of the root the TLS listener and all issued certificates chain to.
  std::string CAFile() const { return mCAFile; }
  std::string RootPEM() const;
  std::string IntermediatePEM() const;

  // Port of the web server on 127.0.0.1 that serves the challenge folder.
  void SetHttp01Port(int port);
  // Finalize answers "processing" without a certificate URL; the order turns "valid" (or
  // "invalid" with an error when `turnsInvalid`) after `pollsUntilDone` polls of its URL.
  // A non-negative `retryAfter` adds that "Retry-After" value to processing answers.
  void SetAsyncFinalize(bool on, int pollsUntilDone = 1, bool turnsInvalid = false,
                        std::string retryAfter = {});
  // Valid authorizations of an account are reused by its later orders (Let's Encrypt's way).
  void SetReuseValidAuthz(bool on);
  // Certificates in the downloaded chain: 1 (leaf), 2 (leaf, intermediate) or 3 (and root).
  void SetChainLength(int n);
  // The next `times` requests of `step` are answered with this status and body (and, for a
  // signed request, only after all checks passed and the nonce was spent).
  void InjectAnswer(AcmeStep step, int status, std::string body, int times = 1);
  // The same with an RFC 8555 problem document of type "urn:ietf:params:acme:error:<type>".
  void InjectProblem(AcmeStep step, int status, const std::string& type, const std::string& detail,
                     int times = 1);
  // The next `count` signed requests with good nonces are refused with badNonce.
  void RejectNextNonces(int count);
  // Serves this text as the directory instead of the real one.
  void SetDirectoryBody(std::string body);
  // Hands out this text as the token of every new http-01 challenge.
  void SetTokenOverride(std::string token);

  std::vector<AcmeRequestRecord> Requests() const;
  int Count(AcmeStep step) const;
  // Every refusal for a failed check, in order ("bad signature on /acme/new-order", ...).
  std::vector<std::string> Violations() const;
  size_t AccountCount() const;
  size_t OrderCount() const;
  // Names (CN and subjectAltName DNS, lower case, sorted) of the last accepted CSR.
  std::vector<std::string> LastCSRNames() const;
  // The chain (PEM) of the last issued certificate.
  std::string LastIssuedChain() const;
  // Number of http-01 fetches made.
  int ValidationFetches() const;

 private:
  struct State;
  std::unique_ptr<State> mState;
  std::unique_ptr<httplib::SSLServer> mServer;
  std::thread mThread;
  int mPort = 0;
  std::string mCAFile;
  std::string mCertFile;
  std::string mKeyFile;
};

// A plain HTTP server on 127.0.0.1 (free port) that serves `folder` at
// /.well-known/acme-challenge/.
class TestChallengeWebServer {
 public:
  explicit TestChallengeWebServer(const std::string& folder);
  ~TestChallengeWebServer();
  void Start();
  void Stop();
  int Port() const { return mPort; }
  int Hits() const;

 private:
  std::string mFolder;
  std::unique_ptr<httplib::Server> mServer;
  std::thread mThread;
  int mPort = 0;
  mutable std::mutex mMutex;
  int mHits = 0;
};

// base64url without padding, both ways (decoding accepts no other alphabet).
std::string B64UrlEncode(const std::string& bytes);
bool B64UrlDecode(const std::string& text, std::string& bytes);

}  // namespace kvtest
