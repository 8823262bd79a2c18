// Renewal information (RFC 9773), profiles, IP address identifiers (RFC 8738) and "replaces":
// the pieces on their own, then whole orders against the test CA.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "AcmeTestSupport.h"
#include "KV.HTTP.Client.h"
#include "KVLEChains.h"
#include "KVLEDirectoryInfo.h"
#include "KVLEIdentifiers.h"
#include "KVLEPolling.h"
#include "KVLEProfiles.h"
#include "KVLERenewalInfo.h"

using namespace kvtest;

namespace {

// Tests the pieces of certificate renewal by direct calls, with the current time passed in as a
// number so that results are exact, and then whole orders in which the client's results and notes
// are compared with what the CA recorded. In the order tests the CA is set up and the account key
// placed before RunRequest. A certificate's identifier links the two halves: the client computes
// it, the CA knows it for what it issued, and a later order names it as the one it replaces.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A certificate whose authority key identifier and serial number are the given bytes.
std::unique_ptr<X509, X509Free> CertWith(const std::string& keyIdHex,
                                         const std::string& serialHex) {
  // Neither signed nor named: the identifier rests on the key identifier and the serial number
  // alone.
  std::unique_ptr<X509, X509Free> cert(X509_new());
  BIGNUM* bn = nullptr;
  // With a null pointer BN_hex2bn allocates the number, hence the BN_free. X509_get_serialNumber
  // gives the certificate's own field, which is filled in place and not freed.
  BN_hex2bn(&bn, serialHex.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  aki->keyid = ASN1_OCTET_STRING_new();
  long len = 0;
  // Takes the hex with or without colons, as the tests write both; the buffer is allocated by
  // OpenSSL and freed here once ASN1_OCTET_STRING_set has copied it.
  unsigned char* bytes = OPENSSL_hexstr2buf(keyIdHex.c_str(), &len);
  ASN1_OCTET_STRING_set(aki->keyid, bytes, static_cast<int>(len));
  OPENSSL_free(bytes);
  // The certificate gets an encoded copy, so aki stays with this function, which frees it together
  // with its keyid.
  X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, aki, 0, 0);
  AUTHORITY_KEYID_free(aki);
  return cert;
}

std::time_t Utc(const char* text) {
  std::time_t t = 0;
  EXPECT_TRUE(kv::ParseRFC3339(text, t)) << text;
  return t;
}

}  // namespace

TEST(RenewalInfo, CertificateIdentifierAsTheRFCComputesIt) {
  // RFC 9773 section 4.1's example, and a serial whose top bit asks for a leading zero byte.
  EXPECT_EQ(kv::ARICertIdentifier(
                CertWith("69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4", "87654321")
                    .get()),
            "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // 01 02 encodes to "AQI" and 7F to "fw", joined by a dot. 7F has its top bit clear and stays one
  // byte, while 87654321 above becomes 00 87 65 43 21, hence "AIdlQyE".
  EXPECT_EQ(kv::ARICertIdentifier(CertWith("0102", "7F").get()), "AQI.fw");
  // No authority key identifier: nothing a CA could look up.
  std::unique_ptr<X509, X509Free> bare(X509_new());
  EXPECT_EQ(kv::ARICertIdentifier(bare.get()), "");
}

TEST(RenewalInfo, AnswersTimesAndRetryAfter) {
  const std::time_t now = Utc("2027-01-01T00:00:00Z");
  const kv::TKVARIAnswer a = kv::ParseRenewalInfo(
      R"({"suggestedWindow":{"start":"2027-01-02T04:00:00Z","end":"2027-01-03T04:00:00.250+02:00"},
          "explanationURL":"https://ca.test/why"})",
      "3600", now);
  EXPECT_EQ(a.Window.Start, Utc("2027-01-02T04:00:00Z"));
  // 04:00 at an offset of +02:00 is 02:00 UTC; the fraction of a second is dropped.
  EXPECT_EQ(a.Window.End, Utc("2027-01-03T02:00:00Z"));
  EXPECT_EQ(a.Window.ExplanationURL, "https://ca.test/why");
  EXPECT_EQ(a.NextFetch, now + 3600);

  // Seconds are held between 60 and 86400, so "5" gives 60 and two days give one. A date counts
  // from now: 02:00 minus 00:00 is 7200 seconds.
  struct Case {
    const char* retryAfter;
    std::time_t seconds;
  } cases[] = {
      {"", 6 * 3600},         // none: six hours
      {"soon", 6 * 3600},     // unreadable: as none
      {"5", 60},              // at least a minute
      {"172800", 24 * 3600},  // at most a day
      {"Fri, 01 Jan 2027 02:00:00 GMT", 2 * 3600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kv::ARIRetryAfterSeconds(c.retryAfter, now), c.seconds) << c.retryAfter;

  // Refused are, in turn, a body that is no JSON, a missing end, a start without a time of day,
  // and an end before the start.
  for (const char* body : {
           "not json",
           R"({"suggestedWindow":{"start":"2027-01-02T04:00:00Z"}})",
           R"({"suggestedWindow":{"start":"2027-01-02","end":"2027-01-03T04:00:00Z"}})",
           R"({"suggestedWindow":{"start":"2027-01-03T04:00:00Z","end":"2027-01-02T04:00:00Z"}})",
       }) {
    EXPECT_NE(
        Message([&] { kv::ParseRenewalInfo(body, "", now); }).find("TKVLetsEncrypt.RenewalInfo: "),
        std::string::npos)
        << body;
  }
  // A page that is no https URL is not shown.
  EXPECT_EQ(kv::ParseRenewalInfo(R"({"suggestedWindow":{"start":"2027-01-02T04:00:00Z",
            "end":"2027-01-03T04:00:00Z"},"explanationURL":"ftp://ca.test/why"})",
                                 "", now)
                .Window.ExplanationURL,
            "");
}

TEST(RenewalInfo, ChosenTimeInsideTheWindowOrNow) {
  const std::time_t now = 1000000;
  const kv::TKVARIWindow future{now + 100, now + 200, ""};
  // These replace the random source. It gets the window's length, here 100, and returns a number
  // below it, so the extremes are now + 100 and now + 199; the end itself is not chosen.
  const auto lowest = [](uint64_t) { return uint64_t{0}; };
  const auto highest = [](uint64_t bound) { return bound - 1; };
  EXPECT_EQ(kv::ChooseRenewalTime(future, now, lowest), now + 100);
  EXPECT_EQ(kv::ChooseRenewalTime(future, now, highest), now + 199);
  // With the default source the result varies, so many draws are checked against the bounds, start
  // included and end excluded.
  for (int i = 0; i < 200; ++i) {
    const std::time_t t = kv::ChooseRenewalTime(future, now);
    EXPECT_GE(t, future.Start);
    EXPECT_LT(t, future.End);
  }
  // Begun or past: now.
  EXPECT_EQ(kv::ChooseRenewalTime({now - 10, now + 200, ""}, now, highest), now);
  EXPECT_EQ(kv::ChooseRenewalTime({now - 300, now - 200, ""}, now, highest), now);
}

TEST(OrderIdentifiers, TypesPayloadAndRefusals) {
  struct Case {
    const char* name;
    bool ip;
  } cases[] = {{"192.0.2.10", true}, {"2001:db8::1", true}, {"::1", true},   {"example.com", false},
               {"192.0.2", false},   {"1.2.3.4.5", false},  {"[::1]", false}};
  // Three or five number groups are names here, and the brackets of "[::1]" belong to URLs, not to
  // the address.
  for (const Case& c : cases) EXPECT_EQ(kv::IsIPAddress(c.name), c.ip) << c.name;
  EXPECT_EQ(kv::CanonicalIPAddress("2001:DB8:0:0:0:0:0:1"), "2001:db8::1");

  EXPECT_EQ(
      kv::NewOrderPayloadText({"a.test", "192.0.2.10"}, "", ""),
      R"({"identifiers":[{"type":"dns","value":"a.test"},{"type":"ip","value":"192.0.2.10"}]})");
  EXPECT_EQ(
      kv::NewOrderPayloadText({"a.test"}, "AQI.fw", "tlsserver"),
      R"({"identifiers":[{"type":"dns","value":"a.test"}],"replaces":"AQI.fw","profile":"tlsserver"})");

  // The detail goes into the JSON as it stands, so a quote in it has to come already escaped.
  const auto problem = [](const char* type, const char* detail) {
    return std::string(R"({"type":"urn:ietf:params:acme:error:)") + type + R"(","detail":")" +
           detail + "\"}";
  };
  // A refusal counts when it is about "replaces": status 409 with its own type, or a malformed
  // request whose detail names the field. A rate limit that mentions the word and a server error
  // must not count, or the client would order again for no reason.
  EXPECT_TRUE(kv::IsReplacesRefusal(409, problem("alreadyReplaced", "replaced")));
  EXPECT_TRUE(kv::IsReplacesRefusal(400, problem("malformed", "unknown field \\\"replaces\\\"")));
  EXPECT_FALSE(kv::IsReplacesRefusal(400, problem("malformed", "bad identifiers")));
  EXPECT_FALSE(kv::IsReplacesRefusal(400, problem("rateLimited", "replaces")));
  EXPECT_FALSE(kv::IsReplacesRefusal(500, problem("alreadyReplaced", "")));
}

TEST(OrderProfiles, DirectoryProfilesAndTheChoiceForAddresses) {
  const kv::TKVLEDirectoryInfo info = kv::ParseDirectoryInfo(
      R"({"renewalInfo":"https://ca.test/ari","meta":{"profiles":{
          "classic":"The same profile as always","shortlived":"6 days","":"no name"}}})");
  EXPECT_EQ(info.RenewalInfo, "https://ca.test/ari");
  ASSERT_EQ(info.Profiles.size(), 2u);
  EXPECT_EQ(info.Profiles[0].Name, "classic");
  EXPECT_EQ(info.Profiles[1].Description, "6 days");
  EXPECT_EQ(kv::ParseDirectoryInfo(R"({"renewalInfo":"http://ca.test/ari"})").RenewalInfo, "");

  std::string note;
  // An address without a chosen profile takes "shortlived" when the directory offers it. A named
  // profile wins, a DNS name needs none, and with an empty directory nothing is chosen.
  EXPECT_EQ(kv::ChooseProfile("", {"192.0.2.10"}, info, note), "shortlived");
  EXPECT_NE(note.find("IP address"), std::string::npos);
  EXPECT_EQ(kv::ChooseProfile("classic", {"192.0.2.10"}, info, note), "classic");
  EXPECT_EQ(note, "");
  EXPECT_EQ(kv::ChooseProfile("", {"a.test"}, info, note), "");
  EXPECT_EQ(kv::ChooseProfile("", {"192.0.2.10"}, kv::TKVLEDirectoryInfo{}, note), "");
}

// ---- whole orders against the test CA ---------------------------------------------------------

class AcmeOrders : public AcmeFixture {};

TEST_F(AcmeOrders, AnIPAddressOrderAndItsRequest) {
  // Lifetimes are in seconds: 6 * 24 * 3600 is 518400, which the issued certificate has to show as
  // six days.
  mCA->SetProfiles(
      {{"classic", "90 days", 90L * 24 * 3600}, {"shortlived", "6 days", 6L * 24 * 3600}});
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->DirectoryURL(), "127.0.0.1 ip.example.test", false);
  le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  RunRequest(*le);
  ASSERT_NE(le->ResultFiles(), nullptr) << Violations();
  EXPECT_EQ(Violations(), "");
  EXPECT_EQ(mCA->LastOrderIdentifiers(),
            (std::vector<std::string>{"ip:127.0.0.1", "dns:ip.example.test"}));
  EXPECT_EQ(mCA->LastCSRNames(), (std::vector<std::string>{"127.0.0.1", "ip.example.test"}));
  // The CA offers "shortlived": it is chosen for the address, with a note.
  EXPECT_EQ(mCA->OrderProfiles(), std::vector<std::string>{"shortlived"});
  ASSERT_EQ(le->Notes().size(), 1u);
  EXPECT_NE(le->Notes()[0].find("shortlived"), std::string::npos);

  // The issued certificate names the address as an IP entry and lives six days.
  const std::string pem = ReadFileText(le->ResultFiles()->Certificate);
  // BIO_new_mem_buf reads from pem without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  // Matches IP entries of the certificate, so an address written as a DNS name would not pass.
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_EQ(days, 6);
  X509_free(cert);
}

TEST_F(AcmeOrders, TheProfileAskedForAndTheCAsRefusal) {
  mCA->SetProfiles({{"tlsserver", "45 days", 45L * 24 * 3600}});
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->DirectoryURL(), "profile.test", false);
  le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  le->SetProfile("tlsserver");
  RunRequest(*le);
  ASSERT_NE(le->ResultFiles(), nullptr) << Violations();
  EXPECT_EQ(mCA->OrderProfiles(), std::vector<std::string>{"tlsserver"});
  EXPECT_EQ(le->ProfileUsed(), "tlsserver");

  auto other = NewClient(mCA->DirectoryURL(), "profile.test", false);
  other->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  // Unlike a refused "replaces", a refused profile ends the request; the message carries the CA's
  // own reason behind the client's.
  other->SetProfile("nosuch");
  const std::string message = Message([&] { RunRequest(*other); });
  EXPECT_NE(message.find("refused the profile \"nosuch\": profile \"nosuch\" is not one this CA "
                         "offers"),
            std::string::npos)
      << message;
}

TEST_F(AcmeOrders, ReplacesIsSentAndARefusalOrdersAgainWithoutIt) {
  PlaceAccountKey(mWork);
  auto first = NewClient(mCA->DirectoryURL(), "replace.test", false);
  first->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  RunRequest(*first);
  ASSERT_NE(first->ResultFiles(), nullptr) << Violations();
  const std::string id = mCA->LastIssuedCertId();
  ASSERT_FALSE(id.empty());

  // The right identifier is taken.
  auto second = NewClient(mCA->DirectoryURL(), "replace.test", false);
  second->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  second->SetReplaces(id);
  RunRequest(*second);
  ASSERT_NE(second->ResultFiles(), nullptr) << Violations();
  EXPECT_TRUE(second->Notes().empty());

  // The same identifier again: replaced already. The order goes again without it.
  auto third = NewClient(mCA->DirectoryURL(), "replace.test", false);
  third->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  third->SetReplaces(id);
  third->SetDebugLogEnabled(true);
  RunRequest(*third);
  ASSERT_NE(third->ResultFiles(), nullptr) << Violations();
  // Three clients made four orders: the first without an identifier, the second with it, the third
  // with it and then again without.
  EXPECT_EQ(mCA->OrderReplaces(), (std::vector<std::string>{"", id, id, ""}));
  ASSERT_EQ(third->Notes().size(), 1u);
  EXPECT_NE(third->Notes()[0].find("ordered again without it"), std::string::npos);
  EXPECT_NE(ReadFileText(mWork + "LE.log").find("ordered again without it"), std::string::npos);

  // A CA that takes no "replaces" at all.
  mCA->SetReplacesUnknown(true);
  auto fourth = NewClient(mCA->DirectoryURL(), "replace.test", false);
  fourth->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  // This identifier belongs to the third certificate and has not been replaced yet, so the refusal
  // comes from the CA not knowing the field.
  fourth->SetReplaces(mCA->LastIssuedCertId());
  RunRequest(*fourth);
  ASSERT_NE(fourth->ResultFiles(), nullptr) << Violations();
  EXPECT_EQ(fourth->Notes().size(), 1u);
  EXPECT_EQ(Violations(), "");
}

TEST_F(AcmeOrders, TheCAsRenewalInformationForAnIssuedCertificate) {
  PlaceAccountKey(mWork);
  auto le = NewClient(mCA->DirectoryURL(), "ari.test", false);
  le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  RunRequest(*le);
  ASSERT_NE(le->ResultFiles(), nullptr);
  const long start = 1900000000, end = 1900086400;
  mCA->SetRenewalInfo(true, start, end, "7200", "https://ca.test/incident");
  const kv::TKVLEDirectoryInfo info = kv::FetchDirectoryInfo(mCA->DirectoryURL());
  ASSERT_FALSE(info.RenewalInfo.empty());

  // The client's identifier of the certificate is the one the CA computes for it.
  const std::string pem = ReadFileText(le->ResultFiles()->Certificate);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  const std::string id = kv::ARICertIdentifier(cert.get());
  EXPECT_EQ(id, mCA->LastIssuedCertId());

  kv::TKVHTTPClient client;
  // The time 1000 is passed in, so the next fetch is exactly 8200; 7200 seconds lie between the
  // limits of a minute and a day and stay as they are.
  const kv::TKVARIAnswer a = kv::FetchRenewalInfo(client, info.RenewalInfo, id, 1000);
  EXPECT_EQ(a.Window.Start, start);
  EXPECT_EQ(a.Window.End, end);
  EXPECT_EQ(a.Window.ExplanationURL, "https://ca.test/incident");
  EXPECT_EQ(a.NextFetch, 1000 + 7200);
  EXPECT_NE(Message([&] {
              kv::FetchRenewalInfo(client, info.RenewalInfo, "AQI.fw", 1000);
            }).find("code 404"),
            std::string::npos);
}

TEST(OrderPolling, FirstLookSoonThenBackingOffToThePollInterval) {
  struct Case {
    int32_t first, max;
    std::vector<int32_t> waits;
  } cases[] = {
      {1000, 5000, {1000, 2000, 4000, 5000, 5000}},
      {250, 1000, {250, 500, 1000, 1000}},
      {1000, 20, {20, 20}},  // a poll interval shorter than the first wait
      {0, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    // The wait doubles up to the cap: 1000, 2000, 4000, then 5000 instead of 8000. A cap below the
    // first wait applies at once, and 1 is the least, so polling with zeros does not spin.
    kv::TKVPollBackoff backoff(c.first, c.max);
    for (int32_t want : c.waits) EXPECT_EQ(backoff.Next(), want) << c.first << " " << c.max;
  }
}

TEST(CertificateChains, AlternateLinksAndTheTopIssuer) {
  // Covers a header name in either case, two links in one header parted by a comma, and a blank
  // before rel; "index" links are skipped.
  EXPECT_EQ(
      kv::AlternateChainURLs("Content-Type: application/pem-certificate-chain\r\n"
                             "Link: <https://ca.test/cert/1/alt/1>;rel=\"alternate\"\r\n"
                             "link: <https://ca.test/dir>;rel=\"index\", "
                             "<https://ca.test/cert/1/alt/2>; rel=\"alternate\"\r\n"),
      (std::vector<std::string>{"https://ca.test/cert/1/alt/1", "https://ca.test/cert/1/alt/2"}));
  EXPECT_TRUE(kv::AlternateChainURLs("Link: <https://ca.test/dir>;rel=\"index\"\r\n").empty());
  EXPECT_EQ(kv::ChainTopIssuer("no certificate"), "");
}

TEST_F(AcmeOrders, ThePreferredChainIsTakenFromTheAlternates) {
  mCA->SetAlternateChain(true);
  PlaceAccountKey(mWork);
  // A null note means that the default chain fits what was asked for and nothing needs telling.
  // The name is matched without regard to case, and one that matches no chain is noted but does
  // not fail the order.
  struct Case {
    const char* preferred;
    const char* topIssuer;
    const char* note;
  } cases[] = {
      {"", "KV Test ACME Root", nullptr},
      {"kv test acme alt root", "KV Test ACME Alt Root", "taken from the CA's alternate chains"},
      {"KV Test ACME Root", "KV Test ACME Root", nullptr},  // the default chain matches
      {"Nobody", "KV Test ACME Root", "its default chain was taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    auto le = NewClient(mCA->DirectoryURL(), "chain.test", false);
    le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
    le->SetPreferredChain(c.preferred);
    RunRequest(*le);
    ASSERT_NE(le->ResultFiles(), nullptr) << Violations();
    EXPECT_EQ(kv::ChainTopIssuer(ReadFileText(le->ResultFiles()->FullChain)), c.topIssuer);
    EXPECT_EQ(kv::ChainTopIssuer(ReadFileText(le->ResultFiles()->Chain)), c.topIssuer);
    if (c.note == nullptr) {
      EXPECT_TRUE(le->Notes().empty());
    } else {
      ASSERT_EQ(le->Notes().size(), 1u);
      EXPECT_NE(le->Notes()[0].find(c.note), std::string::npos) << le->Notes()[0];
    }
  }
  EXPECT_EQ(Violations(), "");
}
