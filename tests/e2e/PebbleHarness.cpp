/*
 * Runs a Pebble ACME server with its helpers on loopback ports and supplies the checks the
 * end-to-end tests make on files and certificates. Constructing a PebbleServer calls Start, which
 * picks ports, starts the challenge web server inside this process, writes the configuration,
 * launches a DNS server unless one is given, then Pebble, and waits until each answers. Each child
 * process writes its output to a log file, and those logs feed both the error messages and
 * HandledRequests. The certificate checks use the OpenSSL library directly, or its command line
 * tool for the chain.
 */
#include "PebbleHarness.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "KV.HTTP.Client.h"
#include "TestTLS.h"

namespace fs = std::filesystem;

namespace kvtest {

// ---- files ----------------------------------------------------------------------------------

std::string ReadFileText(const fs::path& file) {
  // A file that does not exist or cannot be opened gives an empty string, not an error, so a
  // caller cannot tell it from an empty file.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path MakeTempDir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs the writable buffer of the string, and it
  // creates the folder for the owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

namespace {

void WriteFileText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // One check covers both steps: a failed open leaves the stream in a failed state, and the write
  // then does nothing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string LogTail(const fs::path& file) {
  const std::string text = ReadFileText(file);
  // Keeps error messages short: of a log of 5000 bytes, those from 3000 on are returned.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Tells whether something listens on the port by connecting once and closing again; nothing is
// sent.
bool TcpAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to connecting sockets (ip_local_port_range).
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  // The file holds two numbers and only the first is wanted. It is set again on failure because an
  // extraction that finds no number stores 0 in it.
  if (!(in >> low)) low = 32768;
  return low;
}

// `count` distinct ports of 127.0.0.1 that were free a moment ago. They are taken below the
// range the kernel gives connecting sockets, so that none of the connections the tests open
// meanwhile can hold one by the time Pebble binds it; other runs that pick at the same time
// are told apart by chance, and a start that still finds a port taken is tried again.
std::vector<int> FreeLoopbackPorts(int count) {
  const int high = FirstEphemeralPort();
  // With the usual 32768 the range starts at 10000. When the ephemeral range begins at 12000 or
  // lower, too little would be left above 10000, so the start moves down to 1024.
  const int low = high > 12000 ? 10000 : 1024;
  // Static, so a later call goes on in the sequence and a new attempt draws other ports. Time and
  // process id together give parallel runs different seeds.
  static std::mt19937 random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
  std::vector<int> fds, ports;
  for (int tries = 0; static_cast<int>(ports.size()) < count; ++tries) {
    if (tries > 2000) {
      for (int open : fds) ::close(open);
      throw std::runtime_error("no free port on 127.0.0.1");
    }
    // With low 10000 and high 32768 the remainder is 0 to 22767, so the port lies in 10000 to
    // 32767 and never reaches the ephemeral range.
    const int port = low + static_cast<int>(random() % static_cast<unsigned>(high - low));
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding without listening is enough to learn whether the port is free. A port in use is
    // skipped and counts as one of the tries.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    // The socket stays open until the whole set is found, so all ports of the set are free at the
    // same time.
    fds.push_back(fd);
    ports.push_back(port);
  }
  // Only now are the ports released for the servers; from here until a server binds its port,
  // another process can take it.
  for (int fd : fds) ::close(fd);
  return ports;
}

}  // namespace

// ---- ChildProcess ---------------------------------------------------------------------------

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH and an empty one are treated alike: both fall back to the usual folders.
  std::string dirs = path != nullptr && *path != 0 ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // A shell reads an empty entry as the current folder; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    // access also reports X_OK for folders that can be searched, so the candidate has to be a
    // regular file as well.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate))
      return candidate.string();
  }
  return {};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const fs::path& logFile) {
  // The program is looked up on the PATH of the test process, while the child sees only the
  // entries of env. An empty argv makes at() throw.
  const std::string program = FindProgram(argv.at(0));
  if (program.empty()) throw std::runtime_error(argv[0] + " is not installed (not found on PATH)");
  // Everything the child needs is prepared before the fork: after it, only exec.
  std::vector<char*> args, envp;
  // Only pointers are collected; the strings belong to the caller and outlive the fork, and the
  // child has its own copy of the memory. execve takes non-const pointers but does not write
  // through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The log is emptied at each start, so a new attempt does not read the messages of the last one.
  // Both descriptors close on exec, while the copies dup2 puts at 0, 1 and 2 stay open for the
  // program.
  const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) throw std::runtime_error("cannot open " + logFile.string());
  // Read before the fork so that the child can compare. If the parent dies before prctl takes
  // effect, no death signal will come, but getppid then differs and the child ends by itself.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test program
    if (::getppid() != parent) ::_exit(126);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  // Checked after the closes, so the parent gives back its two descriptors whether or not the fork
  // worked.
  if (pid < 0) throw std::runtime_error("fork failed");
  mPid = pid;
}

ChildProcess::~ChildProcess() {
  Stop();
}

// Asks without blocking. The call that sees the end also reaps the child, and mReaped records it,
// because the system may then give the same id to another process.
bool ChildProcess::Running() {
  if (mPid <= 0 || mReaped) return false;
  int status = 0;
  if (::waitpid(mPid, &status, WNOHANG) == mPid) mReaped = true;
  return !mReaped;
}

// Asks with SIGTERM, waits up to 300 times 10 ms, about 3 s, then kills and waits for the end. A
// second call, or one after Running saw the end, does nothing, so no signal goes to an id that is
// no longer ours.
void ChildProcess::Stop() {
  if (mPid <= 0 || mReaped) return;
  ::kill(mPid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) == mPid) {
      mReaped = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(mPid, SIGKILL);
  int status = 0;
  ::waitpid(mPid, &status, 0);
  mReaped = true;
}

// ---- ChallengeWebServer -----------------------------------------------------------------------

std::unique_ptr<ChallengeWebServer> MakeChallengeWebServer(int port) {
  // The module is loaded at the first call and kept, since the code of the servers it makes lives
  // in it. If loading throws, the static stays uninitialized and the next call tries again.
  static void* module = [] {
    void* m = ::dlopen(KV_E2E_WEB_SERVER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (m == nullptr)
      throw std::runtime_error(std::string("cannot load the challenge web server: ") + ::dlerror());
    return m;
  }();
  using Factory = ChallengeWebServer* (*)(int);
  // dlsym finds the factory by its plain name, so the module has to export it with C linkage and
  // with this exact signature; the cast checks neither.
  auto make = reinterpret_cast<Factory>(::dlsym(module, "kvtest_make_challenge_web_server"));
  if (make == nullptr)
    throw std::runtime_error("the challenge web server module lacks its factory");
  return std::unique_ptr<ChallengeWebServer>(make(port));
}

// ---- PebbleServer ---------------------------------------------------------------------------

PebbleServer::PebbleServer(const fs::path& dir, int certificateValidity,
                           const std::vector<std::string>& environment,
                           const std::map<std::string, std::string>& eabMACKeys,
                           const std::string& dnsServer)
    : mDir(dir) {
  // Both programs are looked for before anything starts, also when dnsServer is given and
  // pebble-challtestsrv will not be run.
  for (const char* program : {"pebble", "pebble-challtestsrv"}) {
    if (FindProgram(program).empty())
      throw std::runtime_error(std::string(program) +
                               " is not installed: the end-to-end tests need Debian's package "
                               "pebble (scripts/install-deps.sh installs it)");
  }
  // A port taken by someone else between the pick and the bind: start again on other ports.
  for (int attempt = 1;; ++attempt) {
    try {
      Start(certificateValidity, environment, eabMACKeys, dnsServer);
      return;
    } catch (const std::runtime_error& e) {
      // The message is all that tells a taken port from other errors. Start appends the log's tail
      // to its errors, so the words a child process printed before it ended are found here too.
      const std::string why = e.what();
      const bool taken = why.find("address already in use") != std::string::npos ||
                         why.find("cannot bind") != std::string::npos;
      // What the failed attempt had started is stopped first, so the next one begins with no
      // process or port left over.
      mWeb.reset();
      mPebble.reset();
      mDns.reset();
      // Other errors are passed on at once, a taken port only after the fourth attempt.
      if (!taken || attempt == 4) throw;
    }
  }
}

void PebbleServer::Start(int certificateValidity, const std::vector<std::string>& environment,
                         const std::map<std::string, std::string>& eabMACKeys,
                         const std::string& dnsServer) {
  const fs::path& dir = mDir;
  const std::vector<int> ports = FreeLoopbackPorts(6);
  mPorts = {ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]};
  // The web server holds its port from now on.
  mWeb = MakeChallengeWebServer(mPorts.http01);
  mWeb->Start();

  // This CA signs only the certificate of Pebble's own HTTPS listener. It is not the root of the
  // certificates Pebble issues, which is fetched at the end.
  const TestPKI listener = MakeTestPKI(dir, "listener-", "Pebble listener CA");
  mListenerCA = listener.caFile;
  const fs::path config = dir / "pebble-config.json";
  std::string eab = "\"externalAccountBindingRequired\": false";
  if (!eabMACKeys.empty()) {
    eab = "\"externalAccountBindingRequired\": true, \"externalAccountMACKeys\": {";
    // The last character tells whether a comma is due: after "{" comes the first pair, after a
    // quote the next, so k1 and k2 give {"k1": "a", "k2": "b"}. Ids and keys are inserted as they
    // are and must not hold quotes or backslashes.
    for (const auto& [kid, key] : eabMACKeys)
      eab += (eab.back() == '{' ? "\"" : ", \"") + kid + "\": \"" + key + "\"";
    eab += "}";
  }
  WriteFileText(
      config,
      "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(mPorts.acme) +
          "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mPorts.management) +
          "\", \"certificate\": \"" + listener.certFile + "\", \"privateKey\": \"" +
          listener.keyFile + "\", \"httpPort\": " + std::to_string(mPorts.http01) +
          ", \"tlsPort\": " + std::to_string(mPorts.tlsAlpn) + ", \"ocspResponderURL\": \"\", " +
          eab +
          (certificateValidity > 0
               ? ", \"certificateValidityPeriod\": " + std::to_string(certificateValidity)
               : std::string()) +
          "}}\n");

  // With a DNS server of the caller's, Pebble is pointed at it and mDns stays null, so the wait
  // below is skipped.
  const std::string dnsAddress =
      dnsServer.empty() ? "127.0.0.1:" + std::to_string(mPorts.dns) : dnsServer;
  const fs::path dnsLog = dir / "challtestsrv.log";
  if (dnsServer.empty())
    mDns = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pebble-challtestsrv", "-dns01", dnsAddress, "-management",
                                 "127.0.0.1:" + std::to_string(mPorts.dnsManagement), "-http01", "",
                                 "-https01", "", "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1",
                                 "-defaultIPv6", ""},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dnsLog);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mDns && !TcpAccepts(mPorts.dns)) {
    // Looking for an early end first reports a crash at once, with its log, instead of after the
    // full 60 seconds.
    if (!mDns->Running())
      throw std::runtime_error("pebble-challtestsrv ended at start:\n" + LogTail(dnsLog));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("pebble-challtestsrv does not answer:\n" + LogTail(dnsLog));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // By default Pebble's nonce rejection stays on; only the random wait before a validation goes.
  std::vector<std::string> pebbleEnv{"PATH=/usr/bin:/bin", "PEBBLE_VA_NOSLEEP=1"};
  for (const std::string& entry : environment) {
    // The name keeps its "=", so "PATH=" cannot match a longer name such as "PATHS=". A caller's
    // "PEBBLE_VA_NOSLEEP=0" thus replaces the default instead of standing beside it. Each entry
    // needs its "=": without one the name is empty and matches the whole list.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(pebbleEnv, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    pebbleEnv.push_back(entry);
  }
  const fs::path pebbleLog = dir / "pebble.log";
  mPebble = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pebble", "-config", config.string(), "-dnsserver", dnsAddress},
      pebbleEnv, pebbleLog);
  // Generous: on a loaded machine Pebble's start (key generation included) takes its time.
  const auto pebbleDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  kv::TKVHTTPClient client;
  client.SetCAFile(mListenerCA);
  client.SetConnectTimeout(2000);
  client.SetReadTimeout(5000);
  // Pebble counts as ready when its directory answers 200 over TLS with the listener CA, which
  // proves the port, the certificate and the handler together. The deadline is looked at between
  // attempts, so the last one may run past it.
  while (!(client.Get(DirectoryURL()) && client.ResponseCode() == 200)) {
    if (!mPebble->Running())
      throw std::runtime_error("pebble ended at start:\n" + LogTail(pebbleLog));
    if (std::chrono::steady_clock::now() > pebbleDeadline)
      throw std::runtime_error("pebble does not answer at " + DirectoryURL() + " (" +
                               client.ErrorMessage() + "):\n" + LogTail(pebbleLog));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Pebble makes its issuing root and intermediate anew at each start, so they have to be fetched
  // from this very process, through the management port.
  const std::string management = "https://127.0.0.1:" + std::to_string(mPorts.management);
  mRootFile = (dir / "pebble-root.pem").string();
  mIntermediateFile = (dir / "pebble-intermediate.pem").string();
  // The status is checked as well, so the body of an error answer is not taken for a certificate.
  if (!client.DownloadFile(management + "/roots/0", mRootFile) || client.ResponseCode() != 200)
    throw std::runtime_error("cannot fetch Pebble's root: " + client.ErrorMessage());
  if (!client.DownloadFile(management + "/intermediates/0", mIntermediateFile) ||
      client.ResponseCode() != 200)
    throw std::runtime_error("cannot fetch Pebble's intermediate: " + client.ErrorMessage());
}

// Reads the requests back from Pebble's log, in log order: a line with "GET /dir -> calling
// handler()" gives "GET /dir". The log goes back to the start of this Pebble, so compare two calls
// to learn what happened in between.
std::vector<std::string> PebbleServer::HandledRequests() const {
  static const std::regex line(R"(^Pebble .* (GET|POST|HEAD) (\S+) -> calling handler\(\))");
  std::vector<std::string> requests;
  std::istringstream in(ReadFileText(mDir / "pebble.log"));
  std::smatch m;
  // The matches point into text, so they are copied into a new string before the next line
  // overwrites it.
  for (std::string text; std::getline(in, text);)
    if (std::regex_search(text, m, line)) requests.push_back(m[1].str() + " " + m[2].str());
  return requests;
}

PebbleServer::~PebbleServer() {
  // The DNS server goes last, after the Pebble that asks it. Resetting a pointer that is null does
  // nothing.
  mWeb.reset();
  mPebble.reset();
  mDns.reset();
}

std::string PebbleServer::DirectoryURL() const {
  return "https://127.0.0.1:" + std::to_string(mPorts.acme) + "/dir";
}

// ---- checks ---------------------------------------------------------------------------------

bool OpenSSLVerify(const std::string& root, const std::string& intermediate,
                   const std::string& cert, std::string& output) {
  // Only the root is trusted; the intermediate is offered just to build the chain. The paths stand
  // in single quotes, so they must not contain one.
  return RunCommand(
      "openssl verify -CAfile '" + root + "' -untrusted '" + intermediate + "' '" + cert + "'",
      output);
}

bool RunCommand(const std::string& shellCommand, std::string& output) {
  // In a pipeline this redirects only the error output of the last command; the earlier ones need
  // a redirection of their own.
  const std::string command = shellCommand + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    output = "cannot run: " + shellCommand;
    return false;
  }
  output.clear();
  // A longer line arrives in pieces of up to 511 characters, which the appending joins again.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // True only for a normal end with status 0; a shell ended by a signal counts as failure, and
  // output then holds what came until then.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Reads the first certificate of the file. The caller owns the result and frees it; a file that
// cannot be opened or parsed gives null.
X509* ReadCertificate(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "rb");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

}  // namespace

std::vector<std::string> CertificateNames(const std::string& pemFile) {
  std::vector<std::string> names;
  X509* cert = ReadCertificate(pemFile);
  if (cert == nullptr) return names;
  // The decoded list is a copy of its own and has to be freed apart from the certificate. It is
  // null when there is no such extension, and the result is then empty, as for an unreadable file.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    // Other kinds of names, such as IP addresses, are passed over, because the union member read
    // below is valid only for DNS names.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The length is passed along, since ASN.1 strings carry their own and are not to be read up to
    // a zero byte.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(sans);
  X509_free(cert);
  // Sorted, so the order in the certificate does not matter, but expected lists have to be in byte
  // order: "*.kvtest.example" comes before "kvtest.example".
  std::sort(names.begin(), names.end());
  return names;
}

bool CertificateMatchesKey(const std::string& certFile, const std::string& keyFile) {
  X509* cert = ReadCertificate(certFile);
  FILE* f = std::fopen(keyFile.c_str(), "rb");
  EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  // Compares the public key in the certificate with the private key. A missing or unreadable file
  // of either kind gives false, and the two frees below accept null, so one path serves all cases.
  const bool match = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return match;
}

}  // namespace kvtest
