/*
 * Tests the Http.sys helper layer: error texts, address parsing, loading of the API, and binding
 * certificates to endpoints. The first group calls free functions alone. The Bindings tests share
 * a fixture that points the machine data at a fresh temporary root and installs certificates, then
 * bind or unbind through the library and read the table back as comma text lines. Those lines are
 * compared whole with an expected line built from endpoint, subject, hash, application id and
 * store. The last tests run child processes against the same root to check locking, access rights
 * and survival of a kill.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVHSysHeaders.h"
#include "KVHSysUtils.h"
#include "KVSystemModules.h"
#include "KVTestSupport.h"
#include "platform/KVTestCerts.h"
#include "platform/KVTestProcess.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Gives the port in host byte order, so 443 compares as 443. An address that is not AF_INET is
// read as IPv6, so only pass one of these two families.
uint16_t PortOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// The upper-case form with braces matters: the listing tests expect this exact text back in the
// fourth field.
const TGUID kApp = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");

// "MY" in a temporary root holding two installed certificates (each with its key) and a CA
// certificate without one.
class Bindings : public ::testing::Test {
 protected:
  // The data root has to be set before anything is installed, since the certificates are meant to
  // land under the temporary folder. The two PFX files differ on purpose: the first also carries
  // its root certificate, the second only its leaf.
  void SetUp() override {
    SetMachineDataRoot(FRoot.Path());
    Chain a = MakeChain("web01");
    // The comma and the quotes in this name force the listing to quote its fields properly; a
    // plain join with commas would split this subject in two.
    Chain b = MakeChain("Shop, Inc. \"North\"");
    const std::string fa = FRoot / "a.pfx", fb = FRoot / "b.pfx";
    WriteFile(fa, MakePfx("pw", a.leafKey.get(), a.leaf.get(), {a.root.get()}));
    WriteFile(fb, MakePfx("pw", b.leafKey.get(), b.leaf.get()));
    // The returned hash is the only handle the tests keep for a certificate; binding, unbinding
    // and the expected lines all use it.
    FCertA = InstallPFXCertificate(fa, "pw", "MY");
    FCertB = InstallPFXCertificate(fb, "pw", "MY");
    FCa = Sha1(a.root.get());
  }

  // Starts from an empty vector on each call, so a result shows the table as it is now and nothing
  // from an earlier read.
  std::vector<std::string> IpLines() {
    std::vector<std::string> l;
    QuerySSLStoreIPAddr(&l);
    return l;
  }
  std::vector<std::string> HostLines() {
    std::vector<std::string> l;
    QuerySSLStoreHost(&l);
    return l;
  }

  // googletest builds a new fixture object for each test, so each one gets its own root and an
  // initially empty binding table.
  TempDir FRoot;
  TBytes FCertA, FCertB, FCa;
};

std::string Line(const std::string& endpoint, const std::string& subject, const TBytes& hash,
                 const std::string& store = "MY") {
  return QuotedStr(endpoint) + "," + QuotedStr(subject) + "," + QuotedStr(BytesToHex(hash)) + "," +
         QuotedStr(GUIDToString(kApp)) + "," + QuotedStr(store);
}

}  // namespace

// Checks the message in its parts: function name, system text, optional details on their own line,
// then advice that depends on the code. 5 and 0x80070005 must give the same text, as the latter is
// the HRESULT form of access denied. Code 2 has no advice, so its message ends after the system
// text.
TEST(HSysException, MessageAdviceAndFields) {
  struct Case {
    uint32_t code;
    const char* function;
    const char* details;
    std::string message;
  } cases[] = {
      {5, "WSAAddressToString", "",
       "[HttpSys] A call to \"WSAAddressToString\" failed: Access is denied\r\n"
       "Some Http.sys functions require administrator privileges. Consider running the "
       "application using a local administrator account."},
      {0x80070005u, "HttpSetServiceConfiguration", "",
       "[HttpSys] A call to \"HttpSetServiceConfiguration\" failed: Access is denied\r\n"
       "Some Http.sys functions require administrator privileges. Consider running the "
       "application using a local administrator account."},
      {32, "HttpAddUrl", "port 443",
       "[HttpSys] A call to \"HttpAddUrl\" failed: The process cannot access the file because it "
       "is being used by another process\r\nport 443\r\nPlease check if HTTP(S) port is not being "
       "used by another process on the same machine."},
      {183, "HttpAddUrlToUrlGroup", "",
       "[HttpSys] A call to \"HttpAddUrlToUrlGroup\" failed: Cannot create a file when that file "
       "already exists\r\nPlease check if reserved URL is conflicting with some other URL "
       "reserverd for another application on the same machine."},
      {2, "HttpQueryServiceConfiguration", "",
       "[HttpSys] A call to \"HttpQueryServiceConfiguration\" failed: The system cannot find the "
       "file specified"},
  };
  for (const auto& c : cases) {
    // Cases without details go through the two-argument constructor, which also proves that
    // Details() is then empty.
    const EKVHSysException e = c.details[0] ? EKVHSysException(c.code, c.function, c.details)
                                            : EKVHSysException(c.code, c.function);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.FunctionName(), c.function);
    EXPECT_EQ(e.Details(), c.details);
  }
  // Binding the temporary to a const reference keeps it alive to the end of the test, and shows
  // that what() works through the base class.
  const EKVException& base = EKVHSysException(5, "x");
  EXPECT_NE(std::string(base.what()).find("\"x\""), std::string::npos);
}

// 183 (already exists) passes as quietly as 0, so a caller that must react to an existing entry
// has to look at the code itself. 87 and 1312 get their own texts with the function name; 5 falls
// through to the general system error, which does not mention the function.
TEST(HSysResult, CheckHttpApiResult) {
  EXPECT_NO_THROW(CheckHttpApiResult(0, "BindCertificate"));
  EXPECT_NO_THROW(CheckHttpApiResult(183, "BindCertificate"));
  EXPECT_EQ(MessageOf([] { CheckHttpApiResult(87, "BindCertificate"); }),
            "BindCertificate failed: At least one parameter is invalid");
  EXPECT_EQ(MessageOf([] { CheckHttpApiResult(1312, "QuerySSLStoreHost"); }),
            "QuerySSLStoreHost failed: Certificate is invalid");
  EXPECT_EQ(CodeOf([] { CheckHttpApiResult(5, "UnbindCertificate"); }), 5u);
  EXPECT_EQ(MessageOf([] { CheckHttpApiResult(5, "UnbindCertificate"); }),
            "System Error.  Code: 5.\r\nAccess is denied");
}

TEST(HSysAddress, TextForms) {
  const sockaddr_storage v4 = StringToSockAddr("127.0.0.1:446");
  EXPECT_EQ(v4.ss_family, AF_INET);
  EXPECT_EQ(PortOf(v4), 446);
  const sockaddr_storage v6 = StringToSockAddr("[::1]:8443");
  EXPECT_EQ(v6.ss_family, AF_INET6);
  EXPECT_EQ(PortOf(v6), 8443);
  EXPECT_EQ(PortOf(StringToSockAddr("10.0.0.1")), 0);
  // Host names are not resolved here: the text must be a numeric address, otherwise the call
  // raises 10022 (invalid argument).
  EXPECT_EQ(CodeOf([] { StringToSockAddr("www.example.test:443"); }), 10022u);

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0.0.0.0:443", "0.0.0.0:443"},
               {"[::]:443", "[::]:443"},
               {"10.0.0.1", "10.0.0.1"},
               {"::1", "::1"},
               {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"}};
  for (const auto& c : cases) {
    const sockaddr_storage a = StringToSockAddr(c.in);
    EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&a)), c.out);
  }
  const sockaddr_storage w = MakeWildcardSockAddr(443);
  EXPECT_EQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&w)), "0.0.0.0:443");
  EXPECT_EQ(SockAddrToString(nullptr), "");
  // A family that is neither IPv4 nor IPv6 must raise, unlike a null pointer, which gives an empty
  // string.
  sockaddr_storage odd{};
  odd.ss_family = AF_UNIX;
  try {
    SockAddrToString(reinterpret_cast<const sockaddr*>(&odd));
    // Without this line a call that does not throw would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const EKVHSysException& e) {
    EXPECT_EQ(e.FunctionName(), "WSAAddressToString");
    EXPECT_EQ(e.ErrorCode(), 10022u);
  }
}

// Counts are compared with those taken after the first load, not with fixed numbers, because other
// tests in the same process may have loaded the API already.
TEST(HSysLoad, BindsOnceAndStartsWinsockOnce) {
  ASSERT_TRUE(LoadHttpApi());
  const int loads = SystemModuleLoadCount(), starts = WSAStartupCount();
  EXPECT_GE(loads, 2);
  EXPECT_GE(starts, 1);
  EXPECT_TRUE(LoadHttpApi());
  EXPECT_EQ(SystemModuleLoadCount(), loads);
  EXPECT_EQ(WSAStartupCount(), starts);
  EXPECT_NE(HttpApi().HttpQueryServiceConfiguration, nullptr);
  EXPECT_NE(HttpApi().WSAStringToAddressW, nullptr);
}

TEST_F(Bindings, NoBindingsNoLines) {
  EXPECT_TRUE(IpLines().empty());
  EXPECT_TRUE(HostLines().empty());
  // A null list must be accepted as well; the calls only have to return without raising.
  QuerySSLStoreIPAddr(nullptr);
  QuerySSLStoreHost(nullptr);
}

TEST_F(Bindings, BindReplacesOn183AndListsLines) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  EXPECT_EQ(IpLines(), (std::vector<std::string>{Line("127.0.0.1:446", "web01", FCertA)}));
  // Bound already, to another certificate: replaced. The same values again: still one binding.
  BindCertificate("127.0.0.1:446", FCertB, kApp, "MY");
  BindCertificate("127.0.0.1:446", FCertB, kApp, "MY");
  const auto lines = IpLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Line("127.0.0.1:446", "Shop, Inc. \"North\"", FCertB));
  // Splitting must undo the quoting: the subject with its comma and quotes comes back as one
  // field, and the 20-byte SHA-1 hash as 40 hex digits.
  const auto fields = SplitCommaText(lines[0]);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[1], "Shop, Inc. \"North\"");
  EXPECT_EQ(fields[2].size(), 40u);
  EXPECT_EQ(fields[3], "{00112233-4455-6677-8899-AABBCCDDEEFF}");

  BindCertificate("[::]:443", FCertA, kApp, "MY");
  // The two overloads take their last arguments in different orders: the address form ends with
  // application id and store, the host name form with store and application id.
  BindCertificate("www.example.test", 443, FCertA, "MY", kApp);
  // Host name bindings are kept out of the address list and the reverse. The comparison also fixes
  // the order, with the IPv4 endpoint ahead of the IPv6 one.
  EXPECT_EQ(IpLines(),
            (std::vector<std::string>{Line("127.0.0.1:446", "Shop, Inc. \"North\"", FCertB),
                                      Line("[::]:443", "web01", FCertA)}));
  EXPECT_EQ(HostLines(), (std::vector<std::string>{Line("www.example.test:443", "web01", FCertA)}));
  std::vector<std::string> one;
  // Passing an endpoint narrows the listing to that one binding.
  QuerySSLStoreIPAddr(&one, "[::]:443");
  EXPECT_EQ(one, (std::vector<std::string>{Line("[::]:443", "web01", FCertA)}));
}

TEST_F(Bindings, RefusalsRaiseTheirTexts) {
  // The CA certificate was installed without a private key, so it cannot serve a binding. The next
  // case uses a hash of the right length that matches no installed certificate and must give the
  // same text; an empty hash is refused as a parameter error instead.
  EXPECT_EQ(MessageOf([&] { BindCertificate("127.0.0.1:446", FCa, kApp, "MY"); }),
            "BindCertificate failed: Certificate is invalid");
  EXPECT_EQ(MessageOf([&] { BindCertificate("127.0.0.1:446", TBytes(20, 0xEE), kApp, "MY"); }),
            "BindCertificate failed: Certificate is invalid");
  EXPECT_EQ(MessageOf([&] { BindCertificate("127.0.0.1:446", TBytes{}, kApp, "MY"); }),
            "BindCertificate failed: At least one parameter is invalid");
  EXPECT_EQ(MessageOf([&] { BindCertificate("bad host", 443, FCertA, "MY", kApp); }),
            "BindCertificate failed: At least one parameter is invalid");
  // A host name given to the address overload already fails while being parsed, hence 10022 rather
  // than a BindCertificate text.
  EXPECT_EQ(CodeOf([&] { BindCertificate("web01.example.test:443", FCertA, kApp, "MY"); }), 10022u);
  // Removing a binding that does not exist is an error (2, not found), not a silent success.
  EXPECT_EQ(CodeOf([&] { UnbindCertificate("127.0.0.1:446", FCertA, "MY"); }), 2u);
  EXPECT_EQ(CodeOf([&] { UnbindCertificate("www.example.test", 8443, FCertA, "MY"); }), 2u);
  EXPECT_TRUE(IpLines().empty());
}

TEST_F(Bindings, UnbindBothForms) {
  BindCertificate("www.example.test", 8443, FCertA, "MY", kApp);
  BindCertificate("www.example.test", 443, FCertA, "MY", kApp);
  BindCertificate("[::]:443", FCertA, kApp, "MY");
  BindCertificate("0.0.0.0:443", FCertA, kApp, "MY");
  // The host name matches regardless of case, while the port is part of the key: 8443 goes and 443
  // on the same host stays.
  UnbindCertificate("WWW.example.test", 8443, FCertA, "MY");
  UnbindCertificate("[::]:443", FCertA, "MY");
  EXPECT_EQ(HostLines(), (std::vector<std::string>{Line("www.example.test:443", "web01", FCertA)}));
  EXPECT_EQ(IpLines(), (std::vector<std::string>{Line("0.0.0.0:443", "web01", FCertA)}));
}

TEST_F(Bindings, CertificateThatLeftItsStoreShowsAnEmptySubject) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  auto store = OpenSystemStore("MY", false);
  // Only the store entry is removed. The binding keeps the hash, so it is still listed, but there
  // is no certificate left to take a subject from.
  store->Delete(*FindCertificateByHash(*store, FCertA));
  EXPECT_EQ(IpLines(), (std::vector<std::string>{Line("127.0.0.1:446", "", FCertA)}));
}

TEST_F(Bindings, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kProcs = 4, kEach = 20;
  IpLines();  // the parent has read the (empty) table before the children write it
  const auto codes = RunInChildrenAtOnce(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i)
      BindCertificate("10.0." + std::to_string(p) + "." + std::to_string(i + 1) + ":443",
                      i % 2 ? FCertA : FCertB, kApp, "MY");
    return 0;
  });
  for (int rc : codes) EXPECT_EQ(rc, 0);
  const auto lines = IpLines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kProcs * kEach));
  std::set<std::string> endpoints;
  // The set drops duplicates, so its size shows that the 80 lines really are 80 different
  // endpoints.
  for (const auto& l : lines) endpoints.insert(SplitCommaText(l)[0]);
  EXPECT_EQ(endpoints.size(), static_cast<size_t>(kProcs * kEach));
}

TEST_F(Bindings, AFailedReplacementRaises) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  // The table can be read but no longer changed: the lock file's place is taken by a folder.
  const std::string lock = FRoot / "httpsys/sslbindings.lock";
  // The first binding has to come before this, since it creates the lock file that is swapped for
  // a folder here.
  fs::remove(lock);
  fs::create_directory(lock);
  // CodeOf gives 0 when nothing is raised, so this demands an error of whatever code. The old
  // binding must then still be in place.
  EXPECT_NE(CodeOf([&] { BindCertificate("127.0.0.1:446", FCertB, kApp, "MY"); }), 0u);
  EXPECT_EQ(IpLines(), (std::vector<std::string>{Line("127.0.0.1:446", "web01", FCertA)}));
}

TEST_F(Bindings, WithoutRightsAccessIsDenied) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  // Group and others may read and enter the root but not write, so a child running as another user
  // can still list the bindings.
  fs::permissions(FRoot.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  // Without root the child remains the owner of these files, so the owner's own write permission
  // has to be taken away to provoke the refusal.
  if (::geteuid() != 0) {
    fs::permissions(FRoot / "httpsys", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(FRoot / "httpsys/sslbindings.lock", fs::perms::owner_read);
  }
  const int rc = RunInChild(
      [&] {
        std::vector<std::string> lines;
        QuerySSLStoreIPAddr(&lines);  // reading needs no rights
        // Each failure has its own exit code from 10 to 14, because the parent sees nothing of the
        // child but that number.
        if (lines.size() != 1) return 10;
        try {
          BindCertificate("127.0.0.2:446", FCertA, kApp, "MY");
          return 11;
        } catch (const EOSError& e) {
          if (e.ErrorCode() != err::kAccessDenied) return 12;
          if (std::string(e.what()) != "System Error.  Code: 5.\r\nAccess is denied") return 13;
        }
        return CodeOf([&] { UnbindCertificate("127.0.0.1:446", FCertA, "MY"); }) == 5 ? 0 : 14;
      },
      /*unprivileged=*/true);
  EXPECT_EQ(rc, 0);
  if (::geteuid() != 0) {
    // Gives the owner write access back, without which nothing in the folder could be created or
    // removed afterwards.
    fs::permissions(FRoot / "httpsys", fs::perms::owner_all);
    fs::permissions(FRoot / "httpsys/sslbindings.lock",
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(IpLines().size(), 1u);
}

// Several processes replace the binding of one endpoint at once while another reads it: every
// replacement succeeds and the endpoint always has a binding.
TEST_F(Bindings, ReplacementsRacingEachOtherNeverLeaveTheEndpointUnbound) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  constexpr int kWriters = 3, kEach = 40, kReads = 400;
  // The highest index, 3, is the reader; 0 to 2 are writers. Non-zero exit codes tell the failures
  // apart: 1 and 2 come from the reader, 3 from a writer.
  const auto codes = RunInChildrenAtOnce(kWriters + 1, [&](int p) {
    if (p == kWriters) {
      for (int i = 0; i < kReads; ++i) {
        std::vector<std::string> one;
        try {
          QuerySSLStoreIPAddr(&one, "127.0.0.1:446");
        } catch (const EOSError&) {
          return 1;  // the endpoint had no binding for a moment
        }
        if (one.size() != 1) return 2;
      }
      return 0;
    }
    for (int i = 0; i < kEach; ++i) {
      try {
        // Adding p puts neighbouring writers out of step: at i = 0 writer 0 binds the second
        // certificate and writer 1 the first, so replacements really change the entry.
        BindCertificate("127.0.0.1:446", (i + p) % 2 ? FCertA : FCertB, kApp, "MY");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "replacement %d/%d: %s\n", p, i, e.what());
        return 3;
      }
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kWriters + 1, 0));
  const auto lines = IpLines();
  ASSERT_EQ(lines.size(), 1u);
  // Which writer finishes last is open, so either hash is accepted, but nothing else.
  const std::string bound = SplitCommaText(lines[0])[2];
  EXPECT_TRUE(bound == BytesToHex(FCertA) || bound == BytesToHex(FCertB)) << bound;
}

// A process killed in the middle of replacing a binding leaves the old binding or the new one.
TEST_F(Bindings, AReplacementKilledMidwayLeavesTheOldOrTheNewBinding) {
  BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
  int unbound = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no end condition; the child keeps replacing until the parent's SIGKILL stops
      // it at an arbitrary point.
      for (int i = 0;; ++i) BindCertificate("127.0.0.1:446", i % 2 ? FCertA : FCertB, kApp, "MY");
    }
    // The delay runs through nine values, from 300 to 300 + 977 * 8 = 8116 microseconds, so the
    // kills hit different moments of a replacement.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 977 * (round % 9)));
    ::kill(pid, SIGKILL);
    // The child must be gone before the table is read, otherwise the check could see a replacement
    // still under way.
    kvtest::detail::WaitChild(pid);
    std::vector<std::string> one;
    // Querying a missing endpoint raises, so a non-zero code means the binding was lost. It is
    // counted and put back, so that the next round starts from a bound endpoint again.
    if (CodeOf([&] { QuerySSLStoreIPAddr(&one, "127.0.0.1:446"); }) != 0) {
      ++unbound;
      BindCertificate("127.0.0.1:446", FCertA, kApp, "MY");
    }
  }
  EXPECT_EQ(unbound, 0);
  // What the killed writers left is cleared by the next change.
  BindCertificate("127.0.0.1:446", FCertB, kApp, "MY");
  // rfind with position 0 only matches at the start of the name, so a result of 0 means the name
  // begins with the temporary prefix.
  for (const auto& e : fs::directory_iterator(FRoot / "httpsys"))
    EXPECT_NE(e.path().filename().string().rfind(".kvtmp", 0), 0u) << "temporary file left";
}
