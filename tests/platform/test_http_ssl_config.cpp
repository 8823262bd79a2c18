/*
 * Checks the address text conversions, the calls that set, update, delete and query certificate
 * bindings, and the table file that keeps those bindings. The fixture points the machine data at a
 * temporary folder and fills the "MY" store, so each of its tests starts with an empty table and
 * two known certificates. SetIp and DeleteIp change the table through the API; the tests then look
 * at the answer code, at the text of httpsys/sslbindings.conf and at what a query returns. Several
 * tests compare the file text exactly, so a change to the line format must be made in the expected
 * strings as well. The later tests cover failed writes, a reader meeting a writer, and batches.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "KV.Common.RTL.h"
#include "KVHttpSslConfig.h"
#include "KVMachineLocks.h"
#include "KVMachineStore.h"
#include "KVTestCerts.h"
#include "KVWinsock.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Tries the text as IPv4 first and as IPv6 when that is refused. When both fail, the expectation
// records the failure with the text, but the caller still gets a structure back and runs on.
sockaddr_storage Addr(const char* text) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (WSAStringToAddressW(text, AF_INET, nullptr, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The length is both input and output, so it is set to the full buffer again before the second
    // attempt.
    len = sizeof a;
    EXPECT_EQ(WSAStringToAddressW(text, AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&a), &len),
              0)
        << text;
  }
  return a;
}

// Passes the size of the whole storage, not that of one family, so the same call serves IPv4 and
// IPv6. The "<error>" answer matches no expected address, so a failed conversion shows up in the
// comparison.
std::string Text(const sockaddr_storage& a) {
  char buf[80];
  uint32_t len = sizeof buf;
  if (WSAAddressToStringW(reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, buf, &len) != 0)
    return "<error>";
  return buf;
}

// A machine root with "MY" holding a certificate with its key and one without.
class HttpSslConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the store is opened, so that the certificates and the binding table belong
    // to this test's folder.
    SetMachineDataRoot(FRoot.Path());
    Chain ch = MakeChain("bound");
    // The PFX carries a key for the leaf alone; the root travels along as a plain certificate.
    // Importing both therefore gives one certificate that can be bound and one that cannot.
    auto pfx = TPfxCertStore::Import(
        MakePfx("pw", ch.leafKey.get(), ch.leaf.get(), {ch.root.get()}), "pw");
    auto my = TMachineStore::Open("MY", false);
    for (const auto& c : pfx->Certificates()) my->Add(*c, TAddDisposition::ReplaceExisting);
    // Bindings name their certificate by its SHA-1 hash, so these 20 bytes are what the tests hand
    // to the API.
    FWithKey = Sha1(ch.leaf.get());
    FWithoutKey = Sha1(ch.root.get());
  }

  // Builds one record and sends it to either the set or the update call, which take the same
  // arguments. The API's code is returned unchecked, since many tests expect a refusal. The record
  // points into the local address and the caller's hash, both of which outlive the call.
  uint32_t SetIp(const char* endpoint, const Bytes& hash, const char* store = "MY",
                 bool update = false) {
    sockaddr_storage a = Addr(endpoint);
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&a);
    set.ParamDesc.SslHashLength = static_cast<uint32_t>(hash.size());
    set.ParamDesc.pSslHash = hash.data();
    set.ParamDesc.pSslCertStoreName = store;
    set.ParamDesc.AppId = FApp;
    return (update ? HttpUpdateServiceConfiguration : HttpSetServiceConfiguration)(
        nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr);
  }

  // Fills in the key and leaves the parameters zero: a binding is deleted by its endpoint, with no
  // need to name its certificate.
  uint32_t DeleteIp(const char* endpoint) {
    sockaddr_storage a = Addr(endpoint);
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&a);
    return HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set,
                                          nullptr);
  }

  TempDir FRoot;
  Bytes FWithKey, FWithoutKey;
  // Goes into each record SetIp builds. A test may change it to tell a replaced binding from the
  // first one; LineFor spells out this same initial value, so the two must stay equal.
  TGUID FApp = StringToGUID("{4DC3E181-E14B-4A21-B022-59FC669B0914}");
};

}  // namespace

// Each text is tried as IPv4, then as IPv6, and an accepted one must convert back to the expected
// text. The refused rows include a host name, a port one above the limit of 65535, a colon with no
// port after it, and text left over behind a bracket.
TEST(Winsock, AddressTextBothWays) {
  struct Case {
    const char* in;
    int family;  // 0: not an address of either family
    const char* out;
  } cases[] = {
      {"127.0.0.1:446", AF_INET, "127.0.0.1:446"},
      {"0.0.0.0:443", AF_INET, "0.0.0.0:443"},
      {"10.1.2.3", AF_INET, "10.1.2.3"},
      {"[::1]:8443", AF_INET6, "[::1]:8443"},
      {"[::]:443", AF_INET6, "[::]:443"},
      {"::1", AF_INET6, "::1"},
      {"[fe80::1%3]:443", AF_INET6, "[fe80::1%3]:443"},
      {"www.example.test:443", 0, nullptr},
      {"1.2.3.4:65536", 0, nullptr},
      {"1.2.3.4:", 0, nullptr},
      {"[::1]x", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    sockaddr_storage a{};
    int len = sizeof a;
    int got = 0;
    if (WSAStringToAddressW(c.in, AF_INET, nullptr, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      got = AF_INET;
      // The call must shrink the length from the whole storage to that of the family found: 16
      // bytes for sockaddr_in here, 28 for sockaddr_in6 below.
      EXPECT_EQ(len, 16) << c.in;
    } else {
      // A refusal by the IPv4 attempt must leave its own error code; it is read before the next
      // call can overwrite it.
      EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << c.in;
      len = sizeof a;
      if (WSAStringToAddressW(c.in, AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&a), &len) ==
          0) {
        got = AF_INET6;
        EXPECT_EQ(len, 28) << c.in;
      } else {
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << c.in;
      }
    }
    EXPECT_EQ(got, c.family) << c.in;
    if (got) {
      EXPECT_EQ(Text(a), c.out) << c.in;
    }
  }
  // The size protocol: no buffer tells the size needed, terminator included.
  sockaddr_storage a = Addr("192.168.1.10:443");
  uint32_t len = 0;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&a), 16, nullptr, nullptr, &len),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // The text has 16 characters, so the size reported is 17.
  EXPECT_EQ(len, std::strlen("192.168.1.10:443") + 1);
  // The buffer is missing here too, yet the answer must be WSAEINVAL and not WSAEFAULT: an address
  // family it cannot print outranks the size question.
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  len = 0;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&unknown), 0, nullptr, nullptr, &len),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// The refused calls come first on the same endpoint. The success that follows shows that none of
// them left a binding behind, since a second set on a bound endpoint is answered with
// kAlreadyExists.
TEST_F(HttpSslConfig, SetAnswersAndPersists) {
  EXPECT_EQ(SetIp("127.0.0.1:446", FWithoutKey), err::kNoSuchLogonSession) << "no private key";
  // The made-up hash has the proper 20 bytes, so it gets past the length check and fails in the
  // store lookup instead.
  EXPECT_EQ(SetIp("127.0.0.1:446", Bytes(20, 0x11)), err::kNoSuchLogonSession)
      << "not in the store";
  // The certificate is there with its key, but in "MY"; the lookup has to respect the store named
  // in the record.
  EXPECT_EQ(SetIp("127.0.0.1:446", FWithKey, "Root"), err::kNoSuchLogonSession) << "other store";
  EXPECT_EQ(SetIp("127.0.0.1:446", FWithKey), 0u);
  EXPECT_EQ(SetIp("127.0.0.1:446", FWithKey), err::kAlreadyExists);
  EXPECT_EQ(SetIp("[::]:443", FWithKey), 0u);
  // Written to the machine data folder, one readable line per binding.
  const Bytes table = ReadFile(FRoot.Path() + "/httpsys/sslbindings.conf");
  const std::string text(table.begin(), table.end());
  // Eleven fields parted by tabs: the kind, endpoint, hash, application id and store name, then
  // three zeros, two empty texts and a last zero. Parameters left unset still take their place in
  // the line, so the number of tabs stays the same.
  EXPECT_NE(text.find("ip\t127.0.0.1:446\t" + std::string(BytesToHex(FWithKey)) +
                      "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ip\t[::]:443\t"), std::string::npos);
  EXPECT_EQ(DeleteIp("127.0.0.1:446"), 0u);
  // The second delete shows that the first one took effect, and that a missing endpoint is an
  // error and not a silent success.
  EXPECT_EQ(DeleteIp("127.0.0.1:446"), err::kFileNotFound);
  EXPECT_EQ(DeleteIp("[::]:443"), 0u);
}

TEST_F(HttpSslConfig, BadRecordsGive87) {
  sockaddr_storage a = Addr("127.0.0.1:446");
  sockaddr_storage port0 = Addr("127.0.0.1");
  sockaddr_storage unix_{};
  unix_.ss_family = AF_UNIX;
  // The hash, store and remaining fields are valid and the defaults fit, so each case spoils a
  // single thing: the address, the hash length, the record length or the configuration id.
  auto ip = [&](sockaddr_storage* addr, uint32_t hashLen,
                uint32_t len = sizeof(HTTP_SERVICE_CONFIG_SSL_SET),
                HTTP_SERVICE_CONFIG_ID id = HttpServiceConfigSSLCertInfo) {
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(addr);
    set.ParamDesc.SslHashLength = hashLen;
    set.ParamDesc.pSslHash = FWithKey.data();
    set.ParamDesc.pSslCertStoreName = "MY";
    return HttpSetServiceConfiguration(nullptr, id, &set, len, nullptr);
  };
  // The host-name counterpart: here the address is stored in the key by value, and it has to be a
  // wildcard with a real port.
  auto sni = [&](const char* host, const char* wildcard, uint32_t hashLen = 20) {
    HTTP_SERVICE_CONFIG_SSL_SNI_SET set{};
    set.KeyDesc.IpPort = Addr(wildcard);
    set.KeyDesc.Host = host;
    set.ParamDesc.SslHashLength = hashLen;
    set.ParamDesc.pSslHash = FWithKey.data();
    set.ParamDesc.pSslCertStoreName = "MY";
    return HttpSetServiceConfiguration(nullptr, HttpServiceConfigSslSniCertInfo, &set, sizeof set,
                                       nullptr);
  };
  // The calls run while this array is being filled, so by the time of the loop all the refusals
  // have happened and just their codes are compared.
  struct Case {
    const char* what;
    uint32_t code;
  } cases[] = {
      {"empty hash", ip(&a, 0)},
      {"short hash", ip(&a, 19)},
      {"no address", ip(nullptr, 20)},
      {"port 0", ip(&port0, 20)},
      {"not an IP family", ip(&unix_, 20)},
      {"record too short", ip(&a, 20, 8)},
      {"unknown configuration",
       ip(&a, 20, sizeof(HTTP_SERVICE_CONFIG_SSL_SET), HttpServiceConfigUrlAclInfo)},
      {"empty host", sni("", "0.0.0.0:443")},
      {"host with a blank", sni("a b", "0.0.0.0:443")},
      {"no host", sni(nullptr, "0.0.0.0:443")},
      {"host key on a real address", sni("www.example.test", "10.0.0.1:443")},
      {"host key on port 0", sni("www.example.test", "0.0.0.0")},
      {"host binding, empty hash", sni("www.example.test", "0.0.0.0:443", 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, err::kInvalidParameter) << c.what;
  // The counter-check: the same helper with nothing spoiled succeeds, so the refusals above come
  // from the spoiled field. This write also makes sure that the folder listed next exists, as
  // iterating a missing one would throw.
  EXPECT_EQ(sni("www.example.test", "0.0.0.0:443"), 0u);
  // Searching backwards from position 0 can match at the start of the name alone, so this is a
  // prefix test.
  for (const auto& e : fs::directory_iterator(FRoot.Path() + "/httpsys"))
    EXPECT_NE(e.path().filename().string().rfind(".kvtmp", 0), 0u) << "temporary file left";
}

// Walks through the usual sequence of a caller: ask with no buffer, allocate the size reported,
// ask again, then move the token on until the items run out. One binding is put in each of the two
// tables, so a mix-up between them would show.
TEST_F(HttpSslConfig, QueryBufferProtocol) {
  ASSERT_EQ(SetIp("127.0.0.1:446", FWithKey), 0u);
  HTTP_SERVICE_CONFIG_SSL_SNI_SET sniSet{};
  sniSet.KeyDesc.IpPort = Addr("0.0.0.0:8443");
  sniSet.KeyDesc.Host = "www.example.test";
  sniSet.ParamDesc.SslHashLength = 20;
  sniSet.ParamDesc.pSslHash = FWithKey.data();
  sniSet.ParamDesc.AppId = FApp;
  sniSet.ParamDesc.pSslCertStoreName = "MY";
  // Values other than zero, so that a parameter dropped on the way to the file and back would be
  // noticed.
  sniSet.ParamDesc.DefaultCertCheckMode = 4;
  sniSet.ParamDesc.DefaultFlags = 2;
  // The tab is also the separator of the table's fields, so this text comes back whole only if it
  // is escaped when written and restored when read.
  sniSet.ParamDesc.pDefaultSslCtlIdentifier = "ctl\tid%";
  ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSslSniCertInfo, &sniSet,
                                        sizeof sniSet, nullptr),
            0u);

  // The token starts at zero, which asks for the first binding.
  HTTP_SERVICE_CONFIG_SSL_QUERY q{};
  q.QueryDesc = HttpServiceConfigQueryNext;
  uint32_t needed = 0;
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                          nullptr, 0, &needed, nullptr),
            err::kInsufficientBuffer);
  // More than the bare structure is needed, because the address, hash and store name it points to
  // need room as well.
  ASSERT_GT(needed, sizeof(HTTP_SERVICE_CONFIG_SSL_SET));
  // Made of 8-byte words so that the structure laid over it is aligned, with the size rounded up:
  // 100 bytes needed would give 13 words, or 104 bytes.
  std::vector<uint64_t> buf((needed + 7) / 8);
  uint32_t again = 0;
  // One byte too few must be refused like no buffer at all, and must report the same full size
  // again.
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                          buf.data(), needed - 1, &again, nullptr),
            err::kInsufficientBuffer);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                          buf.data(), needed, &again, nullptr),
            0u);
  const auto* set = reinterpret_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(buf.data());
  sockaddr_storage got{};
  // Copies just the size of an IPv4 address, since nothing promises that a whole sockaddr_storage
  // lies behind the pointer. The zeroed target supplies the rest for Text.
  std::memcpy(&got, set->KeyDesc.pIpPort, sizeof(sockaddr_in));
  EXPECT_EQ(Text(got), "127.0.0.1:446");
  // Asserted, not expected: the next check reads 20 bytes through the pointer, which a shorter
  // hash would not have.
  ASSERT_EQ(set->ParamDesc.SslHashLength, 20u);
  EXPECT_EQ(Bytes(static_cast<const uint8_t*>(set->ParamDesc.pSslHash),
                  static_cast<const uint8_t*>(set->ParamDesc.pSslHash) + 20),
            FWithKey);
  EXPECT_EQ(set->ParamDesc.AppId, FApp);
  EXPECT_STREQ(set->ParamDesc.pSslCertStoreName, "MY");
  // An identifier that was not set comes back as null, not as an empty text, although the file
  // keeps an empty field for it.
  EXPECT_EQ(set->ParamDesc.pDefaultSslCtlIdentifier, nullptr);
  // The table holds one IP binding, so token 1 is already past its end; the host-name binding does
  // not count here.
  q.dwToken = 1;
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                          buf.data(), needed, &again, nullptr),
            err::kNoMoreItems);

  // The host-name table is enumerated apart, every parameter kept.
  HTTP_SERVICE_CONFIG_SSL_SNI_QUERY sq{};
  sq.QueryDesc = HttpServiceConfigQueryNext;
  ASSERT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSslSniCertInfo, &sq, sizeof sq,
                                          nullptr, 0, &needed, nullptr),
            err::kInsufficientBuffer);
  std::vector<uint64_t> sbuf((needed + 7) / 8);
  // The size goes in by value and the result comes out through the pointer, so one variable can
  // serve as both.
  ASSERT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSslSniCertInfo, &sq, sizeof sq,
                                          sbuf.data(), needed, &needed, nullptr),
            0u);
  const auto* s = reinterpret_cast<const HTTP_SERVICE_CONFIG_SSL_SNI_SET*>(sbuf.data());
  EXPECT_STREQ(s->KeyDesc.Host, "www.example.test");
  EXPECT_EQ(Text(s->KeyDesc.IpPort), "0.0.0.0:8443");
  EXPECT_EQ(s->ParamDesc.DefaultCertCheckMode, 4u);
  EXPECT_EQ(s->ParamDesc.DefaultFlags, 2u);
  EXPECT_STREQ(s->ParamDesc.pDefaultSslCtlIdentifier, "ctl\tid%");

  // Exact: the one endpoint asked for, 2 when it has no binding.
  sockaddr_storage want = Addr("127.0.0.1:446"), other = Addr("127.0.0.1:447");
  HTTP_SERVICE_CONFIG_SSL_QUERY exact{};
  exact.QueryDesc = HttpServiceConfigQueryExact;
  exact.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&want);
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &exact,
                                          sizeof exact, buf.data(),
                                          static_cast<uint32_t>(buf.size() * 8), &again, nullptr),
            0u);
  // The buffer was large enough for the binding just found, so this answer is about the missing
  // endpoint and not about space.
  exact.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&other);
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &exact,
                                          sizeof exact, buf.data(),
                                          static_cast<uint32_t>(buf.size() * 8), &again, nullptr),
            err::kFileNotFound);
}

TEST_F(HttpSslConfig, LinesItCannotReadSurviveChanges) {
  // The file is written by hand before any API call, so the folder has to be made here.
  fs::create_directories(FRoot.Path() + "/httpsys");
  const std::string path = FRoot.Path() + "/httpsys/sslbindings.conf";
  // One comment, and one line that starts like a binding but has no usable address and too few
  // fields.
  const std::string foreign = "# kept comment\nip\tnot-an-address\tzz\n";
  WriteFile(path, Bytes(foreign.begin(), foreign.end()));
  ASSERT_EQ(SetIp("10.0.0.1:443", FWithKey), 0u);
  // After the add and the delete, the binding's own line must be gone while the two foreign lines
  // are still there.
  ASSERT_EQ(DeleteIp("10.0.0.1:443"), 0u);
  const Bytes after = ReadFile(path);
  const std::string text(after.begin(), after.end());
  EXPECT_NE(text.find("# kept comment\n"), std::string::npos);
  EXPECT_NE(text.find("ip\tnot-an-address\tzz\n"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.1"), std::string::npos);
  // Kept lines are not bindings: with both of them still in the file, the very first token already
  // finds nothing.
  HTTP_SERVICE_CONFIG_SSL_QUERY q{};
  q.QueryDesc = HttpServiceConfigQueryNext;
  uint32_t needed = 0;
  EXPECT_EQ(HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                          nullptr, 0, &needed, nullptr),
            err::kNoMoreItems);
}

// Version 2.0 with the configuration flag is accepted and ended with the same flag. A higher major
// version and a flag value of 8 are each refused, and those calls need no matching HttpTerminate.
TEST(HttpApiSession, VersionAndFlags) {
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION{2, 0}, HTTP_INITIALIZE_CONFIG, nullptr), 0u);
  EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr), 0u);
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION{3, 0}, HTTP_INITIALIZE_CONFIG, nullptr),
            err::kInvalidParameter);
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION{2, 0}, 8, nullptr), err::kInvalidParameter);
}

TEST_F(HttpSslConfig, UpdateReplacesInPlaceOrAnswers2) {
  // With an empty table, an update must not create the binding it fails to find.
  EXPECT_EQ(SetIp("10.0.0.1:443", FWithKey, "MY", /*update=*/true), err::kFileNotFound);
  ASSERT_EQ(SetIp("10.0.0.1:443", FWithKey), 0u);
  // A second binding gives the first one a neighbour, so its position in the file can be checked
  // after the replacement.
  ASSERT_EQ(SetIp("10.0.0.2:443", FWithKey), 0u);
  // An update checks the certificate just as a set does, even for an endpoint that is already
  // bound.
  EXPECT_EQ(SetIp("10.0.0.1:443", FWithoutKey, "MY", true), err::kNoSuchLogonSession);
  // The certificate stays the same, so the new application id is what makes the replacement
  // visible.
  FApp = StringToGUID("{00000000-1111-2222-3333-444444444444}");
  EXPECT_EQ(SetIp("10.0.0.1:443", FWithKey, "MY", true), 0u);
  const Bytes table = ReadFile(FRoot.Path() + "/httpsys/sslbindings.conf");
  const std::string text(table.begin(), table.end());
  const size_t first = text.find("ip\t10.0.0.1:443\t"), second = text.find("ip\t10.0.0.2:443\t");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second) << "the replaced binding keeps its place";
  EXPECT_NE(text.find("{00000000-1111-2222-3333-444444444444}", first), std::string::npos);
  // The endpoint takes up 12 characters from the third position after first, so starting 20
  // further on skips this occurrence and would find a second line for it.
  EXPECT_EQ(text.find("10.0.0.1:443", first + 20), std::string::npos) << "one line per endpoint";
}

namespace {

// The line the table is expected to hold for a binding made by SetIp with its defaults. It has no
// line break, so that callers can also build a file whose last line is unfinished.
std::string LineFor(const std::string& endpoint, const Bytes& hash) {
  return "ip\t" + endpoint + "\t" + BytesToHex(hash) +
         "\t{4DC3E181-E14B-4A21-B022-59FC669B0914}\tMY\t0\t0\t0\t\t\t0";
}

std::string TextOf(const std::string& path) {
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// 0 when the table binds `endpoint`, else the query's answer.
uint32_t QueryIp(const char* endpoint) {
  sockaddr_storage a = Addr(endpoint);
  HTTP_SERVICE_CONFIG_SSL_QUERY q{};
  q.QueryDesc = HttpServiceConfigQueryExact;
  q.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&a);
  // 512 words are 4096 bytes, ample for the short records used here, so that the answer tells
  // whether the binding exists and not that the buffer is too small.
  std::vector<uint64_t> buf(512);
  uint32_t needed = 0;
  return HttpQueryServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &q, sizeof q,
                                       buf.data(), static_cast<uint32_t>(buf.size() * 8), &needed,
                                       nullptr);
}

}  // namespace

// A new binding is one line added to the file as it is (a last line without a line break gets
// one); an add that cannot be written whole leaves the file exactly as it was.
TEST_F(HttpSslConfig, AnAddAppendsOneLineAndAFailedOneLeavesTheFileAsItWas) {
  fs::create_directories(FRoot.Path() + "/httpsys");
  const std::string path = FRoot.Path() + "/httpsys/sslbindings.conf";
  // Ends without a line break on purpose: text added straight behind it would run into this
  // binding and spoil both.
  const std::string before = "# a person's note\n" + LineFor("10.0.0.1:443", FWithKey);
  WriteFile(path, Bytes(before.begin(), before.end()));
  ASSERT_EQ(SetIp("10.0.0.2:443", FWithKey), 0u);
  const std::string appended = before + "\n" + LineFor("10.0.0.2:443", FWithKey) + "\n";
  EXPECT_EQ(TextOf(path), appended);
  EXPECT_EQ(QueryIp("10.0.0.1:443"), 0u) << "the line that had no line break is a binding";
  EXPECT_EQ(QueryIp("10.0.0.2:443"), 0u);

  // The file may grow by 10 bytes only: the write of the line fails part-way.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process; with the signal ignored, a write beyond the limit returns
  // an error that the code under test can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Just the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without special rights.
  limit = saved;
  // A binding line is far longer than 10 bytes, so the write can begin but cannot finish.
  limit.rlim_cur = static_cast<rlim_t>(appended.size() + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The code is kept and compared later, after the limit and the signal handler are restored,
  // because both hold for the whole process and not just for this call.
  const uint32_t rc = SetIp("10.0.0.3:443", FWithKey);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(TextOf(path), appended) << "no part of the failed line stays";
  EXPECT_EQ(QueryIp("10.0.0.3:443"), err::kFileNotFound);
  // The same add works once there is room, so the failure left neither a lock held nor a trace of
  // the endpoint in the table.
  EXPECT_EQ(SetIp("10.0.0.3:443", FWithKey), 0u);
  EXPECT_EQ(TextOf(path), appended + LineFor("10.0.0.3:443", FWithKey) + "\n");
}

// A reader that finds a line still being appended (the text ends inside it) waits for the
// change to end and sees the whole binding.
TEST_F(HttpSslConfig, AReaderWaitsForALineBeingAppended) {
  fs::create_directories(FRoot.Path() + "/httpsys");
  const std::string path = FRoot.Path() + "/httpsys/sslbindings.conf";
  const std::string whole = LineFor("10.0.0.1:443", FWithKey) + "\n";
  const std::string line = LineFor("10.0.0.9:443", FWithKey) + "\n";
  std::atomic<bool> answered{false};
  // Starts with a value that is not success, so an answer the reader had not stored could not pass
  // for 0.
  std::atomic<uint32_t> answer{~0u};
  // Declared outside the block so that it can be joined after the lock is released; joining while
  // the lock is held would wait forever for a reader that is itself waiting.
  std::thread reader;
  {
    TBindingTableLock writer(FRoot.Path());  // as a change in another process holds it
    const std::string part = whole + line.substr(0, 14);
    WriteFile(path, Bytes(part.begin(), part.end()));
    reader = std::thread([&] {
      // The answer is stored before the flag, so whoever sees the flag set also sees the answer.
      answer = QueryIp("10.0.0.9:443");
      answered = true;
    });
    // Gives the reader time to reach the lock. On a slow machine it may not have got there yet,
    // which could hide a reader that does not wait but cannot make a correct one fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered) << "the reader must wait for the lock";
    const std::string done = whole + line;
    // The line is completed while the lock is still held; the end of the block releases it and
    // lets the reader go on.
    WriteFile(path, Bytes(done.begin(), done.end()));
  }
  reader.join();
  EXPECT_EQ(answer, 0u);
}

// Many endpoints moved to other parameters in one change: every one of them, in its place, or
// none at all.
TEST_F(HttpSslConfig, ABatchUpdateReplacesEveryEndpointOrNone) {
  for (const char* e : {"10.0.0.1:443", "10.0.0.2:443", "10.0.0.3:443"})
    ASSERT_EQ(SetIp(e, FWithKey), 0u);
  const std::string path = FRoot.Path() + "/httpsys/sslbindings.conf";
  const TGUID newApp = StringToGUID("{00000000-1111-2222-3333-444444444444}");
  // Sends the same hash and the new application id for all the endpoints given. The hash is a
  // parameter so that a batch can also name the certificate without a key.
  auto update = [&](std::vector<const char*> endpoints, const Bytes& hash) {
    std::vector<sockaddr_storage> addrs;
    // All addresses are collected before a pointer to one is taken, because a growing vector may
    // move its elements. The records are likewise sized in advance.
    for (const char* e : endpoints) addrs.push_back(Addr(e));
    std::vector<HTTP_SERVICE_CONFIG_SSL_SET> sets(endpoints.size());
    std::vector<HTTP_SERVICE_CONFIG_UPDATE> updates;
    for (size_t i = 0; i < sets.size(); ++i) {
      sets[i].KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&addrs[i]);
      sets[i].ParamDesc.SslHashLength = static_cast<uint32_t>(hash.size());
      sets[i].ParamDesc.pSslHash = hash.data();
      sets[i].ParamDesc.pSslCertStoreName = "MY";
      sets[i].ParamDesc.AppId = newApp;
      // Holds a pointer to the record, not the record itself, so the sets and addresses must live
      // until the call below returns.
      updates.push_back({HttpServiceConfigSSLCertInfo, &sets[i], sizeof sets[i]});
    }
    return HttpUpdateServiceConfigurations(updates.data(), updates.size());
  };
  const std::string before = TextOf(path);
  struct Case {
    std::vector<const char*> endpoints;
    const Bytes* hash;
    uint32_t rc;
  } refused[] = {
      {{"10.0.0.1:443", "10.0.0.9:443"}, &FWithKey, err::kFileNotFound},      // one is not bound
      {{"10.0.0.1:443", "10.0.0.1:443"}, &FWithKey, err::kInvalidParameter},  // twice
      {{"10.0.0.1:443", "10.0.0.3:443"}, &FWithoutKey, err::kNoSuchLogonSession},
  };
  // In each row the first endpoint is bound, so code that applied the changes one by one could
  // already have altered the file before meeting the problem. Comparing the whole text rules that
  // out.
  for (const Case& c : refused) {
    EXPECT_EQ(update(c.endpoints, *c.hash), c.rc) << c.endpoints[1];
    EXPECT_EQ(TextOf(path), before) << "nothing changed";
  }
  // Named in the reverse of their order in the file, to show that a binding's place comes from the
  // table and not from the request.
  ASSERT_EQ(update({"10.0.0.3:443", "10.0.0.1:443"}, FWithKey), 0u);
  const std::string text = TextOf(path);
  const std::string app = "{00000000-1111-2222-3333-444444444444}";
  const size_t first = text.find("ip\t10.0.0.1:443\t"), second = text.find("ip\t10.0.0.2:443\t"),
               third = text.find("ip\t10.0.0.3:443\t");
  ASSERT_TRUE(first < second && second < third) << "each binding keeps its place:\n" << text;
  // Each slice runs from the start of one binding to the start of the next, so the id is looked
  // for in that binding alone. The middle one was not in the batch and must not have it.
  EXPECT_NE(text.substr(first, second - first).find(app), std::string::npos);
  EXPECT_EQ(text.substr(second, third - second).find(app), std::string::npos);
  EXPECT_NE(text.substr(third).find(app), std::string::npos);
}
