// Many bound endpoints moved to new certificates in one change of the binding table.
#include <memory>

#include "KV.Common.RTL.h"
#include "KVHSysUtils.h"
#include "KVHttpSslConfig.h"

namespace kv {

void RebindCertificates(const std::vector<TRebinding>& bindings) {
  if (bindings.empty()) return;
  // The records and what they point to, kept until the call returns.
  std::vector<sockaddr_storage> addresses(bindings.size());
  std::vector<HTTP_SERVICE_CONFIG_SSL_SET> ipSets;
  std::vector<HTTP_SERVICE_CONFIG_SSL_SNI_SET> sniSets;
  // updates keeps pointers to the elements of ipSets and sniSets, so neither vector may move them
  // while the loop runs. Each reserves room for the whole input because one kind alone can take
  // every entry.
  ipSets.reserve(bindings.size());
  sniSets.reserve(bindings.size());
  std::vector<HTTP_SERVICE_CONFIG_UPDATE> updates;
  updates.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    const TRebinding& b = bindings[i];
    HTTP_SERVICE_CONFIG_SSL_PARAM p{};
    p.SslHashLength = static_cast<uint32_t>(b.Hash.size());
    p.pSslHash = b.Hash.data();
    p.AppId = b.AppId;
    // The store name and the hash are borrowed from bindings, not copied, so the caller's vector
    // must stay unchanged until the update call returns.
    p.pSslCertStoreName = b.StoreName.c_str();
    if (b.HostName.empty()) {
      addresses[i] = StringToSockAddr(b.Endpoint);
      HTTP_SERVICE_CONFIG_SSL_SET set{};
      set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&addresses[i]);
      set.ParamDesc = p;
      ipSets.push_back(set);
      updates.push_back({HttpServiceConfigSSLCertInfo, &ipSets.back(), sizeof set});
    } else {
      HTTP_SERVICE_CONFIG_SSL_SNI_SET set{};
      set.KeyDesc.IpPort = MakeWildcardSockAddr(b.Port);
      set.KeyDesc.Host = b.HostName.c_str();
      set.ParamDesc = p;
      sniSets.push_back(set);
      updates.push_back({HttpServiceConfigSslSniCertInfo, &sniSets.back(), sizeof set});
    }
  }
  const uint32_t rc = HttpUpdateServiceConfigurations(updates.data(), updates.size());
  if (rc == 0) return;
  // CheckHttpApiResult raises for every code except 0 and 183. The raise after it therefore turns
  // 183 into an error here instead of a silent return.
  CheckHttpApiResult(rc, "BindCertificate");
  RaiseOSError(rc);
}

}  // namespace kv
