// The machine's SSL binding table read from any file: the listing the window shows gives five
// quoted fields a row, and the table survives a change: after the first binding of each kind
// is deleted, the rest lists as before and every line that could not be read is kept.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "FuzzSupport.h"
#include "KV.Common.Hash.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVHSysUtils.h"
#include "KVHttpSslConfig.h"
#include "KVMachineStore.h"

namespace {

// One enumerated binding: its record as returned, the pointed-to parts copied, and its bytes.
struct TEntry {
  std::vector<uint64_t> buffer;  // the set record and what it points to
  std::string text;              // every field, for comparison
};

std::string Str(const char* s) {
  return s ? std::string("+") + s : std::string("-");
}

std::string ParamText(const kv::HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
  std::string t;
  const auto* h = static_cast<const uint8_t*>(p.pSslHash);
  t += kv::BytesToHex(h, p.pSslHash ? p.SslHashLength : 0) + "|";
  t += kv::GUIDToString(p.AppId) + "|" + Str(p.pSslCertStoreName) + "|";
  t += std::to_string(p.DefaultCertCheckMode) + "|" +
       std::to_string(p.DefaultRevocationFreshnessTime) + "|" +
       std::to_string(p.DefaultRevocationUrlRetrievalTimeout) + "|";
  t += Str(p.pDefaultSslCtlIdentifier) + "|" + Str(p.pDefaultSslCtlStoreName) + "|" +
       std::to_string(p.DefaultFlags);
  return t;
}

std::vector<TEntry> List(kv::HTTP_SERVICE_CONFIG_ID id) {
  std::vector<TEntry> entries;
  for (uint32_t token = 0;; ++token) {
    kv::HTTP_SERVICE_CONFIG_SSL_QUERY ipQuery{};
    kv::HTTP_SERVICE_CONFIG_SSL_SNI_QUERY sniQuery{};
    ipQuery.QueryDesc = sniQuery.QueryDesc = kv::HttpServiceConfigQueryNext;
    ipQuery.dwToken = sniQuery.dwToken = token;
    const void* query = id == kv::HttpServiceConfigSSLCertInfo
                            ? static_cast<const void*>(&ipQuery)
                            : static_cast<const void*>(&sniQuery);
    const uint32_t querySize =
        id == kv::HttpServiceConfigSSLCertInfo ? sizeof ipQuery : sizeof sniQuery;
    uint32_t needed = 0;
    uint32_t rc = kv::HttpQueryServiceConfiguration(nullptr, id, query, querySize, nullptr, 0,
                                                    &needed, nullptr);
    if (rc == 259) break;
    FUZZ_CHECK(rc == 122);
    TEntry e;
    e.buffer.assign((needed + 7) / 8, 0);
    rc = kv::HttpQueryServiceConfiguration(nullptr, id, query, querySize, e.buffer.data(), needed,
                                           &needed, nullptr);
    FUZZ_CHECK(rc == 0);
    if (id == kv::HttpServiceConfigSSLCertInfo) {
      const auto* set = reinterpret_cast<const kv::HTTP_SERVICE_CONFIG_SSL_SET*>(e.buffer.data());
      FUZZ_CHECK(set->KeyDesc.pIpPort != nullptr);
      const sockaddr* a = set->KeyDesc.pIpPort;
      FUZZ_CHECK(a->sa_family == AF_INET || a->sa_family == AF_INET6);
      e.text = std::string(reinterpret_cast<const char*>(a),
                           a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      e.text += "|" + ParamText(set->ParamDesc);
    } else {
      const auto* set =
          reinterpret_cast<const kv::HTTP_SERVICE_CONFIG_SSL_SNI_SET*>(e.buffer.data());
      FUZZ_CHECK(set->KeyDesc.Host != nullptr);
      const auto& sin = reinterpret_cast<const sockaddr_in&>(set->KeyDesc.IpPort);
      e.text = std::string(set->KeyDesc.Host) + "|" + std::to_string(sin.sin_port) + "|" +
               ParamText(set->ParamDesc);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Lines a save keeps: every non-empty line but the table's header line.
size_t TableLines(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    auto [line, rest] = kvfuzz::CutAt(text, '\n');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line != "# KVCertificateManager HTTP SSL configuration, version 1") ++n;
    if (rest.data() == nullptr) break;
    text = rest;
  }
  return n;
}

void CheckListing(bool ip) {
  std::vector<std::string> rows;
  try {
    if (ip)
      kv::QuerySSLStoreIPAddr(&rows);
    else
      kv::QuerySSLStoreHost(&rows);
  } catch (const kv::Exception& e) {
    FUZZ_CHECK(!e.Message().empty());
  }
  for (const std::string& row : rows) FUZZ_CHECK(kv::SplitCommaText(row).size() == 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh root each time, so no table read before can stand in for this one.
  static unsigned counter = 0;
  const std::string root = kvfuzz::ScratchDir() + "/root" + std::to_string(counter++);
  std::filesystem::create_directories(root + "/httpsys");
  const std::string table = root + "/httpsys/sslbindings.conf";
  kvfuzz::WriteScratchFile(table, data, size);
  kv::SetMachineDataRoot(root);

  CheckListing(true);
  CheckListing(false);

  const std::vector<TEntry> ip = List(kv::HttpServiceConfigSSLCertInfo);
  const std::vector<TEntry> sni = List(kv::HttpServiceConfigSslSniCertInfo);
  size_t deleted = 0;
  if (!ip.empty()) {
    const uint32_t rc = kv::HttpDeleteServiceConfiguration(
        nullptr, kv::HttpServiceConfigSSLCertInfo, ip[0].buffer.data(),
        static_cast<uint32_t>(ip[0].buffer.size() * 8), nullptr);
    FUZZ_CHECK(rc == 0);
    ++deleted;
  }
  if (!sni.empty()) {
    const auto* set =
        reinterpret_cast<const kv::HTTP_SERVICE_CONFIG_SSL_SNI_SET*>(sni[0].buffer.data());
    const uint32_t rc = kv::HttpDeleteServiceConfiguration(
        nullptr, kv::HttpServiceConfigSslSniCertInfo, set,
        static_cast<uint32_t>(sni[0].buffer.size() * 8), nullptr);
    // A host that the calls cannot name (a blank or control character, too long) stays.
    bool nameable = std::strlen(set->KeyDesc.Host) > 0 && std::strlen(set->KeyDesc.Host) <= 255;
    for (const char* c = set->KeyDesc.Host; *c; ++c)
      nameable = nameable && static_cast<unsigned char>(*c) > 32 && *c != 127;
    // A host with a zero (escaped or not) is cut there by the calls' C text: not found so.
    const std::string_view table = kvfuzz::AsText(data, size);
    const bool zeroInHost =
        table.find("%00") != std::string_view::npos || table.find('\0') != std::string_view::npos;
    FUZZ_CHECK(rc == (nameable ? 0u : 87u) || (rc == 2 && zeroInHost));
    if (rc == 0) ++deleted;
  }
  if (deleted > 0) {
    const std::vector<TEntry> ip2 = List(kv::HttpServiceConfigSSLCertInfo);
    const std::vector<TEntry> sni2 = List(kv::HttpServiceConfigSslSniCertInfo);
    const size_t ipGone = ip.empty() ? 0 : 1;
    const size_t sniGone = sni.size() - sni2.size();
    FUZZ_CHECK(ip2.size() + ipGone == ip.size());
    FUZZ_CHECK(sniGone <= 1);
    for (size_t i = 0; i < ip2.size(); ++i) FUZZ_CHECK(ip2[i].text == ip[i + ipGone].text);
    for (size_t i = 0; i < sni2.size(); ++i) FUZZ_CHECK(sni2[i].text == sni[i + sniGone].text);
    const std::string before(kvfuzz::AsText(data, size));
    FUZZ_CHECK(TableLines(kvfuzz::ReadScratchFile(table)) + deleted == TableLines(before));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
