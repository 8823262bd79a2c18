/*
 * Keeps name and bytes pairs in one list searched from the front; Add and Find compare names
 * alike, so a name is held once.
 */
#include "KVResources.h"

#include "KV.Common.Strings.h"

namespace kv {

void TKVResourceModule::Add(std::string_view name, std::span<const uint8_t> data) {
  for (auto& [n, bytes] : FResources) {
    if (CompareTextNoCase(n, name) == 0) {
      bytes.assign(data.begin(), data.end());
      return;
    }
  }
  FResources.emplace_back(std::string(name), std::vector<uint8_t>(data.begin(), data.end()));
}

void TKVResourceModule::Add(std::string_view name, std::string_view data) {
  Add(name, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Points into the list itself: a later Add can move or refill these bytes.
const std::vector<uint8_t>* TKVResourceModule::Find(std::string_view name) const {
  for (const auto& [n, bytes] : FResources) {
    if (CompareTextNoCase(n, name) == 0) return &bytes;
  }
  return nullptr;
}

}  // namespace kv
