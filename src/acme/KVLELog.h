// The debug log of an ACME request, "LE.log" in its working folder.
#pragma once

#include <string>

namespace kv {

inline constexpr const char* kLELogFileName = "LE.log";

// Appends "[dd/mm/yyyy hh:nn:ss.zzz] " + AText + CR LF to `AFileName`, creating it owner-only
// (0600). Never through a symbolic link, never into anything but a plain file; a log that
// cannot be written is skipped: logging never stops a request.
void AppendLELogEntry(const std::string& AFileName, const std::string& AText) noexcept;

}  // namespace kv
