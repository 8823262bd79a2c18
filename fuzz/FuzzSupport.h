// Shared helpers of the fuzz targets: a checked condition that stops the run, a scratch folder
// for the readers that take file names, and small input splitters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property every input must keep; a broken one ends the run like a crash, so libFuzzer saves
// the input and the corpus runner fails.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace kvfuzz {

// A folder of this process under the temporary folder, created on first use and removed at
// exit. Ends without a delimiter.
const std::string& ScratchDir();

// Replaces `fileName` with exactly these bytes; aborts when it cannot.
void WriteScratchFile(const std::string& fileName, const uint8_t* data, size_t size);
void WriteScratchFile(const std::string& fileName, std::string_view text);

// The whole content of a file, or the empty text when it cannot be read.
std::string ReadScratchFile(const std::string& fileName);

// `text` cut at the first `separator`: what comes before it (all of it when there is none)
// and what comes after it.
std::pair<std::string_view, std::string_view> CutAt(std::string_view text, char separator);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace kvfuzz
