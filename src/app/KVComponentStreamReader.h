// Reads the window's layout resource in its three stored forms: plain (the component stream
// itself, beginning with "TPF0"), compressed (a zlib stream) and compressed and enciphered
// (that zlib stream under the layout cipher). The component stream is "TPF0" followed by the
// Qt Designer document of the window.
#pragma once

#include <QByteArray>
#include <QString>
#include <span>
#include <string_view>

#include "KVResources.h"

namespace kv {

class IReadWriteSync;

// The global name-space lock, held for writing while a window reads its layout: a
// TKVSimpleLock.
IReadWriteSync& GlobalNameSpace();

inline constexpr char kComponentSignature[] = "TPF0";

// The layout pass phrase: set by the program's start before the window is created, cleared
// (and wiped) at exit. Empty: compressed resources are not deciphered.
void SetLayoutPassPhrase(const QString& passPhrase);
QString LayoutPassPhrase();
void ClearLayoutPassPhrase();

// The component stream of one stored resource. `passPhrase` deciphers a resource that does
// not begin with "TPF0" before it is inflated; empty, the resource is inflated as it is.
// Raises Exception when the data cannot be inflated or the inflated bytes are no component
// stream.
QByteArray DecodeComponentStream(std::span<const uint8_t> stored, const QString& passPhrase);

// Looks the resource `name` up in `module` (any case) and decodes it with the layout pass
// phrase. False when the module has no such resource; raises as DecodeComponentStream, with
// the resource's name in the message.
bool ReadComponentResource(const TKVResourceModule& module, std::string_view name,
                           QByteArray& stream);

}  // namespace kv
