// Pieces shared by the files of the web-server library; not for its users.
#pragma once

#include <string>
#include <vector>

#include "KVWebServer.h"

namespace kv::web_detail {

// What one generated site says.
struct TSiteSpec {
  TDeployEndpoint Endpoint;
  std::string ServerName;     // the host name; empty for an IP binding
  std::string Address;        // "*" (every address), "127.0.0.1", "[::1]"
  bool BothFamilies = false;  // "*" from no listen setting: IPv4 and IPv6
  uint16_t Port = 443;
  uint16_t HttpPort = 80;
  bool Default = false;  // answers clients without SNI on Address:Port
  std::string Fullchain, Privkey;
  std::string ChallengeDir;  // ends with "/"
  std::string DocumentRoot;

  // "*:443", "127.0.0.1:8443": the address the TLS server listens on, one default each.
  std::string ListenKey() const { return Address + ":" + std::to_string(Port); }
  std::string HttpListenKey() const { return Address + ":" + std::to_string(HttpPort); }
};

// The spec of a site for the endpoint under these settings. Raises Exception when the host
// name holds characters that have no place in a server name.
TSiteSpec SpecFor(const TWebServerSettings& settings, const TDeployEndpoint& endpoint,
                  const std::string& challengeDir, bool isDefault);

// The whole text of a site (kManagedSiteLine first, then the facts ReadSiteHeader reads back).
std::string SiteText(TWebServerKind kind, const TSiteSpec& spec);

// The facts of a managed site, read back from its head. Managed is false for any other file.
struct TSiteHeader {
  bool Managed = false;
  std::string Endpoint;  // "host www.example.com:443" / "ip 127.0.0.1:443"
  std::string Listen;    // TSiteSpec::ListenKey
  std::string HttpListen;
  std::string ChallengeDir;
  bool Default = false;
};
TSiteHeader ReadSiteHeader(const std::string& text);
std::string EndpointKey(const TDeployEndpoint& endpoint);
TDeployEndpoint EndpointFromKey(const std::string& key);

// Site file names: kvcertificatemanager-<endpoint folder>.conf; Apache's site for clients
// without SNI kvcertificatemanager-000-<endpoint folder>.conf. Apache's Listen directives that
// no other file gives: kvcertificatemanager-000-listen.conf.
std::string SiteFileName(TWebServerKind kind, const TDeployEndpoint& endpoint, bool isDefault);
extern const char* const kApacheListenSite;

// Text files, whole. ReadText gives false for a missing or unreadable file.
bool ReadText(const std::string& path, std::string& text);
// Regular files and links of a folder, by name; empty for a missing folder.
std::vector<std::string> FolderEntries(const std::string& folder);

// The server names an nginx or Apache configuration text declares (lower case, in order).
std::vector<std::string> DeclaredServerNames(TWebServerKind kind, const std::string& text);
// True when a declared name (exact, "*.suffix", ".suffix") covers `host`.
bool NameCovers(const std::string& declared, const std::string& host);
// nginx: the ports with a listen ... default_server in the text; Apache: the Listen directives
// ("*:443", "127.0.0.1:8443").
std::vector<std::string> NginxDefaultListens(const std::string& text);
std::vector<std::string> ApacheListens(const std::string& text);

// Rights: the worker user and group that read files at each handshake, and a check of a file.
struct TWorker {
  std::string User, Group;  // Group empty: the user's own groups
  std::string Where;        // the file that says so
};
TWorker WorkerOf(const TWebServerSettings& settings);
// True when `worker` may read `path` (each folder above it traversable).
bool WorkerCanRead(const TWorker& worker, const std::string& path);
// The exact advice when it cannot, empty when it can (or the user does not exist).
std::string RightsAdvice(const TWebServerSettings& settings, const std::string& path);

}  // namespace kv::web_detail
