// The machine's HTTP SSL configuration: which certificate each HTTPS endpoint presents. The
// records and calls follow the HTTP Server API's configuration interface, so the bindings layer
// above calls them as it would call the system's.
//
// The table lives in <root>/httpsys/sslbindings.conf (root: GetMachineDataRoot()). It is UTF-8
// text, one line per binding, fields separated by one TAB:
//
//   kind  endpoint  hash  app-id  store  check-mode  freshness  url-timeout  ctl-id  ctl-store
//   flags
//
//   kind       "ip" (an IP address and port) or "sni" (a host name and port)
//   endpoint   ip: the address text (0.0.0.0:443, [::]:443); sni: host ":" port
//   hash       the certificate's SHA-1 hash, lower-case hex
//   app-id     the application id, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
//   store, ctl-id, ctl-store   text, '%' followed by two hex digits for '%', TAB, CR, LF and
//              other control characters; empty when none
//   the rest   unsigned decimal numbers
//
// Lines starting with '#' and lines this version cannot read are kept as they are. Every change
// holds the binding-table lock (TBindingTableLock, KVMachineLocks.h: an exclusive flock(2) on
// <root>/httpsys/sslbindings.lock, re-entrant in a thread) and reads the table, so processes that
// change it at the same time never lose each other's changes. A new binding is appended to the
// file as one line and flushed to disk; any other change replaces the whole file through a
// temporary file and a rename. A reader that finds the text ending inside a line (a line being
// appended) reads it again under the lock, so it always sees whole bindings.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "KVGuid.h"

namespace kv {

struct HTTPAPI_VERSION {
  uint16_t HttpApiMajorVersion;
  uint16_t HttpApiMinorVersion;
};

inline constexpr uint32_t HTTP_INITIALIZE_SERVER = 1;
inline constexpr uint32_t HTTP_INITIALIZE_CONFIG = 2;

enum HTTP_SERVICE_CONFIG_ID : uint32_t {
  HttpServiceConfigIPListenList = 0,
  HttpServiceConfigSSLCertInfo = 1,
  HttpServiceConfigUrlAclInfo = 2,
  HttpServiceConfigTimeout = 3,
  HttpServiceConfigCache = 4,
  HttpServiceConfigSslSniCertInfo = 5,
};

enum HTTP_SERVICE_CONFIG_QUERY_TYPE : uint32_t {
  HttpServiceConfigQueryExact = 0,
  HttpServiceConfigQueryNext = 1,
};

struct HTTP_SERVICE_CONFIG_SSL_KEY {
  sockaddr* pIpPort;
};

struct HTTP_SERVICE_CONFIG_SSL_SNI_KEY {
  sockaddr_storage IpPort;  // the IPv4 wildcard address with the port
  const char* Host;
};

struct HTTP_SERVICE_CONFIG_SSL_PARAM {
  uint32_t SslHashLength;
  const void* pSslHash;
  TGUID AppId;
  const char* pSslCertStoreName;  // "MY" when none
  uint32_t DefaultCertCheckMode;
  uint32_t DefaultRevocationFreshnessTime;
  uint32_t DefaultRevocationUrlRetrievalTimeout;
  const char* pDefaultSslCtlIdentifier;
  const char* pDefaultSslCtlStoreName;
  uint32_t DefaultFlags;
};

struct HTTP_SERVICE_CONFIG_SSL_SET {
  HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
  HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};

struct HTTP_SERVICE_CONFIG_SSL_SNI_SET {
  HTTP_SERVICE_CONFIG_SSL_SNI_KEY KeyDesc;
  HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};

struct HTTP_SERVICE_CONFIG_SSL_QUERY {
  HTTP_SERVICE_CONFIG_QUERY_TYPE QueryDesc;
  HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
  uint32_t dwToken;
};

struct HTTP_SERVICE_CONFIG_SSL_SNI_QUERY {
  HTTP_SERVICE_CONFIG_QUERY_TYPE QueryDesc;
  HTTP_SERVICE_CONFIG_SSL_SNI_KEY KeyDesc;
  uint32_t dwToken;
};

// The table's file under the machine data folder.
std::string HttpSslConfigFile();

// Version 1.0 or 2.0 with HTTP_INITIALIZE_CONFIG and/or HTTP_INITIALIZE_SERVER; 87 otherwise.
uint32_t HttpInitialize(HTTPAPI_VERSION version, uint32_t flags, void* reserved);
uint32_t HttpTerminate(uint32_t flags, void* reserved);

// Adds a binding (configuration ids 1 and 5 with their set records). Results: 0; 183 when the
// endpoint is bound already (nothing changes); 1312 when the named store does not hold the
// certificate together with its private key; 87 for a bad record, endpoint, hash (20 bytes) or
// name; 5 and other file errors when the table cannot be written.
uint32_t HttpSetServiceConfiguration(void* serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                     const void* configInformation,
                                     uint32_t configInformationLength, void* overlapped);

// Replaces the binding of the record's endpoint with the record, as one change of the table: a
// reader or a process killed meanwhile sees the old binding or the new one, never none.
// Results: 0; 2 when the endpoint has no binding (nothing changes); 1312, 87 and file errors as
// for HttpSetServiceConfiguration.
uint32_t HttpUpdateServiceConfiguration(void* serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                        const void* configInformation,
                                        uint32_t configInformationLength, void* overlapped);

// One replacement of HttpUpdateServiceConfigurations: a set record of configuration id 1 or 5.
struct HTTP_SERVICE_CONFIG_UPDATE {
  HTTP_SERVICE_CONFIG_ID ConfigId;
  const void* ConfigInformation;
  uint32_t ConfigInformationLength;
};

// Replaces the bindings of the records' endpoints with the records, all of them in one change
// of the table (one whole rewrite under the lock): a reader or a process killed meanwhile sees
// the old bindings or the new ones. Results as for HttpUpdateServiceConfiguration; on any
// failure (2 when an endpoint has no binding, 87 for a bad record or the same endpoint twice)
// nothing changes.
uint32_t HttpUpdateServiceConfigurations(const HTTP_SERVICE_CONFIG_UPDATE* updates, size_t count);

// Removes the binding of the record's endpoint (the parameters are not compared). 2 when the
// endpoint has none; 87 for a bad record.
uint32_t HttpDeleteServiceConfiguration(void* serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                        const void* configInformation,
                                        uint32_t configInformationLength, void* overlapped);

// Copies one binding into `output` as a set record followed by the data its pointers point to.
// Next: entry number `dwToken` of the kind, in the table's order, 259 past the last; entries
// after the first come from the table that entry 0 was read from (for up to a second), so an
// enumeration is consistent while others change the table. Exact: the
// binding of the query's endpoint, 2 when there is none. 122 when `outputLength` is below the
// size needed, which `*returnLength` receives (also on success).
uint32_t HttpQueryServiceConfiguration(void* serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                       const void* input, uint32_t inputLength, void* output,
                                       uint32_t outputLength, uint32_t* returnLength,
                                       void* overlapped);

}  // namespace kv
