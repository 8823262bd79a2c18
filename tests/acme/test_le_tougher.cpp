// A CA that lost its accounts, is busy, rejects nonces, offers no usable challenge or keeps the
// client waiting: the request recovers where it can and otherwise ends soon and says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "AcmeTestSupport.h"
#include "KVLEClasses.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;

// Runs whole certificate requests against the fixture's test CA while it misbehaves in a chosen
// way. Each test first places an account key in the work folder; a fault has to be arranged on the
// CA before the client call that is to meet it. The client is then driven step by step or through
// RunRequest, and the outcome is read from three sides: the CA's counters and its list of
// violations, the client's own state, and the files and configuration left on disk.
class LETougher : public AcmeFixture {};

TEST_F(LETougher, AnAccountTheCALostIsRegisteredAgainOnce) {
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->DirectoryURL(), "lost.test", false);
  le->New_acct();
  const std::string firstAccount = le->AcctId();
  mCA->ForgetAccounts();
  // The two steps are called by hand so that the accounts can vanish between them: the client
  // still signs with a key id that the CA no longer knows.
  le->New_order();
  ASSERT_EQ(Violations(), "kid names no account on /dir-api/order-plz\n")
      << "the one refusal is the lost account";
  // Nothing else was called after New_order, so that call alone recovered and carried the request
  // on to the written certificate.
  EXPECT_TRUE(FileExists(mWork + "lost_test.crt"));
  EXPECT_NE(le->AcctId(), firstAccount);
  EXPECT_EQ(ParseIni(Config())["LE"]["acct_id"], le->AcctId());
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 2);

  // Lost again within the same request: no second registration, the CA's refusal ends it.
  auto again = NewClient(mCA->DirectoryURL(), "lost.test", false);
  again->New_acct();
  // Two refusals are lined up: the first sets off the one new registration, the second meets the
  // repeated order.
  mCA->InjectProblem(AcmeStep::Order, 400, "accountDoesNotExist", "gone", 2);
  const std::string msg = Message([&] { again->New_order(); });
  // rfind with position 0 only tests the start of the text, so what follows the code is left open.
  EXPECT_EQ(msg.rfind("TKVLetsEncrypt.New_Order: Error code 400: ", 0), 0u) << msg;
  // Two registrations from the first client, one from this New_acct and one after the refusal make
  // 4; a further attempt would make 5.
  EXPECT_EQ(mCA->Count(AcmeStep::Account), 4);
}

TEST_F(LETougher, ABusyCAIsAskedAgainAfterItsRetryAfter) {
  PlaceAccountKey(mWork);
  struct Case {
    AcmeStep step;
    int status;
  } cases[] = {{AcmeStep::Order, 503}, {AcmeStep::Finalize, 429}, {AcmeStep::Certificate, 503}};
  for (const auto& c : cases) {
    // The CA's counters run on through the whole test, so each case compares against its own
    // starting value.
    const int before = mCA->Count(c.step);
    mCA->InjectAnswerWithHeaders(c.step, c.status,
                                 R"({"type":"urn:ietf:params:acme:error:rateLimited"})",
                                 {{"Retry-After", "1"}});
    auto le = NewClient(mCA->DirectoryURL(), "busy.test", false);
    RunRequest(*le);
    EXPECT_NE(le->ResultFiles(), nullptr) << c.status;
    EXPECT_EQ(mCA->Count(c.step) - before, 2) << c.status;  // refused once, then answered
  }
  // Without Retry-After the answer stands.
  mCA->InjectAnswer(AcmeStep::Finalize, 503, "down for maintenance");
  auto le = NewClient(mCA->DirectoryURL(), "busy.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.LE_aux_finalize: Error code 503: down for maintenance");
  ASSERT_EQ(Violations(), "");
}

TEST_F(LETougher, BadNoncesAreRetriedWithTheNonceTheAnswerCarries) {
  PlaceAccountKey(mWork);
  mCA->RejectNextNonces(15);
  auto le = NewClient(mCA->DirectoryURL(), "nonces.test", true);
  RunRequest(*le);
  ASSERT_EQ(Violations(), "");
  EXPECT_TRUE(FileExists(mWork + "nonces_test.crt"));
  // One nonce was fetched for the whole request: every later one came with an answer.
  EXPECT_EQ(mCA->Count(AcmeStep::Nonce), 1);
  // The client's own count has to agree with the CA's, so a fetch that only one side noticed would
  // show up.
  EXPECT_EQ(le->Nonces().Fetched(), 1);
}

TEST_F(LETougher, AnAuthorizationWithoutHttp01EndsAtOnceNamingWhatIsOffered) {
  PlaceAccountKey(mWork);
  mCA->InjectAnswer(
      AcmeStep::Authz, 200,
      R"({"status":"pending","identifier":{"type":"dns","value":"nohttp.test"},"challenges":[{"type":"dns-01","url":"https://x/1","token":"t"},{"type":"tls-alpn-01","url":"https://x/2","token":"t"}]})");
  auto le = NewClient(mCA->DirectoryURL(), "nohttp.test", false);
  bool prompted = false;
  // The assignment is also the return value: a call records itself and answers true, so a wrong
  // prompt would not stop the request by itself.
  le->SetOnReceiveChallenge([&](const std::string&) { return prompted = true; });
  EXPECT_EQ(Message([&] { RunRequest(*le); }),
            "TKVLetsEncrypt.LE_aux_authz_v3: The authorization for \"nohttp.test\" offers no "
            "http-01 challenge, only: dns-01, tls-alpn-01");
  EXPECT_FALSE(prompted);
  EXPECT_EQ(mCA->Count(AcmeStep::Order), 1);
}

TEST_F(LETougher, SeveralNamesGoIntoTheOrderAndTheRequest) {
  PlaceAccountKey(mWork);
  // The list mixes a comma with a space and a plain space, so both separators are covered.
  auto le = NewClient(mCA->DirectoryURL(), "first.test, second.test third.test", true);
  le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  RunRequest(*le);
  ASSERT_EQ(Violations(), "");
  // Beside the three given names stands a www form of the first one only.
  EXPECT_EQ(mCA->LastCSRNames(), (std::vector<std::string>{"first.test", "second.test",
                                                           "third.test", "www.first.test"}));
  ASSERT_NE(le->ResultFiles(), nullptr);
  EXPECT_EQ(le->ResultFiles()->Certificate, mWork + "first_test.crt");
  // This is the PKCS#8 label, the same for every algorithm; a file with "BEGIN EC PRIVATE KEY"
  // would not match.
  const std::string key = ReadFileText(mWork + "first_test_private.pem");
  EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(FileMode(mWork + "first_test_private.pem"), 0600u);
  EXPECT_EQ(ParseIni(Config())["LE"]["key_type"], "ecdsa-p256");

  // Base mode keeps one domain.
  auto base = NewClient(mCA->BaseURL(), "first.test second.test", false);
  EXPECT_EQ(Message([&] { RunRequest(*base); }),
            "TKVLetsEncrypt.New_acct: The domain name is not a host name: \"first.test "
            "second.test\"");
}

TEST_F(LETougher, AbortEndsAPauseAndATransferWithinASecond) {
  PlaceAccountKey(mWork);
  struct Case {
    std::string what;
    // A function rather than a value, so that each fault is switched on only when its own case
    // starts.
    std::function<void()> arrange;
  } cases[] = {
      {"the poll pause", [&] { mCA->SetAsyncFinalize(true, 1000); }},
      {"a stalled answer", [&] { mCA->SetStall("/dir-api/order-plz", 60000); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto le = NewClient(mCA->DirectoryURL(), "abort.test", false);
    le->SetSleepTime(95000);  // the poll pause of a slow CA
    le->SetMaxRetries(18);
    // Written by the stopper thread and polled by the request through the callback, hence atomic.
    std::atomic<bool> stop{false};
    le->SetOnCheckAborted([&] { return stop.load(); });
    Clock::time_point stopped;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      stopped = Clock::now();
      stop = true;
    });
    // The text is not compared. The wrapper keeps an exception from leaving the loop before the
    // join, since destroying a thread that is still joinable terminates the process.
    Message([&] { RunRequest(*le); });
    const Clock::time_point ended = Clock::now();
    // The join also orders the stopper's write to the plain variable stopped before the read
    // below.
    stopper.join();
    // Generous: far below the pause or the stall, which the request did not sit out.
    EXPECT_LT(std::chrono::duration<double>(ended - stopped).count(), 5.0) << c.what;
    EXPECT_EQ(le->ResultFiles(), nullptr) << c.what;
    // Both settings are reset whichever case ran; otherwise the slow finalize of the first case
    // would carry over into the second.
    mCA->SetStall("", 0);
    mCA->SetAsyncFinalize(false);
  }
}
