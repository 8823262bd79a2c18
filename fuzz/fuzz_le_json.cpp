// The JSON reader of the CA's answers: any body parses (to nothing when it is not JSON), any
// path look-up gives a value or EJSONException, and the path of every value the document
// holds (with plain member names) finds that value. Input: a path, a line break, the
// body.
#include "FuzzSupport.h"
#include "KVLEJson.h"

namespace {

void LookUp(const kv::TKVJsonDoc& doc, const std::string& path) {
  const nlohmann::json* v = doc.Find(path);
  try {
    const std::string s = doc.JsonStr(path);
    FUZZ_CHECK(v != nullptr && (v->is_string() || v->is_number() || v->is_boolean()));
    if (v->is_string()) FUZZ_CHECK(s == v->get<std::string>());
  } catch (const kv::EJSONException& e) {
    FUZZ_CHECK(!e.Message().empty());
    FUZZ_CHECK(v == nullptr || v->is_object() || v->is_array() || v->is_null());
  }
  try {
    const int n = doc.JsonArrayCount(path);
    FUZZ_CHECK(v != nullptr && v->is_array() && static_cast<size_t>(n) == v->size());
  } catch (const kv::EJSONException&) {
    FUZZ_CHECK(v == nullptr || !v->is_array());
  }
  const std::string s = doc.StrOrEmpty(path);
  FUZZ_CHECK(v != nullptr && v->is_string() ? s == v->get<std::string>() : s.empty());
}

bool PlainName(const std::string& name) {
  return !name.empty() && name.find_first_of(".[") == std::string::npos;
}

// Walks the document, checking the path of each value it reaches; stops after `budget` values.
void Walk(const kv::TKVJsonDoc& doc, const nlohmann::json& value, const std::string& path,
          int depth, int& budget) {
  if (--budget < 0 || depth > 64) return;
  if (!path.empty()) {
    const nlohmann::json* found = doc.Find(path);
    FUZZ_CHECK(found != nullptr && *found == value);
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!PlainName(it.key())) continue;
      Walk(doc, it.value(), path.empty() ? it.key() : path + "." + it.key(), depth + 1, budget);
    }
  } else if (value.is_array() && !path.empty()) {
    for (size_t i = 0; i < value.size() && i < 16; ++i)
      Walk(doc, value[i], path + "[" + std::to_string(i) + "]", depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [path, body] = kvfuzz::CutAt(kvfuzz::AsText(data, size), '\n');
  const kv::TKVJsonDoc doc = kv::TKVJsonDoc::Parse(body);
  FUZZ_CHECK(!doc.IsObject() || !doc.IsNothing());
  LookUp(doc, std::string(path));
  for (const char* p : {"status", "type", "detail", "finalize", "certificate", "authorizations",
                        "authorizations[0]", "identifier.value", "challenges[0].type",
                        "challenges[1].token", "challenges[2].url", "newNonce"})
    LookUp(doc, p);
  if (doc.IsObject()) {
    // The same document parsed apart: each of its values is found by its path.
    const nlohmann::json root = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    int budget = 2000;
    Walk(doc, root, "", 0, budget);
  }
  return 0;
}
