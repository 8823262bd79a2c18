// The toolkit's PEM private key reader over any file: a key or EKVOpenSSLException, and a key
// read is written and read back.
#include "FuzzSupport.h"
#include "KV.OpenSSL.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::InitOpenSSL();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = kvfuzz::ScratchDir() + "/key.pem";
  kvfuzz::WriteScratchFile(file, data, size);
  EVP_PKEY* key = kv::NewEVPKey();
  bool read = false;
  try {
    kv::TPEMKeyReader::ReadPrivateKeyPEM(file, key);
    read = true;
  } catch (const kv::EKVOpenSSLException& e) {
    FUZZ_CHECK(e.Message().find("[PEM] Unable to read private key") != std::string::npos);
  }
  kv::EVPKeyPtr owned(key);
  if (read) {
    const std::string again = kvfuzz::ScratchDir() + "/key-again.pem";
    try {
      kv::WritePrivateKeyFile(again, owned.get());
    } catch (const kv::EKVOpenSSLException&) {
      return 0;  // a key of a kind the writer cannot encode
    }
    EVP_PKEY* back = kv::NewEVPKey();
    kv::TPEMKeyReader::ReadPrivateKeyPEM(again, back);  // raises (and fails the run) if unreadable
    kv::FreeEVPKey(back);
  }
  return 0;
}
