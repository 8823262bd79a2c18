// Runs a real ACME CA on loopback for end-to-end tests: Debian's pebble with
// pebble-challtestsrv as its DNS server (every name is 127.0.0.1), a TLS certificate for
// Pebble's listener made here, and a web server on the validation port that serves the
// request's challenge folder at /.well-known/acme-challenge/.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"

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

// The web server Pebble validates http-01 against. Serves the files of the current folder.
class ChallengeWebServer {
 public:
  explicit ChallengeWebServer(int port);
  void SetFolder(const std::filesystem::path& folder);
  void Start();
  void Stop();
  bool Running() const { return mRunning; }
  // Requests for challenge files answered with a file's content.
  int Served() const;

 private:
  int mPort;
  bool mRunning = false;
  mutable std::mutex mMutex;
  std::filesystem::path mFolder;
  int mServed = 0;
  std::unique_ptr<LoopbackServer> mServer;
};

class PebbleServer {
 public:
  static constexpr int kAcmePort = 14000;
  static constexpr int kManagementPort = 15000;
  static constexpr int kHttp01Port = 5002;
  static constexpr int kTlsAlpnPort = 5001;
  static constexpr int kDnsPort = 8053;
  static constexpr int kDnsManagementPort = 8055;

  // Starts challtestsrv and pebble in `dir` and waits until Pebble answers; throws
  // std::runtime_error with the reason (and the tail of the process's log) otherwise.
  explicit PebbleServer(const std::filesystem::path& dir);
  ~PebbleServer();

  std::string DirectoryURL() const;  // https://127.0.0.1:14000/dir
  // The CA of Pebble's TLS listener: what the client trusts.
  const std::string& ListenerCAFile() const { return mListenerCA; }
  // Pebble's root of issued certificates and its intermediate (PEM files).
  const std::string& RootFile() const { return mRootFile; }
  const std::string& IntermediateFile() const { return mIntermediateFile; }
  ChallengeWebServer& WebServer() { return mWeb; }

 private:
  std::filesystem::path mDir;
  std::string mListenerCA;
  std::string mRootFile;
  std::string mIntermediateFile;
  std::unique_ptr<ChildProcess> mDns;
  std::unique_ptr<ChildProcess> mPebble;
  ChallengeWebServer mWeb{kHttp01Port};
};

// Holds an exclusive lock on a file in the temporary folder, so that only one test program
// at a time uses Pebble's fixed ports.
class PortsLock {
 public:
  PortsLock();
  ~PortsLock();

 private:
  int mFd = -1;
};

// ---- checks of the issued files ----

// Runs `openssl verify -CAfile root -untrusted intermediate cert`; its output on failure.
bool OpenSSLVerify(const std::string& root, const std::string& intermediate,
                   const std::string& cert, std::string& output);
// subjectAltName DNS names of the first certificate of a PEM file, sorted.
std::vector<std::string> CertificateNames(const std::string& pemFile);
// True when the certificate's public key belongs to the private key of the PEM key file.
bool CertificateMatchesKey(const std::string& certFile, const std::string& keyFile);

std::string ReadFileText(const std::filesystem::path& file);
std::filesystem::path MakeTempDir(const std::string& stem);

}  // namespace kvtest
