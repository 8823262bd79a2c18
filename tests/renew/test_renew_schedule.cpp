// When a marked certificate renews: the lifetime rule, the back-off after failures, the CA's
// renewal information window kept in the mark, and the renew program following it against the
// test CA.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "KV.Common.Hash.h"
#include "KV.OpenSSL.h"
#include "KVDeploy.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewSchedule.h"
#include "KVRenewer.h"
#include "RenewTestSupport.h"
#include "acme/TestAcmeServer.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Seconds in a day; the times in these tests are std::time_t, so whole days can be added and
// compared directly.
constexpr std::time_t kDay = 24 * 3600;

// Lets unique_ptr release a certificate through OpenSSL; an X509 must go back through X509_free,
// not delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A certificate with an authority key identifier, as a CA's certificates have.
std::unique_ptr<X509, X509Free> CertWithKeyId() {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The serial number and the key identifier below make up the id that the plan tests expect. Key
  // bytes 01 02 are "AQI" in base64url and serial bytes 12 34 are "EjQ", giving "AQI.EjQ";
  // changing either breaks those checks.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  aki->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>("\x01\x02"), 2);
  // The extension is stored encoded, so the certificate takes no ownership of aki. It is freed
  // right after, and its keyid goes with it.
  X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, aki, 0, 0);
  AUTHORITY_KEYID_free(aki);
  return cert;
}

// A renewal information source that answers from a window the test sets, and counts.
struct TFakeCA {
  TKVARIWindow Window;
  std::time_t RetryAfter = 3600;
  bool Fails = false;
  int Fetches = 0;
  std::string LastId;
  // The returned Fetch points back at this object: the TFakeCA must outlive the source, and a
  // Window, RetryAfter or Fails changed later takes effect at the next fetch without a new source.
  TKVARISource Source() {
    TKVARISource source;
    source.RenewalInfoURL = "https://ca.test/ari";
    source.Fetch = [this](const std::string& AId, std::time_t ANow) {
      // Counted before the failure is thrown, so a failed question counts as a fetch too.
      ++Fetches;
      LastId = AId;
      if (Fails) throw std::runtime_error("code 500");
      // The next fetch time is relative to the time handed in, not the clock, which keeps the plan
      // tests free of real time.
      return TKVARIAnswer{Window, ANow + RetryAfter};
    };
    return source;
  }
};

}  // namespace

// Checks both pure time rules with fixed numbers. The switch from a third to a half lies at ten
// days: exactly 864000 seconds leaves 288000, one second less leaves 431999 after integer
// division.
TEST(RenewSchedule, LifetimeRuleAndBackOff) {
  struct Case {
    std::time_t lifetime, renewsWithLeft;
  } cases[] = {
      {90 * kDay, 30 * kDay},  // a third left
      {45 * kDay, 15 * kDay},
      {10 * kDay, 10 * kDay / 3},  // ten days: still a third
      {6 * kDay, 3 * kDay},        // short-lived: half
      {10 * kDay - 1, (10 * kDay - 1) / 2},
  };
  // The lifetime starts at 1000 rather than 0, so a rule that forgot to add the start would give a
  // wrong time here.
  for (const Case& c : cases)
    EXPECT_EQ(LifetimeRenewalTime(1000, 1000 + c.lifetime), 1000 + c.lifetime - c.renewsWithLeft)
        << c.lifetime;

  // 1, 2, 4 ... hours after a failure, never past a twentieth of the lifetime left.
  const std::time_t nb = 0, na = 90 * kDay, now = 10 * kDay;
  // The wait doubles with the failure count, as 2 to the power of count minus one hours: 1, 2 and,
  // for the fourth failure, 8.
  EXPECT_EQ(NextAttemptAfterFailure(1, now, nb, na), now + 3600);
  EXPECT_EQ(NextAttemptAfterFailure(2, now, nb, na), now + 2 * 3600);
  EXPECT_EQ(NextAttemptAfterFailure(4, now, nb, na), now + 8 * 3600);
  // Uncapped, thirty failures would mean 2^29 hours; the wait stops at one day.
  EXPECT_EQ(NextAttemptAfterFailure(30, now, nb, na), now + 24 * 3600);
  // Half an hour before the point where a twentieth of the lifetime, 4.5 of 90 days, is left.
  // Three failures would mean four hours, but the next attempt is held to that point at day 85.5.
  const std::time_t late = na - na / 20 - 1800;
  EXPECT_EQ(NextAttemptAfterFailure(3, late, nb, na), na - na / 20);
  EXPECT_EQ(NextAttemptAfterFailure(3, na - 60, nb, na), na - 60);  // past that point: now
}

// Walks one mark through the life of a window: first fetch, silence until the next fetch time, a
// repeated answer, the chosen time, and a window moved into the past. The steps depend on each
// other because PlanRenewal writes what it learned into the mark.
TEST(RenewSchedule, RenewalInformationWindowKeptInTheMark) {
  const auto cert = CertWithKeyId();
  const std::time_t nb = 0, na = 90 * kDay, now = 20 * kDay;
  TFakeCA ca;
  // Days 40 to 41 lie before day 60, where the lifetime rule would renew a 90-day certificate, so
  // a time inside the window can only come from the CA's answer.
  ca.Window = {40 * kDay, 41 * kDay, "https://ca.test/why"};
  const TKVARISource source = ca.Source();
  TKVRenewalConf mark;

  // A future window: a time inside it, not due; the identifier is the certificate's.
  TKVRenewPlan plan = PlanRenewal(mark, cert.get(), nb, na, now, source);
  EXPECT_FALSE(plan.Due);
  EXPECT_TRUE(plan.MarkChanged);
  EXPECT_EQ(ca.LastId, "AQI.EjQ");
  EXPECT_EQ(plan.Replaces, "AQI.EjQ");
  // The chosen time may equal the start of the window but not its end.
  EXPECT_GE(mark.AriChosen, ca.Window.Start);
  EXPECT_LT(mark.AriChosen, ca.Window.End);
  EXPECT_EQ(mark.AriNextFetch, now + 3600);
  EXPECT_NE(plan.Reason.find("https://ca.test/why"), std::string::npos) << plan.Reason;
  // Kept to show that later runs do not pick another time inside the same window, which would let
  // the renewal drift from run to run.
  const std::time_t chosen = mark.AriChosen;

  // Before Retry-After: no question to the CA, the same time.
  plan = PlanRenewal(mark, cert.get(), nb, na, now + 1800, source);
  EXPECT_EQ(ca.Fetches, 1);
  EXPECT_EQ(mark.AriChosen, chosen);
  // Asked again, the same window: the time stays.
  plan = PlanRenewal(mark, cert.get(), nb, na, now + 7200, source);
  // now + 7200 is past the stored next fetch at now + 3600, so this run does ask.
  EXPECT_EQ(ca.Fetches, 2);
  EXPECT_EQ(mark.AriChosen, chosen);
  // The chosen time comes: due.
  EXPECT_TRUE(PlanRenewal(mark, cert.get(), nb, na, chosen, source).Due);

  // The CA pulls the window into the past (a revocation): due at the next run.
  ca.Window = {now - 2 * kDay, now - kDay, ""};
  // Runs at exactly the stored next fetch time, which already counts as time to ask; the new
  // window is seen only through that fetch.
  plan = PlanRenewal(mark, cert.get(), nb, na, mark.AriNextFetch, source);
  EXPECT_TRUE(plan.Due);
  EXPECT_NE(plan.Reason.find("the window has passed"), std::string::npos) << plan.Reason;
}

// Without a usable window, whether none is offered or the fetch fails, the lifetime rule decides
// and the reason says why.
TEST(RenewSchedule, WithoutRenewalInformationTheLifetimeRule) {
  const auto cert = CertWithKeyId();
  const std::time_t nb = 0, na = 6 * kDay;
  struct Case {
    const char* what;
    bool offered, fails;
    const char* reason;
  } cases[] = {
      {"not offered", false, false, "the CA offers no renewal information"},
      {"answer fails", true, true, "could not be had (code 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeCA ca;
    ca.Fails = c.fails;
    TKVARISource source = ca.Source();
    // An empty address is how a source says that the CA offers no renewal information.
    if (!c.offered) source.RenewalInfoURL.clear();
    TKVRenewalConf mark;
    // Six days: renews with half of them left.
    EXPECT_FALSE(PlanRenewal(mark, cert.get(), nb, na, 3 * kDay - 1, source).Due);
    // One second after the plan above, at exactly half of six days: the boundary itself is due.
    // The reason must name the missing information again on this second call with the same mark.
    const TKVRenewPlan plan = PlanRenewal(mark, cert.get(), nb, na, 3 * kDay, source);
    EXPECT_TRUE(plan.Due);
    EXPECT_NE(plan.Reason.find("half of the lifetime"), std::string::npos) << plan.Reason;
    EXPECT_NE(plan.Reason.find(c.reason), std::string::npos) << plan.Reason;
    // An end of 0 stands for no window in the mark; a failed fetch must not leave one behind.
    EXPECT_EQ(mark.AriEnd, 0);
  }
}

// After a failure the wait comes before everything else, and the second failure in a row switches
// to the second CA.
TEST(RenewSchedule, FailuresWaitAndTheSecondCA) {
  const auto cert = CertWithKeyId();
  TFakeCA ca;
  // This window has long passed by day 10 and would make the certificate due at once, so only the
  // wait after the failure can hold it back.
  ca.Window = {kDay, 2 * kDay, ""};
  TKVRenewalConf mark;
  mark.FallbackAcmeURL = "https://second.test/dir";
  RecordFailedRenewal(mark, 10 * kDay, 0, 90 * kDay);
  // One failure is not enough to leave the first CA, even with a second one set.
  EXPECT_FALSE(UsesSecondCA(mark));
  const TKVRenewPlan plan =
      PlanRenewal(mark, cert.get(), 0, 90 * kDay, 10 * kDay + 60, ca.Source());
  EXPECT_FALSE(plan.Due);
  EXPECT_EQ(plan.When, 10 * kDay + 3600);
  // While the wait runs the CA is not asked for its window either.
  EXPECT_EQ(ca.Fetches, 0);
  // The wait ends at exactly one hour: the same mark that was held back at one minute is due now.
  EXPECT_TRUE(PlanRenewal(mark, cert.get(), 0, 90 * kDay, 10 * kDay + 3600, ca.Source()).Due);
  RecordFailedRenewal(mark, 10 * kDay + 3600, 0, 90 * kDay);
  // The second failure comes at day 10 plus one hour and waits two hours more, which makes three
  // hours past day 10.
  EXPECT_EQ(mark.NextAttempt, 10 * kDay + 3 * 3600);
  EXPECT_TRUE(UsesSecondCA(mark));
  // A success clears the failure count, and with it the use of the second CA, but notes which CA
  // issued the certificate.
  RecordRenewed(mark, "https://second.test/dir");
  EXPECT_EQ(mark.Failures, 0);
  EXPECT_FALSE(UsesSecondCA(mark));
  EXPECT_EQ(mark.IssuedBy, "https://second.test/dir");
}

// ---- the renew program against the test CA --------------------------------------------------

namespace {

// Sets up OpenSSL before the first test runs, since googletest calls SetUp of each global
// environment ahead of the tests.
class TOpenSSLFirst : public ::testing::Environment {
 public:
  void SetUp() override { InitOpenSSL(); }
};
// Registration happens while this global is initialised, before main; googletest owns and deletes
// the object, and nothing needs to read the pointer.
[[maybe_unused]] ::testing::Environment* const gOpenSSLFirst =
    ::testing::AddGlobalTestEnvironment(new TOpenSSLFirst);

// Gives each test its own folder tree, a running test CA, a web server for the challenge files and
// one mark for ari.test that has no certificate yet. The first Renew() of a test therefore issues
// one.
class RenewFollowsTheCA : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string and the result is
    // read from the same one.
    std::string pattern = (fs::temp_directory_path() / "kv-ari-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Data = Root / "machine";
    // Joining an empty name makes the path end with a slash.
    Work = Root / "sites" / "ari.test" / "";
    Challenge = Root / "webroot" / "";
    fs::create_directories(Data);
    fs::create_directories(Work);
    fs::create_directories(Challenge);
    fs::create_directories(Root / "ca");
    // Points the library calls made in the test itself at the same data folder that Renew() passes
    // with --data-dir.
    SetMachineDataRoot(Data.string());
    CA = kvtest::MakeTestAcmeServer((Root / "ca").string());
    CA->Start();
    Web = kvtest::MakeTestChallengeWebServer(Challenge.string());
    Web->Start();
    // The CA must learn where to look for challenges, and the port is asked for once the web
    // server has started.
    CA->SetHttp01Port(Web->Port());
    TKVRenewalConf mark;
    mark.Domain = "ari.test";
    mark.AcmeURL = CA->DirectoryURL();
    mark.Email = "admin@ari.test";
    mark.WorkingDir = Work.string();
    mark.ChallengeDir = Challenge.string();
    mark.KeyType = "ecdsa-p256";
    MarkForRenewal(Data.string(), mark);
  }
  // Drops the servers before their folders are removed. After a failure the tree stays for
  // inspection, and an error while removing it is ignored.
  void TearDown() override {
    Web.reset();
    CA.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(Root, ec);
  }
  // Runs the program once and copies its output to the test log. The options are appended
  // unquoted, so one string can carry several of them.
  kvtest::TRenewRun Renew(const std::string& options = "") {
    kvtest::TRenewRun r = kvtest::RunRenewProgram("--data-dir '" + Data.string() + "' --ca-file '" +
                                                  CA->CAFile() + "' --poll-seconds 1 " + options);
    std::cout << "[ renew " << options << " ] " << r.out;
    return r;
  }
  // Reads the file anew on each call, so it shows what the last run wrote; a copy taken earlier
  // does not change.
  TKVRenewalConf Mark() { return LoadRenewalConf((Data / "renewal" / "ari.test.conf").string()); }

  fs::path Root, Data, Work, Challenge;
  std::unique_ptr<kvtest::TestAcmeServer> CA;
  std::unique_ptr<kvtest::TestChallengeWebServer> Web;
};

}  // namespace

TEST_F(RenewFollowsTheCA, TheWindowDecidesAndThePastWindowRenewsAtOnce) {
  // Issues the first certificate, which the later runs then judge by the window.
  ASSERT_EQ(Renew().rc, 0);
  const std::string first = kvtest::PemThumbprint(Work / "ari_test.crt");
  const std::string firstId = CA->LastIssuedCertId();
  const std::time_t now = std::time(nullptr);
  const long start = now + 10 * kDay, end = now + 12 * kDay;
  CA->SetRenewalInfo(true, start, end, "3600", "https://ca.test/incident/1");

  // A future window: not due; the chosen time inside it is kept by the mark.
  kvtest::TRenewRun r = Renew();
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("ari.test: not due: "), std::string::npos) << r.out;
  TKVRenewalConf mark = Mark();
  EXPECT_EQ(mark.AriCertId, firstId);
  EXPECT_EQ(mark.AriStart, start);
  EXPECT_EQ(mark.AriEnd, end);
  EXPECT_GE(mark.AriChosen, start);
  EXPECT_LT(mark.AriChosen, end);
  // Only a lower bound: the program takes its own time somewhat later than now was read here.
  EXPECT_GE(mark.AriNextFetch, now + 3600);
  // The count covers the first run as well, so a request without a certificate must not have
  // asked.
  EXPECT_EQ(CA->Count(kvtest::AcmeStep::RenewalInfo), 1);

  // A second run agrees and does not ask before Retry-After.
  r = Renew();
  EXPECT_EQ(Mark().AriChosen, mark.AriChosen);
  EXPECT_EQ(CA->Count(kvtest::AcmeStep::RenewalInfo), 1);
  r = Renew("--list");
  EXPECT_NE(
      r.out.find("renewal information window " + FormatUtc(start) + " to " + FormatUtc(end) +
                 " (see https://ca.test/incident/1), chosen time " + FormatUtc(mark.AriChosen)),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; next renewal: " + FormatUtc(mark.AriChosen)), std::string::npos) << r.out;

  // The CA moves the window into the past; once Retry-After has passed the next run renews,
  // naming the certificate it replaces.
  CA->SetRenewalInfo(true, now - 2 * kDay, now - kDay, "3600");
  // Moves the stored fetch time one second back instead of waiting the hour the CA asked for.
  UpdateRenewalMark(Data.string(), "ari.test",
                    [](TKVRenewalConf& AMark) { AMark.AriNextFetch = std::time(nullptr) - 1; });
  r = Renew();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("ari.test: renewed: "), std::string::npos) << r.out;
  EXPECT_NE(kvtest::PemThumbprint(Work / "ari_test.crt"), first);
  // The newest order carries the id of the first certificate, recorded before the renewal.
  EXPECT_EQ(CA->OrderReplaces().back(), firstId);
  mark = Mark();
  EXPECT_EQ(mark.AriEnd, 0);  // the new certificate's window is asked for by the next run
  EXPECT_EQ(mark.IssuedBy, CA->DirectoryURL());
}

TEST_F(RenewFollowsTheCA, AnUnusableAnswerFallsBackToTheLifetime) {
  ASSERT_EQ(Renew().rc, 0);
  CA->SetRenewalInfo(true, 0, 0);
  // The answer arrives with status 200 but its window has neither start nor end, so it is the
  // content that has to be rejected, not the request.
  CA->InjectAnswer(kvtest::AcmeStep::RenewalInfo, 200, "{\"suggestedWindow\":{}}");
  const kvtest::TRenewRun r = Renew();
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("a third of the lifetime left"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("renewal information could not be had"), std::string::npos) << r.out;
  EXPECT_EQ(Mark().AriEnd, 0);
  // Only the order of the first run exists: a bad answer must not trigger a renewal.
  EXPECT_EQ(CA->OrderCount(), 1u);
}

// Marks of one CA and contact in one working folder, renewed side by side: one account for
// all, every binding moved, no request's files lost or mixed up.
TEST_F(RenewFollowsTheCA, ManyMarksSideBySideShareOneAccount) {
  const fs::path shared = Root / "sites" / "shared" / "";
  fs::create_directories(shared);
  std::vector<std::string> names;
  // With the mark from SetUp this makes nine requests for the same CA and contact, four at a time,
  // so workers compete for creating the account.
  for (int i = 0; i < 8; ++i) {
    names.push_back("m" + std::to_string(i) + ".side.test");
    TKVRenewalConf mark;
    mark.Domain = names.back();
    mark.AcmeURL = CA->DirectoryURL();
    mark.Email = "admin@ari.test";
    mark.WorkingDir = shared.string();
    mark.ChallengeDir = Challenge.string();
    mark.KeyType = "ecdsa-p256";
    MarkForRenewal(Data.string(), mark);
  }
  kvtest::TRenewRun r = Renew("--parallel 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(CA->AccountCount(), 1u);
  std::map<std::string, std::string> first;
  for (const std::string& n : names) {
    // Certificate files carry the name with dots turned into underscores: m0.side.test is stored
    // as m0_side_test.crt.
    std::string part = n;
    std::replace(part.begin(), part.end(), '.', '_');
    first[n] = kvtest::PemThumbprint(shared / (part + ".crt"));
    // A thumbprint is 20 bytes in hex. Stops here otherwise, because the value is turned into
    // bytes for the binding below.
    ASSERT_EQ(first[n].size(), 40u) << n;
    EXPECT_EQ(LoadRenewalConf((Data / "renewal" / (n + ".conf")).string()).Thumbprint, first[n]);
    // Binds the first certificate by host name, so that the forced renewal has a binding to move.
    DeployBinding(TDeployEndpoint::FromHostName(n, 443), HexToBytes(first[n]),
                  StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  }

  // The certificates were issued a moment ago and would not be due without --force.
  r = Renew("--force --parallel 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(CA->AccountCount(), 1u);
  std::map<std::string, std::string> bound;
  for (const TBindingInfo& b : ListBindings()) bound[b.Endpoint.Text()] = b.Thumbprint;
  for (const std::string& n : names) {
    std::string part = n;
    std::replace(part.begin(), part.end(), '.', '_');
    const std::string renewed = kvtest::PemThumbprint(shared / (part + ".crt"));
    EXPECT_NE(renewed, first[n]) << n;
    // A missing binding reads as an empty string from the map and so fails here under its own
    // name.
    EXPECT_EQ(bound[n + ":443"], renewed) << n;
    EXPECT_EQ(LoadRenewalConf((Data / "renewal" / (n + ".conf")).string()).Thumbprint, renewed);
  }
  // The replaced certificates must be gone from the store, not merely unbound.
  const auto store = kvtest::StoreThumbprints(Data.string());
  for (const auto& [n, old] : first)
    EXPECT_EQ(std::find(store.begin(), store.end(), old), store.end()) << n << " kept its old one";
}
