// Runs a real ACME CA on loopback for end-to-end tests: Debian's pebble with
// pebble-challtestsrv as its DNS server (every name is 127.0.0.1), a TLS certificate for
// Pebble's listener made here, and a web server on the validation port that serves the
// request's challenge folder at /.well-known/acme-challenge/.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvtest {

// A child process started from `argv` (the program looked up on PATH) with exactly `env`
// as its environment, its output going to `logFile`. It dies with the test program, and is
// stopped by its process id (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& logFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return mPid; }
  bool Running();
  void Stop();

 private:
  pid_t mPid = -1;
  bool mReaped = false;
};

// The full path of `program` on PATH, or empty.
std::string FindProgram(const std::string& program);

// The web server Pebble validates http-01 against: 127.0.0.1:<port>, serving the files of the
// current folder at /.well-known/acme-challenge/. It lives in a module loaded at run time
// (KV_E2E_WEB_SERVER_MODULE): its HTTP library initialises the crypto library as soon as it
// is loaded, and the toolkit's InitOpenSSL must come first.
class ChallengeWebServer {
 public:
  virtual ~ChallengeWebServer() = default;
  virtual void SetFolder(const std::filesystem::path& folder) = 0;
  // Throws std::runtime_error when the port cannot be bound.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  // Requests for challenge files answered with a file's content.
  virtual int Served() const = 0;
};

std::unique_ptr<ChallengeWebServer> MakeChallengeWebServer(int port);

class PebbleServer {
 public:
  // Loopback ports of the run, each free when the run starts (several runs may share the
  // machine): Pebble's ACME and management listeners, the http-01 and tls-alpn-01 validation
  // ports, challtestsrv's DNS and management listeners.
  struct TPorts {
    int acme = 0, management = 0, http01 = 0, tlsAlpn = 0, dns = 0, dnsManagement = 0;
  };

  // Starts the web server, challtestsrv and pebble in `dir` and waits until Pebble answers;
  // throws std::runtime_error with the reason (and the tail of the process's log) otherwise.
  // `certificateValidity`: seconds the issued certificates are valid (0: Pebble's default).
  // `environment`: more "NAME=value" entries for the pebble process (e.g.
  // "PEBBLE_WFE_NONCEREJECT=60"); one naming a default variable replaces it.
  // `eabMACKeys`: key id -> base64url HMAC key; when not empty, Pebble requires an external
  // account binding with one of them for every new account.
  // `dnsServer` ("127.0.0.1:port"): Pebble asks that server (a test's BIND) for every name
  // instead of challtestsrv, which is then not started.
  explicit PebbleServer(const std::filesystem::path& dir, int certificateValidity = 0,
                        const std::vector<std::string>& environment = {},
                        const std::map<std::string, std::string>& eabMACKeys = {},
                        const std::string& dnsServer = {});
  ~PebbleServer();

  // "METHOD /path" of every request Pebble has handled so far, in order (from its log).
  std::vector<std::string> HandledRequests() const;

  std::string DirectoryURL() const;  // https://127.0.0.1:<acme>/dir
  const TPorts& Ports() const { return mPorts; }
  // The CA of Pebble's TLS listener: what the client trusts.
  const std::string& ListenerCAFile() const { return mListenerCA; }
  // Pebble's root of issued certificates and its intermediate (PEM files).
  const std::string& RootFile() const { return mRootFile; }
  const std::string& IntermediateFile() const { return mIntermediateFile; }
  ChallengeWebServer& WebServer() { return *mWeb; }

 private:
  // One start on freshly picked ports; throws std::runtime_error with the reason.
  void Start(int certificateValidity, const std::vector<std::string>& environment,
             const std::map<std::string, std::string>& eabMACKeys, const std::string& dnsServer);

  std::filesystem::path mDir;
  TPorts mPorts;
  std::string mListenerCA;
  std::string mRootFile;
  std::string mIntermediateFile;
  std::unique_ptr<ChildProcess> mDns;
  std::unique_ptr<ChildProcess> mPebble;
  std::unique_ptr<ChallengeWebServer> mWeb;
};

// ---- checks of the issued files ----

// Runs `openssl verify -CAfile root -untrusted intermediate cert`; its output on failure.
bool OpenSSLVerify(const std::string& root, const std::string& intermediate,
                   const std::string& cert, std::string& output);
// Runs a shell command; its exit status is 0 and `output` holds its standard output and error.
bool RunCommand(const std::string& command, std::string& output);
// subjectAltName DNS names of the first certificate of a PEM file, sorted.
std::vector<std::string> CertificateNames(const std::string& pemFile);
// True when the certificate's public key belongs to the private key of the PEM key file.
bool CertificateMatchesKey(const std::string& certFile, const std::string& keyFile);

std::string ReadFileText(const std::filesystem::path& file);
std::filesystem::path MakeTempDir(const std::string& stem);

}  // namespace kvtest
