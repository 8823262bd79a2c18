// The build's settings that the window's environment starts from.
#include "KVBuildConfig.h"
#include "uMain.h"

namespace kv {

std::string BuildMachineDataDir() {
  return KV_MACHINE_DATA_DIR;
}

std::string BuildOpenSSLLibrary() {
  return KV_OPENSSL_LIBRARY;
}

}  // namespace kv
