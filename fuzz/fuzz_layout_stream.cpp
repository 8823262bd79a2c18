// The layout resource reader over any stored bytes, with and without the layout pass phrase:
// it gives a component stream or raises kv::Exception, nothing else. A component stream stored
// in each of the three forms reads back unchanged.
#include <zlib.h>

#include "FuzzSupport.h"
#include "KV.Common.RTL.h"
#include "KVBuildConfig.h"
#include "KVComponentStreamReader.h"
#include "KVLayoutCipher.h"
#include "KVResources.h"

namespace {

const QString& PassPhrase() {
  static const QString p = QStringLiteral(KV_LAYOUT_PASSPHRASE);
  return p;
}

bool IsComponentStream(const QByteArray& s) {
  return s.size() >= 4 && s.startsWith(kv::kComponentSignature);
}

void Decode(std::span<const uint8_t> stored, const QString& passPhrase) {
  try {
    const QByteArray stream = kv::DecodeComponentStream(stored, passPhrase);
    FUZZ_CHECK(IsComponentStream(stream));
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(!e.Message().empty());
  }
}

std::vector<uint8_t> Compress(std::span<const uint8_t> data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(size);
  FUZZ_CHECK(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) == Z_OK);
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stored(data, size);
  Decode(stored, QString());
  Decode(stored, PassPhrase());

  // Through a module, as the window reads it.
  kv::TKVResourceModule module;
  module.Add("TFRMMAIN", stored);
  kv::SetLayoutPassPhrase(PassPhrase());
  try {
    QByteArray stream;
    FUZZ_CHECK(kv::ReadComponentResource(module, "tfrmmain", stream));
    FUZZ_CHECK(IsComponentStream(stream));
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(e.Message().rfind("Resource tfrmmain: ", 0) == 0);
  }
  kv::ClearLayoutPassPhrase();

  // The input as a component stream, stored in the three forms.
  std::vector<uint8_t> stream = {'T', 'P', 'F', '0'};
  stream.insert(stream.end(), data, data + size);
  const QByteArray expected(reinterpret_cast<const char*>(stream.data()),
                            static_cast<qsizetype>(stream.size()));
  std::vector<uint8_t> packed = Compress(stream);
  FUZZ_CHECK(kv::DecodeComponentStream(stream, QString()) == expected);
  FUZZ_CHECK(kv::DecodeComponentStream(packed, QString()) == expected);
  kv::TKVLayoutCipher(PassPhrase().toStdU16String()).Decipher(packed);
  if (!(packed.size() >= 4 && std::equal(packed.begin(), packed.begin() + 4, "TPF0")))
    FUZZ_CHECK(kv::DecodeComponentStream(packed, PassPhrase()) == expected);
  return 0;
}
