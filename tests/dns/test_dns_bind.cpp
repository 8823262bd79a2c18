// Zone lookups, RFC 2136 updates and the dns-01 solver against a real BIND 9 on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "BindServer.h"
#include "DnsTestSupport.h"
#include "KVDns01Solver.h"
#include "KVDnsClient.h"
#include "KVDnsSettings.h"
#include "KVMachineStore.h"

using namespace kv;
using namespace kvtest;

namespace {

// Names without a trailing dot are relative to their zone and those with one are absolute, so both
// ends of the loop lie in kvtest.example while the delegated name leads into kvdelegate.example.
// The key may change TXT at exactly one name in the first zone, but TXT at names throughout the
// other two; the tests for refused and for delegated updates depend on that difference.
const std::vector<TBindZone>& TestZones() {
  static const std::vector<TBindZone> zones = {
      {"kvtest.example",
       "@ IN A 127.0.0.1\n"
       "_acme-challenge.delegated IN CNAME delegated.acme.kvdelegate.example.\n"
       "_acme-challenge.loop1 IN CNAME _acme-challenge.loop2.kvtest.example.\n"
       "_acme-challenge.loop2 IN CNAME _acme-challenge.loop1.kvtest.example.\n",
       "grant kvtest-key name _acme-challenge.kvtest.example. TXT;"},
      {"sub.kvtest.example", "", "grant kvtest-key zonesub TXT;"},
      {"kvdelegate.example", "", "grant kvtest-key zonesub TXT;"},
  };
  return zones;
}

// One named process serves the whole suite, since starting it is slow, while each test gets a new
// fixture object and so its own hook folder. Records therefore outlive a test: several tests
// expect _acme-challenge.kvtest.example to be empty or to hold exactly their own values, so a test
// that adds a record must also remove it.
class BindTest : public ::testing::Test {
 protected:
  // A server that fails to start does not stop the suite here; SetUp checks Running() and reports
  // Error() for each test.
  static void SetUpTestSuite() {
    FDir = new TDnsTempDir();
    FBind = new TBindServer(FDir->Path() / "bind", TestZones());
  }
  // The server goes first because its destructor stops named, which keeps its zone files, journals
  // and log in the folder that deleting FDir removes.
  static void TearDownTestSuite() {
    delete FBind;
    delete FDir;
    FBind = nullptr;
    FDir = nullptr;
  }
  // Gives the text of the exception that f throws. Without one it gives "<no error>", so a search
  // for the expected reason fails and that text appears in the test output. Exceptions not derived
  // from std::exception pass through.
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  static TKVTsigKey Key() { return TKVTsigKey::LoadFromFile(FBind->KeyFile()); }
  static TKVDnsServer Server() { return TKVDnsServer::FromText(FBind->Address()); }
  // Resolver and authoritative server are the same named. The port has to be given separately
  // because NS and A records carry none, and this server is on a free port instead of 53. Tests
  // that expect a timeout or a cancel pass their own number of seconds.
  static TKVDnsSolverOptions Options(int seconds = 30) {
    TKVDnsSolverOptions o;
    o.Resolver = FBind->Address();
    o.NameServerPort = FBind->Port();
    o.PropagationSeconds = seconds;
    o.PollMilliseconds = 200;
    return o;
  }
  // Hooks live under the machine data folder, where every folder is root's and 0755.
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that is not there.
    ASSERT_TRUE(FBind->Running()) << FBind->Error();
    ::chmod(FHookDir.Path().c_str(), 0755);
    SetMachineDataRoot(FHookDir.Path().string());
  }
  // A hook script in the machine data folder; `body` runs with the hook's arguments.
  std::string WriteHook(const std::string& name, const std::string& body, mode_t mode = 0700) {
    // The mode is set by chmod after writing, so the umask does not alter it and a test can ask
    // for exactly 0777.
    const std::string path = FHookDir / name;
    WriteTextFile(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }

  static TDnsTempDir* FDir;
  static TBindServer* FBind;
  TDnsTempDir FHookDir;
};
TDnsTempDir* BindTest::FDir = nullptr;
TBindServer* BindTest::FBind = nullptr;

// The cases cover a zone's own name, names with no records several labels below it, a child zone
// that must win over its parent, and a mixed-case name with a trailing dot that must come back in
// lower case without the dot.
TEST_F(BindTest, ZoneFoundFromTheSoaOfTheNameOrItsParents) {
  TKVDnsLookup lookup(FBind->Address());
  const struct {
    const char* name;
    const char* zone;
  } cases[] = {
      {"kvtest.example", "kvtest.example"},
      {"_acme-challenge.kvtest.example", "kvtest.example"},
      {"a.b.c.kvtest.example", "kvtest.example"},
      {"_acme-challenge.host.sub.kvtest.example", "sub.kvtest.example"},
      {"Delegated.Acme.KVDelegate.Example.", "kvdelegate.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup.FindZone(c.name), c.zone) << c.name;
  // The server has no zone above this name and recursion is off, so it answers REFUSED. The error
  // must pass on that code and say which server gave it.
  const std::string outside = MessageOf([&] { lookup.FindZone("www.nowhere.invalid"); });
  EXPECT_NE(outside.find("REFUSED"), std::string::npos) << outside;
  EXPECT_NE(outside.find(FBind->Address()), std::string::npos) << outside;
}

TEST_F(BindTest, CnameOfTheChallengeRecordIsFollowed) {
  TKVDnsLookup lookup(FBind->Address());
  EXPECT_EQ(lookup.FollowCname("_acme-challenge.delegated.kvtest.example"),
            "delegated.acme.kvdelegate.example");
  // A name without a CNAME comes back unchanged, whereas loop1 and loop2 point at each other and
  // must end in an error instead of endless queries.
  EXPECT_EQ(lookup.FollowCname("_acme-challenge.kvtest.example"), "_acme-challenge.kvtest.example");
  EXPECT_NE(
      MessageOf([&] { lookup.FollowCname("_acme-challenge.loop1.kvtest.example"); }).find("loop"),
      std::string::npos);
  // Both the NS record and the address of ns1 come from the lines TBindServer puts at the head of
  // each zone file.
  const std::vector<TKVNameServer> ns = lookup.NameServers("kvtest.example");
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].Name, "ns1.kvtest.example");
  EXPECT_EQ(ns[0].Addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(BindTest, UpdateAddsBesideOtherValuesAndRemovesOnlyItsOwn) {
  const std::string name = "_acme-challenge.kvtest.example";
  UpdateTxtRecord(Server(), "kvtest.example", name, "value-one", true, Key());
  UpdateTxtRecord(Server(), "kvtest.example", name, "value-two", true, Key());
  std::vector<std::string> texts = QueryTxtAt("127.0.0.1", FBind->Port(), name);
  // The order of the values within a TXT answer is not fixed, so they are sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"value-one", "value-two"}));
  // Removal names the value as well as the record: taking away value-one must leave value-two in
  // place. Removing that too leaves the name empty for the tests that follow on the same server.
  UpdateTxtRecord(Server(), "kvtest.example", name, "value-one", false, Key());
  EXPECT_EQ(QueryTxtAt("127.0.0.1", FBind->Port(), name), std::vector<std::string>{"value-two"});
  UpdateTxtRecord(Server(), "kvtest.example", name, "value-two", false, Key());
  EXPECT_EQ(FBind->Dig("TXT", name), "");
}

TEST_F(BindTest, RefusedUpdatesCarryBindsReason) {
  const std::string name = "_acme-challenge.kvtest.example";
  // The same key name with another secret, a key BIND does not know, a name outside the policy.
  const std::string wrongFile = FHookDir / "wrong.key";
  // A second run of tsig-keygen makes a new random secret under the same key name, so the server
  // finds the key but the signature does not match.
  ASSERT_EQ(TBindServer::MakeKey("kvtest-key", wrongFile), "");
  const std::string unknownFile = FHookDir / "unknown.key";
  ASSERT_EQ(TBindServer::MakeKey("stranger-key", unknownFile), "");
  const struct {
    std::string keyFile;
    std::string record;
    const char* reason;
  } cases[] = {
      {wrongFile, name, "NOTAUTH (BADSIG)"},
      {unknownFile, name, "NOTAUTH (BADKEY)"},
      {FBind->KeyFile(), "www.kvtest.example", "REFUSED"},
  };
  for (const auto& c : cases) {
    const TKVTsigKey key = TKVTsigKey::LoadFromFile(c.keyFile);
    const std::string message = MessageOf(
        [&] { UpdateTxtRecord(Server(), "kvtest.example", c.record, "refused", true, key); });
    EXPECT_NE(message.find(std::string(": ") + c.reason), std::string::npos) << message;
    EXPECT_NE(message.find(FBind->Address()), std::string::npos) << message;
    // The message may end up in logs, so it must not contain the key's secret.
    EXPECT_EQ(message.find(key.Secret()), std::string::npos) << message;
  }
  // A name the policy does allow is still empty, so the updates with the wrong keys changed
  // nothing.
  EXPECT_EQ(FBind->Dig("TXT", name), "");
  EXPECT_NE(FBind->Log().find("BADSIG"), std::string::npos);
}

// Tokens are numbered from 1, so the first challenge has the key authorization "token1.thumbprint"
// and the next "token2.thumbprint". Two challenges for the same name thus get different TXT
// values.
std::vector<TKVLEChallenge> Challenges(std::initializer_list<std::pair<std::string, bool>> names) {
  std::vector<TKVLEChallenge> list;
  int i = 0;
  for (const auto& [name, wildcard] : names) {
    TKVLEChallenge c;
    c.Identifier = name;
    c.Wildcard = wildcard;
    c.Token = "token" + std::to_string(++i);
    c.KeyAuthorization = c.Token + ".thumbprint";
    list.push_back(c);
  }
  return list;
}

TEST_F(BindTest, SolverWritesWildcardAndDelegatedRecordsAndRemovesThemAll) {
  TKVDns01Solver solver(MakeRfc2136Provider(Server(), FBind->KeyFile()), Options());
  // A name and its wildcard share one record name, so the first two challenges put two values at
  // _acme-challenge.kvtest.example. The third is written where its CNAME leads, in another zone.
  const auto challenges = Challenges(
      {{"kvtest.example", false}, {"kvtest.example", true}, {"delegated.kvtest.example", false}});
  solver.Present(challenges, {});
  ASSERT_EQ(solver.Records().size(), 3u);
  std::string own = FBind->Dig("TXT", "_acme-challenge.kvtest.example");
  // Each value is searched for on its own because dig may print the two in either order.
  for (int i : {0, 1})
    EXPECT_NE(own.find("\"" + DnsChallengeValue(challenges[i].KeyAuthorization) + "\""),
              std::string::npos)
        << own;
  EXPECT_EQ(solver.Records()[2].Name, "delegated.acme.kvdelegate.example");
  EXPECT_EQ(solver.Records()[2].Zone, "kvdelegate.example");
  EXPECT_EQ(FBind->Dig("TXT", "delegated.acme.kvdelegate.example"),
            "\"" + DnsChallengeValue(challenges[2].KeyAuthorization) + "\"\n");
  solver.CleanUp();
  EXPECT_TRUE(solver.CleanUpProblems().empty());
  EXPECT_EQ(FBind->Dig("TXT", "_acme-challenge.kvtest.example"), "");
  EXPECT_EQ(FBind->Dig("TXT", "delegated.acme.kvdelegate.example"), "");
}

TEST_F(BindTest, HookCallingNsupdateAddsAndRemoves) {
  const std::string log = FHookDir / "calls.log";
  // The hook logs its arguments next to the KV_DNS_ variables, then turns them into nsupdate
  // commands. An add carries a TTL of 60, a delete leaves it empty. The record name arrives
  // without a final dot, so the script appends one to make it absolute.
  const std::string hook = WriteHook(
      "nsupdate-hook",
      "echo \"$1 $2 $3 $KV_DNS_ACTION $KV_DNS_RECORD $KV_DNS_VALUE $KV_DNS_ZONE "
      "$KV_DNS_IDENTIFIER\" >> '" +
          log +
          "'\n"
          "case \"$1\" in add) op=add; ttl=60;; remove) op=delete; ttl=;; *) exit 2;; esac\n"
          "printf 'server 127.0.0.1 " +
          std::to_string(FBind->Port()) +
          "\\nzone %s\\nupdate %s %s. %s TXT \"%s\"\\nsend\\n' \"$KV_DNS_ZONE\" \"$op\" \"$2\" "
          "\"$ttl\" \"$3\" "
          "| nsupdate -k '" +
          FBind->KeyFile() + "'");
  TKVDns01Solver solver(MakeHookProvider(hook), Options());
  const auto challenges = Challenges({{"kvtest.example", true}});
  const std::string value = DnsChallengeValue(challenges[0].KeyAuthorization);
  solver.Present(challenges, {});
  EXPECT_EQ(FBind->Dig("TXT", "_acme-challenge.kvtest.example"), "\"" + value + "\"\n");
  solver.CleanUp();
  // The streamed part is evaluated only when the check fails, so indexing the list does not touch
  // an empty one.
  EXPECT_TRUE(solver.CleanUpProblems().empty()) << solver.CleanUpProblems()[0];
  EXPECT_EQ(FBind->Dig("TXT", "_acme-challenge.kvtest.example"), "");
  const std::string record = "_acme-challenge.kvtest.example";
  // Comparing the whole log also proves that the hook ran exactly once per action, and that a
  // wildcard challenge reaches it as *.kvtest.example while the record name has no asterisk.
  EXPECT_EQ(TBindServer::ReadFile(log), "add " + record + " " + value + " add " + record + " " +
                                            value + " kvtest.example *.kvtest.example\n" +
                                            "remove " + record + " " + value + " remove " + record +
                                            " " + value + " kvtest.example *.kvtest.example\n");
}

TEST_F(BindTest, ARecordTheHookCannotRemoveIsReportedByCleanUp) {
  // Adding works through nsupdate, but a remove ends at once with a line on stderr and exit code
  // 4; both must appear in the reported problem.
  const std::string hook = WriteHook(
      "add-only-hook",
      "[ \"$1\" = remove ] && { echo 'the API is down' >&2; exit 4; }\n"
      "printf 'server 127.0.0.1 " +
          std::to_string(FBind->Port()) +
          "\\nzone %s\\nupdate add %s. 60 TXT \"%s\"\\nsend\\n' \"$KV_DNS_ZONE\" \"$2\" \"$3\" "
          "| nsupdate -k '" +
          FBind->KeyFile() + "'");
  TKVDns01Solver solver(MakeHookProvider(hook), Options());
  const auto challenges = Challenges({{"kvtest.example", false}});
  solver.Present(challenges, {});
  solver.CleanUp();
  // This has to be an ASSERT, as the next line indexes the list.
  ASSERT_EQ(solver.CleanUpProblems().size(), 1u);
  const std::string problem = solver.CleanUpProblems()[0];
  EXPECT_NE(problem.find("_acme-challenge.kvtest.example could not be removed"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("exit code 4"), std::string::npos) << problem;
  EXPECT_NE(problem.find("the API is down"), std::string::npos) << problem;
  // Left for the administrator; this test removes it.
  UpdateTxtRecord(Server(), "kvtest.example", "_acme-challenge.kvtest.example",
                  DnsChallengeValue(challenges[0].KeyAuthorization), false, Key());
}

TEST_F(BindTest, ServerThatNeverGivesTheValueIsNamedAndCleanUpStillRuns) {
  const std::string log = FHookDir / "calls.log";
  // The hook reports success without writing a record, so Present waits for a value that never
  // appears and gives up after the 2 seconds set below.
  const std::string hook = WriteHook("lazy-hook", "echo \"$1\" >> '" + log + "'");
  TKVDns01Solver solver(MakeHookProvider(hook), Options(2));
  const std::string message = MessageOf([&] {
    solver.Present(Challenges({{"kvtest.example", false}}), {});
  });
  EXPECT_NE(message.find("ns1.kvtest.example (127.0.0.1 port " + std::to_string(FBind->Port())),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("within 2 s"), std::string::npos) << message;
  // The failed wait does not drop the record: the hook had accepted the add, so a remove must
  // follow it.
  solver.CleanUp();
  EXPECT_EQ(TBindServer::ReadFile(log), "add\nremove\n");
}

TEST_F(BindTest, CancelStopsTheWaitAndLeavesTheRecordsToCleanUp) {
  TKVDns01Solver solver(MakeHookProvider(WriteHook("lazy-hook", "exit 0")), Options(60));
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::string message = MessageOf([&] {
    // The callback answers true from its fourth call on, so the wait has begun before it is
    // cancelled.
    solver.Present(Challenges({{"kvtest.example", false}}), [&] { return ++asked > 3; });
  });
  EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
  // The limit lies below the 60 seconds of the options, which shows that the cancel ended the wait
  // and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(solver.Records().size(), 1u);
}

TEST_F(BindTest, FailingOrUnsafeHooksEndWithTheirReason) {
  const std::string failing =
      WriteHook("failing-hook", "echo 'zone kvtest.example unknown to the DNS API' >&2; exit 3");
  TKVDns01Solver solver(MakeHookProvider(failing), Options());
  const std::string message = MessageOf([&] {
    solver.Present(Challenges({{"kvtest.example", false}}), {});
  });
  EXPECT_NE(message.find("exit code 3"), std::string::npos) << message;
  EXPECT_NE(message.find("zone kvtest.example unknown to the DNS API"), std::string::npos)
      << message;
  // The add itself failed, so there is nothing for CleanUp to remove.
  EXPECT_TRUE(solver.Records().empty());

  const std::string writable = WriteHook("writable-hook", "exit 0", 0777);
  // The refusal comes from MakeHookProvider itself, before a solver exists or the hook has run.
  EXPECT_NE(MessageOf([&] { MakeHookProvider(writable); }).find("mode 0777"), std::string::npos);
  const std::string open = FHookDir / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  // The hook's own mode is a strict 0700 here, so only the folder's 0777 can be the reason for the
  // refusal.
  const std::string inOpen = open + "/hook";
  WriteTextFile(inOpen, "#!/bin/sh\nexit 0\n", 0700);
  EXPECT_NE(MessageOf([&] {
              MakeHookProvider(inOpen);
            }).find("the folder \"" + open + "\" may be written by others"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { MakeHookProvider("relative/hook"); }).find("absolute path"),
            std::string::npos);
}

}  // namespace
