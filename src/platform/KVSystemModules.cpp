/*
 * Resolves functions by module name and export name from two constant tables, so a caller gets the
 * address of a function linked into this program and no library is loaded. LoadSystemModule
 * returns a pointer into the module table, and GetModuleProc searches that module's export list.
 * The tables live as long as the process, so a handle needs no release.
 */
#include "KVSystemModules.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "KVHttpSslConfig.h"
#include "KVWinsock.h"

namespace kv {

struct TExport {
  const char* name;
  TProc proc;
};

struct TSystemModule {
  const char* name;
  const TExport* exports;
  size_t count;
};

namespace {

// The cast drops the signature, so a caller must cast the pointer back to the function's real type
// before calling it.
template <class F>
TProc P(F f) {
  return reinterpret_cast<TProc>(f);
}

const TExport kHttpApi[] = {
    {"HttpInitialize", P(&HttpInitialize)},
    {"HttpTerminate", P(&HttpTerminate)},
    {"HttpSetServiceConfiguration", P(&HttpSetServiceConfiguration)},
    {"HttpDeleteServiceConfiguration", P(&HttpDeleteServiceConfiguration)},
    {"HttpUpdateServiceConfiguration", P(&HttpUpdateServiceConfiguration)},
    {"HttpQueryServiceConfiguration", P(&HttpQueryServiceConfiguration)},
};

const TExport kWinsock[] = {
    {"WSAStartup", P(&WSAStartup)},
    {"WSAGetLastError", P(&WSAGetLastError)},
    {"WSAAddressToStringW", P(&WSAAddressToStringW)},
    {"WSAStringToAddressW", P(&WSAStringToAddressW)},
};

const TSystemModule kModules[] = {
    {"httpapi.dll", kHttpApi, sizeof kHttpApi / sizeof kHttpApi[0]},
    {"ws2_32.dll", kWinsock, sizeof kWinsock / sizeof kWinsock[0]},
};

std::atomic<int> gLoads{0};

}  // namespace

TModuleHandle LoadSystemModule(const char* name) {
  if (!name) return nullptr;
  for (const auto& m : kModules)
    if (strcasecmp(m.name, name) == 0) {
      // Repeated loads of one module count again, though they return the same handle.
      ++gLoads;
      return &m;
    }
  return nullptr;
}

TProc GetModuleProc(TModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
  for (size_t i = 0; i < module->count; ++i)
    if (std::strcmp(module->exports[i].name, name) == 0) return module->exports[i].proc;
  return nullptr;
}

int SystemModuleLoadCount() {
  return gLoads.load();
}

}  // namespace kv
