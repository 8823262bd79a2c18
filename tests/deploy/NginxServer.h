// A real nginx that serves the live files, started by the test as its own child on loopback
// ports, and a TLS client that tells which certificate a handshake presents.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DeployTestSupport.h"

namespace kvtest {

// The nginx program: PATH, then the folders Debian puts it in. Empty when there is none.
inline std::string FindNginx() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      const size_t colon = p.find(':', start);
      dirs.push_back(
          p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) dirs.push_back(d);
  for (const auto& d : dirs)
    if (!d.empty() && ::access((d + "/nginx").c_str(), X_OK) == 0) return d + "/nginx";
  return {};
}

// nginx with `-p <prefix>`, `daemon off`, the given server blocks, its error log and pid file
// in the prefix. As root its workers run as nobody with the group ssl-cert (when the machine
// has it), the way a web server reads the live files.
class TNginx {
 public:
  TNginx(const std::string& prefix, const std::string& servers) : FPrefix(prefix) {
    FProgram = FindNginx();
    std::filesystem::create_directories(prefix + "/tmp");
    std::string user;
    if (::geteuid() == 0)
      user = ::getgrnam("ssl-cert") ? "user nobody ssl-cert;\n" : "user nobody;\n";
    const std::string conf =
        "daemon off;\n"
        "worker_processes 1;\n" +
        user + "pid " + prefix + "/nginx.pid;\n" + "error_log " + prefix + "/error.log info;\n" +
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " +
        prefix + "/tmp/body;\n" + "  proxy_temp_path " + prefix + "/tmp/proxy;\n" +
        "  fastcgi_temp_path " + prefix + "/tmp/fastcgi;\n" + "  uwsgi_temp_path " + prefix +
        "/tmp/uwsgi;\n" + "  scgi_temp_path " + prefix + "/tmp/scgi;\n" + servers + "}\n";
    WriteText(ConfFile(), conf);
  }

  const std::string& Program() const { return FProgram; }
  std::string ConfFile() const { return FPrefix + "/nginx.conf"; }
  std::string ErrorLog() const { return ReadText(FPrefix + "/error.log"); }
  // The command line of nginx with this prefix and configuration, and `extra` arguments.
  std::vector<std::string> Command(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> c = {FProgram,   "-p", FPrefix + "/",         "-c",
                                  ConfFile(), "-e", FPrefix + "/error.log"};
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  }
  // Starts it and waits for each port; false (with the log) when it does not come up.
  bool Start(const std::vector<uint16_t>& ports) {
    if (FProgram.empty() || !FChild.Start(Command())) return false;
    for (uint16_t p : ports)
      if (!WaitForPort(p)) return false;
    return FChild.Running();
  }
  void Stop() { FChild.Stop(); }

 private:
  std::string FPrefix, FProgram;
  TChild FChild;
};

// The SHA-1 thumbprint of the certificate the server on 127.0.0.1:`port` presents for the
// server name `sni` (none when empty), verified against `anchors` and, with a name, for it.
// Empty when the handshake fails or does not verify; `error` says why.
inline std::string ServedThumbprint(uint16_t port, const std::string& sni,
                                    const std::vector<X509*>& anchors, std::string& error) {
  error.clear();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* a : anchors) X509_STORE_add_cert(store, a);
  // An anchor may be an intermediate (the chain a CA sent, without its root).
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string thumb;
  SSL* ssl = nullptr;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = "connect failed";
  } else {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (!sni.empty()) {
      SSL_set_tlsext_host_name(ssl, sni.c_str());
      SSL_set1_host(ssl, sni.c_str());
    }
    if (SSL_connect(ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error = std::string("handshake failed: ") + buf +
              " (verify: " + X509_verify_cert_error_string(SSL_get_verify_result(ssl)) + ")";
    } else if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      thumb = Sha1Hex(peer);
      X509_free(peer);
    }
  }
  if (ssl) SSL_free(ssl);
  ::close(s);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return thumb;
}

// Asks until the server presents `expected` (nginx takes a reload in its own time).
inline bool ServesWithin(uint16_t port, const std::string& sni, const std::vector<X509*>& anchors,
                         const std::string& expected, std::string& last, int seconds = 15) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string error;
  while (true) {
    last = ServedThumbprint(port, sni, anchors, error);
    if (last == expected) return true;
    if (!error.empty()) last = error;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kvtest
