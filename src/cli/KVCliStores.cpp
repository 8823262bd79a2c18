/*
 * Helpers that turn command-line text into checked values and look up certificates, expiry and
 * bindings with them. The Checked functions and ParseEndpoint raise EUsage for malformed input,
 * while FindInStore raises EFailed when the certificate is absent. Thumbprints should pass
 * CheckedThumbprint before reaching the lookups, which convert the hex directly.
 */
#include "KVCliStores.h"

#include <arpa/inet.h>

#include <cctype>

#include "KV.Common.RTL.h"
#include "KVCli.h"
#include "KVCliOutput.h"
#include "KVLERenewalConf.h"

namespace kv::cli {

// Matching ignores case but returns the store's own spelling, so "root" gives "Root". The length
// test has to come first, because this form of std::equal reads `name` as far as `n` reaches.
std::string CheckedStoreName(const std::string& name) {
  std::vector<std::string> names;
  EnumSystemStores(&names);
  std::string all;
  for (const std::string& n : names) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return n;
    all += (all.empty() ? "" : ", ") + n;
  }
  throw EUsage("there is no store \"" + name + "\"; the stores are " + all);
}

// Accepts the spaced or colon-separated form and returns plain lower case: "AB:CD" contributes
// "abcd". The length is checked after the separators are dropped.
std::string CheckedThumbprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw EUsage("\"" + text + "\" is no thumbprint (40 hex digits)");
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 40) throw EUsage("\"" + text + "\" is no thumbprint (40 hex digits)");
  return hex;
}

TCertificatePtr FindInStore(const std::string& storeName, const std::string& thumbprint) {
  const TBytes hash = HexToBytes(thumbprint);
  TCertificatePtr cert = OpenSystemStore(storeName, true)->FindBySha1(hash.data(), hash.size());
  if (!cert)
    throw EFailed("The store \"" + storeName + "\" holds no certificate " + thumbprint + ": " +
                  SystemErrorText(0x80092004));
  return cert;
}

}  // namespace kv::cli

namespace kv::cli {
// Failures of any kind give empty fields instead of an exception, so one bad entry cannot abort
// the caller. 20 bytes is the size of a SHA-1 hash.
TCertExpiry ExpiryOf(const std::string& storeName, const std::string& thumbprint) noexcept {
  TCertExpiry e;
  try {
    const TBytes hash = HexToBytes(thumbprint);
    if (storeName.empty() || hash.size() != 20) return e;
    const TCertificatePtr cert =
        OpenSystemStore(storeName, true)->FindBySha1(hash.data(), hash.size());
    if (!cert) return e;
    e.Text = GetExpiryText(cert.get());
    std::tm tm{};
    if (cert->NotAfter(tm)) e.Iso = IsoTime(::timegm(&tm));
  } catch (...) {
  }
  return e;
}
}  // namespace kv::cli

namespace kv::cli {
TDeployEndpoint ParseEndpoint(const std::string& text) {
  const std::string form =
      "\"" + text + "\" is no endpoint: host:port, address:port or [IPv6 address]:port";
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". Refusing
  // colon 0 also guarantees that host.front() below is valid.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) throw EUsage(form);
  const std::string host = text.substr(0, colon), portText = text.substr(colon + 1);
  // Digits only and at most five of them, so std::stol cannot fail or overflow; "99999" passes
  // here and is stopped by the range check.
  if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5)
    throw EUsage("Port numer is not valid: \"" + text + "\"");
  const long port = std::stol(portText);
  if (port < 1 || port > 65535) throw EUsage("Port numer is not valid: \"" + text + "\"");
  in_addr v4{};
  // Bracketed and IPv4 hosts are parsed from the whole text, and errors there are reworded as a
  // usage error. Everything else must be a host name.
  if (host.front() == '[' || ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    try {
      return TDeployEndpoint::FromIpEndpoint(text);
    } catch (const std::exception&) {
      throw EUsage(form);
    }
  }
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!IsHostName(lower)) throw EUsage(form);
  return TDeployEndpoint::FromHostName(lower, static_cast<uint16_t>(port));
}
}  // namespace kv::cli

namespace kv::cli {
CERT_ID HashCertId(const std::string& thumbprint) {
  CERT_ID id;
  id.dwIdChoice = CERT_ID_SHA1_HASH;
  id.HashId = HexToBytes(thumbprint);
  return id;
}

// Returns true when there were problems, which the trust commands turn into exit status 1.
bool ReportProblems(TContext& ctx, const TDeployReport& report) {
  if (report.Ok()) return false;
  std::string text = "The binding stands, but serving it needs attention:";
  for (const std::string& p : report.Problems) text += "\n" + p;
  PrintError(ctx.Err, ctx.Command, text);
  return true;
}

// The result points into `all` and is valid only as long as that vector is; endpoints are compared
// by their text form.
const TBindingInfo* FindBinding(const std::vector<TBindingInfo>& all, const TDeployEndpoint& e) {
  for (const TBindingInfo& b : all)
    if (b.Endpoint.Text() == e.Text()) return &b;
  return nullptr;
}
}  // namespace kv::cli
