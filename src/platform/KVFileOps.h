// File primitives of the platform layers: whole-file reads, atomic replacement, folder creation
// and an advisory lock between processes. Results are Windows-style error codes (0 = success).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "KV.Common.Hash.h"

namespace kv {

// Reads the whole file into `out`. A file larger than `maxSize` gives 13 (invalid data).
// `info`, when given, receives the status of the file that was read.
uint32_t ReadWholeFile(const std::string& path, TBytes& out, size_t maxSize = 64u << 20,
                       struct stat* info = nullptr);

// Replaces `path` with `size` bytes at `data`: written to a temporary file in the same folder
// with exactly `mode` (never wider while it is written), flushed to disk, then renamed over the
// target. On failure the target is untouched and no temporary file stays behind. A missing
// folder gives 3 (path not found); a folder without write rights gives 5.
uint32_t AtomicWriteFile(const std::string& path, const void* data, size_t size, mode_t mode);

// Creates `path` and every missing parent with `mode`; 0 when it exists as a folder already.
uint32_t ForceDirectories(const std::string& path, mode_t mode);

// An exclusive flock(2) on a lock file, held for the object's life.
class TFileLock {
 public:
  TFileLock() = default;
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  ~TFileLock();
  // Creates the lock file when needed and waits for the lock.
  uint32_t Acquire(const std::string& path);

 private:
  int FFd = -1;
};

// The folder part of a path ("" for a bare name, "/" for a file in the root).
std::string ExtractFileDir(const std::string& path);

}  // namespace kv
