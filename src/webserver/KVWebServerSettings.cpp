// Settings of the web servers: defaults for Debian, overridden by <machine data>/webserver.conf.
#define SI_CONVERT_ICU  // the converter Debian builds SimpleIni with
#include <SimpleIni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVMachineStore.h"
#include "KVWebServer.h"

namespace kv {

// The adjacent literals join into one line. The leading # makes it a comment for nginx and Apache
// alike. It is also the mark by which a file counts as the program's own, so changing the text
// would disown sites already written.
const char* const kManagedSiteLine =
    "# Managed by KVCertificateManager: this file is rewritten and removed with its binding; "
    "edits here are lost.";

namespace {

// A run of blanks separates once, so no empty words come out: "nginx  -c /x" gives three words.
// Quotes have no meaning here, so an argument that itself holds a blank cannot be written.
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last word has no blank behind it to push it out.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// systemd creates this folder at boot when it is the init system. Merely having the package
// installed, as in many containers, does not count.
bool SystemdRuns() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string WebServerName(TWebServerKind kind) {
  switch (kind) {
    case TWebServerKind::Nginx:
      return "nginx";
    case TWebServerKind::Apache:
      return "Apache";
    case TWebServerKind::None:
      break;
  }
  return "files only";
}

// On false, `kind` keeps the value the caller gave it.
bool ParseWebServerKind(const std::string& text, TWebServerKind& kind) {
  const std::string t = Trim(text);
  if (CompareTextNoCase(t, "nginx") == 0) {
    kind = TWebServerKind::Nginx;
  } else if (CompareTextNoCase(t, "apache") == 0 || CompareTextNoCase(t, "apache2") == 0) {
    kind = TWebServerKind::Apache;
  } else if (CompareTextNoCase(t, "files") == 0 || CompareTextNoCase(t, "none") == 0) {
    kind = TWebServerKind::None;
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> TWebServerSettings::Environment() const {
  if (Kind == TWebServerKind::Apache && Root != "/etc/apache2") return {"APACHE_CONFDIR=" + Root};
  return {};
}

std::vector<std::string> TWebServerSettings::TestCommandLine() const {
  std::vector<std::string> c = Command;
  c.push_back(Kind == TWebServerKind::Nginx ? "-t" : "configtest");
  return c;
}

std::vector<std::string> TWebServerSettings::ReloadCommandLine() const {
  // The order of choice is the configured command, then systemd's unit, then the server's own
  // signal.
  if (!ReloadCommand.empty()) return ReloadCommand;
  // systemd's unit, when systemd runs the machine and the configuration is the system's own.
  const bool systemRoot = Root == (Kind == TWebServerKind::Nginx ? "/etc/nginx" : "/etc/apache2");
  // The unit belongs to the default root, so a server with another root is signalled directly
  // instead.
  if (SystemdRuns() && systemRoot)
    return {"systemctl", "reload", Kind == TWebServerKind::Nginx ? "nginx" : "apache2"};
  // Options in the configured command are kept: "/usr/sbin/nginx -c /srv/n.conf" becomes
  // "/usr/sbin/nginx -c /srv/n.conf -s reload".
  std::vector<std::string> c = Command;
  if (Kind == TWebServerKind::Nginx) {
    c.insert(c.end(), {"-s", "reload"});
  } else {
    c.push_back("graceful");
  }
  return c;
}

std::string WebServerSettingsFile() {
  return GetMachineDataRoot() + "/webserver.conf";
}

TWebServerSettings WebServerSettings(TWebServerKind kind) {
  TWebServerSettings s;
  s.Kind = kind;
  const char* section = "nginx";
  if (kind == TWebServerKind::Nginx) {
    s.Root = "/etc/nginx";
    s.Command = {"/usr/sbin/nginx"};
  } else if (kind == TWebServerKind::Apache) {
    section = "apache";
    s.Root = "/etc/apache2";
    s.Command = {"/usr/sbin/apache2ctl"};
    s.EnsiteCommand = {"/usr/sbin/a2ensite"};
    s.EnmodCommand = {"/usr/sbin/a2enmod"};
  } else {
    // Without a server the file is not read, so a bad value in it cannot raise here. Root and
    // Command stay empty.
    return s;
  }

  const std::string file = WebServerSettingsFile();
  struct stat st;
  // No file means plain defaults; one that exists but cannot be loaded raises below.
  if (::stat(file.c_str(), &st) != 0) return s;
  CSimpleIniA ini;
  ini.SetUnicode(false);
  if (ini.LoadFile(file.c_str()) < 0)
    throw Exception("Cannot read the settings file \"" + file + "\"");
  // A missing key and a blank value both give an empty string, so for paths, commands and the port
  // an empty entry keeps the default instead of clearing it.
  auto value = [&](const char* key) {
    const char* v = ini.GetValue(section, key, nullptr);
    return v ? Trim(v) : std::string();
  };
  auto path = [&](const char* key, std::string& out) {
    const std::string v = value(key);
    if (v.empty()) return;
    if (v[0] != '/')
      throw Exception("The setting " + std::string(section) + "." + key + " of \"" + file +
                      "\" must be an absolute path: " + v);
    // Trailing slashes go because the root is compared as text and has "/sites-available"
    // appended: "/etc/nginx/" must equal "/etc/nginx". A lone "/" stays.
    out = v;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
  };
  auto command = [&](const char* key, std::vector<std::string>& out) {
    const std::string v = value(key);
    if (!v.empty()) out = SplitBlanks(v);
  };
  path("root", s.Root);
  path("document_root", s.DocumentRoot);
  command("command", s.Command);
  command("reload", s.ReloadCommand);
  command("ensite", s.EnsiteCommand);
  command("enmod", s.EnmodCommand);
  s.ListenAddress = value("listen");
  const std::string port = value("http_port");
  if (!port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // "80x" stops at the x and is refused. A number too large for long is clamped by strtol and
    // then fails the range check, which also makes the cast below lossless.
    if (*end != '\0' || p < 1 || p > 65535)
      throw Exception("The setting " + std::string(section) + ".http_port of \"" + file +
                      "\" is no port number: " + port);
    s.HttpPort = static_cast<uint16_t>(p);
  }
  return s;
}

bool WebServerInstalled(const TWebServerSettings& s) {
  if (s.Command.empty()) return false;
  const std::string& program = s.Command.front();
  // A program given with a slash is tested at that path; a bare name is looked up in PATH as a
  // shell would.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // `start` may equal the size after a trailing colon; substr then gives an empty entry, which is
  // skipped. For "/usr/sbin:/usr/bin" the first colon is at 9, so the second entry starts at 10.
  while (start <= p.size()) {
    const size_t colon = p.find(':', start);
    const std::string dir = p.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace kv
