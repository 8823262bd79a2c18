// The web servers of this machine (nginx, Apache) wired to the bindings' live files.
//
// For a binding, the program can write a site of its own:
//
//   nginx   <conf root>/sites-available/kvcertificatemanager-<endpoint folder>.conf, enabled by a
//           link of the same name in <conf root>/sites-enabled/
//   Apache  <conf root>/sites-available/kvcertificatemanager-<endpoint folder>.conf, enabled with
//           a2ensite (mod_ssl enabled with a2enmod when it is not); the site that answers
//           clients without SNI on its address is kvcertificatemanager-000-<endpoint folder>.conf
//           so that Apache loads it first
//
// A site serves the binding's live files by fixed paths (fullchain.pem, privkey.pem) with
// Mozilla's "intermediate" TLS settings, and has a plain-HTTP server for the same names that
// serves /.well-known/acme-challenge/ from the challenge folder and redirects everything else to
// https. Its first line (kManagedSiteLine) says that the program manages it; a file without that
// line is never changed, replaced or removed.
//
// Every change of the sites is checked by the server's own configuration test (nginx -t,
// apache2ctl configtest): only when it passes is the server reloaded (systemctl reload when
// systemd runs, else the server's own signal); when it fails the previous files come back,
// nothing is reloaded and the test's output is reported.
//
// Settings: <machine data>/webserver.conf (INI), every key optional:
//   [nginx]  root=/etc/nginx  command=/usr/sbin/nginx  reload=<command line>
//            listen=<address>  http_port=80  document_root=/var/www/html
//   [apache] root=/etc/apache2  command=/usr/sbin/apache2ctl  reload=<command line>
//            ensite=/usr/sbin/a2ensite  enmod=/usr/sbin/a2enmod  listen=...  http_port=...
//            document_root=...
// Command lines are split at blanks. `listen` empty (the default) listens on every address,
// IPv4 and IPv6. Apache's commands run with APACHE_CONFDIR=<root> when the root is not
// /etc/apache2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KVDeploy.h"

namespace kv {

enum class TWebServerKind { None, Nginx, Apache };

// "nginx", "Apache", "files only".
std::string WebServerName(TWebServerKind kind);
// "nginx", "apache", "files"/"none" (any case); false for other text.
bool ParseWebServerKind(const std::string& text, TWebServerKind& kind);

// The first line of every file the program writes into a web server's configuration.
extern const char* const kManagedSiteLine;

struct TWebServerSettings {
  TWebServerKind Kind = TWebServerKind::None;
  std::string Root;                        // the configuration root
  std::vector<std::string> Command;        // nginx / apache2ctl
  std::vector<std::string> ReloadCommand;  // empty: systemctl or the server's own signal
  std::vector<std::string> EnsiteCommand;  // Apache: a2ensite
  std::vector<std::string> EnmodCommand;   // Apache: a2enmod
  std::string ListenAddress;               // empty: every address
  uint16_t HttpPort = 80;
  std::string DocumentRoot = "/var/www/html";

  std::string SitesAvailable() const { return Root + "/sites-available"; }
  std::string SitesEnabled() const { return Root + "/sites-enabled"; }
  // Environment entries for the server's commands ("APACHE_CONFDIR=...").
  std::vector<std::string> Environment() const;
  // The configuration test and the reload as they run.
  std::vector<std::string> TestCommandLine() const;
  std::vector<std::string> ReloadCommandLine() const;
};

// <machine data>/webserver.conf
std::string WebServerSettingsFile();
// The defaults of `kind`, with what the settings file sets. Raises Exception when the file
// holds a value that cannot be used (a relative path, a port that is no number).
TWebServerSettings WebServerSettings(TWebServerKind kind);
// True when the server's program is on this machine.
bool WebServerInstalled(const TWebServerSettings& settings);

// A site to serve one binding.
struct TSiteRequest {
  TDeployEndpoint Endpoint;
  std::string
      ChallengeDir;  // served at /.well-known/acme-challenge/; empty: under the document root
};

// Writes (or brings up to date) the site of each endpoint, enables it, runs the configuration
// test and reloads the server once. Endpoints that an enabled site of someone else already
// names get no site: the report says which two certificate lines to put into that site. The
// rights of the server's worker user on the live files are checked and reported. Problems go
// into the report (a failed test restores every file as it was); raises Exception only for an
// endpoint whose name cannot go into a configuration file.
TDeployReport ServeBindings(TWebServerKind kind, const std::vector<TSiteRequest>& sites);

// Removes the program's sites of these endpoints from every server that has one (the next site
// on the same address becomes the one for clients without SNI), tests and reloads.
TDeployReport RemoveSites(const std::vector<TDeployEndpoint>& endpoints);

// After the live files of these endpoints changed: each server whose enabled configuration
// names one of their files is tested and reloaded once.
TDeployReport ReloadServersFor(const std::vector<TDeployEndpoint>& endpoints);

// Makes the site of `endpoint` the one that clients without SNI get on its address.
TDeployReport SetDefaultSite(TWebServerKind kind, const TDeployEndpoint& endpoint);

// One site the program manages.
struct TManagedSite {
  TWebServerKind Kind = TWebServerKind::None;
  std::string Endpoint;  // as the binding list shows it
  std::string File;      // its file in sites-available
  bool Enabled = false;
  bool Default = false;  // clients without SNI get it on its address
  std::string Listen;    // the address and port its TLS server listens on ("*:443")
  std::string ServerName;
};
std::vector<TManagedSite> ListManagedSites(TWebServerKind kind);

// The outcome of the server's configuration test: passed, and what it printed.
struct TConfigTest {
  bool Ran = false;
  bool Passed = false;
  std::string Output;
};
TConfigTest RunConfigTest(const TWebServerSettings& settings);

// The SHA-1 thumbprint (lower-case hex) of the certificate that `host` (or, without a host name,
// the address itself) presents on `address`:`port` for the server name `sni` (none when empty);
// empty with `error` set when the handshake fails. No verification: this tells what is served.
std::string ProbeServedThumbprint(const std::string& address, uint16_t port, const std::string& sni,
                                  std::string& error);

}  // namespace kv
