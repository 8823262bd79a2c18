// Renewal marks of dns-01 requests: what they keep, what they refuse.
#include <gtest/gtest.h>

#include "DnsTestSupport.h"
#include "KVDnsSettings.h"
#include "KVLERenewalConf.h"

using namespace kv;
using namespace kvtest;

namespace {

// Builds the valid mark that both tests start from: a base name plus its wildcard, split by a
// blank, with rfc2136 settings. The key file is only named here, not created, so saving and
// loading have to work without it.
TKVRenewalConf DnsMark(const TDnsTempDir& dir) {
  TKVRenewalConf mark;
  mark.Domain = "kvtest.example *.kvtest.example";
  mark.AcmeURL = "https://127.0.0.1:14000/dir";
  mark.Email = "admin@kvtest.example";
  mark.WorkingDir = dir / "work/";
  TKVDnsSettings s;
  s.Provider = kDnsProviderRfc2136;
  s.Server = "127.0.0.1:5353";
  s.KeyFile = "/etc/kvcertificatemanager/acme.key";
  s.KeyName = "acme-update";
  s.Zone = "kvtest.example";
  s.NameServerPort = 5353;
  s.PropagationSeconds = 30;
  mark.Dns = RenewalDnsOf(s);
  return mark;
}

TEST(DnsRenewalMark, KeepsEverySettingAndNoChallengeFolder) {
  TDnsTempDir dir;
  const TKVRenewalConf mark = DnsMark(dir);
  SaveRenewalConf(dir.Path().string(), mark);
  // The path is worked out once, from the two-name domain. The http mark below is saved under
  // "kvtest.example" alone and has to land in the same file; otherwise the last two checks would
  // still read the dns-01 mark.
  const std::string file = RenewalConfPath(dir.Path().string(), mark.Domain);
  const TKVRenewalConf back = LoadRenewalConf(file);
  EXPECT_EQ(back.Dns, mark.Dns);
  EXPECT_EQ(back.ChallengeDir, "");
  EXPECT_EQ(back.Names(), (std::vector<std::string>{"kvtest.example", "*.kvtest.example"}));
  const TKVDnsSettings settings = DnsSettingsOf(back.Dns);
  EXPECT_EQ(settings.KeyFile, "/etc/kvcertificatemanager/acme.key");
  EXPECT_EQ(settings.NameServerPort, 5353);
  // A mark without dns-01 has no such section, and reads back as http-01.
  TKVRenewalConf http = mark;
  // The wildcard has to go along with the Dns part, since a mark with a wildcard but no dns-01 is
  // refused, as the first case of the next test shows.
  http.Domain = "kvtest.example";
  http.Dns = {};
  http.ChallengeDir = dir / "challenge/";
  SaveRenewalConf(dir.Path().string(), http);
  // grep ends with status 1 when it counts no line, so "|| true" keeps the expected "0" from
  // looking like a failed command.
  EXPECT_EQ(CommandOutput("grep -c dns-01 '" + file + "' || true"), "0");
  EXPECT_TRUE(LoadRenewalConf(file).Dns.Provider.empty());
}

TEST(DnsRenewalMark, RefusesWhatCannotRenew) {
  TDnsTempDir dir;
  const struct {
    std::function<void(TKVRenewalConf&)> change;
    const char* says;
  } cases[] = {
      {[](TKVRenewalConf& m) { m.Dns = {}; }, "\"*.kvtest.example\" is not a host name"},
      {[](TKVRenewalConf& m) { m.Domain = "*.kvtest.example"; }, "is not a host name"},
      {[](TKVRenewalConf& m) { m.Dns.Provider = "route53"; }, "neither \"rfc2136\" nor \"hook\""},
      {[](TKVRenewalConf& m) { m.Dns.KeyFile = "acme.key"; }, "not an absolute path"},
      {[](TKVRenewalConf& m) { m.Dns.Server = "127.0.0.1 53"; }, "holds a blank"},
      {[](TKVRenewalConf& m) {
         m.Dns.Provider = "hook";
         m.Dns.HookPath.clear();
       },
       "hook is missing"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh valid mark, so the one change is the only reason for a refusal and
    // nothing carries over from the case before.
    TKVRenewalConf mark = DnsMark(dir);
    c.change(mark);
    try {
      SaveRenewalConf(dir.Path().string(), mark);
      // Reached only when the save did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "saved: " << c.says;
    } catch (const EKVRenewalException& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
