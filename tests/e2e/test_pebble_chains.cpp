// The preferred chain against Pebble with an alternate root (PEBBLE_ALTERNATE_ROOTS): the
// certificate's chain verifies to the root chosen by its name, and only to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "KV.HTTP.Client.h"
#include "KVLEChains.h"
#include "KVLEClasses.h"
#include "PebbleEnvironment.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Issues one name twice from a Pebble of its own that offers a second root, first with no
// preferred chain and then with the name of root 1, and lets openssl verify each result against
// both roots. The alternate root is set in the Pebble process's environment, so the shared
// instance cannot be used. Root fetches the roots over the management listener and Subject gives
// the name to prefer. The default CA file is shared by the whole program: SetUp points it at this
// Pebble and TearDown points it back.
class PebbleChains : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    base = PebbleEnvironment::RunDir() /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(base / "pebble");
    try {
      pebble = std::make_unique<PebbleServer>(base / "pebble", 0,
                                              std::vector<std::string>{"PEBBLE_ALTERNATE_ROOTS=1"});
    } catch (const std::exception& e) {
      FAIL() << "Pebble could not be started: " << e.what();
    }
    kv::TKVHTTPClient::SetDefaultCAFile(pebble->ListenerCAFile());
  }
  void TearDown() override {
    pebble.reset();
    // The shared Pebble is null when it failed to start; SetUp has then failed too, but TearDown
    // still runs.
    if (PebbleEnvironment::Pebble() != nullptr)
      kv::TKVHTTPClient::SetDefaultCAFile(PebbleEnvironment::Pebble()->ListenerCAFile());
  }

  // Pebble's root number `n` from its management listener, written to a file.
  std::string Root(int n) {
    // The client gets no CA here, so this works only after SetUp has set the default CA file.
    kv::TKVHTTPClient client;
    const std::string url = "https://127.0.0.1:" + std::to_string(pebble->Ports().management) +
                            "/roots/" + std::to_string(n);
    EXPECT_TRUE(client.Get(url)) << url << ": " << client.ErrorMessage();
    const fs::path file = base / ("root" + std::to_string(n) + ".pem");
    std::ofstream(file) << client.DataAsString();
    return file.string();
  }

  std::string Subject(const std::string& pemFile) {
    std::string out;
    EXPECT_TRUE(RunCommand("openssl x509 -noout -subject -nameopt multiline -in " + pemFile, out));
    // Searching for '=' from the label on skips the one in "subject=": a line "commonName   = Some
    // Root" gives "Some Root". Without a common name the result is empty, which the test refuses.
    const size_t cn = out.find("commonName");
    if (cn == std::string::npos) return {};
    std::string name = out.substr(out.find('=', cn) + 1);
    name = name.substr(name.find_first_not_of(' '));
    return name.substr(0, name.find('\n'));
  }

  fs::path base;
  std::unique_ptr<PebbleServer> pebble;
};

}  // namespace

TEST_F(PebbleChains, ThePreferredChainVerifiesToTheChosenRootOnly) {
  const std::string root0 = Root(0), root1 = Root(1);
  const std::string name1 = Subject(root1);
  ASSERT_FALSE(name1.empty());
  // Two roots of the same name would leave the preference nothing to choose by.
  ASSERT_NE(name1, Subject(root0));

  for (const auto& [preferred, want, other] :
       {std::tuple{std::string(), root0, root1}, std::tuple{name1, root1, root0}}) {
    SCOPED_TRACE(preferred.empty() ? std::string("default chain") : preferred);
    // Each pass has its own folders, so the second request does not find the first one's account,
    // key or certificate.
    const fs::path dir = base / (preferred.empty() ? "default" : "preferred");
    kv::TKVLERequest request;
    request.AcmeURL = pebble->DirectoryURL();
    request.AcctEmail = "admin@kvtest.example";
    request.Domain = "chain.kvtest.example";
    request.WorkingDir = (dir / "work").string();
    request.ChallengeDir = (dir / "challenge").string();
    request.KeyType = kv::TKVCertKeyType::ECDSAP256;
    request.SleepTime = 1000;
    request.PreferredChain = preferred;
    fs::create_directories(request.WorkingDir);
    fs::create_directories(request.ChallengeDir);
    pebble->WebServer().SetFolder(request.ChallengeDir);
    kv::TKVLEOutcome outcome;
    ASSERT_NO_THROW(outcome = kv::RunLERequest(request));
    ASSERT_TRUE(outcome.Issued);
    std::string out;
    // The chain file is passed as untrusted: it can only supply intermediates, and the root file
    // alone decides the trust.
    EXPECT_TRUE(OpenSSLVerify(want, outcome.Files.Chain, outcome.Files.Certificate, out)) << out;
    EXPECT_FALSE(OpenSSLVerify(other, outcome.Files.Chain, outcome.Files.Certificate, out))
        << "verified to the other root as well";
  }
}
