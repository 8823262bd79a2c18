/*
 * Collects facts about the running program and its machine once, and reads version texts out of an
 * ELF file's own section. InitClass fills one shared Facts record under a once flag; the static
 * initializer at the end triggers it at start-up, and the getters go through GetFacts, which
 * triggers it too, so an earlier caller also finds the record filled. GetFileInfo works apart from
 * that record: ReadElfSection finds and bounds-checks the section, and QueryValue searches the key
 * and value pairs in it. Failures come back as empty values, not exceptions.
 */
#include "KV.Common.AppInfo.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "KV.Common.Strings.h"

namespace kv {

namespace {

// Name of the ELF section that holds the version block, and the block's first bytes; both are
// written by kv_embed_version_info (cmake/KVVersionInfo.cmake).
constexpr std::string_view kVersionSection = ".kv_version_info";
// The length is given because the literal contains a zero byte: 13 letters plus that zero make 14.
// Without it the view would end before the zero.
constexpr std::string_view kVersionMagic{"KVVERSIONINFO\0", 14};
// Upper limit for the section's size; ReadElfSection treats a larger one as absent, so a damaged
// header cannot cause a huge allocation.
constexpr size_t kMaxVersionBlock = 64 * 1024;

// Indexed by the value of TFileInfo, so both lists must keep the same order and length. Lookups
// ignore case, so the spelling "Productname" also finds "ProductName".
constexpr const char* kFileInfoKeys[] = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTrademarks", "OriginalFilename", "Productname", "ProductVersion", "Comments"};

// "/usr/lib//" becomes "/usr/lib/". Both "/" and empty text become "/", so callers for whom empty
// means unknown must test before calling.
std::string WithOneTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.push_back('/');
  return path;
}

std::string FolderOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

std::string NameOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

// Position of the extension's dot in the file-name part, or npos.
size_t ExtensionDot(const std::string& fileName) {
  // The dot must lie behind the first character of the last path part: "/a.b/kvcm" has none, since
  // its dot belongs to a folder, and neither has "/x/.profile", where the dot starts the name.
  const size_t nameStart = fileName.rfind('/') == std::string::npos ? 0 : fileName.rfind('/') + 1;
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot <= nameStart) return std::string::npos;
  return dot;
}

std::string ReadExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink cuts a long path silently and adds no terminating zero. A result that fills the
    // buffer may therefore be cut, and is read again with twice the room.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ReadSystemPath() {
  Dl_info info{};
  // Asks the loader which file a C library function came from, then resolves symbolic links so
  // that the real folder is reported.
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string lib = info.dli_fname;
    if (char* real = ::realpath(lib.c_str(), nullptr)) {
      lib = real;
      std::free(real);
    }
    const std::string folder = FolderOf(lib);
    // A library name without a leading slash gives no absolute folder, so the fixed path below is
    // used instead.
    if (!folder.empty() && folder.front() == '/') return WithOneTrailingSlash(folder);
  }
  return "/usr/lib/";
}

std::string ReadTempPath() {
  const char* env = std::getenv("TMPDIR");
  return WithOneTrailingSlash(env != nullptr && *env != '\0' ? env : "/tmp");
}

std::string ReadComputerName() {
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even when the
  // system cuts it.
  char name[257] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool ReadIs64BitSystem() {
  // A 64-bit build can only run on a 64-bit system. A 32-bit build asks the kernel: "x86_64" and
  // "aarch64" contain "64", while "s390x" has to be named.
  if (sizeof(void*) == 8) return true;
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  const std::string_view machine = u.machine;
  return machine.find("64") != std::string_view::npos || machine == "s390x";
}

struct Facts {
  std::string fullFileName, fileName, appName, logFileName, appPath, systemPath, tempPath,
      computerName, appVersion;
  bool win64 = false;
};

// A static inside a function is built on first use, so the record exists even when another
// module's static initializer asks for a fact before this module's has run. InitOnce does the same
// for its flag.
Facts& CachedFacts() {
  static Facts facts;
  return facts;
}

std::once_flag& InitOnce() {
  static std::once_flag once;
  return once;
}

const Facts& GetFacts() {
  TKVAppInfoHelper::InitClass();
  return CachedFacts();
}

// ---- Reading the version block of an ELF file -------------------------------------------------

class FileReader {
 public:
  explicit FileReader(const std::string& name)
      : mFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  ~FileReader() {
    if (mFd >= 0) ::close(mFd);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The size of a regular file, or nothing.
  std::optional<uint64_t> Size() const {
    // Also covers a failed open (descriptor -1). Callers ask for the size first and stop when
    // there is none, so Read is not reached with a bad descriptor.
    struct stat st {};
    if (mFd < 0 || ::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  // True only when all `size` bytes were read. pread may deliver fewer at a time, hence the loop;
  // end of file counts as failure. The file position is not used, so reads may come in any order.
  bool Read(uint64_t offset, void* out, size_t size) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::pread(mFd, p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int mFd;
};

// Reads integers of either byte order and either ELF class from raw header bytes.
struct ElfLayout {
  bool is64;
  bool bigEndian;

  // Takes the most significant byte first, whatever the file's order. Little-endian bytes 34 12
  // with width 2: p[1] gives 0x12, then p[0] makes it 0x1234. The host's own byte order plays no
  // part.
  uint64_t Get(const uint8_t* p, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const uint8_t b = bigEndian ? p[i] : p[width - 1 - i];
      v = (v << 8) | b;
    }
    return v;
  }
  size_t Word() const { return is64 ? 8 : 4; }
};

struct SectionHeader {
  uint64_t name, type, offset, size, link;
};

// The bytes of the named section, or nothing when the file is no ELF file or lacks it.
std::optional<std::vector<uint8_t>> ReadElfSection(const std::string& fileName,
                                                   std::string_view sectionName, size_t maxSize) {
  FileReader file(fileName);
  const auto fileSize = file.Size();
  if (!fileSize) return std::nullopt;
  uint8_t ident[EI_NIDENT];
  if (*fileSize < sizeof ident || !file.Read(0, ident, sizeof ident)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if ((ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
      (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB))
    return std::nullopt;
  const ElfLayout L{ident[EI_CLASS] == ELFCLASS64, ident[EI_DATA] == ELFDATA2MSB};

  const size_t ehSize = L.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  uint8_t eh[sizeof(Elf64_Ehdr)];
  if (*fileSize < ehSize || !file.Read(0, eh, ehSize)) return std::nullopt;
  // Offsets within the file header after e_ident, e_type, e_machine, e_version, e_entry, e_phoff.
  const size_t w = L.Word();
  // For a 64-bit file w is 8: e_shoff is at 40, e_flags ends at 52, and the three counts are at
  // 58, 60 and 62. For a 32-bit file w is 4: 32, 40, then 46, 48 and 50.
  const size_t shoffAt = 24 + 2 * w;
  const uint64_t shoff = L.Get(eh + shoffAt, w);
  const size_t afterFlags = shoffAt + w + 4;  // e_flags
  const uint64_t shentsize = L.Get(eh + afterFlags + 6, 2);
  uint64_t shnum = L.Get(eh + afterFlags + 8, 2);
  uint64_t shstrndx = L.Get(eh + afterFlags + 10, 2);
  const size_t minEntry = L.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // Offset 0 means the file has no section table. The other two tests are what readHeader relies
  // on: its subtraction cannot wrap and it cannot divide by zero.
  if (shoff == 0 || shentsize < minEntry || shoff >= *fileSize) return std::nullopt;

  auto readHeader = [&](uint64_t index) -> std::optional<SectionHeader> {
    uint8_t sh[sizeof(Elf64_Shdr)];
    const uint64_t at = shoff + index * shentsize;
    // The index is limited by a division, so for an index that passes, `at` cannot have overflowed
    // and the whole entry lies inside the file.
    if (index >= (*fileSize - shoff) / shentsize || !file.Read(at, sh, minEntry))
      return std::nullopt;
    // sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link.
    SectionHeader h;
    h.name = L.Get(sh, 4);
    h.type = L.Get(sh + 4, 4);
    // Offset, size and link are at 24, 32 and 40 in a 64-bit entry, and at 16, 20 and 24 in a
    // 32-bit one.
    h.offset = L.Get(sh + 8 + 2 * w, w);
    h.size = L.Get(sh + 8 + 3 * w, w);
    h.link = L.Get(sh + 8 + 4 * w, 4);
    return h;
  };

  // Extended numbering: the real counts sit in section 0.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    const auto first = readHeader(0);
    if (!first) return std::nullopt;
    if (shnum == 0) shnum = first->size;
    if (shstrndx == SHN_XINDEX) shstrndx = first->link;
  }
  if (shnum == 0 || shstrndx >= shnum) return std::nullopt;
  const auto names = readHeader(shstrndx);
  // Comparing the size with what remains after the offset avoids a sum of two file values, which
  // could wrap.
  if (!names || names->offset > *fileSize || names->size > *fileSize - names->offset)
    return std::nullopt;
  // At most 16 MiB of names are loaded; a section whose name starts beyond that is skipped in the
  // loop below.
  std::vector<char> nameTable(static_cast<size_t>(std::min<uint64_t>(names->size, 1 << 24)));
  if (!file.Read(names->offset, nameTable.data(), nameTable.size())) return std::nullopt;

  for (uint64_t i = 0; i < shnum; ++i) {
    const auto sh = readHeader(i);
    if (!sh) return std::nullopt;
    if (sh->name >= nameTable.size()) continue;
    const char* name = nameTable.data() + sh->name;
    // The name table need not end in a zero byte, so the search for the name's end stops at the
    // table's end.
    const size_t len = strnlen(name, nameTable.size() - sh->name);
    if (std::string_view(name, len) != sectionName) continue;
    // Such a section occupies no bytes in the file, so its offset and size describe nothing that
    // can be read.
    if (sh->type == SHT_NOBITS) return std::nullopt;
    if (sh->offset > *fileSize || sh->size > *fileSize - sh->offset || sh->size > maxSize)
      return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(sh->size));
    if (!file.Read(sh->offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

// The version block: the magic, then pairs of zero-terminated texts (path, value) up to an empty
// path. Looks a path up without regard to case.
std::optional<std::string> QueryValue(const std::vector<uint8_t>& block, std::string_view path) {
  if (block.size() < kVersionMagic.size() ||
      std::memcmp(block.data(), kVersionMagic.data(), kVersionMagic.size()) != 0)
    return std::nullopt;
  const char* p = reinterpret_cast<const char*>(block.data()) + kVersionMagic.size();
  const char* end = reinterpret_cast<const char*>(block.data()) + block.size();
  // Takes the text up to the next zero byte and moves p behind it. A text without a closing zero
  // ends the search, so nothing past the block is read.
  auto next = [&](std::string_view& out) {
    const void* zero = std::memchr(p, '\0', static_cast<size_t>(end - p));
    if (zero == nullptr) return false;
    out = std::string_view(p, static_cast<size_t>(static_cast<const char*>(zero) - p));
    p = static_cast<const char*>(zero) + 1;
    return true;
  };
  std::string_view key, value;
  // An empty key ends the list, but an empty value is a valid result. Keys and values are taken in
  // pairs, so a value is never mistaken for a key.
  while (p < end && next(key) && !key.empty() && next(value)) {
    if (CompareTextNoCase(key, path) == 0) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

const char* FileInfoKey(TFileInfo aFileInfo) {
  const int i = static_cast<int>(aFileInfo);
  return i >= 0 && i <= static_cast<int>(fiComments) ? kFileInfoKeys[i] : "";
}

void TKVAppInfoHelper::InitClass() {
  // Threads that arrive during the first run wait for it to end, after which the record is only
  // read and needs no lock.
  std::call_once(InitOnce(), [] {
    Facts& f = CachedFacts();
    f.fullFileName = ReadExecutablePath();
    f.fileName = NameOf(f.fullFileName);
    const size_t dot = ExtensionDot(f.fileName);
    f.appName = dot == std::string::npos ? f.fileName : f.fileName.substr(0, dot);
    const size_t fullDot = ExtensionDot(f.fullFileName);
    // The extension is cut from the full path here: "/opt/tool.bin" gives "/opt/tool.log", and
    // "/opt/kvcm" gives "/opt/kvcm.log".
    f.logFileName =
        (fullDot == std::string::npos ? f.fullFileName : f.fullFileName.substr(0, fullDot)) +
        ".log";
    // Without this test an unknown path would turn into "/", which looks like a real folder.
    f.appPath =
        f.fullFileName.empty() ? std::string() : WithOneTrailingSlash(FolderOf(f.fullFileName));
    f.systemPath = ReadSystemPath();
    f.tempPath = ReadTempPath();
    f.computerName = ReadComputerName();
    // GetFileInfo must not use GetFacts: this runs inside call_once, and entering the same flag
    // again would deadlock.
    f.appVersion = f.fullFileName.empty() ? std::string()
                                          : TKVAppInfo::GetFileInfo(f.fullFileName, fiFileVersion);
    f.win64 = ReadIs64BitSystem();
  });
}

std::string TKVAppInfo::GetAppFullFileName() {
  return GetFacts().fullFileName;
}
std::string TKVAppInfo::GetAppFileName() {
  return GetFacts().fileName;
}
std::string TKVAppInfo::GetAppName() {
  return GetFacts().appName;
}
std::string TKVAppInfo::GetAppLogFileName() {
  return GetFacts().logFileName;
}
std::string TKVAppInfo::GetAppPath() {
  return GetFacts().appPath;
}
std::string TKVAppInfo::GetSystemPath() {
  return GetFacts().systemPath;
}
std::string TKVAppInfo::GetTempPath() {
  return GetFacts().tempPath;
}
std::string TKVAppInfo::GetComputerName() {
  return GetFacts().computerName;
}
std::string TKVAppInfo::GetAppVersion() {
  return GetFacts().appVersion;
}
bool TKVAppInfo::IsWin64() {
  return GetFacts().win64;
}

std::string TKVAppInfo::GetCurrentPath() {
  std::vector<char> buf(PATH_MAX);
  // ERANGE means the buffer is too small, so it is doubled; any other error, such as a deleted
  // folder, gives empty text.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return WithOneTrailingSlash(buf.data());
}

// Needs two lookups: the translation entry names the string table, and the key is then looked up
// in that table.
std::string TKVAppInfo::GetFileInfo(const std::string& aFileName, TFileInfo aFileInfo) {
  try {
    const std::string key = FileInfoKey(aFileInfo);
    const auto block = ReadElfSection(aFileName, kVersionSection, kMaxVersionBlock);
    if (!block) return {};
    // The first translation entry: language in the low 16 bits, code page in the high 16 bits.
    const auto translation = QueryValue(*block, "\\VarFileInfo\\Translation");
    // Eight hex digits make one entry; further entries after the first are ignored.
    if (!translation || translation->size() < 8) return {};
    unsigned long entry = 0;
    for (int i = 0; i < 8; ++i) {
      const char c = (*translation)[i];
      const int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (v < 0) return {};
      entry = entry * 16 + static_cast<unsigned long>(v);
    }
    char path[64];
    // "04B00409" gives entry 0x04B00409. The low half is printed first, so the path becomes
    // "\StringFileInfo\040904B0\", with the halves swapped against the translation text.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04lX%04lX\\", entry & 0xFFFF,
                  (entry >> 16) & 0xFFFF);
    return QueryValue(*block, std::string(path) + key).value_or(std::string());
  } catch (...) {
    return {};  // out of memory while reading: no version text
  }
}

namespace {
// The facts are cached while the program starts.
[[maybe_unused]] const bool kFactsCachedAtStart = (TKVAppInfoHelper::InitClass(), true);
}  // namespace

}  // namespace kv
