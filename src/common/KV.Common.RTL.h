// Stand-ins for the class library's exception family and the system error texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kv {

// Windows-style error codes that the platform layers speak.
namespace err {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kInvalidPassword = 86;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kNoSuchLogonSession = 1312;
inline constexpr uint32_t kWsaInvalidArgument = 10022;
inline constexpr uint32_t kAccessDeniedHResult = 0x80070005u;
inline constexpr uint32_t kCryptNotFound = 0x80092004u;
}  // namespace err

// Base of every exception of the program: a message text.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : mMessage(std::move(message)) {}
  const char* what() const noexcept override { return mMessage.c_str(); }
  const std::string& Message() const noexcept { return mMessage; }

 protected:
  std::string mMessage;
};

// A failed system call: carries the Windows-style error code.
class EOSError : public Exception {
 public:
  EOSError(uint32_t code, std::string message) : Exception(std::move(message)), mErrorCode(code) {}
  uint32_t ErrorCode() const noexcept { return mErrorCode; }

 private:
  uint32_t mErrorCode;
};

// The silent abort: the default error report shows nothing for it.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// The system's message text for a code, with trailing blanks, line breaks and full stops
// removed; "Unknown error 0x%X" for a code without text.
std::string SystemErrorText(uint32_t code);

// The message of an EOSError for a code: "System Error.  Code: %d." CR LF text, or
// "A call to an OS function failed" for 0.
std::string OSErrorMessage(uint32_t code);

// Raises EOSError for the code.
[[noreturn]] void RaiseOSError(uint32_t code);

// Maps an errno value to the Windows-style code the program's rules branch on.
// `isPath` picks 3 (path not found) instead of 2 for ENOENT/ENOTDIR.
uint32_t ErrnoToWinError(int errnoValue, bool isPath = false);

// RaiseOSError(ErrnoToWinError(errno)).
[[noreturn]] void RaiseLastOSError(int errnoValue);

}  // namespace kv
