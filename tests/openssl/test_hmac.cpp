// Keyed digests through the bound library, and the wipe of a secret.
#include <gtest/gtest.h>

#include "KV.OpenSSL.h"
#include "KVTestSupport.h"

using namespace kv;

using kvtest::Hex;

// RFC 4231, test cases 2 (a short key) and 6 (a key longer than the block).
TEST(HMACDigest, MatchesTheTestVectorsOfRFC4231) {
  InitOpenSSL();
  const std::string longKey(131, '\xaa');
  const std::string longData = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char* digest;
    std::string key, data, mac;
  } cases[] = {
      {"SHA256", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"SHA384", "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
       "ab21649"},
      {"SHA512", "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"SHA256", longKey, longData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Hex(HMACDigest(c.digest, c.key, c.data)), c.mac) << c.digest;
  // An empty key is a key of zero bytes (RFC 2104 pads it with zeros).
  EXPECT_EQ(Hex(HMACDigest("SHA256", "", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HMACDigest, AnUnknownDigestIsRefused) {
  InitOpenSSL();
  try {
    HMACDigest("NO-SUCH-DIGEST", "k", "d");
    FAIL() << "nothing raised";
  } catch (const EKVOpenSSLException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[OpenSSL] Unknown digest \"NO-SUCH-DIGEST\"", 0), 0u)
        << e.what();
  }
}

TEST(CleanseSecret, OverwritesAndEmpties) {
  InitOpenSSL();
  std::string secret = "hmac key";
  const char* data = secret.data();
  const size_t size = secret.size();
  CleanseSecret(secret);
  EXPECT_TRUE(secret.empty());
  // The string keeps its buffer (short-string or heap): the bytes there are gone.
  EXPECT_EQ(secret.data(), data);
  EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}
