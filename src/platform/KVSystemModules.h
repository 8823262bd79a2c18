// The modules of these layers that the program binds at run time by name, as it would bind the
// system's libraries: a module handle, then each entry point looked up by its exported name.
#pragma once

namespace kv {

struct TSystemModule;
using TModuleHandle = const TSystemModule*;
using TProc = void (*)();

// The module of that name ("httpapi.dll", "ws2_32.dll"; case-insensitive), or nullptr.
TModuleHandle LoadSystemModule(const char* name);
// The exported entry point of that name (case-sensitive), or nullptr.
TProc GetModuleProc(TModuleHandle module, const char* name);
// How many times LoadSystemModule found a module in this process.
int SystemModuleLoadCount();

}  // namespace kv
