// The record names and values of dns-01, the TSIG key files and the server texts: no server.
#include <gtest/gtest.h>

#include "DnsTestSupport.h"
#include "KVDnsChallenge.h"
#include "KVDnsClient.h"
#include "KVDnsSettings.h"
#include "KVDnsTsigKey.h"

using namespace kv;
using namespace kvtest;

namespace {

TEST(DnsChallengeValue, EqualsBase64UrlOfSha256ComputedByOpenSSL) {
  TDnsTempDir dir;
  // A full key authorization, a very short one, and one of 200 bytes, which is longer than the
  // 64-byte block of SHA-256 and so takes several rounds of it.
  for (const std::string& keyAuth : {std::string("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA."
                                                 "9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI"),
                                     std::string("a.b"), std::string(200, 'x')}) {
    const std::string file = dir / "keyauth";
    WriteTextFile(file, keyAuth, 0600);
    // The value is worked out a second time without the code under test: raw digest, base64 on one
    // line, then "+/" turned into "-_" and the padding dropped, which makes it base64url. The file
    // is hashed byte for byte, so a newline added to it would change the result.
    const std::string expected = CommandOutput("openssl dgst -sha256 -binary '" + file +
                                               "' | openssl base64 -A | tr '+/' '-_' | tr -d '='");
    // A digest of 32 bytes gives 44 base64 characters, the last one "=", so 43 remain. Stopping
    // here tells a failed openssl pipeline from a wrong DnsChallengeValue.
    ASSERT_EQ(expected.size(), 43u);
    EXPECT_EQ(DnsChallengeValue(keyAuth), expected) << keyAuth;
  }
}

// A leading "*." is dropped and letters are lowered before the prefix is added, so
// "kvtest.example" and "*.kvtest.example" end at one record, which then has to hold a value for
// each of them.
TEST(DnsChallengeRecordName, WildcardsShareTheRecordOfTheirBaseName) {
  const struct {
    const char* name;
    const char* record;
  } good[] = {
      {"kvtest.example", "_acme-challenge.kvtest.example"},
      {"*.kvtest.example", "_acme-challenge.kvtest.example"},
      {"WWW.KvTest.Example", "_acme-challenge.www.kvtest.example"},
      {"*.a.b.kvtest.example", "_acme-challenge.a.b.kvtest.example"},
  };
  for (const auto& c : good) EXPECT_EQ(DnsChallengeRecordName(c.name), c.record) << c.name;
  // A star is accepted only as the whole first label and only once. A name that already has the
  // challenge prefix is refused too, so the prefix cannot be added twice.
  for (const char* bad : {"*", "*.", "*.*.kvtest.example", "a.*.kvtest.example", "*kvtest.example",
                          "", "kv test.example", "_acme-challenge.kvtest.example", "-a.example"})
    EXPECT_THROW(DnsChallengeRecordName(bad), EKVDnsException) << bad;
}

// "badkvtest.example" ends with the text "kvtest.example" but not at a dot, so a plain suffix
// comparison would wrongly accept it. A zone contains itself, yet a parent name is not in its
// child zone.
TEST(DnsNames, ZoneMembershipIsByWholeLabels) {
  EXPECT_TRUE(IsInZone("_acme-challenge.kvtest.example", "kvtest.example"));
  EXPECT_TRUE(IsInZone("kvtest.example", "kvtest.example"));
  EXPECT_FALSE(IsInZone("badkvtest.example", "kvtest.example"));
  EXPECT_FALSE(IsInZone("kvtest.example", "sub.kvtest.example"));
}

TEST(DnsServerText, AddressesPortsAndNames) {
  // Without a port, 53 is used. In "::1" the colons belong to the address, so an IPv6 address
  // needs brackets to carry a port, as "[::1]:8053" does. Host names come back in lower case.
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } good[] = {{"127.0.0.1", "127.0.0.1", 53},
              {"127.0.0.1:5353", "127.0.0.1", 5353},
              {"[::1]:8053", "::1", 8053},
              {"::1", "::1", 53},
              {"NS1.Example.org:53", "ns1.example.org", 53}};
  for (const auto& c : good) {
    const TKVDnsServer s = TKVDnsServer::FromText(c.text);
    EXPECT_EQ(s.Host, c.host) << c.text;
    EXPECT_EQ(s.Port, c.port) << c.text;
  }
  // Ports have to lie in 1 to 65535, so both 0 and 65536 are refused, as is a colon with nothing
  // after it. Text behind a closing bracket has to be a port.
  for (const char* bad : {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "host:x", "[::1",
                          "a b", "ns1.example.org;rm", "[::1]x"})
    EXPECT_THROW(TKVDnsServer::FromText(bad), EKVDnsException) << bad;
}

class TsigKeyFile : public ::testing::Test {
 protected:
  // Writes a new key with BIND's own tool and returns its path. The name goes into the shell
  // command unquoted, so pass plain names only. /usr/sbin is added because that folder is often
  // not on an ordinary user's PATH. The file is set to 0600, as the loader refuses 0644.
  std::string MakeKey(const std::string& name) {
    const std::string file = FDir / (name + ".key");
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(std::system(("PATH=\"$PATH:/usr/sbin\" tsig-keygen -a hmac-sha256 " + name + " > '" +
                           file + "'")
                              .c_str()),
              0);
    ::chmod(file.c_str(), 0600);
    return file;
  }
  TDnsTempDir FDir;
};

TEST_F(TsigKeyFile, ReadsWhatTsigKeygenWrites) {
  const std::string file = MakeKey("acme-update");
  const std::string text = CommandOutput("cat '" + file + "'");
  const TKVTsigKey key = TKVTsigKey::LoadFromFile(file);
  EXPECT_EQ(key.Name(), "acme-update");
  EXPECT_EQ(key.Algorithm(), "hmac-sha256");
  EXPECT_NE(text.find("\"" + key.Secret() + "\""), std::string::npos);
  // An hmac-sha256 key of 32 bytes makes 11 base64 groups of 4 characters, so 44 with the padding.
  EXPECT_EQ(key.Secret().size(), 44u);
}

TEST_F(TsigKeyFile, PicksTheNamedKeyOfSeveral) {
  // The text mixes what the parser has to cope with: both comment styles, quoted and bare names, a
  // trailing dot, an algorithm in capitals, and a key on one line or over several.
  const std::string text =
      "# keys of the primary\n"
      "key \"first\" { algorithm hmac-sha512; secret \"AAAA\"; };\n"
      "// the one for ACME\n"
      "key second. {\n  algorithm \"HMAC-SHA256\";\n  secret \"QUJDRA==\";\n};\n";
  // An empty name takes the first key of the text.
  const TKVTsigKey first = TKVTsigKey::Parse(text, "", "test");
  EXPECT_EQ(first.Name(), "first");
  EXPECT_EQ(first.Algorithm(), "hmac-sha512");
  // "Second" finds "second.": neither letter case nor the trailing dot counts, and Name() returns
  // the plain lower-case form.
  const TKVTsigKey second = TKVTsigKey::Parse(text, "Second", "test");
  EXPECT_EQ(second.Name(), "second");
  EXPECT_EQ(second.Algorithm(), "hmac-sha256");
  EXPECT_EQ(second.Secret(), "QUJDRA==");
}

TEST_F(TsigKeyFile, RefusedFilesAndKeysNeverShowTheSecret) {
  const std::string file = MakeKey("acme-update");
  // The real secret is read while the mode is still 0600; the cases below put it into their input,
  // so the search at the end has something to find.
  const std::string secret = TKVTsigKey::LoadFromFile(file).Secret();
  // Turns a refusal into its message. When nothing is thrown the result is "<no error>", which
  // holds none of the expected fragments, so an accepted key fails the check that follows.
  const auto messageOf = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EKVDnsException& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  ::chmod(file.c_str(), 0644);
  const std::string readable = messageOf([&] { TKVTsigKey::LoadFromFile(file); });
  EXPECT_NE(readable.find("mode 0644"), std::string::npos) << readable;
  EXPECT_NE(readable.find("chmod 600"), std::string::npos) << readable;
  ::chmod(file.c_str(), 0600);
  // The mode is back at 0600 by now; otherwise the refusal for the mode would come instead of the
  // one for the missing name.
  const std::string missing = messageOf([&] { TKVTsigKey::LoadFromFile(file, "other-key"); });
  EXPECT_NE(missing.find("no key named \"other-key\""), std::string::npos) << missing;
  const std::string md5 = messageOf([&] {
    TKVTsigKey::Parse("key k { algorithm hmac-md5; secret \"" + secret + "\"; };", "", "f");
  });
  EXPECT_NE(md5.find("hmac-md5"), std::string::npos) << md5;
  // "!" is not a base64 character. The quoted secret would be the real one plus "!", so the search
  // for the real one would still find it in the message.
  const std::string notBase64 = messageOf([&] {
    TKVTsigKey::Parse("key k { algorithm hmac-sha256; secret \"" + secret + "!\"; };", "", "f");
  });
  EXPECT_NE(notBase64.find("no secret in base64"), std::string::npos) << notBase64;
  EXPECT_NE(
      messageOf([&] { TKVTsigKey::LoadFromFile(FDir / "absent.key"); }).find("cannot be opened"),
      std::string::npos);
  // Each message may name the file, the key or the algorithm, but must not hold the secret.
  for (const std::string& m : {readable, missing, md5, notBase64})
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

TEST(DnsSettings, MissingOrWrongSettingsAreNamed) {
  // Each row leaves out or spoils one setting and has the others its provider needs, so the
  // message has to be about that one. The last row shows that the zone is checked for the hook
  // provider too.
  const struct {
    TKVDnsSettings settings;
    const char* says;
  } cases[] = {
      {{.Provider = "route53"}, "not known"},
      {{.Provider = "rfc2136", .KeyFile = "/k"}, "needs the DNS server"},
      {{.Provider = "rfc2136", .Server = "127.0.0.1"}, "needs the TSIG key file"},
      {{.Provider = "rfc2136", .Server = "127.0.0.1:x", .KeyFile = "/k"}, "port is not a number"},
      {{.Provider = "hook"}, "needs the hook's path"},
      {{.Provider = "hook", .HookPath = "hook.sh"}, "absolute path"},
      {{.Provider = "hook", .HookPath = "/h", .Zone = "bad zone"}, "is not a DNS name"},
  };
  for (const auto& c : cases) {
    try {
      c.settings.Check();
      // Reached only when Check accepted the settings; the loop goes on, so one run reports each
      // wrong row.
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const EKVDnsException& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
