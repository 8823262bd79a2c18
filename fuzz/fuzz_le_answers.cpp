// What the client reads from the CA's answers: the header lines (Location, Replay-Nonce,
// Retry-After) and a body read as a directory and as a certificate chain. Input: header lines,
// an empty line, the body.
#include <algorithm>

#include "FuzzSupport.h"
#include "KV.Common.Strings.h"
#include "KVLEClasses.h"
#include "KVLEResult.h"

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const std::string_view p(prefix);
  return s.size() >= p.size() && kv::CompareTextNoCase(s.substr(0, p.size()), p) == 0;
}

void CheckRetryAfter(const std::string& value) {
  constexpr std::time_t kNow = 1790000000;  // a fixed present, so the run repeats
  const int32_t ms = kv::RetryAfterMilliseconds(value, -7, kNow);
  FUZZ_CHECK(ms == -7 || (ms >= 0 && ms <= 60000));
  if (value.empty()) FUZZ_CHECK(ms == -7);
  const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    FUZZ_CHECK(ms >= 0);
    if (value.size() <= 9) FUZZ_CHECK(ms == std::min<int64_t>(std::stoll(value) * 1000, 60000));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kvfuzz::AsText(data, size);
  size_t split = text.find("\n\n");
  const std::string_view head = text.substr(0, split);
  const std::string body(split == std::string_view::npos ? std::string_view()
                                                         : text.substr(split + 2));

  kv::TKVStringList headers(':');
  std::string_view rest = head;
  while (!rest.empty()) {
    auto [line, after] = kvfuzz::CutAt(rest, '\n');
    if (!line.empty()) headers.Add(std::string(line));
    if (after.data() == nullptr) break;
    rest = after;
  }
  CheckRetryAfter(kv::Trim(headers.Values("Retry-After")));
  CheckRetryAfter(std::string(head));
  for (const char* name : {"Location", "Replay-Nonce", "Link"})
    (void)kv::Trim(headers.Values(name));

  try {
    const kv::TKVLEDirectory dir = kv::ParseACMEDirectory("https://ca.test/dir", body);
    for (const std::string* url : {&dir.NewNonce, &dir.NewAccount, &dir.NewOrder})
      FUZZ_CHECK(StartsWithNoCase(*url, "https://"));
  } catch (const kv::EKVLEException& e) {
    FUZZ_CHECK(e.Message().rfind("TKVLetsEncrypt.ReadDirectory: ", 0) == 0);
  }

  // Each block runs from a BEGIN line through its END line, in the answer's order.
  size_t from = 0;
  for (const std::string& block : kv::SplitPEMCertificates(body)) {
    FUZZ_CHECK(block.rfind("-----BEGIN CERTIFICATE-----", 0) == 0);
    FUZZ_CHECK(block.size() >= 51 &&
               block.compare(block.size() - 26, 26, "-----END CERTIFICATE-----\n") == 0);
    const size_t at = body.find(block.substr(0, block.size() - 1), from);
    FUZZ_CHECK(at != std::string::npos);
    from = at + block.size() - 1;
  }
  return 0;
}
