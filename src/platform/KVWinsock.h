// Socket address text, as the Windows Sockets address functions read and write it, over
// inet_pton/inet_ntop. Text is UTF-8. Forms: 192.168.1.10:443, [::1]:8443, [fe80::1%2]:443; the
// colon and port are absent when the port is 0 (IPv6 then without brackets).
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace kv {

inline constexpr int SOCKET_ERROR = -1;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAVERNOTSUPPORTED = 10092;

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

// Accepts versions 2.0 to 2.2 (low byte major, high byte minor), answering 2.2; 0 on success,
// else the error code (10092 for a version it does not offer). Counts its calls.
int WSAStartup(uint16_t versionRequested, WSADATA* data);
// How many times WSAStartup succeeded in this process.
int WSAStartupCount();

// The calling thread's last socket error.
int WSAGetLastError();
void WSASetLastError(int error);

// Parses `text` as an address of `family` (AF_INET or AF_INET6) with an optional port into
// `address`, whose size `*addressLength` gives (updated to the size used). 0, or SOCKET_ERROR
// with the last error 10022 (not such an address) or 10014 (buffer too small).
int WSAStringToAddressW(const char* text, int family, void* protocolInfo, sockaddr* address,
                        int* addressLength);

// Writes the text of `address` (`addressLength` significant bytes) with its terminating NUL into
// `text`, whose size in characters is `*textLength`. With too small a buffer (or none) it sets
// `*textLength` to the size needed and fails with 10014; an unknown family fails with 10022.
int WSAAddressToStringW(const sockaddr* address, uint32_t addressLength, void* protocolInfo,
                        char* text, uint32_t* textLength);

}  // namespace kv
