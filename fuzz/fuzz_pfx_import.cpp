// PKCS#12 import over any bytes. Input: one byte N, then N % 33 bytes of password, then the
// file. The import gives sound certificates or raises EOSError (86, 13) or, for a file asking for
// too many iterations, Exception; nothing else. Certificates that carry a key come last.
#include "FuzzSupport.h"
#include "KV.Common.RTL.h"
#include "KVMachineStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(data[0] % 33, size - 1);
  const std::string password(reinterpret_cast<const char*>(data + 1), n);
  const kv::TBytes pfx(data + 1 + n, data + size);
  try {
    auto store = kv::TPfxCertStore::Import(pfx, password);
    const auto& certs = store->Certificates();
    bool keys = false;
    for (size_t i = 0; i < certs.size(); ++i) {
      FUZZ_CHECK(certs[i] != nullptr);
      FUZZ_CHECK(certs[i]->CarriesPrivateKey() || !keys);
      keys = keys || certs[i]->CarriesPrivateKey();
      auto again =
          kv::TMachineCertificate::Parse(certs[i]->Encoded().data(), certs[i]->Encoded().size());
      FUZZ_CHECK(again && again->Thumbprint() == certs[i]->Thumbprint());
      (void)certs[i]->SimpleDisplayName(false);
    }
  } catch (const kv::EOSError& e) {
    FUZZ_CHECK(e.ErrorCode() == 86 || e.ErrorCode() == 13);
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(e.Message().find("iterations") != std::string::npos);
  }
  return 0;
}
