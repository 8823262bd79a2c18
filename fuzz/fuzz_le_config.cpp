// "LE_Config.ini" from any file: loading gives values or kv::Exception in bounded time, the
// page's reader agrees with the object's, and what a save writes loads back the same.
#include "FuzzSupport.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVLEClasses.h"

namespace {

struct TValues {
  std::string url, email, id, thumb, status, domain, finalize, certificate;
  bool indy = false, www = false;
  std::vector<std::string> authz, chall;
  bool operator==(const TValues&) const = default;
  std::string Text() const {
    std::string t = url + "|" + email + "|" + id + "|" + thumb + "|" + status + "|" + domain + "|" +
                    finalize + "|" + certificate + "|" + (indy ? "1" : "0") + (www ? "1" : "0");
    for (const auto& l : authz) t += "\n  authz " + l;
    for (const auto& l : chall) t += "\n  chall " + l;
    return t;
  }
};

TValues Load(const std::string& dir) {
  kv::TKVLetsEncrypt le;
  le.SetWorkingDir(dir);
  le.LoadConfig(true);
  // A list entry is saved as its name (up to the first '=') and its value, each read back
  // without blanks around it: the entries compare in that form.
  const auto entries = [](const kv::TKVStringList& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.Count(); ++i)
      out.push_back(kv::Trim(list.Names(i)) + "=" + kv::Trim(list.ValueFromIndex(i)));
    return out;
  };
  return {le.AcmeURL(),
          le.AcctEmail(),
          le.AcctId(),
          le.AcctThumb(),
          le.Status(),
          le.Domain(),
          le.Finalize(),
          le.Certificate(),
          le.IndyServer(),
          le.IncludeWWW(),
          entries(le.ResponseAuthz()),
          entries(le.ResponseChallenges())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = kvfuzz::ScratchDir() + "/le/";
  static const bool made = [&] {
    kv::TKVLetsEncrypt le;
    le.SetWorkingDir(dir);
    return true;
  }();
  (void)made;
  const std::string file = dir + "LE_Config.ini";
  kvfuzz::WriteScratchFile(file, data, size);

  std::string url, email, domain;
  bool indy = false, www = false;
  try {
    kv::TKVLetsEncrypt::ReadUIConfig(dir, url, email, domain, indy, www);
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(!e.Message().empty());
  }

  TValues first;
  try {
    first = Load(dir);
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(!e.Message().empty());
    return 0;
  }
  FUZZ_CHECK(first.url == url && first.email == email && first.domain == domain &&
             first.indy == indy && first.www == www);

  // A change saves the whole file; loading it gives the same values and the change.
  {
    kv::TKVLetsEncrypt le;
    le.SetWorkingDir(dir);
    le.LoadConfig(true);
    try {
      le.SetDomain(le.Domain() + "x");
    } catch (const kv::Exception& e) {
      FUZZ_CHECK(!e.Message().empty());
      return 0;
    }
  }
  TValues second = Load(dir);
  FUZZ_CHECK(second.domain == first.domain + "x");
  second.domain = first.domain;
  // An empty authorization list is not saved, and a file without one reads as one empty pair.
  if (first.authz.empty() && second.authz == std::vector<std::string>{"="}) second.authz.clear();
  if (!(second == first))
    std::fprintf(stderr, "loaded:\n%s\nafter a save:\n%s\n", first.Text().c_str(),
                 second.Text().c_str());
  FUZZ_CHECK(second == first);
  return 0;
}
