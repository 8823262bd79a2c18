// The HTTP Server API and Windows Sockets entry points this program binds at run time.
#pragma once

#include <cstdint>

#include "KVHttpSslConfig.h"
#include "KVWinsock.h"

namespace kv {

struct THttpApiEntryPoints {
  uint32_t (*HttpInitialize)(HTTPAPI_VERSION, uint32_t, void*) = nullptr;
  uint32_t (*HttpTerminate)(uint32_t, void*) = nullptr;
  uint32_t (*HttpSetServiceConfiguration)(void*, HTTP_SERVICE_CONFIG_ID, const void*, uint32_t,
                                          void*) = nullptr;
  uint32_t (*HttpDeleteServiceConfiguration)(void*, HTTP_SERVICE_CONFIG_ID, const void*, uint32_t,
                                             void*) = nullptr;
  // Bound when the system has it (a replacement in one step); nullptr otherwise.
  uint32_t (*HttpUpdateServiceConfiguration)(void*, HTTP_SERVICE_CONFIG_ID, const void*, uint32_t,
                                             void*) = nullptr;
  uint32_t (*HttpQueryServiceConfiguration)(void*, HTTP_SERVICE_CONFIG_ID, const void*, uint32_t,
                                            void*, uint32_t, uint32_t*, void*) = nullptr;
  int (*WSAStartup)(uint16_t, WSADATA*) = nullptr;
  int (*WSAGetLastError)() = nullptr;
  int (*WSAAddressToStringW)(const sockaddr*, uint32_t, void*, char*, uint32_t*) = nullptr;
  int (*WSAStringToAddressW)(const char*, int, void*, sockaddr*, int*) = nullptr;
};

// The bound entry points; filled by LoadHttpApi and kept for the life of the process.
const THttpApiEntryPoints& HttpApi();

// Binds the HTTP Server API and Windows Sockets once per process and starts Windows Sockets
// (version 2.2). True when both are bound; a later call after a success does nothing more. Raises
// Exception "[HttpSys] Winsock initialization (2.2) failed failed: <text>" when the start fails.
bool LoadHttpApi();

}  // namespace kv
