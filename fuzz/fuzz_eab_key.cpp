// The HMAC key of an external account binding as the user pastes it: either it decodes to the
// bytes its base64url (or base64) characters spell, or it is refused with one of the fixed
// texts, which never quote the key.
#include "FuzzSupport.h"
#include "KVLEAccountBinding.h"

namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(kvfuzz::AsText(data, size));
  std::string key = "left over", problem;
  const bool ok = kv::DecodeEABHMACKey(text, key, problem);
  if (!ok) {
    FUZZ_CHECK(key.empty());
    FUZZ_CHECK(problem.rfind("The EAB HMAC key is ", 0) == 0);
    FUZZ_CHECK(problem == "The EAB HMAC key is empty." ||
               problem.find("Copy it again") != std::string::npos);
    FUZZ_CHECK(problem.size() < 260);
    return 0;
  }
  FUZZ_CHECK(problem.empty());
  FUZZ_CHECK(!key.empty());
  // The characters between the blanks around it and its padding spell the key's bytes.
  size_t from = 0, to = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (from < to && blank(text[from])) ++from;
  while (to > from && blank(text[to - 1])) --to;
  while (to > from && text[to - 1] == '=') --to;
  FUZZ_CHECK(key.size() == (to - from) * 6 / 8);
  uint32_t bits = 0;
  int count = 0;
  size_t at = 0;
  for (size_t i = from; i < to; ++i) {
    const int v = Value(text[i]);
    FUZZ_CHECK(v >= 0);
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      FUZZ_CHECK(at < key.size() && static_cast<uint8_t>(key[at]) == ((bits >> count) & 0xFF));
      ++at;
    }
  }
  FUZZ_CHECK(at == key.size());
  return 0;
}
