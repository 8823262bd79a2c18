/*
 * Connects to an endpoint over TCP, runs a TLS handshake and compares the SHA-1 thumbprint of the
 * served certificate with the bound one. ProbeEndpoint picks the address, lets ConnectTo try the
 * resolved addresses in turn, hands the connected socket to OpenSSL and fills a TKVProbeResult,
 * whose verdict stays Unreachable until a certificate has been read. ProbeBindings selects entries
 * of the binding list and probes them one after the other. Network failures end up as text in
 * Reason, while a listed endpoint without a binding raises.
 */
#include "KVEndpointProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KVNotifyText.h"

namespace kv {

namespace {

// Deleters for unique_ptr, so that the OpenSSL objects are freed on each early return of
// ProbeEndpoint.
struct TCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct TSslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct TX509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

// Owns one descriptor and closes it on destruction or when Reset replaces it; -1 means none.
// Copying is deleted because two owners would close the same descriptor twice.
class TSocket {
 public:
  TSocket() = default;
  ~TSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  void Reset(int AFd) {
    if (FFd >= 0) ::close(FFd);
    FFd = AFd;
  }
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

// Splits "addr", "addr:port", "[v6]" or "[v6]:port"; the port stays as given when none.
bool SplitConnect(const std::string& AText, std::string& AHost, uint16_t& APort) {
  std::string host = AText, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon separates a port. With more, the text is taken as a bare IPv6 address:
    // "::1" stays whole, while "[::1]:8443" gives ::1 and 8443.
    const size_t colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) return false;
    APort = static_cast<uint16_t>(n);
  }
  AHost = host;
  return true;
}

// Purely numeric, with IPv6 in brackets to keep its colons apart from the port's, as in
// "[::1]:443". A family other than AF_INET6 is read as IPv4.
std::string AddressText(const sockaddr* AAddr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(AAddr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(AAddr);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// Connects within the deadline; the error text when it does not.
bool ConnectTo(const addrinfo& AAddr, TSocket& ASocket, int ATimeoutMs, std::string& AError) {
  // Reset closes the descriptor of the previous failed try, so one TSocket serves the whole
  // address loop.
  ASocket.Reset(::socket(AAddr.ai_family, AAddr.ai_socktype | SOCK_CLOEXEC, AAddr.ai_protocol));
  if (ASocket.Fd() < 0) {
    AError = std::strerror(errno);
    return false;
  }
  const int fd = ASocket.Fd();
  // Non-blocking only while connecting, so that poll can bound the wait; a blocking connect would
  // last as long as the system lets it. The saved flags are put back afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, AAddr.ai_addr, AAddr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      AError = std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, ATimeoutMs)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
      AError = "no answer within " + std::to_string(ATimeoutMs / 1000) + " s";
      return false;
    }
    // Poll returning says that the attempt has ended, not that it worked. SO_ERROR holds the
    // outcome: 0 for a connection, ECONNREFUSED for a refused one.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      AError = std::strerror(n < 0 ? errno : err);
      return false;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  // The socket is blocking again, so these timeouts end a handshake read or write on which the
  // peer stays silent. 5000 ms becomes {5, 0}.
  timeval tv{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

// Drains this thread's OpenSSL error queue, oldest entry first. The text is empty when nothing was
// queued.
std::string SslErrorText() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

std::string TKVProbeResult::VerdictName() const {
  switch (Verdict) {
    case TVerdict::Bound:
      return "bound";
    case TVerdict::Other:
      return "other";
    case TVerdict::Unreachable:
      break;
  }
  return "unreachable";
}

std::string TKVProbeResult::Text() const {
  switch (Verdict) {
    case TVerdict::Bound:
      return "serves the bound certificate";
    case TVerdict::Other:
      return "serves another certificate (" + ServedThumbprint + ", expires " +
             FormatUtcTime(ServedNotAfter) + "): the web server was probably not reloaded";
    case TVerdict::Unreachable:
      break;
  }
  return "not reachable (" + Reason + ")";
}

TKVProbeResult ProbeEndpoint(const TDeployEndpoint& AEndpoint, const std::string& ABoundThumbprint,
                             const std::string& AConnect, int ATimeoutSeconds) {
  TKVProbeResult result;
  result.Endpoint = AEndpoint.Text();
  result.BoundThumbprint = Lower(ABoundThumbprint);
  // At least one second: poll would return at once for 0 and wait without end for a negative
  // value.
  const int timeoutMs = std::max(1, ATimeoutSeconds) * 1000;

  std::string host = AEndpoint.Address;
  uint16_t port = AEndpoint.Port;
  if (!AConnect.empty()) {
    if (!SplitConnect(AConnect, host, port)) {
      result.Reason = "\"" + AConnect + "\" is no address to connect to";
      return result;
    }
  } else if (!AEndpoint.IsHostName()) {
    // A wildcard is an address to listen on; a server bound to it also answers on loopback.
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only the endpoint's own host name may be looked up. In the other cases AI_NUMERICHOST keeps
  // the resolver out, so an AConnect that holds a name fails here.
  hints.ai_flags =
      AI_NUMERICSERV | (AEndpoint.IsHostName() && AConnect.empty() ? 0 : AI_NUMERICHOST);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    result.Reason = "the name " + host + " does not resolve: " + ::gai_strerror(rc);
    return result;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);

  TSocket socket;
  std::string error;
  for (const addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    const std::string to = AddressText(a->ai_addr);
    std::string why;
    if (ConnectTo(*a, socket, timeoutMs, why)) {
      result.ConnectedTo = to;
      error.clear();
      break;
    }
    error += (error.empty() ? "" : "; ") + to + ": " + why;
  }
  if (result.ConnectedTo.empty()) {
    result.Reason = error.empty() ? "no address to connect to" : error;
    return result;
  }

  // SslErrorText reports whatever the queue holds, so leftovers of earlier OpenSSL work on this
  // thread would otherwise show up in Reason.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, TCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    result.Reason = "TLS is not available: " + SslErrorText();
    return result;
  }
  // The served certificate is compared by its thumbprint with the bound one; whether a chain
  // vouches for it plays no part in the verdict.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, TSslFree> ssl(SSL_new(ctx.get()));
  // The descriptor stays owned by TSocket. Since ssl is declared after socket it is destroyed
  // first, while the descriptor is still open.
  SSL_set_fd(ssl.get(), socket.Fd());
  // The name is sent even when AConnect supplied the address, so that a server with several sites
  // picks this one's certificate. IP endpoints send none, as SNI carries host names only.
  if (AEndpoint.IsHostName()) SSL_set_tlsext_host_name(ssl.get(), AEndpoint.Address.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // The queue can be empty when the peer just closes or a socket call fails; errno then supplies
    // the reason, if it is set.
    const std::string why = SslErrorText();
    result.Reason =
        result.ConnectedTo + ": the TLS handshake failed" +
        (why.empty() ? std::string(errno != 0 ? ": " + std::string(std::strerror(errno)) : "")
                     : ": " + why);
    ERR_clear_error();
    return result;
  }
  // Takes a reference of its own, which is why the certificate needs a deleter.
  std::unique_ptr<X509, TX509Free> peer(SSL_get1_peer_certificate(ssl.get()));
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  if (!peer) {
    result.Reason = result.ConnectedTo + ": no certificate was served";
    return result;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  X509_digest(peer.get(), EVP_sha1(), md, &mdLen);
  result.ServedThumbprint = BytesToHex(TBytes(md, md + mdLen));
  // ServedNotAfter stays 0 when the date cannot be converted, and Text() then shows "-".
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(peer.get()), &tm) == 1)
    result.ServedNotAfter = ::timegm(&tm);
  result.Verdict = result.ServedThumbprint == result.BoundThumbprint
                       ? TKVProbeResult::TVerdict::Bound
                       : TKVProbeResult::TVerdict::Other;
  return result;
}

std::vector<TKVProbeResult> ProbeBindings(const std::vector<std::string>& AEndpoints,
                                          const std::string& AConnect, int ATimeoutSeconds) {
  const std::vector<TBindingInfo> all = ListBindings();
  // Points into all, which must stay unchanged until the probes are done.
  std::vector<const TBindingInfo*> chosen;
  if (AEndpoints.empty()) {
    for (const TBindingInfo& b : all) chosen.push_back(&b);
  } else {
    // The whole list is looked up before the first probe, so an unbound entry raises before
    // anything is contacted. An endpoint listed twice is probed twice.
    for (const std::string& e : AEndpoints) {
      const auto it = std::find_if(all.begin(), all.end(), [&](const TBindingInfo& b) {
        return Lower(b.Endpoint.Text()) == Lower(e);
      });
      if (it == all.end()) throw Exception("\"" + e + "\" is not bound");
      chosen.push_back(&*it);
    }
  }
  std::vector<TKVProbeResult> results;
  for (const TBindingInfo* b : chosen)
    results.push_back(ProbeEndpoint(b->Endpoint, b->Thumbprint, AConnect, ATimeoutSeconds));
  return results;
}

}  // namespace kv
