/*
 * Gives the fuzz targets a private folder on disk and the means to put an input there and read it
 * back, for code that accepts only file names. Failing to create the folder or write a file aborts
 * the run, so no target goes on with a half-written input.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace kvfuzz {

namespace {

struct TScratch {
  std::string dir;
  TScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real name afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
  }
  ~TScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static TScratch scratch;
  return scratch.dir;
}

void WriteScratchFile(const std::string& fileName, const uint8_t* data, size_t size) {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(fileName.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < size) {
    // One write may take only part of the data, so the loop continues from where it stopped.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror(fileName.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void WriteScratchFile(const std::string& fileName, std::string_view text) {
  WriteScratchFile(fileName, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string ReadScratchFile(const std::string& fileName) {
  std::string out;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::pair<std::string_view, std::string_view> CutAt(std::string_view text, char separator) {
  const size_t p = text.find(separator);
  // The second view has null data here, whereas "a\n" cut at '\n' gives an empty one with non-null
  // data; callers can tell the two apart by that.
  if (p == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, p), text.substr(p + 1)};
}

}  // namespace kvfuzz
