// Facts about the running program and its machine, cached once at start-up, and the version
// information that the build embeds in an executable.
#pragma once

#include <string>

namespace kv {

// The version-information keys, in this order.
enum TFileInfo : int {
  fiCompanyName,
  fiFileDescription,
  fiFileVersion,
  fiIntName,
  fiLegalCopyright,
  fiLegalTradmark,
  fiOrigFilename,
  fiProductName,
  fiProductVersion,
  fiComments
};

// The key of a TFileInfo member ("CompanyName", ..., "Productname", ...).
const char* FileInfoKey(TFileInfo aFileInfo);

// Every method answers from the cache filled by TKVAppInfoHelper::InitClass (filled on first use
// if start-up has not done it yet), except GetCurrentPath and GetFileInfo. Nothing here raises: a
// fact the system cannot give is empty text (or false). Folders end in exactly one '/'.
class TKVAppInfo {
 public:
  // The executable as the system reports it (/proc/self/exe).
  static std::string GetAppFullFileName();
  static std::string GetAppFileName();
  // The file name without its extension (a leading dot does not start an extension).
  static std::string GetAppName();
  // The full file name with its extension replaced by (or, without one, followed by) ".log".
  static std::string GetAppLogFileName();
  static std::string GetAppPath();
  // The folder of the system's shared libraries: where the C library was loaded from.
  static std::string GetSystemPath();
  // $TMPDIR when set and not empty, else /tmp.
  static std::string GetTempPath();
  // The host name.
  static std::string GetComputerName();
  // The executable's embedded "FileVersion" text.
  static std::string GetAppVersion();
  // True when the operating system is a 64-bit one.
  static bool IsWin64();
  // The process's current folder, read on each call.
  static std::string GetCurrentPath();
  // The text stored under the key of `aFileInfo` in the version block of the file, for the first
  // language and code page of its translation list; empty text when the file has no version
  // block (it is no ELF file or was not built with one), no translation list or no such key.
  // Keys are compared without regard to case.
  static std::string GetFileInfo(const std::string& aFileName, TFileInfo aFileInfo);
};

class TKVAppInfoHelper {
 public:
  // Fills every cached fact once; later calls do nothing. The module runs it at start-up.
  static void InitClass();
};

}  // namespace kv
