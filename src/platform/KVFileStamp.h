// What a file or folder looked like at one look: two looks with equal valid stamps saw the same
// version (for a folder: the same names), as far as the file system's times tell.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace kv {

struct TFileStamp {
  // False when the look tells nothing: the path could not be looked at, or it changed so
  // recently that a change within the clock's resolution would not show in its times.
  bool Valid = false;
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{}, CTime{};

  // Both valid and the same version.
  bool Same(const TFileStamp& other) const noexcept;
};

// Looks at the path (one stat). A path that does not exist gives a valid stamp that says so.
TFileStamp FileStamp(const std::string& path) noexcept;

}  // namespace kv
