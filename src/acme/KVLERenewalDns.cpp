/*
 * Carries the dns-01 settings between a TKVRenewalDns and a key/value store that the caller
 * reaches through callbacks, so no file is touched here. An empty provider stands for http-01 and
 * makes writing, reading and checking return at once. Reading validates just the two numbers; the
 * texts are judged by CheckRenewalDns, which the caller runs separately. Failures leave as
 * EKVRenewalException.
 */
#include "KVLERenewalDns.h"

#include <algorithm>
#include <cstdlib>

#include "KVLERenewalConf.h"

namespace kv {
namespace {

[[noreturn]] void Fail(const std::string& AText) {
  throw EKVRenewalException(AText);
}

void CheckValue(const std::string& AWhat, const std::string& AValue) {
  // The unsigned char parameter matters: as signed chars, UTF-8 bytes would be negative and count
  // as control characters. An empty value passes, which the optional zone and resolver rely on.
  if (std::any_of(AValue.begin(), AValue.end(),
                  [](unsigned char c) { return c <= ' ' || c == 127; }))
    Fail("The dns-01 " + AWhat + " \"" + AValue + "\" holds a blank or control character");
}

void CheckPath(const std::string& AWhat, const std::string& AValue) {
  // Has to come first, since front() on an empty string is undefined.
  if (AValue.empty()) Fail("The dns-01 " + AWhat + " is missing");
  if (AValue.front() != '/')
    Fail("The dns-01 " + AWhat + " \"" + AValue + "\" is not an absolute path");
  if (std::any_of(AValue.begin(), AValue.end(),
                  [](unsigned char c) { return c < ' ' || c == 127; }))
    Fail("The dns-01 " + AWhat + " holds a control character");
}

long Number(const std::string& AKey, const std::string& AText, long AMin, long AMax,
            long ADefault) {
  if (AText.empty()) return ADefault;
  char* end = nullptr;
  const long value = std::strtol(AText.c_str(), &end, 10);
  // "x" leaves end at the start of the text and "53x" leaves it at the "x", so both fail here. A
  // number too big for long comes back as LONG_MAX and fails the range.
  if (*end != '\0' || value < AMin || value > AMax)
    Fail("\"" + AKey + "\" of dns-01 is not a number from " + std::to_string(AMin) + " to " +
         std::to_string(AMax));
  return value;
}

}  // namespace

void WriteRenewalDns(const TKVRenewalDns& ADns,
                     const std::function<void(const char*, const std::string&)>& ASet) {
  if (ADns.Provider.empty()) return;
  ASet("provider", ADns.Provider);
  // A missing key reads back as an empty string, so leaving out empty values loses nothing.
  const auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) ASet(key, value);
  };
  optional("server", ADns.Server);
  optional("key_file", ADns.KeyFile);
  optional("key_name", ADns.KeyName);
  optional("hook", ADns.HookPath);
  optional("zone", ADns.Zone);
  optional("resolver", ADns.Resolver);
  ASet("ns_port", std::to_string(ADns.NameServerPort));
  ASet("wait_seconds", std::to_string(ADns.PropagationSeconds));
}

TKVRenewalDns ReadRenewalDns(const std::function<std::string(const char*)>& AGet) {
  TKVRenewalDns dns;
  dns.Provider = AGet("provider");
  if (dns.Provider.empty()) return dns;
  dns.Server = AGet("server");
  dns.KeyFile = AGet("key_file");
  dns.KeyName = AGet("key_name");
  dns.HookPath = AGet("hook");
  dns.Zone = AGet("zone");
  dns.Resolver = AGet("resolver");
  // The range is enforced before the cast, so the port cannot be truncated.
  dns.NameServerPort = static_cast<uint16_t>(Number("ns_port", AGet("ns_port"), 1, 65535, 53));
  dns.PropagationSeconds =
      static_cast<int>(Number("wait_seconds", AGet("wait_seconds"), 1, 3600, 120));
  return dns;
}

void CheckRenewalDns(const TKVRenewalDns& ADns) {
  if (ADns.Provider.empty()) return;
  if (ADns.Provider == "rfc2136") {
    if (ADns.Server.empty()) Fail("The dns-01 server is missing");
    CheckValue("server", ADns.Server);
    CheckPath("key file", ADns.KeyFile);
    CheckValue("key name", ADns.KeyName);
  } else if (ADns.Provider == "hook") {
    CheckPath("hook", ADns.HookPath);
  } else {
    Fail("The dns-01 provider \"" + ADns.Provider + "\" is neither \"rfc2136\" nor \"hook\"");
  }
  CheckValue("zone", ADns.Zone);
  CheckValue("resolver", ADns.Resolver);
  // The type already caps the port at 65535, which leaves 0 to refuse.
  if (ADns.NameServerPort == 0) Fail("The dns-01 name server port is 0");
  if (ADns.PropagationSeconds < 1 || ADns.PropagationSeconds > 3600)
    Fail("The dns-01 wait is not from 1 to 3600 seconds");
}

}  // namespace kv
