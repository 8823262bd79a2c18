// The failures of the ACME client.
#pragma once

#include <string>

#include "KV.Common.RTL.h"

namespace kv {

// Every failure the ACME client detects itself; the message reads
// "TKVLetsEncrypt.<method>: <text>".
class EKVLEException : public Exception {
 public:
  using Exception::Exception;
};

// The user cancelled the request at the challenge prompt.
class EKVLECancelled : public EKVLEException {
 public:
  using EKVLEException::EKVLEException;
};

// Raises EKVLEException "TKVLetsEncrypt.<AMethod>: <AText>".
[[noreturn]] inline void RaiseLEException(const std::string& AMethod, const std::string& AText) {
  throw EKVLEException("TKVLetsEncrypt." + AMethod + ": " + AText);
}

}  // namespace kv
