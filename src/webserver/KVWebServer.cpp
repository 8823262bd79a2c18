// The operations on the web servers' sites: serve bindings, remove their sites, reload after a
// deploy, pick the site for clients without SNI, list.
#include "KVWebServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVFileOps.h"
#include "KVProcess.h"
#include "KVSiteChanges.h"
#include "KVWebServerInternal.h"

namespace kv {

using namespace web_detail;

namespace {

// Changes the generated sites of nginx and Apache and has the server test and reload the result. A
// changing operation opens a TSiteChange before its first edit, which takes the lock and remembers
// the folders; it then edits through the helpers, restores on an exception and otherwise ends in
// TestAndReload. The managed header decides ownership: a site file without it is neither
// overwritten nor deleted. Nothing is cached between calls, since ManagedSites reads the sites
// from disk when a step needs them. Results travel in a TDeployReport.
struct TManaged {
  std::string Name;  // file name in sites-available
  TSiteHeader Header;
};

// The managed sites of sites-available (Apache's listen file left out).
std::vector<TManaged> ManagedSites(const TWebServerSettings& s) {
  std::vector<TManaged> out;
  for (const auto& name : FolderEntries(s.SitesAvailable())) {
    std::string text;
    if (!ReadText(s.SitesAvailable() + "/" + name, text)) continue;
    TSiteHeader h = ReadSiteHeader(text);
    // The listen file carries the managed line but no endpoint, and that is what keeps it out of
    // the list.
    if (h.Managed && !h.Endpoint.empty()) out.push_back({name, std::move(h)});
  }
  return out;
}

// The file is read through links, so an entry of sites-enabled is judged by the site it points to.
// A dangling link gives false.
bool IsManagedFile(const std::string& path) {
  std::string text;
  return ReadText(path, text) && ReadSiteHeader(text).Managed;
}

// The texts of the enabled configuration files that the program did not write, by path.
std::vector<std::pair<std::string, std::string>> OtherEnabledFiles(const TWebServerSettings& s,
                                                                   bool withMain) {
  std::vector<std::string> folders = {s.SitesEnabled()};
  if (s.Kind == TWebServerKind::Nginx) folders.push_back(s.Root + "/conf.d");
  if (s.Kind == TWebServerKind::Apache) folders.push_back(s.Root + "/conf-enabled");
  std::vector<std::string> paths;
  for (const auto& folder : folders)
    for (const auto& name : FolderEntries(folder)) paths.push_back(folder + "/" + name);
  // Apache's Listen directives usually stand in ports.conf, so UpdateApacheListens asks for the
  // main files; the search for sites that already serve a name does without them.
  if (withMain) {
    if (s.Kind == TWebServerKind::Nginx) paths.push_back(s.Root + "/nginx.conf");
    if (s.Kind == TWebServerKind::Apache) {
      paths.push_back(s.Root + "/apache2.conf");
      paths.push_back(s.Root + "/ports.conf");
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : paths) {
    std::string text;
    // Links are read through, so the program's own enabled sites show their managed line here and
    // drop out.
    if (ReadText(p, text) && !ReadSiteHeader(text).Managed) out.emplace_back(p, std::move(text));
  }
  return out;
}

// lstat looks at the entry itself, so a dangling link counts as existing: Enable sees that the
// name is taken, and RemoveManaged can still delete it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the length comes from its result. For something that
  // is not a link it fails, and the empty text matches no target.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Writes a file the program manages: refuses to replace one it did not write. True when the
// bytes changed.
bool WriteManaged(const std::string& path, const std::string& text) {
  std::string old;
  if (Exists(path)) {
    // A file that cannot be read counts as foreign too, as its header cannot be checked.
    if (!ReadText(path, old) || !ReadSiteHeader(old).Managed)
      throw Exception("\"" + path +
                      "\" exists and was not written by this program: it is left "
                      "as it is");
    // Equal bytes are not written again; the false result is how ServeBindings tells "Kept" from
    // "Wrote".
    if (old == text) return false;
  }
  const uint32_t rc = AtomicWriteFile(path, text.data(), text.size(), 0644);
  if (rc != 0) throw Exception("Cannot write \"" + path + "\". " + SystemErrorText(rc));
  return true;
}

// Enables the site `name` of sites-available.
void Enable(const TWebServerSettings& s, const std::string& name) {
  const std::string link = s.SitesEnabled() + "/" + name;
  if (s.Kind == TWebServerKind::Apache) {
    // Apache's links are left to its own command. An entry already under that name counts as
    // enabled, so the command runs only for a new site.
    if (Exists(link)) return;
    std::vector<std::string> argv = s.EnsiteCommand;
    argv.push_back(name);
    const TProgramResult r = RunProgram(argv, s.Environment());
    if (!r.Succeeded())
      throw Exception("\"" + CommandText(argv) + "\" failed (" + r.FailureText() +
                      "): " + Trim(r.Output));
    return;
  }
  // A relative target is resolved from the link's own folder, so it leads from sites-enabled to
  // its neighbour sites-available.
  const std::string target = "../sites-available/" + name;
  if (Exists(link)) {
    if (LinkTarget(link) == target || IsManagedFile(link)) return;
    throw Exception("\"" + link +
                    "\" exists and was not made by this program: it is left as it is");
  }
  ForceDirectories(s.SitesEnabled(), 0755);
  if (::symlink(target.c_str(), link.c_str()) != 0)
    throw Exception("Cannot make the link \"" + link + "\". " +
                    SystemErrorText(ErrnoToWinError(errno)));
}

// Removes the site `name` and its link, when they are the program's.
void RemoveManaged(const TWebServerSettings& s, const std::string& name) {
  const std::string link = s.SitesEnabled() + "/" + name, file = s.SitesAvailable() + "/" + name;
  // The link goes before the file: IsManagedFile reads through it, which no longer works once the
  // file is gone. Relative and absolute targets are both recognised.
  if (Exists(link) && (LinkTarget(link) == "../sites-available/" + name ||
                       LinkTarget(link) == file || IsManagedFile(link)))
    ::unlink(link.c_str());
  if (IsManagedFile(file)) ::unlink(file.c_str());
}

// Rewrites a managed site with `isDefault`, under its name for that (Apache renames).
void Rewrite(const TWebServerSettings& s, const TManaged& site, bool isDefault) {
  // The endpoint and the challenge folder come from the site's own header, while ports, addresses
  // and the document root follow the current settings.
  const TDeployEndpoint e = EndpointFromKey(site.Header.Endpoint);
  const TSiteSpec spec = SpecFor(s, e, site.Header.ChallengeDir, isDefault);
  const std::string name = SiteFileName(s.Kind, e, isDefault);
  // For Apache the flag changes the name, from "kvcertificatemanager-" to
  // "kvcertificatemanager-000-" and back. The old file has to go, or the same virtual host would
  // be defined twice.
  if (name != site.Name) RemoveManaged(s, site.Name);
  WriteManaged(s.SitesAvailable() + "/" + name, SiteText(s.Kind, spec));
  Enable(s, name);
}

// Apache: Listen directives for the addresses of the managed sites that no other file gives.
void UpdateApacheListens(const TWebServerSettings& s) {
  std::set<std::string> given;
  for (const auto& [path, text] : OtherEnabledFiles(s, true))
    for (const auto& l : ApacheListens(text)) given.insert(l);
  auto covered = [&](const std::string& key) {
    if (given.count(key)) return true;
    return given.count("*" + key.substr(key.rfind(':'))) > 0;
  };
  // Sets, because several sites may share an address while Apache can bind it only once.
  std::set<std::string> tls, plain;
  for (const auto& m : ManagedSites(s)) {
    if (!covered(m.Header.Listen)) tls.insert(m.Header.Listen);
    if (!covered(m.Header.HttpListen)) plain.insert(m.Header.HttpListen);
  }
  const std::string file = s.SitesAvailable() + "/" + kApacheListenSite;
  // With nothing left to add, the file goes away, so that it does not repeat a Listen that another
  // file now gives.
  if (tls.empty() && plain.empty()) {
    RemoveManaged(s, kApacheListenSite);
    return;
  }
  std::string text = std::string(kManagedSiteLine) +
                     "\n\n# The addresses of the sites above "
                     "that no other file of the configuration listens on.\n";
  auto listen = [](const std::string& key) {
    return key.rfind("*:", 0) == 0 ? key.substr(2) : key;
  };
  // "*:8443" is written as "Listen 8443 https". The protocol has to be named because Apache
  // assumes https only for port 443.
  for (const auto& k : tls) text += "Listen " + listen(k) + " https\n";
  // An address that also serves TLS is already listed above and must not be bound again.
  for (const auto& k : plain)
    if (!tls.count(k)) text += "Listen " + listen(k) + "\n";
  WriteManaged(file, text);
  Enable(s, kApacheListenSite);
}

// Without the module, SSLEngine and its companions are unknown directives and the configuration
// test fails. Called once the TSiteChange is open, so that a restore covers mods-enabled as well.
void EnsureApacheSsl(const TWebServerSettings& s, TDeployReport& report) {
  if (Exists(s.Root + "/mods-enabled/ssl.load")) return;
  std::vector<std::string> argv = s.EnmodCommand;
  argv.push_back("ssl");
  const TProgramResult r = RunProgram(argv, s.Environment());
  if (!r.Succeeded())
    throw Exception("\"" + CommandText(argv) + "\" failed (" + r.FailureText() +
                    "): " + Trim(r.Output));
  report.Done.push_back("Enabled Apache's module ssl (" + CommandText(argv) + ").");
}

// The settings of `kind`, or a problem when the server is not on this machine.
bool Usable(TWebServerKind kind, TWebServerSettings& s, TDeployReport* report) {
  // `s` is filled even when the result is false. Callers that try both servers pass no report, so
  // a server that is not installed is passed over in silence.
  s = WebServerSettings(kind);
  if (WebServerInstalled(s)) return true;
  if (report)
    report->Problems.push_back(WebServerName(kind) + " is not installed on this machine (" +
                               (s.Command.empty() ? std::string() : s.Command.front()) +
                               " is missing): install the package " +
                               (kind == TWebServerKind::Nginx ? "nginx" : "apache2") + ".");
  return false;
}

// The lines that make an existing site serve the binding's files.
std::vector<std::string> CertificateLines(TWebServerKind kind, const TSiteSpec& spec) {
  if (kind == TWebServerKind::Nginx)
    return {"    ssl_certificate     " + spec.Fullchain + ";",
            "    ssl_certificate_key " + spec.Privkey + ";"};
  return {"    SSLCertificateFile    " + spec.Fullchain,
          "    SSLCertificateKeyFile " + spec.Privkey};
}

// Removes the managed sites of these endpoint keys; the next site of an address whose default
// went becomes its default. The files removed.
std::vector<std::string> RemoveManagedOf(const TWebServerSettings& s,
                                         const std::set<std::string>& keys) {
  std::vector<std::string> removed;
  std::set<std::string> freed;  // addresses whose default went
  for (const auto& m : ManagedSites(s)) {
    if (!keys.count(m.Header.Endpoint)) continue;
    RemoveManaged(s, m.Name);
    removed.push_back(s.SitesAvailable() + "/" + m.Name);
    // Remembers the address only when its default went; losing an ordinary site leaves the default
    // where it is.
    if (m.Header.Default) freed.insert(m.Header.Listen);
  }
  // The sites are read again, so the removed ones are no longer candidates. erase succeeds once
  // per address, so the first remaining site in name order becomes the default and later ones keep
  // their flag.
  for (const auto& m : ManagedSites(s))
    if (freed.erase(m.Header.Listen)) Rewrite(s, m, true);
  // Comes last because the listen file is worked out from the sites still on disk.
  if (s.Kind == TWebServerKind::Apache) UpdateApacheListens(s);
  return removed;
}

// Sites whose binding went without them (its certificate deleted, the table changed by another
// tool) would fail every later configuration test: they go before the server is tested.
void PruneOrphans(const TWebServerSettings& s, TDeployReport& report) {
  std::set<std::string> bound;
  for (const auto& b : ListBindings()) bound.insert(EndpointKey(b.Endpoint));
  std::set<std::string> orphans;
  for (const auto& m : ManagedSites(s)) {
    // A site is an orphan when its endpoint has no binding, or has one but no fullchain.pem in its
    // live folder. The file is looked for only when the binding exists.
    bool gone = !bound.count(m.Header.Endpoint);
    if (!gone) {
      try {
        gone = !Exists(LiveFolder(EndpointFromKey(m.Header.Endpoint)) + "/fullchain.pem");
      } catch (const Exception&) {
        // A header whose endpoint cannot be parsed leads to no certificate files, so its site is
        // removed as well.
        gone = true;
      }
    }
    if (gone) orphans.insert(m.Header.Endpoint);
  }
  if (orphans.empty()) return;
  for (const auto& f : RemoveManagedOf(s, orphans))
    report.Done.push_back("Removed the " + WebServerName(s.Kind) + " site " + f +
                          ": its binding or its certificate files are gone.");
}

}  // namespace

// Checks the requests, edits the folders under the lock, then tests and reloads once for the whole
// batch. A server that is not installed becomes a problem in the report, not an exception.
TDeployReport ServeBindings(TWebServerKind kind, const std::vector<TSiteRequest>& sites) {
  TDeployReport report;
  TWebServerSettings s;
  if (kind == TWebServerKind::None || sites.empty() || !Usable(kind, s, &report)) return report;
  // Every name is checked before anything is written.
  std::vector<TSiteSpec> specs;
  // Which site is the default depends on the folders as they stand under the lock, so the flag is
  // false here and is set in the loop below.
  for (const auto& r : sites) specs.push_back(SpecFor(s, r.Endpoint, r.ChallengeDir, false));

  // Opened after the checks, so a bad name raises without taking the lock, and before the first
  // write, so the remembered state is the untouched one.
  TSiteChange change(s);
  const std::string server = WebServerName(kind);
  std::vector<std::string> written;
  try {
    ForceDirectories(s.SitesAvailable(), 0755);
    if (kind == TWebServerKind::Apache) EnsureApacheSsl(s, report);
    // One reading is enough: the loop writes managed files only, and this list leaves those out.
    const auto others = OtherEnabledFiles(s, false);
    for (TSiteSpec& spec : specs) {
      if (spec.Endpoint.IsHostName()) {
        // Points into `others`, which outlives the loop; the first file that covers the name is
        // kept.
        const std::string* owner = nullptr;
        for (const auto& [path, text] : others)
          for (const auto& n : DeclaredServerNames(kind, text))
            if (!owner && NameCovers(n, spec.ServerName)) owner = &path;
        if (owner) {
          report.Done.push_back("The enabled site " + *owner + " already serves " +
                                spec.ServerName + ": it is left as it is, and no site of " +
                                "this program is written for " + spec.Endpoint.Text() + ".");
          report.Done.push_back("Put these two lines into its server for port " +
                                std::to_string(spec.Port) + " (in place of the certificate " +
                                "lines it has), then reload " + server + ":");
          for (const auto& l : CertificateLines(kind, spec)) report.Done.push_back(l);
          // A second server with the same name would compete with the administrator's own site, so
          // this request ends with advice and the next one is taken up.
          continue;
        }
      }
      // The site keeps its place as the default of its address; a new site becomes it when
      // no other site of the address is.
      const std::vector<TManaged> managed = ManagedSites(s);
      // The sites are read anew for each request because the previous one may have taken the
      // default: of two new hosts on "*:443", the first becomes it and the second finds it taken.
      const TManaged* present = nullptr;
      bool addressHasDefault = false;
      for (const auto& m : managed) {
        if (m.Header.Endpoint == EndpointKey(spec.Endpoint))
          present = &m;
        else if (m.Header.Listen == spec.ListenKey() && m.Header.Default)
          addressHasDefault = true;
      }
      // nginx refuses two default servers on one address and port, so a default_server in a
      // foreign file counts as well.
      if (kind == TWebServerKind::Nginx)
        for (const auto& [path, text] : others)
          for (const auto& l : NginxDefaultListens(text))
            if (l == spec.ListenKey()) addressHasDefault = true;
      spec.Default = present ? present->Header.Default : !addressHasDefault;
      const std::string name = SiteFileName(kind, spec.Endpoint, spec.Default);
      // A site of this endpoint under another file name is removed first; otherwise two files
      // would serve the same endpoint.
      if (present && present->Name != name) RemoveManaged(s, present->Name);
      const std::string file = s.SitesAvailable() + "/" + name;
      const bool changed = WriteManaged(file, SiteText(kind, spec));
      Enable(s, name);
      written.push_back(spec.Endpoint.Text());
      report.Done.push_back(
          std::string(changed ? "Wrote" : "Kept") + " the " + server + " site " + file + " for " +
          spec.Endpoint.Text() +
          (spec.Default ? " (also for clients without SNI on " + spec.ListenKey() + ")" : "") +
          ".");
      // Unreadable keys are only noted, as the master process reads them as root; the site is
      // written in either case.
      const std::string advice = RightsAdvice(s, spec.Privkey);
      if (!advice.empty()) report.Done.push_back("Note: " + advice);
    }
    PruneOrphans(s, report);
    // Runs after the writing and the pruning, because the addresses needed are taken from the
    // headers of the sites that remain.
    if (kind == TWebServerKind::Apache) UpdateApacheListens(s);
  } catch (...) {
    // Half of a batch left on disk would take effect at the server's next reload, so the folders
    // go back to their old state before the exception travels on.
    change.Restore();
    throw;
  }
  if (written.empty()) return report;
  change.TestAndReload("writing the site of " + Join(written, ", "), report);
  return report;
}

TDeployReport RemoveSites(const std::vector<TDeployEndpoint>& endpoints) {
  TDeployReport report;
  // Endpoints are compared by the same key text that the site headers carry.
  std::set<std::string> keys;
  for (const auto& e : endpoints) keys.insert(EndpointKey(e));
  for (TWebServerKind kind : {TWebServerKind::Nginx, TWebServerKind::Apache}) {
    TWebServerSettings s;
    if (!Usable(kind, s, nullptr)) continue;
    bool any = false;
    // A server without a site for these endpoints is skipped before the lock is taken, so it is
    // neither tested nor reloaded.
    for (const auto& m : ManagedSites(s)) any = any || keys.count(m.Header.Endpoint) > 0;
    if (!any) continue;
    // Declared inside the loop: its lock is released before the next server's change asks for the
    // same one.
    TSiteChange change(s);
    std::vector<std::string> removed;
    try {
      removed = RemoveManagedOf(s, keys);
    } catch (...) {
      change.Restore();
      throw;
    }
    for (const auto& f : removed)
      report.Done.push_back("Removed the " + WebServerName(kind) + " site " + f + ".");
    change.TestAndReload("removing " + Join(removed, ", "), report);
  }
  return report;
}

// Finds the affected servers by searching their enabled files for the endpoints' live folders, so
// sites written by hand are reloaded as well as the program's own.
TDeployReport ReloadServersFor(const std::vector<TDeployEndpoint>& endpoints) {
  TDeployReport report;
  if (endpoints.empty()) return report;
  for (TWebServerKind kind : {TWebServerKind::Nginx, TWebServerKind::Apache}) {
    TWebServerSettings s;
    if (!Usable(kind, s, nullptr)) continue;
    std::vector<std::string> texts;
    for (const auto& name : FolderEntries(s.SitesEnabled())) {
      std::string text;
      if (ReadText(s.SitesEnabled() + "/" + name, text)) texts.push_back(std::move(text));
    }
    if (kind == TWebServerKind::Nginx)
      for (const auto& name : FolderEntries(s.Root + "/conf.d")) {
        std::string text;
        if (ReadText(s.Root + "/conf.d/" + name, text)) texts.push_back(std::move(text));
      }
    std::vector<std::string> named;
    for (const auto& e : endpoints) {
      // The closing slash keeps one folder from matching another that merely begins with its name:
      // "/live/a/" is not found in "/live/ab/".
      const std::string folder = LiveFolder(e) + "/";
      for (const auto& t : texts)
        if (t.find(folder) != std::string::npos) {
          named.push_back(e.Text());
          // One mention is enough, and leaving here names the endpoint only once in the report.
          break;
        }
    }
    // No enabled file mentions these certificates, so this server has nothing new to load.
    if (named.empty()) continue;
    TSiteChange change(s);
    try {
      PruneOrphans(s, report);
    } catch (...) {
      change.Restore();
      throw;
    }
    // The configuration text may be unchanged, yet the reload is needed: the servers read
    // certificate files when they load their configuration and go on using the old ones until
    // then.
    change.TestAndReload("the certificate files of " + Join(named, ", ") + " changed", report);
  }
  return report;
}

TDeployReport SetDefaultSite(TWebServerKind kind, const TDeployEndpoint& endpoint) {
  TDeployReport report;
  TWebServerSettings s;
  if (kind == TWebServerKind::None || !Usable(kind, s, &report)) return report;
  TSiteChange change(s);
  const std::vector<TManaged> managed = ManagedSites(s);
  // Points into `managed`, a copy in memory, so it stays valid while the rewrites below rename
  // files on disk.
  const TManaged* target = nullptr;
  for (const auto& m : managed)
    if (m.Header.Endpoint == EndpointKey(endpoint)) target = &m;
  if (!target) {
    report.Problems.push_back(WebServerName(kind) + " has no site of this program for " +
                              endpoint.Text() + ".");
    return report;
  }
  // The default is already where it should be, so the call ends without a rewrite or a reload.
  if (target->Header.Default) {
    report.Done.push_back("The site of " + endpoint.Text() +
                          " already answers clients without SNI on " + target->Header.Listen + ".");
    return report;
  }
  try {
    // The old default of the same address gives up the role before the new one takes it. Both
    // rewrites come before the single test, which would fail in nginx with two defaults on one
    // address.
    for (const auto& m : managed)
      if (&m != target && m.Header.Listen == target->Header.Listen && m.Header.Default)
        Rewrite(s, m, false);
    Rewrite(s, *target, true);
  } catch (...) {
    change.Restore();
    throw;
  }
  report.Done.push_back("Clients without SNI on " + target->Header.Listen +
                        " now get the site of " + endpoint.Text() + ".");
  change.TestAndReload("making the site of " + endpoint.Text() + " the default", report);
  return report;
}

// Only reads, so it takes no lock and does not ask whether the server is installed.
std::vector<TManagedSite> ListManagedSites(TWebServerKind kind) {
  std::vector<TManagedSite> out;
  if (kind == TWebServerKind::None) return out;
  const TWebServerSettings s = WebServerSettings(kind);
  for (const auto& m : ManagedSites(s)) {
    TManagedSite site;
    site.Kind = kind;
    try {
      const TDeployEndpoint e = EndpointFromKey(m.Header.Endpoint);
      site.Endpoint = e.Text();
      if (e.IsHostName()) site.ServerName = e.Address;
    } catch (const Exception&) {
      // A site whose endpoint cannot be parsed is still listed, with the raw text of its header
      // and no server name.
      site.Endpoint = m.Header.Endpoint;
    }
    site.File = s.SitesAvailable() + "/" + m.Name;
    // Enabled means that sites-enabled has an entry of this name; its target is not examined.
    site.Enabled = Exists(s.SitesEnabled() + "/" + m.Name);
    site.Default = m.Header.Default;
    site.Listen = m.Header.Listen;
    out.push_back(std::move(site));
  }
  return out;
}

}  // namespace kv
