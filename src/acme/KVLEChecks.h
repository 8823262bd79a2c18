// Checks of the values an ACME request takes from outside (the CA's answers, the page's fields,
// files of the working folder) before it saves, logs or uses them.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The longest URL accepted from a CA.
inline constexpr size_t kMaxCAURLLength = 2048;
// The most of one answer body or header block the debug log keeps.
inline constexpr size_t kMaxLoggedBodyLength = 64 * 1024;

// True when the text holds a character below U+0020 or DEL.
bool HasControlChar(std::string_view AText);

// Raises EKVLEException "TKVLetsEncrypt.<AMethod>: The <AWhat> holds a control character" when
// the value holds one.
void CheckNoControlChar(const std::string& AMethod, const std::string& AWhat,
                        const std::string& AValue);

// A URL the CA names: an absolute "https://" URL with a host, at most kMaxCAURLLength
// characters, without control characters, blanks or characters that URLs never hold
// (" < > \ ^ ` { | }). Raises EKVLEException "TKVLetsEncrypt.<AMethod>: The <AWhat> URL ...".
void CheckCAURL(const std::string& AMethod, const std::string& AWhat, const std::string& AURL);
bool IsCAURL(const std::string& AURL);

// What is wrong with the CA's address a request is given (a directory URL, or a base URL ending
// in "/"; blanks around it do not count), or empty when it is an absolute https URL. ACME is
// spoken over https only, so a plain http address is refused before anything is sent.
std::string CAAddressProblem(const std::string& AURL);
// Raises EKVLEException "TKVLetsEncrypt.<AMethod>: " + CAAddressProblem when there is one.
void CheckCAAddress(const std::string& AMethod, const std::string& AURL);

// An e-mail address as an ACME contact: one "@" with text on both sides, no blanks, control
// characters or characters that would break a mailto URL.
bool IsEmailAddress(const std::string& AText);

// True when `APath` names a symbolic link (not following it).
bool IsSymbolicLink(const std::string& APath);

// A text for the log: at most kMaxLoggedBodyLength bytes of it, with a note of what was left
// out.
std::string LoggedPrefix(const std::string& AText);

}  // namespace kv
