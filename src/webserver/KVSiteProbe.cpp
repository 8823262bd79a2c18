// What a TLS server presents: a handshake without verification, the leaf's SHA-1.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "KV.Common.Hash.h"
#include "KVWebServer.h"

namespace kv {

// Learns which certificate a live server hands out: it resolves the address, connects to the first
// result that answers, runs a TLS handshake and returns the leaf's hash in hex. `error` is cleared
// first; a failed lookup, connection or handshake fills it and leaves the result empty. The socket
// and both OpenSSL objects are released on one shared path at the end, so the TLS part has no
// early return.
std::string ProbeServedThumbprint(const std::string& address, uint16_t port, const std::string& sni,
                                  std::string& error) {
  error.clear();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host = address;
  // getaddrinfo does not take the brackets of an IPv6 literal: "[::1]" is looked up as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    error = "cannot resolve " + address;
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Bounds a single read or write of the handshake, so a peer that accepts and then stays silent
    // cannot hang the caller.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      // The loop goes on only while the descriptor is negative, so a failed connect resets it to
      // let the next address have its turn.
      fd = -1;
    }
  }
  if (fd < 0) {
    error = "nothing answers on " + address + ":" + std::to_string(port);
    return {};
  }
  std::string thumb;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    error = "cannot start TLS";
  } else {
    SSL_set_fd(ssl, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
      error = std::string("the TLS handshake failed: ") + buf;
    } else if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      unsigned char md[20];
      unsigned int n = 0;
      if (X509_digest(peer, EVP_sha1(), md, &n) == 1) thumb = BytesToHex(TBytes(md, md + n));
      X509_free(peer);
    } else {
      error = "the server presented no certificate";
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  // OpenSSL's error queue belongs to the thread: what is left in it could be taken for the failure
  // of a later call.
  ERR_clear_error();
  return thumb;
}

}  // namespace kv
