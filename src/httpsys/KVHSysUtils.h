// SSL certificate bindings of the HTTP Server API: its exception and result rule, socket address
// text, and adding, removing and listing the bindings.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KVException.h"
#include "KVFileStamp.h"
#include "KVGuid.h"

namespace kv {

// A failed HTTP Server API or Windows Sockets call. The message names the call and the system
// text of the code, then the details (when given) and an advice line for codes 5, 32 and 183,
// each after CR LF.
class EKVHSysException : public EKVException {
 public:
  EKVHSysException(uint32_t AErrorCode, const std::string& AFunctionName);
  EKVHSysException(uint32_t AErrorCode, const std::string& AFunctionName,
                   const std::string& ADetails);
  const std::string& FunctionName() const noexcept { return mFunctionName; }
  uint32_t ErrorCode() const noexcept { return mErrorCode; }

 private:
  std::string mFunctionName;
  uint32_t mErrorCode;
};

// Returns for 0 and 183; raises Exception "<op> failed: At least one parameter is invalid" for
// 87 and "<op> failed: Certificate is invalid" for 1312; EOSError for any other code.
void CheckHttpApiResult(uint32_t code, const std::string& operation);

// An IPv4 or IPv6 address with an optional port (192.168.1.10:443, [::1]:443) as a zeroed
// 128-byte socket address. Raises EOSError with the socket error code for other text.
sockaddr_storage StringToSockAddr(const std::string& text);
// 0.0.0.0:443, [::]:443; without ":port" for port 0; empty for no address. Raises
// EKVHSysException "WSAAddressToString" for an address that has no text.
std::string SockAddrToString(const sockaddr* address);
// The IPv4 wildcard address 0.0.0.0 with `port`.
sockaddr_storage MakeWildcardSockAddr(uint16_t port);

// Binds an endpoint ("address:port") to the certificate `hash` of `storeName`; an existing
// binding of the endpoint is replaced in one change of the table, so the endpoint is never
// without a binding. Raises on every failure, also of the replacement; a replacement that
// another program keeps undoing raises a text that says so.
void BindCertificate(const std::string& endpoint, const TBytes& hash, const TGUID& appId,
                     const std::string& storeName);
// Binds host name and port (a binding chosen by the server name the client sends).
void BindCertificate(const std::string& hostName, uint16_t port, const TBytes& hash,
                     const std::string& storeName, const TGUID& appId);

// A bound endpoint's new certificate, for RebindCertificates.
struct TRebinding {
  std::string HostName;  // a host-name binding of HostName and Port; empty: an IP binding
  uint16_t Port = 0;
  std::string Endpoint;  // an IP binding's "address:port"
  TBytes Hash;
  TGUID AppId;
  std::string StoreName;
};

// Replaces the certificates of bound endpoints in one change of the binding table: every one
// of them or none. Raises as BindCertificate does for a bad record or certificate, EOSError 2
// when an endpoint has no binding.
void RebindCertificates(const std::vector<TRebinding>& bindings);

// Remove the binding of the endpoint; raise EOSError 2 when it has none.
void UnbindCertificate(const std::string& endpoint, const TBytes& hash,
                       const std::string& storeName);
void UnbindCertificate(const std::string& hostName, uint16_t port, const TBytes& hash,
                       const std::string& storeName);

// What the binding table's file looks like now: a later stamp that is the Same says that the
// bindings did not change in between.
TFileStamp SSLBindingsStamp() noexcept;

// Append one line per binding, in the order the API returns them:
// "endpoint","subject","thumbprint","{APP-ID}","store". Nothing happens without a list. A
// failure midway raises and leaves the lines appended so far. With `endpoint`, only that IP
// binding is asked for (EOSError 2 when it has none).
void QuerySSLStoreIPAddr(std::vector<std::string>* list, const std::string& endpoint = {});
void QuerySSLStoreHost(std::vector<std::string>* list);

}  // namespace kv
