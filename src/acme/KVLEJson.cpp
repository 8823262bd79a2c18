#include "KVLEJson.h"

#include <cstdlib>

namespace kv {

const char* JsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

TKVJsonDoc TKVJsonDoc::Parse(std::string_view text) {
  TKVJsonDoc doc;
  doc.mRoot = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  doc.mNothing = doc.mRoot.is_discarded();
  return doc;
}

const nlohmann::json* TKVJsonDoc::Find(const std::string& path) const {
  if (mNothing) return nullptr;
  const nlohmann::json* cur = &mRoot;
  size_t i = 0;
  const size_t n = path.size();
  if (n == 0) return nullptr;
  while (i < n) {
    // A member name up to '.', '[' or the end.
    size_t j = i;
    while (j < n && path[j] != '.' && path[j] != '[') ++j;
    if (j > i) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(path.substr(i, j - i));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (j < n && path[j] == '.') {
      return nullptr;  // an empty member name
    }
    i = j;
    // Any number of "[index]".
    while (i < n && path[i] == '[') {
      size_t close = path.find(']', i);
      if (close == std::string::npos || close == i + 1) return nullptr;
      const std::string digits = path.substr(i + 1, close - i - 1);
      if (digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      if (!cur->is_array()) return nullptr;
      const size_t index = std::strtoul(digits.c_str(), nullptr, 10);
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
      i = close + 1;
    }
    if (i < n) {
      if (path[i] != '.' || i + 1 == n) return nullptr;
      ++i;
    }
  }
  return cur;
}

std::string TKVJsonDoc::JsonStr(const std::string& path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) throw EJSONException("Value '" + path + "' not found");
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) return v->dump();
  throw EJSONException(std::string("Conversion from ") + JsonKindName(*v) +
                       " to string is not supported");
}

int TKVJsonDoc::JsonArrayCount(const std::string& path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) throw EJSONException("Value '" + path + "' not found");
  if (!v->is_array())
    throw EJSONException(std::string("Conversion from ") + JsonKindName(*v) +
                         " to array is not supported");
  return static_cast<int>(v->size());
}

std::string TKVJsonDoc::StrOrEmpty(const std::string& path) const {
  const nlohmann::json* v = Find(path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace kv
