// A renewal mark read from any file: LoadRenewalConf gives a mark that passes its checks or
// raises EKVRenewalException; a mark it gives is saved and reads back the same.
#include <cctype>
#include <filesystem>

#include "FuzzSupport.h"
#include "KVLERenewalConf.h"

namespace {

// A folder as a save writes it: in its normal form, with its trailing "/" (a file may name it
// otherwise, and loading keeps what the file says).
std::string Folder(const std::string& f) {
  const std::string n = std::filesystem::path(f).lexically_normal().string();
  return !n.empty() && n.back() == '/' ? n : n + "/";
}

bool Same(const kv::TKVRenewalConf& a, const kv::TKVRenewalConf& b) {
  return a.Domain == b.Domain && a.IncludeWWW == b.IncludeWWW && a.AcmeURL == b.AcmeURL &&
         a.Email == b.Email && Folder(a.WorkingDir) == Folder(b.WorkingDir) &&
         Folder(a.ChallengeDir) == Folder(b.ChallengeDir) && a.KeyType == b.KeyType &&
         a.IndyServer == b.IndyServer && a.Thumbprint == b.Thumbprint && a.Endpoints == b.Endpoints;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = kvfuzz::ScratchDir() + "/renew";
  // A mark's file is named after its first name: take it from the input's "domain=" line.
  std::string name = "mark";
  const std::string_view text = kvfuzz::AsText(data, size);
  const size_t at = text.find("\ndomain=");
  if (at != std::string_view::npos) {
    std::string_view v = text.substr(at + 8);
    v = v.substr(0, v.find_first_of("\r\n, \t"));
    std::string lower;
    for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower.size() < 200 &&
        lower.find_first_of(std::string("/\0", 2)) == std::string::npos && lower != "." &&
        lower != "..")
      name = lower;
  }
  const std::string file = kvfuzz::ScratchDir() + "/" + name + ".conf";
  kvfuzz::WriteScratchFile(file, data, size);
  kv::TKVRenewalConf conf;
  try {
    conf = kv::LoadRenewalConf(file);
  } catch (const kv::EKVRenewalException& e) {
    FUZZ_CHECK(!e.Message().empty());
    if (std::getenv("KV_FUZZ_VERBOSE")) std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 0;
  }
  conf.Check();  // what was read passes the checks (raises, and fails the run, otherwise)
  FUZZ_CHECK(!conf.Names().empty());
  kv::SaveRenewalConf(root, conf);
  const std::string saved = kv::RenewalConfPath(root, conf.Domain);
  const kv::TKVRenewalConf back = kv::LoadRenewalConf(saved);
  FUZZ_CHECK(Same(back, conf));
  std::filesystem::remove(saved);
  std::filesystem::remove(file);
  return 0;
}
