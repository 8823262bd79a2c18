/*
 * Resolves the HTTP Server API and Winsock functions at run time into one process-wide table.
 * LoadHttpApi must have returned true before the entries read through HttpApi are usable; later
 * calls return at once.
 */
#include "KVHSysHeaders.h"

#include <mutex>

#include "KV.Common.RTL.h"
#include "KVSystemModules.h"

namespace kv {

namespace {

std::mutex gLoadLock;
bool gHttpApiLoaded = false;
THttpApiEntryPoints gApi;

template <class F>
bool Resolve(TModuleHandle m, const char* name, F& entry) {
  entry = reinterpret_cast<F>(GetModuleProc(m, name));
  return entry != nullptr;
}

bool LoadWinsock(THttpApiEntryPoints& api) {
  const TModuleHandle ws = LoadSystemModule("ws2_32.dll");
  if (!ws) return false;
  bool ok = Resolve(ws, "WSAStartup", api.WSAStartup);
  // The look-up stands left of && so it still runs after an earlier one failed.
  ok = Resolve(ws, "WSAGetLastError", api.WSAGetLastError) && ok;
  ok = Resolve(ws, "WSAAddressToStringW", api.WSAAddressToStringW) && ok;
  ok = Resolve(ws, "WSAStringToAddressW", api.WSAStringToAddressW) && ok;
  return ok;
}

void StartWinsock(const THttpApiEntryPoints& api) {
  WSADATA data;
  // WSAStartup returns its error code directly, so WSAGetLastError is not consulted; 0x0202
  // requests version 2.2.
  const int rc = api.WSAStartup(0x0202, &data);
  if (rc != 0)
    throw Exception("[HttpSys] Winsock initialization (2.2) failed failed: " +
                    SystemErrorText(static_cast<uint32_t>(rc)));
}

}  // namespace

const THttpApiEntryPoints& HttpApi() {
  return gApi;
}

bool LoadHttpApi() {
  std::lock_guard<std::mutex> g(gLoadLock);
  if (gHttpApiLoaded) return true;
  const TModuleHandle http = LoadSystemModule("httpapi.dll");
  if (!http) return false;
  // Filled locally, so a failed load leaves gApi untouched and the next call tries again.
  THttpApiEntryPoints api;
  bool ok = Resolve(http, "HttpInitialize", api.HttpInitialize);
  ok = Resolve(http, "HttpTerminate", api.HttpTerminate) && ok;
  ok = Resolve(http, "HttpSetServiceConfiguration", api.HttpSetServiceConfiguration) && ok;
  ok = Resolve(http, "HttpDeleteServiceConfiguration", api.HttpDeleteServiceConfiguration) && ok;
  ok = Resolve(http, "HttpQueryServiceConfiguration", api.HttpQueryServiceConfiguration) && ok;
  // Optional: its absence does not fail the load, but leaves a null entry that callers must test
  // for.
  Resolve(http, "HttpUpdateServiceConfiguration", api.HttpUpdateServiceConfiguration);
  if (!ok) return false;  // an operation then fails rather than call a missing entry point
  if (!LoadWinsock(api)) return false;
  StartWinsock(api);
  // Reached only after Winsock started; an exception from StartWinsock leaves the flag false.
  gApi = api;
  gHttpApiLoaded = true;
  return true;
}

}  // namespace kv
