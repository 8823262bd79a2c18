// The toolkit's PEM certificate readers over any file: the certificate reader, the converter
// to DER (whose output the store reads as one certificate) and the key-and-certificate loader
// give a result or EKVOpenSSLException.
#include <filesystem>

#include "FuzzSupport.h"
#include "KV.OpenSSL.h"
#include "KVMachineStore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::InitOpenSSL();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = kvfuzz::ScratchDir() + "/cert.pem";
  const std::string der = kvfuzz::ScratchDir() + "/cert.cer";
  kvfuzz::WriteScratchFile(file, data, size);
  X509* x509 = kv::NewX509();
  bool read = false;
  try {
    kv::ReadX509PEMFile(file, x509);
    read = true;
  } catch (const kv::EKVOpenSSLException& e) {
    FUZZ_CHECK(e.Message().find("[PEM] Unable to read certificate") != std::string::npos);
  }
  kv::X509Ptr owned(x509);

  std::filesystem::remove(der);
  try {
    kv::TX509CertificateConverter::ConvertPEMToDER(file, der);
    FUZZ_CHECK(read);
    const std::string bytes = kvfuzz::ReadScratchFile(der);
    // What the toolkit wrote, the store reads (a certificate it decoded re-encodes soundly).
    auto cert = kv::TMachineCertificate::Parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size());
    FUZZ_CHECK(cert != nullptr);
  } catch (const kv::EKVOpenSSLException& e) {
    FUZZ_CHECK(!e.Message().empty());
    FUZZ_CHECK(!read || e.Message().find("Unable to write certificate") != std::string::npos);
  }

  // The same file as both the key and the certificate of a certificate object.
  kv::TX509Certificate both(nullptr);
  try {
    both.LoadFromPEMFile(file, file);
    FUZZ_CHECK(both.Key() != nullptr && both.X509() != nullptr);
  } catch (const kv::EKVOpenSSLException& e) {
    FUZZ_CHECK(!e.Message().empty());
  }
  return 0;
}
