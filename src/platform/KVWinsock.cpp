/*
 * Converts IPv4 and IPv6 socket addresses to text and back, and answers the startup and last-error
 * calls that go with them. The conversions report failure through Fail, which stores the code for
 * the calling thread, where WSAGetLastError picks it up. WSAStartup returns its error directly and
 * only counts successes; the conversions do not depend on it having been called.
 */
#include "KVWinsock.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kv {

namespace {
// A success does not reset it, so it means something only right after a call that returned
// SOCKET_ERROR.
thread_local int tLastError = 0;
std::atomic<int> gStartups{0};

int Fail(int error) {
  tLastError = error;
  return SOCKET_ERROR;
}

// A decimal port of 1 to 5 digits, at most 65535.
bool ParsePort(const std::string& s, uint16_t& port) {
  // With five digits the value is at most 99999, so the sum below cannot overflow and one range
  // check at the end is enough.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

int WSAStartup(uint16_t versionRequested, WSADATA* data) {
  const int major = versionRequested & 0xFF, minor = versionRequested >> 8;
  if (major < 2) return WSAVERNOTSUPPORTED;
  if (data) {
    std::memset(data, 0, sizeof *data);
    // A lower minor version is echoed and the rest is answered with 2.2: a request of 0x0102
    // (version 2.1) gets 0x0102, and 0x0003 (version 3.0) gets 0x0202.
    data->wVersion = (major == 2 && minor < 2) ? versionRequested : 0x0202;
    data->wHighVersion = 0x0202;
    std::snprintf(data->szDescription, sizeof data->szDescription, "BSD sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  }
  ++gStartups;
  return 0;
}

int WSAStartupCount() {
  return gStartups.load();
}

int WSAGetLastError() {
  return tLastError;
}
void WSASetLastError(int error) {
  tLastError = error;
}

int WSAStringToAddressW(const char* text, int family, void* /*protocolInfo*/, sockaddr* address,
                        int* addressLength) {
  if (!text || !address || !addressLength) return Fail(WSAEFAULT);
  const std::string s = text;
  uint16_t port = 0;
  if (family == AF_INET) {
    std::string host = s;
    // The first colon ends the host. IPv6 text such as "::1" passed with AF_INET thus leaves ":1"
    // as the port, which ParsePort rejects.
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
      host = s.substr(0, colon);
      if (!ParsePort(s.substr(colon + 1), port)) return Fail(WSAEINVAL);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return Fail(WSAEINVAL);
    sin.sin_port = htons(port);
    // Tested after parsing, so malformed text gives WSAEINVAL even when the buffer is too small as
    // well.
    if (*addressLength < static_cast<int>(sizeof sin)) {
      *addressLength = sizeof sin;
      return Fail(WSAEFAULT);
    }
    std::memcpy(address, &sin, sizeof sin);
    *addressLength = sizeof sin;
    return 0;
  }
  if (family == AF_INET6) {
    std::string host = s;
    // A port needs the brackets, since a bare colon belongs to the address. "[fe80::1%2]:443"
    // splits into the host "fe80::1%2" and the rest ":443".
    if (!s.empty() && s[0] == '[') {
      const size_t close = s.find(']');
      if (close == std::string::npos) return Fail(WSAEINVAL);
      host = s.substr(1, close - 1);
      const std::string rest = s.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':' || !ParsePort(rest.substr(1), port)) return Fail(WSAEINVAL);
      }
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The scope is cut off first because inet_pton does not accept one.
    const size_t pct = host.find('%');
    if (pct != std::string::npos) {
      const std::string scope = host.substr(pct + 1);
      host.resize(pct);
      if (scope.empty()) return Fail(WSAEINVAL);
      char* end = nullptr;
      const unsigned long id = std::strtoul(scope.c_str(), &end, 10);
      // "%2" is taken as the index 2, while "%eth0" stops strtoul at once and is looked up as an
      // interface name. The test of the first character keeps out the signs and leading blanks
      // that strtoul would accept.
      if (*end == '\0' && scope[0] >= '0' && scope[0] <= '9') {
        sin6.sin6_scope_id = static_cast<uint32_t>(id);
      } else {
        sin6.sin6_scope_id = if_nametoindex(scope.c_str());
        if (sin6.sin6_scope_id == 0) return Fail(WSAEINVAL);
      }
    }
    if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1) return Fail(WSAEINVAL);
    sin6.sin6_port = htons(port);
    if (*addressLength < static_cast<int>(sizeof sin6)) {
      *addressLength = sizeof sin6;
      return Fail(WSAEFAULT);
    }
    std::memcpy(address, &sin6, sizeof sin6);
    *addressLength = sizeof sin6;
    return 0;
  }
  return Fail(WSAEINVAL);
}

int WSAAddressToStringW(const sockaddr* address, uint32_t addressLength, void* /*protocolInfo*/,
                        char* text, uint32_t* textLength) {
  if (!address || !textLength) return Fail(WSAEFAULT);
  std::string out;
  char buf[INET6_ADDRSTRLEN];
  if (address->sa_family == AF_INET && addressLength >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    // The address is stored in network byte order, so its bytes are already in the order they are
    // written.
    const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(b[i]);
    }
    if (sin.sin_port != 0) out += ":" + std::to_string(ntohs(sin.sin_port));
  } else if (address->sa_family == AF_INET6 && addressLength >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    if (!inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf)) return Fail(WSAEINVAL);
    out = buf;
    // Written as a number even if the text once parsed had an interface name; WSAStringToAddressW
    // reads both.
    if (sin6.sin6_scope_id != 0) out += "%" + std::to_string(sin6.sin6_scope_id);
    if (sin6.sin6_port != 0) out = "[" + out + "]:" + std::to_string(ntohs(sin6.sin6_port));
  } else {
    return Fail(WSAEINVAL);
  }
  const uint32_t needed = static_cast<uint32_t>(out.size() + 1);
  if (!text || *textLength < needed) {
    *textLength = needed;
    return Fail(WSAEFAULT);
  }
  std::memcpy(text, out.c_str(), needed);
  *textLength = needed;
  return 0;
}

}  // namespace kv
