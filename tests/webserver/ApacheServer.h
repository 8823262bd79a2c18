// A real Apache (Debian's apache2) started by the test as its own child, with a configuration
// root of its own in a temporary folder, listening on loopback only.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "deploy/ChildProcess.h"
#include "deploy/DeployTestSupport.h"

namespace kvtest {

// <root>: apache2.conf, envvars, mods-available (Debian's modules), mods-enabled with the
// modules Debian enables, empty sites-available and sites-enabled. The server itself listens on
// `basePort` (plain HTTP), so it runs before any site exists.
class TApache {
 public:
  TApache(const std::string& root, uint16_t basePort) : FRoot(root) {
    namespace fs = std::filesystem;
    for (const char* d : {"mods-available", "mods-enabled", "sites-available", "sites-enabled",
                          "conf-enabled", "run", "logs", "state"})
      fs::create_directories(root + "/" + d);
    for (const auto& e : fs::directory_iterator("/etc/apache2/mods-available"))
      fs::create_symlink(e.path(), root + "/mods-available/" + e.path().filename().string());
    for (const char* m : {"mpm_event.load", "mpm_event.conf", "authz_core.load", "alias.load",
                          "alias.conf", "mime.load", "mime.conf", "dir.load", "dir.conf"})
      fs::create_symlink("../mods-available/" + std::string(m), root + "/mods-enabled/" + m);
    const std::string user = ::getpwnam("www-data") ? "www-data" : "nobody";
    const std::string group = user == "www-data" ? "www-data" : "nogroup";
    FEnv = {{"APACHE_RUN_USER", user},
            {"APACHE_RUN_GROUP", group},
            {"APACHE_PID_FILE", root + "/run/apache2.pid"},
            {"APACHE_RUN_DIR", root + "/run"},
            {"APACHE_LOCK_DIR", root + "/run"},
            {"APACHE_LOG_DIR", root + "/logs"},
            // a2enmod keeps its markers there, not in the machine's /var/lib/apache2
            {"APACHE_STATE_DIRECTORY", root + "/state"}};
    std::string envvars;
    for (const auto& [k, v] : FEnv) envvars += "export " + k + "=" + v + "\n";
    WriteText(root + "/envvars", envvars);
    WriteText(root + "/apache2.conf", "ServerRoot \"" + root +
                                          "\"\n"
                                          "DefaultRuntimeDir " +
                                          root +
                                          "/run\n"
                                          "PidFile " +
                                          root +
                                          "/run/apache2.pid\n"
                                          "Mutex file:" +
                                          root +
                                          "/run default\n"
                                          "ErrorLog " +
                                          root +
                                          "/logs/error.log\n"
                                          "LogLevel warn\n"
                                          "User " +
                                          user + "\nGroup " + group +
                                          "\n"
                                          "ServerName localhost\n"
                                          "Listen 127.0.0.1:" +
                                          std::to_string(basePort) +
                                          "\n"
                                          "IncludeOptional mods-enabled/*.load\n"
                                          "IncludeOptional mods-enabled/*.conf\n"
                                          "IncludeOptional conf-enabled/*.conf\n"
                                          "IncludeOptional sites-enabled/*.conf\n");
  }
  ~TApache() { Stop(); }

  std::string ErrorLog() const { return ReadText(FRoot + "/logs/error.log"); }
  // Starts it in the foreground (a child of the test) and waits for `port`.
  bool Start(uint16_t port) {
    for (const auto& [k, v] : FEnv) ::setenv(k.c_str(), v.c_str(), 1);
    if (!FChild.Start({"/usr/sbin/apache2", "-d", FRoot, "-DFOREGROUND"})) return false;
    return WaitForPort(port) && FChild.Running();
  }
  void Stop() { FChild.Stop(); }

 private:
  std::string FRoot;
  std::vector<std::pair<std::string, std::string>> FEnv;
  TChild FChild;
};

}  // namespace kvtest
