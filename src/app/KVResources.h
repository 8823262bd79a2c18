// Named binary resources of a module (the layout "TFRMMAIN", the style sheet "TABLETLIGHT").
// Names are looked up without regard to case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

class TKVResourceModule {
 public:
  TKVResourceModule() = default;

  // Adds or replaces a resource (the data are copied).
  void Add(std::string_view name, std::span<const uint8_t> data);
  void Add(std::string_view name, std::string_view data);
  // The resource's bytes, or nullptr when the module has none of that name.
  const std::vector<uint8_t>* Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::vector<uint8_t>>> FResources;
};

// The program's own resources, embedded by the build.
const TKVResourceModule& KVBuiltInResources();

}  // namespace kv
