// The certificate answer of the CA written as the request's result files: an answer either
// replaces every result file together (the first certificate belongs to the pending key) or
// raises EKVLEException and leaves the files of the request before exactly as they were.
#include <filesystem>

#include "FuzzSupport.h"
#include "KV.OpenSSL.h"
#include "KVLEClasses.h"
#include "KVLEResult.h"

namespace {

namespace fs = std::filesystem;

const char* const kOld[] = {
    "web_test.crt", "LE.crt", "web_test-fullchain.pem", "web_test_private.pem", "cert.pem",
    "root.pem",     "key.pem"};

EVP_PKEY* PendingKey() {
  static EVP_PKEY* key = [] {
    kv::InitOpenSSL();
    EVP_PKEY* k = kv::NewEVPKey();
    kv::TPEMKeyReader::ReadPrivateKeyPEM(KV_FUZZ_FIXTURES "/chain-key.pem", k);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EVP_PKEY* key = PendingKey();
  const std::string dir = kvfuzz::ScratchDir() + "/chain/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : kOld) kvfuzz::WriteScratchFile(dir + name, std::string("old ") + name);

  const std::string answer(kvfuzz::AsText(data, size));
  bool committed = false;
  {
    kv::TKVLEResultWriter writer(dir, "web_test", true);
    writer.WritePendingKey(key);
    FUZZ_CHECK(fs::exists(writer.PendingKeyFile()));
    try {
      const kv::TKVLEResultFiles files = writer.Commit("LE_aux_certificate", answer);
      committed = true;
      if (std::getenv("KV_FUZZ_VERBOSE")) std::fprintf(stderr, "committed\n");
      const std::vector<std::string> blocks = kv::SplitPEMCertificates(answer);
      FUZZ_CHECK(!blocks.empty());
      FUZZ_CHECK(kvfuzz::ReadScratchFile(files.Certificate) == blocks[0]);
      std::string chain;
      for (size_t i = 1; i < blocks.size(); ++i) chain += blocks[i];
      FUZZ_CHECK(kvfuzz::ReadScratchFile(files.Chain) == chain);
      FUZZ_CHECK(kvfuzz::ReadScratchFile(files.FullChain) == blocks[0] + chain);
      FUZZ_CHECK(kvfuzz::ReadScratchFile(dir + "cert.pem") == blocks[0]);
      FUZZ_CHECK((fs::status(files.PrivateKey).permissions() & fs::perms::group_all) ==
                 fs::perms::none);
    } catch (const kv::EKVLEException& e) {
      FUZZ_CHECK(e.Message().rfind("TKVLetsEncrypt.LE_aux_certificate: ", 0) == 0);
    }
  }
  if (!committed) {
    for (const char* name : kOld)
      FUZZ_CHECK(kvfuzz::ReadScratchFile(dir + name) == std::string("old ") + name);
  }
  // Nothing of the attempt is left behind: only the result files stay.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(std::find(std::begin(kOld), std::end(kOld), name) != std::end(kOld));
  }
  return 0;
}
