/*
 * Turns failure codes into exceptions with readable messages, using a fixed table of English texts
 * instead of asking the operating system. An errno value is first mapped to a Windows-style code,
 * the code is then looked up for its text, and both end up in the EOSError that is thrown. The
 * functions share only the constant table, so they need no call order.
 */
#include "KV.Common.RTL.h"

#include <cerrno>
#include <cstdio>

namespace kv {

namespace {

struct ErrorText {
  uint32_t code;
  const char* text;
};

// The standard English system texts of the codes the program can produce.
constexpr ErrorText kErrorTexts[] = {
    {err::kSuccess, "The operation completed successfully."},
    {err::kFileNotFound, "The system cannot find the file specified."},
    {err::kPathNotFound, "The system cannot find the path specified."},
    {err::kAccessDenied, "Access is denied."},
    {err::kInvalidData, "The data is invalid."},
    {err::kSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {err::kInvalidPassword, "The specified network password is not correct."},
    {err::kInvalidParameter, "The parameter is incorrect."},
    {err::kInsufficientBuffer, "The data area passed to a system call is too small."},
    {err::kAlreadyExists, "Cannot create a file when that file already exists."},
    {err::kMoreData, "More data is available."},
    {err::kNoMoreItems, "No more data is available."},
    {err::kNoSuchLogonSession,
     "A specified logon session does not exist. It may already have been terminated."},
    {err::kWsaInvalidArgument, "An invalid argument was supplied."},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument "
     "in a call."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {err::kAccessDeniedHResult, "Access is denied."},
    {err::kCryptNotFound, "Cannot find object or property."},
    {112, "There is not enough space on the disk."},
    {8, "Not enough memory resources are available to process this command."},
    {267, "The directory name is invalid."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {206, "The filename or extension is too long."},
    {145, "The directory is not empty."},
    {1, "Incorrect function."},
    {31, "A device attached to the system is not functioning."},
};

}  // namespace

// Scans the table from the top, so the first entry with the code wins. Code 0 has a text here too,
// although OSErrorMessage returns before asking for it.
std::string SystemErrorText(uint32_t code) {
  for (const auto& e : kErrorTexts) {
    if (e.code == code) {
      std::string s = e.text;
      // Only the end is trimmed: the text for 1312 keeps the full stop between its two sentences
      // and loses the last one.
      while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\r' ||
                            s.back() == '\n' || s.back() == '\t'))
        s.pop_back();
      return s;
    }
  }
  // The longest result, with eight hexadecimal digits, takes 25 bytes including the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "Unknown error 0x%X", code);
  return buf;
}

std::string OSErrorMessage(uint32_t code) {
  if (code == 0) return "A call to an OS function failed";
  char head[64];
  // The code is printed as signed, so 0x80070005 appears as -2147024891, while ErrorCode() still
  // returns the unsigned value.
  std::snprintf(head, sizeof head, "System Error.  Code: %d.", static_cast<int>(code));
  return std::string(head) + "\r\n" + SystemErrorText(code);
}

void RaiseOSError(uint32_t code) {
  throw EOSError(code, OSErrorMessage(code));
}

// Every code returned here has an entry in kErrorTexts; a new case needs one as well, or its
// message falls back to "Unknown error".
uint32_t ErrnoToWinError(int e, bool isPath) {
  switch (e) {
    case 0:
      return err::kSuccess;
    case ENOENT:
    case ENOTDIR:
      return isPath ? err::kPathNotFound : err::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return err::kAccessDenied;
    case EEXIST:
      return err::kAlreadyExists;
    case EINVAL:
      return err::kInvalidParameter;
    case EBUSY:
    case ETXTBSY:
      return err::kSharingViolation;
    case ENOSPC:
      return 112;
    case ENOMEM:
      return 8;
    case ENAMETOOLONG:
      return 206;
    case ENOTEMPTY:
      return 145;
    case EISDIR:
      return err::kAccessDenied;
    case EIO:
      return 31;
    // Any errno not listed becomes 1, so the original value is lost to the caller.
    default:
      return 1;
  }
}

// Leaves `isPath` false, so ENOENT and ENOTDIR raise code 2, not 3. An errno of 0 still throws,
// with code 0 and the general message.
void RaiseLastOSError(int errnoValue) {
  RaiseOSError(ErrnoToWinError(errnoValue));
}

}  // namespace kv
