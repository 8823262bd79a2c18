/*
 * Turns a stored layout resource into the component stream the window is built from.
 * ReadComponentResource finds the bytes and passes them, with the process-wide pass phrase, to
 * DecodeComponentStream, which returns plain data as it is and otherwise deciphers, inflates and
 * checks it. The pass phrase must therefore be set before an enciphered resource is read. Failures
 * travel as Exception.
 */
#include "KVComponentStreamReader.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KV.Common.RTL.h"
#include "KV.Common.Threads.h"
#include "KVLayoutCipher.h"

namespace kv {

namespace {

// Holds the pass phrase until exit and wipes it then.
struct TPassPhraseHolder {
  std::u16string text;
  ~TPassPhraseHolder() { Wipe(); }
  void Wipe() {
    std::fill(text.begin(), text.end(), u'\0');
    text.clear();
  }
};

// Created on first use and destroyed at normal program exit, when its destructor wipes the text.
TPassPhraseHolder& PassPhrase() {
  static TPassPhraseHolder holder;
  return holder;
}

// The class library's limit would be memory; ours stops a corrupt stream that claims more.
constexpr size_t kMaxInflatedSize = 64u << 20;

std::string ZlibText(int rc, const z_stream& zs) {
  if (zs.msg) return zs.msg;
  switch (rc) {
    case Z_BUF_ERROR:
      return "unexpected end of data";
    case Z_MEM_ERROR:
      return "out of memory";
    default:
      return "error " + std::to_string(rc);
  }
}

QByteArray Inflate(std::span<const uint8_t> data) {
  z_stream zs{};
  // 15 window bits make zlib expect a zlib header and accept every window size up to 32 KB; raw
  // deflate or gzip data fails.
  if (inflateInit2(&zs, 15) != Z_OK) throw Exception("The layout cannot be inflated: zlib failed");
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  QByteArray out;
  int rc = Z_OK;
  char buffer[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END) {
      out.append(buffer, static_cast<qsizetype>(sizeof buffer - zs.avail_out));
      // The limit overrides Z_STREAM_END too, so a stream that finishes beyond 64 MiB is still
      // refused, with the text "out of memory".
      if (static_cast<size_t>(out.size()) > kMaxInflatedSize) rc = Z_MEM_ERROR;
    }
    // No progress with input left means the stream stops short.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;
  }
  const std::string why = ZlibText(rc, zs);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Exception("The layout cannot be inflated: " + why);
  return out;
}

bool HasSignature(const uint8_t* data, size_t size) {
  return size >= 4 && std::equal(data, data + 4, kComponentSignature);
}

}  // namespace

IReadWriteSync& GlobalNameSpace() {
  static TKVSimpleLock lock;
  return lock;
}

void SetLayoutPassPhrase(const QString& passPhrase) {
  // Wiped first, because the assignment may replace the old buffer rather than overwrite it.
  PassPhrase().Wipe();
  PassPhrase().text = passPhrase.toStdU16String();
}

QString LayoutPassPhrase() {
  return QString::fromStdU16String(PassPhrase().text);
}

void ClearLayoutPassPhrase() {
  PassPhrase().Wipe();
}

QByteArray DecodeComponentStream(std::span<const uint8_t> stored, const QString& passPhrase) {
  if (HasSignature(stored.data(), stored.size())) {
    // Makes a deep copy, so the result outlives `stored`. The pass phrase plays no part for plain
    // data.
    return QByteArray(reinterpret_cast<const char*>(stored.data()),
                      static_cast<qsizetype>(stored.size()));
  }
  QByteArray stream;
  if (passPhrase.isEmpty()) {
    stream = Inflate(stored);
  } else {
    // The cipher works in place and `stored` is read-only, so it gets a copy.
    std::vector<uint8_t> copy(stored.begin(), stored.end());
    TKVLayoutCipher(passPhrase.toStdU16String()).Decipher(copy);
    stream = Inflate(copy);
  }
  // Inflating proves only that the zlib data is sound; this check refuses sound data that holds
  // something else.
  if (!HasSignature(reinterpret_cast<const uint8_t*>(stream.constData()),
                    static_cast<size_t>(stream.size()))) {
    throw Exception("The layout is no component stream: Invalid stream format");
  }
  return stream;
}

bool ReadComponentResource(const TKVResourceModule& module, std::string_view name,
                           QByteArray& stream) {
  const std::vector<uint8_t>* data = module.Find(name);
  if (!data) return false;
  try {
    // `stream` is assigned only once decoding has succeeded, so a raised error leaves the caller's
    // value as it was.
    stream = DecodeComponentStream(*data, LayoutPassPhrase());
  } catch (const Exception& e) {
    throw Exception("Resource " + std::string(name) + ": " + e.Message());
  }
  return true;
}

}  // namespace kv
