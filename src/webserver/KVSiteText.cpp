// The text of the generated sites of nginx and Apache.
#include <cctype>
#include <cstring>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVWebServerInternal.h"

namespace kv::web_detail {

namespace {

// Mozilla's "intermediate" profile (TLS 1.2 and 1.3, these suites, the client's order).
constexpr const char* kIntermediateCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Turns an endpoint and a server's settings into the text of a site, and reads that text's header
// back. SpecFor decides and checks: it settles address, name and paths and raises for values that
// would break the syntax, so the two writers can join strings without escaping. SiteText then
// picks the writer. Both begin with the same comment header, from which ReadSiteHeader recovers
// the endpoint, the listen keys, the challenge folder and the default flag, so a site can be
// rewritten from its own file.
bool ValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || (c == '*' && i == 0);
    if (!ok) return false;
  }
  return true;
}

// A path goes between double quotes; one holding a quote, a backslash or a control character
// has no safe place in either syntax.
std::string QuotedPath(const std::string& path) {
  for (char c : path)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      throw Exception("The path \"" + path + "\" cannot go into a web server's configuration");
  return "\"" + path + "\"";
}

std::string HttpsTarget(const TSiteSpec& s, const std::string& hostVariable) {
  return "https://" + hostVariable + (s.Port == 443 ? "" : ":" + std::to_string(s.Port));
}

// ReadSiteHeader parses these lines: the managed line has to come first, the keys have to match on
// both sides, and the lines must follow one another without a gap. Changing the form would cut the
// program off from sites it has already written.
std::string Head(const TSiteSpec& s) {
  return std::string(kManagedSiteLine) + "\n" + "# endpoint: " + EndpointKey(s.Endpoint) + "\n" +
         "# listen: " + s.ListenKey() + "\n" + "# http-listen: " + s.HttpListenKey() + "\n" +
         "# challenge: " + s.ChallengeDir + "\n" + "# default: " + (s.Default ? "yes" : "no") +
         "\n";
}

// Only the TLS listen can be the default. Port 443 with the flag gives "listen 443 ssl
// default_server;", and the IPv6 twin is added only for a wildcard with BothFamilies set.
std::string NginxListen(const TSiteSpec& s, uint16_t port, bool tls) {
  const std::string flags =
      std::string(tls ? " ssl" : "") + (tls && s.Default ? " default_server" : "");
  if (s.Address == "*") {
    std::string out = "    listen " + std::to_string(port) + flags + ";\n";
    if (s.BothFamilies) out += "    listen [::]:" + std::to_string(port) + flags + ";\n";
    return out;
  }
  return "    listen " + s.Address + ":" + std::to_string(port) + flags + ";\n";
}

std::string NginxSite(const TSiteSpec& s) {
  // An IP endpoint has no server name, and nginx needs the empty one written as a pair of quotes.
  const std::string name = s.ServerName.empty() ? "\"\"" : s.ServerName;
  std::string t = Head(s);
  t += "\n# HTTPS for " + s.Endpoint.Text() + ", with the binding's certificate.\n";
  t += "server {\n";
  t += NginxListen(s, s.Port, true);
  t += "    server_name " + name + ";\n";
  t += "    ssl_certificate " + QuotedPath(s.Fullchain) + ";\n";
  t += "    ssl_certificate_key " + QuotedPath(s.Privkey) + ";\n";
  t += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  t += "    ssl_ciphers " + std::string(kIntermediateCiphers) + ";\n";
  t += "    ssl_prefer_server_ciphers off;\n";
  t += "    ssl_session_timeout 1d;\n";
  // The generated sites share one cache zone. nginx accepts a repeated zone name only with the
  // same size, so the size has to change in all sites together.
  t += "    ssl_session_cache shared:KVCertificateManager:10m;\n";
  t += "    ssl_session_tickets off;\n";
  t += "    add_header Strict-Transport-Security \"max-age=63072000\" always;\n";
  t += "    root " + QuotedPath(s.DocumentRoot) + ";\n";
  t += "}\n";
  t += "\n# HTTP: the ACME challenge files, everything else redirected to HTTPS.\n";
  t += "server {\n";
  t += NginxListen(s, s.HttpPort, false);
  t += "    server_name " + name + ";\n";
  // "^~" lets this prefix win over regular-expression locations. The alias replaces the prefix, so
  // a request for ".../acme-challenge/abc" reads "abc" in the challenge folder.
  t += "    location ^~ /.well-known/acme-challenge/ {\n";
  t += "        alias " + QuotedPath(s.ChallengeDir) + ";\n";
  t += "        default_type text/plain;\n";
  t += "    }\n";
  t += "    location / {\n";
  t += "        return 301 " + HttpsTarget(s, "$host") + "$request_uri;\n";
  t += "    }\n";
  t += "}\n";
  return t;
}

std::string ApacheSite(const TSiteSpec& s) {
  std::string t = Head(s);
  t += "\n# HTTPS for " + s.Endpoint.Text() + ", with the binding's certificate.\n";
  t += "<VirtualHost " + s.ListenKey() + ">\n";
  if (!s.ServerName.empty()) t += "    ServerName " + s.ServerName + "\n";
  t += "    DocumentRoot " + QuotedPath(s.DocumentRoot) + "\n";
  t += "    SSLEngine on\n";
  t += "    SSLCertificateFile " + QuotedPath(s.Fullchain) + "\n";
  t += "    SSLCertificateKeyFile " + QuotedPath(s.Privkey) + "\n";
  t += "    SSLProtocol -all +TLSv1.2 +TLSv1.3\n";
  t += "    SSLCipherSuite " + std::string(kIntermediateCiphers) + "\n";
  t += "    SSLHonorCipherOrder off\n";
  t += "    SSLSessionTickets off\n";
  // The Header directive is unknown while mod_headers is off, and without the guard the
  // configuration test would fail there.
  t += "    <IfModule mod_headers.c>\n";
  t += "        Header always set Strict-Transport-Security \"max-age=63072000\"\n";
  t += "    </IfModule>\n";
  t += "</VirtualHost>\n";
  t += "\n# HTTP: the ACME challenge files, everything else redirected to HTTPS.\n";
  t += "<VirtualHost " + s.HttpListenKey() + ">\n";
  if (!s.ServerName.empty()) t += "    ServerName " + s.ServerName + "\n";
  t += "    Alias /.well-known/acme-challenge/ " + QuotedPath(s.ChallengeDir) + "\n";
  t += "    <Directory " + QuotedPath(s.ChallengeDir) + ">\n";
  t += "        Options None\n";
  t += "        AllowOverride None\n";
  t += "        Require all granted\n";
  t += "    </Directory>\n";
  // Apache handles Redirect before Alias, so the pattern has to leave out the challenge path;
  // otherwise those requests would be redirected too.
  t += "    <LocationMatch \"^/(?!\\.well-known/acme-challenge/)\">\n";
  t += "        Redirect 301 \"" + HttpsTarget(s, "%{SERVER_NAME}") + "%{REQUEST_URI}\"\n";
  t += "    </LocationMatch>\n";
  t += "</VirtualHost>\n";
  return t;
}

std::string LowerText(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

const char* const kApacheListenSite = "kvcertificatemanager-000-listen.conf";

// The result is both the header's value and the key by which sites are matched to bindings. The
// kind in front tells EndpointFromKey how to parse the rest.
std::string EndpointKey(const TDeployEndpoint& e) {
  return std::string(e.IsHostName() ? "host " : "ip ") + e.Text();
}

TDeployEndpoint EndpointFromKey(const std::string& key) {
  const bool host = key.rfind("host ", 0) == 0;
  if (!host && key.rfind("ip ", 0) != 0) throw Exception("Not an endpoint: " + key);
  // 5 and 3 are the lengths of "host " and "ip ".
  return TDeployEndpoint::FromListText(key.substr(host ? 5 : 3), host);
}

std::string SiteFileName(TWebServerKind kind, const TDeployEndpoint& endpoint, bool isDefault) {
  // Apache takes the first virtual host of an address as its default, in the order the files are
  // read, and "000-" sorts the file to the front. nginx has a flag for this, so its file name
  // stays the same either way.
  const std::string prefix = kind == TWebServerKind::Apache && isDefault
                                 ? "kvcertificatemanager-000-"
                                 : "kvcertificatemanager-";
  return prefix + EndpointFolderName(endpoint) + ".conf";
}

TSiteSpec SpecFor(const TWebServerSettings& settings, const TDeployEndpoint& endpoint,
                  const std::string& challengeDir, bool isDefault) {
  TSiteSpec s;
  s.Endpoint = endpoint;
  s.Port = endpoint.Port;
  s.HttpPort = settings.HttpPort;
  s.Default = isDefault;
  if (endpoint.IsHostName()) {
    if (!ValidHostName(endpoint.Address))
      throw Exception("The host name \"" + endpoint.Address +
                      "\" cannot be a web server's server name");
    s.ServerName = LowerText(endpoint.Address);
    const std::string& a = settings.ListenAddress;
    if (a.empty()) {
      s.Address = "*";
      s.BothFamilies = true;
    } else {
      // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes
      // "[::1]", and one already in brackets is kept.
      s.Address = a.find(':') != std::string::npos && a.front() != '[' ? "[" + a + "]" : a;
    }
  } else if (endpoint.Address == "0.0.0.0") {
    s.Address = "*";
  } else if (endpoint.Address.find(':') != std::string::npos) {
    s.Address = "[" + endpoint.Address + "]";
  } else {
    s.Address = endpoint.Address;
  }
  // The address is written without quotes, so a blank or a ';' in it would begin another parameter
  // or directive.
  for (char c : s.Address)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("*.:[]%", c)))
      throw Exception("The listen address \"" + s.Address + "\" is not an IP address");
  const std::string live = LiveFolder(endpoint);
  s.Fullchain = live + "/fullchain.pem";
  s.Privkey = live + "/privkey.pem";
  s.ChallengeDir =
      challengeDir.empty() ? settings.DocumentRoot + "/.well-known/acme-challenge/" : challengeDir;
  // nginx appends the rest of the URI directly to the alias: without the slash, "/var/acme" and
  // "abc" would become "/var/acmeabc".
  if (s.ChallengeDir.back() != '/') s.ChallengeDir += '/';
  s.DocumentRoot = settings.DocumentRoot;
  for (const std::string* p : {&s.Fullchain, &s.Privkey, &s.ChallengeDir, &s.DocumentRoot})
    QuotedPath(*p);  // raises for a path that has no safe place in the file
  return s;
}

std::string SiteText(TWebServerKind kind, const TSiteSpec& spec) {
  return kind == TWebServerKind::Apache ? ApacheSite(spec) : NginxSite(spec);
}

TSiteHeader ReadSiteHeader(const std::string& text) {
  TSiteHeader h;
  const size_t eol = text.find('\n');
  // The first line has to match exactly; for other text the result keeps its defaults with Managed
  // false. Without a line end, substr takes the whole text.
  if (text.substr(0, eol) != kManagedSiteLine) return h;
  h.Managed = true;
  size_t pos = eol == std::string::npos ? text.size() : eol + 1;
  // The first line that does not begin with "# " ends the header, so comments further down cannot
  // change the fields.
  while (pos < text.size() && text.compare(pos, 2, "# ") == 0) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos + 2, end - pos - 2);
    // Splits at the first colon followed by a blank, which leaves the colons of the value alone:
    // "listen: *:443" gives "listen" and "*:443".
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
      if (key == "endpoint") h.Endpoint = value;
      if (key == "listen") h.Listen = value;
      if (key == "http-listen") h.HttpListen = value;
      if (key == "challenge") h.ChallengeDir = value;
      if (key == "default") h.Default = value == "yes";
    }
    pos = end + 1;
  }
  return h;
}

}  // namespace kv::web_detail
