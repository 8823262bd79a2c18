// A parsed JSON response body with look-up by path ("status", "challenges[1].type").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "KV.Common.RTL.h"

namespace kv {

// The JSON reader's failures: a path that leads nowhere, a value of the wrong kind.
class EJSONException : public Exception {
 public:
  using Exception::Exception;
};

// The implicit move of the held document is noexcept (nlohmann::json declares it so); the
// analysis does not see through its invariant check.
// NOLINTNEXTLINE(bugprone-exception-escape)
class TKVJsonDoc {
 public:
  // A body that is not valid JSON parses to nothing: every look-up then fails as missing.
  static TKVJsonDoc Parse(std::string_view text);

  // The text at `path`. Raises EJSONException "Value '<path>' not found" or "Conversion from
  // <kind> to string is not supported" (objects, arrays and null); numbers and booleans give
  // their JSON text.
  std::string JsonStr(const std::string& path) const;
  // The element count of the array at `path`; raises as JsonStr ("... to array ...").
  int JsonArrayCount(const std::string& path) const;
  // The value at `path`, or null when the path leads nowhere.
  const nlohmann::json* Find(const std::string& path) const;
  // The text at `path` when there is one, else the empty text; never raises.
  std::string StrOrEmpty(const std::string& path) const;
  bool IsNothing() const { return mNothing; }
  bool IsObject() const { return !mNothing && mRoot.is_object(); }

 private:
  nlohmann::json mRoot;
  bool mNothing = true;
};

// "object", "array", "string", "number", "boolean" or "null".
const char* JsonKindName(const nlohmann::json& value);

}  // namespace kv
