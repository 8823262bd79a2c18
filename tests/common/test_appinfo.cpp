/*
 * Checks TKVAppInfo in two ways: its facts about the running program are compared with what the C
 * library, the filesystem and the environment report, and its version lookup is run on this
 * executable and on crafted files. Most crafted files take one path: Record strings are joined
 * behind kMagic, MinimalElf wraps them in a named section, WriteFile stores the result in a
 * TempDir and GetFileInfo reads it back. The expected program name and version texts must match
 * those built into the test executable.
 */
#include <elf.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "KV.Common.AppInfo.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv_appinfo_XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer itself, so the template has to be a
    // mutable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the process.
    fs::remove_all(path_, ec);
  }
  fs::path path_;
};

void WriteFile(const fs::path& p, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller reads it. Passing the size keeps embedded NUL bytes.
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A minimal 64-bit little-endian ELF file: the file header, a section-name table and one
// section `name` holding `contents`.
std::string MinimalElf(const std::string& name, const std::string& contents) {
  // The explicit length keeps the leading and inner NULs: 1 + 9 + 1 = 11 bytes. So ".shstrtab"
  // starts at offset 1 and `name` at offset 11, the two sh_name values used below.
  const std::string names = std::string("\0.shstrtab\0", 11) + name + '\0';
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  // The file order is header, names, contents, section headers. For ".data" the names take 11 + 5
  // + 1 = 17 bytes, so the contents start at 64 + 17 = 81 and the section headers follow directly
  // behind them.
  const size_t namesAt = sizeof eh, dataAt = namesAt + names.size();
  eh.e_shoff = dataAt + contents.size();
  // Entry 0 stays zero because ELF reserves it for the null section; hence e_shnum is 3 for two
  // real sections.
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = namesAt;
  sh[1].sh_size = names.size();
  sh[2].sh_name = 11;
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_offset = dataAt;
  sh[2].sh_size = contents.size();
  return std::string(reinterpret_cast<const char*>(&eh), sizeof eh) + names + contents +
         std::string(reinterpret_cast<const char*>(sh), sizeof sh);
}

std::string Record(const std::string& path, const std::string& value) {
  return path + '\0' + value + '\0';
}

const std::string kMagic("KVVERSIONINFO\0", 14);
// The translation puts the code page before the language, while the paths put the language first:
// 04B00409 leads to 040904B0 in kUSVersion.
const std::string kTranslationUS = Record("\\VarFileInfo\\Translation", "04B00409");
const std::string kUSVersion = Record("\\StringFileInfo\\040904B0\\FileVersion", "2.5.0.7");

}  // namespace

TEST(AppInfo, FactsOfTheRunningProgram) {
  const std::string full = TKVAppInfo::GetAppFullFileName();
  // A relative invocation name is resolved against the current folder, so this relies on other
  // tests restoring that folder. With a null buffer realpath allocates the result, which must be
  // freed.
  char* real = ::realpath(program_invocation_name, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(full, real);
  std::free(real);
  EXPECT_EQ(TKVAppInfo::GetAppFileName(), "test_common");
  EXPECT_EQ(TKVAppInfo::GetAppName(), "test_common");
  EXPECT_EQ(TKVAppInfo::GetAppLogFileName(), full + ".log");
  EXPECT_EQ(TKVAppInfo::GetAppPath() + TKVAppInfo::GetAppFileName(), full);
  EXPECT_EQ(TKVAppInfo::GetAppVersion(), "4.3.2.1");
  EXPECT_TRUE(fs::exists(TKVAppInfo::GetSystemPath() + "libc.so.6")) << TKVAppInfo::GetSystemPath();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(TKVAppInfo::GetComputerName(), u.nodename);
  EXPECT_EQ(TKVAppInfo::IsWin64(), sizeof(void*) == 8 || std::strstr(u.machine, "64") != nullptr);
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. Trailing slashes are then stripped and one is
  // added back: "/var/tmp//" becomes "/var/tmp/", and "/" becomes "" and then "/" again.
  std::string expectedTemp = tmpdir && *tmpdir ? tmpdir : "/tmp";
  while (!expectedTemp.empty() && expectedTemp.back() == '/') expectedTemp.pop_back();
  EXPECT_EQ(TKVAppInfo::GetTempPath(), expectedTemp + "/");
  // Every folder ends in exactly one delimiter.
  for (const std::string& folder : {TKVAppInfo::GetAppPath(), TKVAppInfo::GetSystemPath(),
                                    TKVAppInfo::GetTempPath(), TKVAppInfo::GetCurrentPath()}) {
    ASSERT_GE(folder.size(), 1u);
    EXPECT_EQ(folder.back(), '/') << folder;
    EXPECT_TRUE(folder.size() == 1 || folder[folder.size() - 2] != '/') << folder;
  }
}

TEST(AppInfo, CurrentPathIsReadOnEachCall) {
  TempDir dir;
  const fs::path saved = fs::current_path();
  fs::create_directories(dir.path_ / "sub");
  fs::current_path(dir.path_ / "sub");
  // canonical() resolves symbolic links, as the system does when it reports the current folder;
  // the temporary folder may itself be reached through a link.
  EXPECT_EQ(TKVAppInfo::GetCurrentPath(), fs::canonical(dir.path_ / "sub").string() + "/");
  fs::current_path("/");
  EXPECT_EQ(TKVAppInfo::GetCurrentPath(), "/");
  // Must run before `dir` is destroyed and before later tests, since the current folder belongs to
  // the whole process.
  fs::current_path(saved);
}

TEST(AppInfo, VersionBlockOfThisProgram) {
  const struct {
    TFileInfo info;
    const char* key;
    const char* text;
  } cases[] = {
      {fiCompanyName, "CompanyName", "Velmora Test Works"},
      {fiFileDescription, "FileDescription",
       "Tests of the \"common\" foundation: C:\\path\\ and Gr\xC3\xBC\xC3\x9F"
       "e"},
      {fiFileVersion, "FileVersion", "4.3.2.1"},
      {fiIntName, "InternalName", "test_common"},
      {fiLegalCopyright, "LegalCopyright", "(c) 2026 Velmora"},
      {fiLegalTradmark, "LegalTrademarks", "KV is a mark of nobody"},
      {fiOrigFilename, "OriginalFilename", "test_common"},
      // Spelled "Productname": found without regard to case.
      {fiProductName, "Productname", "KVCertificateManager"},
      {fiProductVersion, "ProductVersion", "4.3"},
      {fiComments, "Comments", "line one\nline two"},
  };
  const std::string self = TKVAppInfo::GetAppFullFileName();
  for (const auto& c : cases) {
    EXPECT_STREQ(FileInfoKey(c.info), c.key);
    EXPECT_EQ(TKVAppInfo::GetFileInfo(self, c.info), c.text) << c.key;
  }
}

TEST(AppInfo, FilesWithoutAUsableVersionBlockGiveEmptyText) {
  TempDir dir;
  const std::string self = ReadFile(TKVAppInfo::GetAppFullFileName());
  std::string wrongSection = self;
  // Every copy of the section's name, wherever it occurs in the file, renamed.
  size_t renamed = 0;
  // Only the letter after the dot changes, so the name keeps its length and every offset in the
  // ELF file stays valid.
  for (size_t at = wrongSection.find(".kv_version_info"); at != std::string::npos;
       at = wrongSection.find(".kv_version_info", at + 1), ++renamed)
    wrongSection[at + 1] = 'X';
  ASSERT_GT(renamed, 0u);
  // Each file breaks one condition of the lookup. "bad-magic" keeps the 14-byte length and differs
  // in one letter, "bad-translation" has 4 digits instead of 8, and "cut-value" lacks the NUL that
  // ends a value. The other records stay well formed, so the empty answer comes from that one
  // defect.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "just some text, no ELF file\n"},
      {"elf-magic-only",
       "\x7f"
       "ELF"},
      {"truncated-self", self.substr(0, 4096)},  // section headers lie beyond the end
      {"renamed-section", wrongSection},
      {"other-section", MinimalElf(".data", kMagic + kTranslationUS + kUSVersion)},
      {"bad-magic", MinimalElf(".kv_version_info", "KVVERSIONINFX" + std::string(1, '\0') +
                                                       kTranslationUS + kUSVersion)},
      {"no-translation", MinimalElf(".kv_version_info", kMagic + kUSVersion)},
      {"bad-translation",
       MinimalElf(".kv_version_info",
                  kMagic + Record("\\VarFileInfo\\Translation", "04B0") + kUSVersion)},
      // The first translation is German: the US English text is not taken.
      {"other-language",
       MinimalElf(".kv_version_info",
                  kMagic + Record("\\VarFileInfo\\Translation", "04B0040704B00409") + kUSVersion)},
      {"cut-value", MinimalElf(".kv_version_info", kMagic + kTranslationUS +
                                                       "\\StringFileInfo\\040904B0\\FileVersion" +
                                                       '\0' + "2.5")},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path_ / c.name;
    WriteFile(file, c.bytes);
    EXPECT_EQ(TKVAppInfo::GetFileInfo(file.string(), fiFileVersion), "") << c.name;
  }
  // A missing file and a folder give empty text too, not an exception.
  EXPECT_EQ(TKVAppInfo::GetFileInfo((dir.path_ / "missing").string(), fiFileVersion), "");
  EXPECT_EQ(TKVAppInfo::GetFileInfo(dir.path_.string(), fiFileVersion), "");
}

TEST(AppInfo, VersionBlockOfAHandMadeFile) {
  TempDir dir;
  const std::string block =
      kMagic + Record("\\VarFileInfo\\Translation", "04B0040904B00407") +
      Record("\\StringFileInfo\\040704B0\\FileVersion", "9.9") + kUSVersion +
      Record("\\stringfileinfo\\040904b0\\COMMENTS", "lower and upper case mixed");
  const fs::path file = dir.path_ / "handmade";
  WriteFile(file, MinimalElf(".kv_version_info", block));
  EXPECT_EQ(TKVAppInfo::GetFileInfo(file.string(), fiFileVersion), "2.5.0.7");
  EXPECT_EQ(TKVAppInfo::GetFileInfo(file.string(), fiComments), "lower and upper case mixed");
  EXPECT_EQ(TKVAppInfo::GetFileInfo(file.string(), fiCompanyName), "");
}
