// The ACME directory of a CA (RFC 8555 section 7.1.1): the endpoints it names.
#pragma once

#include <string>

#include "KVLEDirectoryInfo.h"

namespace kv {

// The endpoints an RFC 8555 directory names.
struct TKVLEDirectory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  // "meta": {"externalAccountRequired": true}: a new account needs an external account binding.
  bool ExternalAccountRequired = false;
  // The renewal information endpoint and the profiles it offers.
  TKVLEDirectoryInfo Info;
};

// The endpoints of the directory answer `ABody` read from `AURL`. Raises EKVLEException
// "TKVLetsEncrypt.ReadDirectory: ..." when the body is no JSON object or an endpoint is
// missing, empty or not an https URL.
TKVLEDirectory ParseACMEDirectory(const std::string& AURL, const std::string& ABody);

}  // namespace kv
