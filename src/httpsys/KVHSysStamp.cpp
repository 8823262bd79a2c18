/*
 * Stamps the binding table's file; a throw becomes a default stamp.
 */
#include "KVFileStamp.h"
#include "KVHSysUtils.h"
#include "KVHttpSslConfig.h"

namespace kv {

TFileStamp SSLBindingsStamp() noexcept {
  try {
    return FileStamp(HttpSslConfigFile());
  } catch (...) {
    return {};
  }
}

}  // namespace kv
