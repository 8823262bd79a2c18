/*
 * Adds, replaces, removes and lists certificate bindings through the HTTP Server API's
 * configuration calls. A bind, unbind or listing first gets the entry points from Api, then opens
 * a THttpConfigSession that must stay open while the calls run. The records it passes only point
 * to the caller's strings and to local addresses, so those have to outlive the call. Binding goes
 * through SetBinding, which turns "already exists" into a replacement. Listing goes through
 * Enumerate, which copies the returned records into TPendingLines and has TBindingLines write the
 * text once the enumeration has ended.
 */
#include "KVHSysUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVHSysHeaders.h"

namespace kv {

namespace {

std::string HSysMessage(uint32_t code, const std::string& function, const std::string& details) {
  std::string m = "[HttpSys] A call to \"" + function + "\" failed: " + SystemErrorText(code);
  if (!details.empty()) m += "\r\n" + details;
  switch (code) {
    case err::kAccessDenied:
    // Access denied can arrive as a plain system code or as an HRESULT; both get the same advice.
    case err::kAccessDeniedHResult:
      m += "\r\nSome Http.sys functions require administrator privileges. "
           "Consider running the application using a local administrator account.";
      break;
    case err::kSharingViolation:
      m += "\r\nPlease check if HTTP(S) port is not being used by another process on the same "
           "machine.";
      break;
    case err::kAlreadyExists:
      m += "\r\nPlease check if reserved URL is conflicting with some other URL reserverd for "
           "another application on the same machine.";
      break;
    default:
      break;
  }
  return m;
}

// Loads on first use. After a success LoadHttpApi does nothing more, so this may be called for
// every operation and even for each listed address.
const THttpApiEntryPoints& Api() {
  if (!LoadHttpApi()) throw Exception("[HttpSys] The HTTP Server API is not available");
  return HttpApi();
}

// HttpInitialize on construction, HttpTerminate on every way out.
class THttpConfigSession {
 public:
  // The flag given here must be the one given to HttpTerminate, which ends only what was started
  // with it.
  explicit THttpConfigSession(const THttpApiEntryPoints& api) : FApi(api) {
    FApi.HttpInitialize(HTTPAPI_VERSION{2, 0}, HTTP_INITIALIZE_CONFIG, nullptr);
  }
  ~THttpConfigSession() { FApi.HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr); }
  // A copy would call HttpTerminate a second time for a single HttpInitialize.
  THttpConfigSession(const THttpConfigSession&) = delete;
  THttpConfigSession& operator=(const THttpConfigSession&) = delete;

 private:
  const THttpApiEntryPoints& FApi;
};

// The result holds pointers into hash and storeName. Both must outlive the API call that takes the
// record, so do not pass temporaries and keep the result.
HTTP_SERVICE_CONFIG_SSL_PARAM MakeParams(const TBytes& hash, const TGUID& appId,
                                         const std::string& storeName) {
  HTTP_SERVICE_CONFIG_SSL_PARAM p{};
  p.SslHashLength = static_cast<uint32_t>(hash.size());
  p.pSslHash = hash.data();
  p.AppId = appId;
  p.pSslCertStoreName = storeName.c_str();
  return p;
}

// Any result but success raises, with the operation's texts where it has them.
void RequireSuccess(uint32_t code, const std::string& operation) {
  if (code == 0) return;
  CheckHttpApiResult(code, operation);
  // Reached only for 183, which CheckHttpApiResult lets through; callers of this function count it
  // as a failure.
  RaiseOSError(code);
}

// How often a replacement tries again when another program keeps removing and re-adding the
// endpoint's binding between its steps.
constexpr int kReplaceAttempts = 5;

// Set, and on 183 replace the binding in one step (HttpUpdateServiceConfiguration), so that the
// endpoint is never left without one. When another program removed the binding between the two
// calls, set it anew; when that program keeps winning, say so.
template <class Record>
void SetBinding(const THttpApiEntryPoints& api, HTTP_SERVICE_CONFIG_ID id, const Record& rec,
                const std::string& endpoint) {
  // The API gets an untyped pointer and a size, so id has to match Record: the SSL set goes with
  // the address bindings, the SNI set with the host-name bindings.
  const void* info = &rec;
  const uint32_t len = sizeof rec;
  uint32_t rc = api.HttpSetServiceConfiguration(nullptr, id, info, len, nullptr);
  // Raises for every failure except 183, so after this line rc is either 0, which is done, or 183,
  // which needs the replacement below.
  CheckHttpApiResult(rc, "BindCertificate");
  if (rc != err::kAlreadyExists) return;
  if (!api.HttpUpdateServiceConfiguration) {
    // A system without the one-step replacement: delete, then set again.
    RequireSuccess(api.HttpDeleteServiceConfiguration(nullptr, id, info, len, nullptr),
                   "BindCertificate");
    // 183 at this point means that the endpoint was bound again after the delete. It raises
    // instead of starting another round.
    RequireSuccess(api.HttpSetServiceConfiguration(nullptr, id, info, len, nullptr),
                   "BindCertificate");
    return;
  }
  // Each round is an update and, if the binding has vanished, a set. With five rounds that makes
  // at most eleven calls, counting the set above. A round is repeated only when the update finds
  // no binding and the set then finds one; any other failure raises at once.
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    rc = api.HttpUpdateServiceConfiguration(nullptr, id, info, len, nullptr);
    if (rc == 0) return;
    if (rc != err::kFileNotFound) RequireSuccess(rc, "BindCertificate");
    // Removed by another program since: this binding is a new one again.
    rc = api.HttpSetServiceConfiguration(nullptr, id, info, len, nullptr);
    if (rc == 0) return;
    if (rc != err::kAlreadyExists) RequireSuccess(rc, "BindCertificate");
  }
  // Reached only when all five rounds ended with the set reporting 183, so the entry in the table
  // is not the one asked for.
  throw Exception("BindCertificate failed: another program removed and added the binding of " +
                  endpoint + " again and again while it was being replaced; the binding is as " +
                  "that program left it. Please try again.");
}

// The lines of a listing: endpoint, subject, thumbprint, application id and store, each
// quoted, built in one string per binding.
class TBindingLines {
 public:
  // Copes with missing parts: a null store name is written as an empty field, and a null hash
  // counts as no bytes whatever SslHashLength says. Without hash bytes no subject is looked up.
  std::string Line(std::string_view endpoint, const HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
    const std::string_view store = p.pSslCertStoreName ? p.pSslCertStoreName : "";
    const auto* hash = static_cast<const uint8_t*>(p.pSslHash);
    const size_t hashSize = p.pSslHash ? p.SslHashLength : 0;
    static const std::string kNone;
    const std::string& subject =
        hashSize == 0 ? kNone : FSubjects.SubjectByHash(std::string(store), hash, hashSize);
    // The quoted GUID text is built again only when the application id differs from the previous
    // line's. FHaveApp keeps the initial FApp from matching before FAppText has been made.
    if (!FHaveApp || std::memcmp(&FApp, &p.AppId, sizeof FApp) != 0) {
      FApp = p.AppId;
      FAppText = QuotedStr(GUIDToString(p.AppId));
      FHaveApp = true;
    }
    std::string line;
    // The fixed quotes and commas take 12 of the 16 characters, since FAppText brings its own
    // quotes. The sum only saves reallocation; a longer line still grows as needed.
    line.reserve(16 + endpoint.size() + subject.size() + store.size() + 2 * hashSize +
                 FAppText.size());
    AppendQuotedStr(line, endpoint);
    line += ',';
    AppendQuotedStr(line, subject);
    line += ",\"";
    static constexpr char kHex[] = "0123456789abcdef";  // as BytesToHex writes it
    for (size_t i = 0; i < hashSize; ++i) {
      // High half first, then the low half: the byte 0xA3 becomes "a3".
      line += kHex[hash[i] >> 4];
      line += kHex[hash[i] & 15];
    }
    line += "\",";
    line += FAppText;
    line += ',';
    AppendQuotedStr(line, store);
    return line;
  }

  // Fills the same FSubjects that Line reads, so it helps only the lines built after it.
  void Prefetch(const std::string& store, const std::vector<TSha1Hash>& hashes) {
    FSubjects.Prefetch(store, hashes);
  }

 private:
  TSubjectLookup FSubjects;
  TGUID FApp{};
  std::string FAppText;  // FApp, quoted
  bool FHaveApp = false;
};

// Appends the address text.
void AppendSockAddr(std::string& out, const sockaddr* address) {
  // Tries a fixed buffer first, so an address that fits costs one call and no temporary string. If
  // that fails, SockAddrToString asks for the size and raises if there is no text. The address
  // must not be null, as its family is read at once.
  char text[128];
  uint32_t chars = sizeof text;
  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. The storage behind the pointer may be
  // larger, so the length has to follow the family.
  const uint32_t addrLen = address->sa_family == AF_INET    ? 16
                           : address->sa_family == AF_INET6 ? 28
                                                            : 0;
  if (Api().WSAAddressToStringW(address, addrLen, nullptr, text, &chars) == 0 && chars > 0)
    out.append(text, chars - 1);
  else
    out += SockAddrToString(address);
}

// The entries of one listing, kept until the enumeration ends: their certificates are then read
// ahead together (the first listing of a process reads each file once, with a few threads) and
// the lines are built from what was read.
class TPendingLines {
 public:
  // Copies everything out of the record, because the record and what it points to lie in the query
  // buffer that the next call overwrites. Positions are kept instead of pointers, since FText and
  // FHashes may move when they grow. If the first endpoint has 11 characters, the second starts at
  // 11.
  void Add(std::string_view endpoint, const HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
    TEntry e;
    e.endpointAt = static_cast<uint32_t>(FText.size());
    e.endpointSize = static_cast<uint32_t>(endpoint.size());
    FText.append(endpoint);
    e.hashAt = static_cast<uint32_t>(FHashes.size());
    e.hashSize = p.pSslHash ? p.SslHashLength : 0;
    const auto* h = static_cast<const uint8_t*>(p.pSslHash);
    FHashes.insert(FHashes.end(), h, h + e.hashSize);
    e.appId = p.AppId;
    e.store = StoreNumber(p.pSslCertStoreName);
    // StoreNumber gives a null name and an empty one the same number; this flag lets Flush hand a
    // null name back as null.
    e.hasStore = p.pSslCertStoreName != nullptr;
    FEntries.push_back(e);
  }

  // Appends the lines of the entries kept so far, in their order.
  void Flush(TBindingLines& lines, std::vector<std::string>& list) {
    // Must come before the loop, so that Line finds the subjects already read.
    ReadAhead(lines);
    list.reserve(list.size() + FEntries.size());
    for (TEntry& e : FEntries) {
      HTTP_SERVICE_CONFIG_SSL_PARAM p{};
      p.SslHashLength = e.hashSize;
      // Pointers into FHashes and FStores are fine from here on, because nothing is added to
      // either while the lines are built.
      p.pSslHash = e.hashSize ? FHashes.data() + e.hashAt : nullptr;
      p.AppId = e.appId;
      p.pSslCertStoreName = e.hasStore ? FStores[e.store].c_str() : nullptr;
      list.push_back(lines.Line(std::string_view(FText).substr(e.endpointAt, e.endpointSize), p));
    }
    FEntries.clear();
    FText.clear();
  }

 private:
  struct TEntry {
    uint32_t endpointAt = 0, endpointSize = 0;  // in FText
    uint32_t hashAt = 0, hashSize = 0;          // in FHashes
    TGUID appId{};
    // Index into FStores.
    uint16_t store = 0;
    bool hasStore = false;
  };

  // Returns the number of a store name and adds the name when it is new. The last number used is
  // tried first, so a run of entries from one store needs a single comparison. The size check
  // covers the first call, when FStores is still empty.
  uint16_t StoreNumber(const char* name) {
    const std::string_view n = name ? name : "";
    if (FLastStore < FStores.size() && FStores[FLastStore] == n) return FLastStore;
    for (size_t i = 0; i < FStores.size(); ++i)
      if (FStores[i] == n) return FLastStore = static_cast<uint16_t>(i);
    FStores.emplace_back(n);
    return FLastStore = static_cast<uint16_t>(FStores.size() - 1);
  }

  // Groups the hashes by store number, so that each store is asked once for all its certificates.
  void ReadAhead(TBindingLines& lines) {
    std::vector<std::vector<TSha1Hash>> byStore(FStores.size());
    for (const TEntry& e : FEntries) {
      // Prefetch takes 20-byte SHA-1 hashes only. Entries with another length are left to the
      // lookup in Line.
      if (e.hashSize != 20) continue;
      TSha1Hash h;
      std::memcpy(h.data(), FHashes.data() + e.hashAt, h.size());
      byStore[e.store].push_back(h);
    }
    for (size_t i = 0; i < FStores.size(); ++i)
      if (!byStore[i].empty()) lines.Prefetch(FStores[i], byStore[i]);
  }

  std::vector<TEntry> FEntries;
  std::string FText;  // the endpoints' texts, one after the other
  std::vector<uint8_t> FHashes;
  std::vector<std::string> FStores;  // the store names the entries name
  uint16_t FLastStore = 0;
};

// The enumeration loop of both queries: `keep` takes each returned record into `pending`. The
// lines of what was returned are appended also when the enumeration fails midway.
template <class Query, class Keep>
void Enumerate(const THttpApiEntryPoints& api, HTTP_SERVICE_CONFIG_ID id, Query& query,
               const std::string& operation, std::vector<std::string>& list, Keep keep) {
  TBindingLines lines;
  TPendingLines pending;
  std::unique_ptr<uint64_t[]> buffer;  // 8-byte aligned, as the records need
  // Starting without a buffer makes the first call report the size it needs.
  uint32_t length = 0;
  query.dwToken = 0;
  try {
    while (true) {
      uint32_t needed = 0;
      const uint32_t rc = api.HttpQueryServiceConfiguration(nullptr, id, &query, sizeof query,
                                                            buffer.get(), length, &needed, nullptr);
      if (rc == 0) {
        // The record has to be taken before the next query, which reuses the buffer.
        keep(buffer.get(), pending);
        if (query.QueryDesc == HttpServiceConfigQueryExact) break;
        // The token moves on only after a record was taken, so a call that asked for a larger
        // buffer is repeated for the same entry.
        ++query.dwToken;
      } else if (rc == err::kInsufficientBuffer || rc == err::kMoreData) {
        if (needed <= length) RaiseOSError(rc);  // a size that cannot help: stop, do not spin
        buffer.reset();
        // Rounds up to whole 8-byte words: 100 needed bytes give 13 words, or 104 bytes. The old
        // buffer is released first, so the two are never held together.
        buffer.reset(new uint64_t[(needed + 7) / 8]);
        length = needed;
      } else if (rc == err::kNoMoreItems) {
        break;
      } else {
        // Raises for every code that gets here, so an error cannot keep the loop running.
        RequireSuccess(rc, operation);
      }
    }
  } catch (...) {
    pending.Flush(lines, list);
    throw;
  }
  pending.Flush(lines, list);
}

}  // namespace

EKVHSysException::EKVHSysException(uint32_t AErrorCode, const std::string& AFunctionName)
    : EKVHSysException(AErrorCode, AFunctionName, std::string()) {}

EKVHSysException::EKVHSysException(uint32_t AErrorCode, const std::string& AFunctionName,
                                   const std::string& ADetails)
    : EKVException(HSysMessage(AErrorCode, AFunctionName, ADetails)),
      mFunctionName(AFunctionName),
      mErrorCode(AErrorCode) {
  // mDetails is a member of the base class, so it cannot stand in the initializer list.
  mDetails = ADetails;
}

void CheckHttpApiResult(uint32_t code, const std::string& operation) {
  switch (code) {
    case 0:
    // 183 passes so that SetBinding can go on to replace the binding. A caller for which it is a
    // failure must raise it itself, as RequireSuccess does.
    case err::kAlreadyExists:
      return;
    case err::kInvalidParameter:
      throw Exception(operation + " failed: " + "At least one parameter is invalid");
    case err::kNoSuchLogonSession:
      throw Exception(operation + " failed: " + "Certificate is invalid");
    default:
      RaiseOSError(code);
  }
}

// Reads the text as IPv4 first and as IPv6 only when that fails. The error raised is the one from
// the IPv6 attempt.
sockaddr_storage StringToSockAddr(const std::string& text) {
  const THttpApiEntryPoints& api = Api();
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  int len = sizeof addr;
  if (api.WSAStringToAddressW(text.c_str(), AF_INET, nullptr, reinterpret_cast<sockaddr*>(&addr),
                              &len) != 0) {
    // The call uses len for both input and output, so the full size is set again before the second
    // attempt.
    len = sizeof addr;
    if (api.WSAStringToAddressW(text.c_str(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&addr),
                                &len) != 0)
      RaiseOSError(static_cast<uint32_t>(api.WSAGetLastError()));
  }
  return addr;
}

std::string SockAddrToString(const sockaddr* address) {
  if (!address) return {};
  const THttpApiEntryPoints& api = Api();
  const uint32_t addrLen = address->sa_family == AF_INET    ? 16
                           : address->sa_family == AF_INET6 ? 28
                                                            : 0;
  uint32_t chars = 0;
  // Called without a buffer just to learn the length. Its result is not checked, because this call
  // is expected to fail.
  api.WSAAddressToStringW(address, addrLen, nullptr, nullptr, &chars);
  std::string text(chars, '\0');
  // If the length stayed 0 the second call is skipped, and the error code raised is then the one
  // the first call left.
  if (chars == 0 || api.WSAAddressToStringW(address, addrLen, nullptr, text.data(), &chars) != 0)
    throw EKVHSysException(static_cast<uint32_t>(api.WSAGetLastError()), "WSAAddressToString");
  // Drops the terminating zero that the count includes.
  text.resize(chars - 1);
  return text;
}

sockaddr_storage MakeWildcardSockAddr(uint16_t port) {
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  auto& sin = reinterpret_cast<sockaddr_in&>(addr);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is stored in network byte order: 443 is 0x01BB and lies in memory as 01 BB.
  // QuerySSLStoreHost turns it back with ntohs.
  sin.sin_port = htons(port);
  return addr;
}

void BindCertificate(const std::string& endpoint, const TBytes& hash, const TGUID& appId,
                     const std::string& storeName) {
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  // set points to addr, so addr must live until SetBinding returns. If the text is not an address,
  // this raises and the session is still closed by its destructor.
  sockaddr_storage addr = StringToSockAddr(endpoint);
  HTTP_SERVICE_CONFIG_SSL_SET set{};
  set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&addr);
  set.ParamDesc = MakeParams(hash, appId, storeName);
  SetBinding(api, HttpServiceConfigSSLCertInfo, set, endpoint);
}

// storeName comes before appId here, the reverse of the endpoint overload.
void BindCertificate(const std::string& hostName, uint16_t port, const TBytes& hash,
                     const std::string& storeName, const TGUID& appId) {
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  HTTP_SERVICE_CONFIG_SSL_SNI_SET set{};
  set.KeyDesc.IpPort = MakeWildcardSockAddr(port);
  set.KeyDesc.Host = hostName.c_str();
  set.ParamDesc = MakeParams(hash, appId, storeName);
  // The joined text is used only in the message of a replacement that keeps being undone; the API
  // gets the host name and port from the key.
  SetBinding(api, HttpServiceConfigSslSniCertInfo, set, hostName + ":" + std::to_string(port));
}

void UnbindCertificate(const std::string& endpoint, const TBytes& hash,
                       const std::string& storeName) {
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  sockaddr_storage addr = StringToSockAddr(endpoint);
  HTTP_SERVICE_CONFIG_SSL_SET set{};
  set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&addr);
  set.ParamDesc = MakeParams(hash, TGUID{}, storeName);
  // A missing binding raises here, since only 0 and 183 pass.
  CheckHttpApiResult(api.HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set,
                                                        sizeof set, nullptr),
                     "UnbindCertificate");
}

void UnbindCertificate(const std::string& hostName, uint16_t port, const TBytes& hash,
                       const std::string& storeName) {
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  HTTP_SERVICE_CONFIG_SSL_SNI_SET set{};
  // The key must be built as in BindCertificate, with the wildcard address, the port and the host
  // name, for the delete to find the same entry.
  set.KeyDesc.IpPort = MakeWildcardSockAddr(port);
  set.KeyDesc.Host = hostName.c_str();
  set.ParamDesc = MakeParams(hash, TGUID{}, storeName);
  CheckHttpApiResult(api.HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSslSniCertInfo,
                                                        &set, sizeof set, nullptr),
                     "UnbindCertificate");
}

void QuerySSLStoreIPAddr(std::vector<std::string>* list, const std::string& endpoint) {
  if (!list) return;
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  HTTP_SERVICE_CONFIG_SSL_QUERY query{};
  sockaddr_storage addr{};
  query.QueryDesc = HttpServiceConfigQueryNext;
  // An endpoint changes the query from walking the table to asking for one key, and Enumerate then
  // stops after the first record. addr is declared outside this block because the query points to
  // it during the whole enumeration.
  if (!endpoint.empty()) {
    addr = StringToSockAddr(endpoint);
    query.QueryDesc = HttpServiceConfigQueryExact;
    query.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&addr);
  }
  std::string text;  // kept between entries, so the endpoint's text needs no new memory
  Enumerate(api, HttpServiceConfigSSLCertInfo, query, "QuerySSLStoreIPAddr", *list,
            [&](const void* out, TPendingLines& pending) {
              const auto* set = static_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(out);
              text.clear();
              AppendSockAddr(text, set->KeyDesc.pIpPort);
              pending.Add(text, set->ParamDesc);
            });
}

void QuerySSLStoreHost(std::vector<std::string>* list) {
  if (!list) return;
  const THttpApiEntryPoints& api = Api();
  THttpConfigSession session(api);
  HTTP_SERVICE_CONFIG_SSL_SNI_QUERY query{};
  query.QueryDesc = HttpServiceConfigQueryNext;
  std::string endpoint;  // kept between entries, so its text needs no new memory
  Enumerate(api, HttpServiceConfigSslSniCertInfo, query, "QuerySSLStoreHost", *list,
            [&](const void* out, TPendingLines& pending) {
              const auto* set = static_cast<const HTTP_SERVICE_CONFIG_SSL_SNI_SET*>(out);
              const auto& sin = reinterpret_cast<const sockaddr_in&>(set->KeyDesc.IpPort);
              // The host name and port make up the endpoint text; the address in the key is not
              // shown.
              endpoint.assign(set->KeyDesc.Host ? set->KeyDesc.Host : "");
              endpoint += ':';
              endpoint += std::to_string(ntohs(sin.sin_port));
              pending.Add(endpoint, set->ParamDesc);
            });
}

}  // namespace kv
