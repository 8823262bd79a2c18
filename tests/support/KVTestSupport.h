// Helpers every test program may use (the library kv_test_support, linked into each).
#pragma once

#include <functional>
#include <string>

namespace kvtest {

// What `run` raises (its what()), or `ANothing` when it raises nothing.
std::string MessageOf(const std::function<void()>& run, const std::string& ANothing = "<no error>");

// The bytes as hex digits, lower case unless `upper`.
std::string Hex(const std::string& bytes, bool upper = false);

// The bytes in base64url without padding, computed by libcrypto directly (an oracle
// independent of the program's own encoder).
std::string B64UrlEncode(const std::string& bytes);
// The bytes of a base64url text (with or without padding); empty for text that does not decode.
std::string B64UrlDecode(const std::string& text);

}  // namespace kvtest
