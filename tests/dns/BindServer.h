// A real BIND 9 (`named`) that a test starts as its own child: authoritative for test zones on
// 127.0.0.1 at a free port (UDP and TCP), its own configuration, zone files, journal and log
// in a temporary folder, a TSIG key made by `tsig-keygen` and update policies for it. Stopped
// by its process id when the object goes. Never listens on other addresses or on port 53.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/ChildProcess.h"

namespace kvtest {

struct TBindZone {
  std::string Name;          // "kvtest.example"
  std::string Records;       // zone file lines after SOA, NS and ns1's A record
  std::string UpdatePolicy;  // the grant statements of update-policy (empty: none)
};

class TBindServer {
 public:
  // The zones it serves; `folder` is created. The key "kvtest-key" (hmac-sha256) is written to
  // KeyFile() (0600) and included in the configuration.
  // `recursive`: it also answers recursive questions of 127.0.0.1, so a CNAME into another of
  // its zones is followed in one answer, as a resolver gives it (the way a CA asks).
  TBindServer(const std::filesystem::path& folder, const std::vector<TBindZone>& zones,
              bool recursive = false)
      : FDir(folder), FZones(zones), FRecursive(recursive) {
    std::filesystem::create_directories(FDir);
    FKeyFile = (FDir / "kvtest.key").string();
    FError = MakeKey("kvtest-key", FKeyFile);
    if (FError.empty()) Start();
  }
  ~TBindServer() { FChild.Stop(); }
  TBindServer(const TBindServer&) = delete;
  TBindServer& operator=(const TBindServer&) = delete;

  bool Running() const { return FRunning; }
  // Why it did not start (with the end of its log).
  const std::string& Error() const { return FError; }
  uint16_t Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  const std::string& KeyFile() const { return FKeyFile; }
  const std::filesystem::path& Dir() const { return FDir; }
  std::string Log() const { return ReadFile(FDir / "named.log"); }

  // BIND's programs live in /usr/sbin, which a user's PATH may lack.
  static std::string Sbin(const std::string& program) {
    const std::string path = "/usr/sbin/" + program;
    return ::access(path.c_str(), X_OK) == 0 ? path : program;
  }

  // Makes a key with tsig-keygen into `file` (0600); empty on success, else why not.
  static std::string MakeKey(const std::string& name, const std::string& file) {
    const std::string command =
        Sbin("tsig-keygen") + " -a hmac-sha256 " + name + " > '" + file + "'";
    if (std::system(command.c_str()) != 0) return "tsig-keygen failed for " + name;
    ::chmod(file.c_str(), 0600);
    return {};
  }

  // What `dig` says about a name (its short answer), asked of this server.
  std::string Dig(const std::string& type, const std::string& name) const {
    const std::string out = (FDir / "dig.out").string();
    const std::string command = "dig +short +norecurse +time=5 +tries=2 @127.0.0.1 -p " +
                                std::to_string(FPort) + " " + type + " " + name + " > '" + out +
                                "' 2>&1";
    if (std::system(command.c_str()) != 0) return "<dig failed>";
    return ReadFile(out);
  }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void WriteConfig() {
    std::ostringstream conf;
    conf << "options {\n"
         << "  directory \"" << FDir.string() << "\";\n"
         << "  pid-file \"" << (FDir / "named.pid").string() << "\";\n"
         << "  session-keyfile \"" << (FDir / "session.key").string() << "\";\n"
         << "  listen-on port " << FPort << " { 127.0.0.1; };\n"
         << "  listen-on-v6 { none; };\n"
         << (FRecursive ? "  recursion yes;\n  allow-recursion { 127.0.0.1; };\n"
                        : "  recursion no;\n")
         << "  dnssec-validation no;\n"
         << "  notify no;\n"
         << "};\n"
         << "controls { };\n"
         << "logging {\n"
         << "  channel file { file \"" << (FDir / "named.log").string()
         << "\"; severity info; print-time yes; };\n"
         << "  category default { file; };\n"
         << "};\n"
         << "include \"" << FKeyFile << "\";\n";
    for (const TBindZone& zone : FZones) {
      const std::filesystem::path zoneFile = FDir / (zone.Name + ".zone");
      std::ofstream z(zoneFile);
      z << "$TTL 60\n"
        << "@ IN SOA ns1." << zone.Name << ". hostmaster." << zone.Name << ". 1 60 60 600 60\n"
        << "@ IN NS ns1." << zone.Name << ".\n"
        << "ns1 IN A 127.0.0.1\n"
        << zone.Records << "\n";
      conf << "zone \"" << zone.Name << "\" {\n  type primary;\n  file \"" << zoneFile.string()
           << "\";\n";
      if (!zone.UpdatePolicy.empty()) conf << "  update-policy { " << zone.UpdatePolicy << " };\n";
      conf << "};\n";
    }
    std::ofstream(FDir / "named.conf") << conf.str();
  }

  void Start() {
    // A port that was free may be taken by the time named binds it: then another one.
    for (int attempt = 0; attempt < 5 && !FRunning; ++attempt) {
      FPort = FreeLoopbackPort();
      std::error_code ec;
      std::filesystem::remove(FDir / "named.log", ec);
      for (const TBindZone& zone : FZones)
        std::filesystem::remove(FDir / (zone.Name + ".zone.jnl"), ec);
      WriteConfig();
      if (!FChild.Start({Sbin("named"), "-f", "-n", "1", "-c", (FDir / "named.conf").string()})) {
        FError = "named could not be started (is bind9 installed?)";
        return;
      }
      // Up when it answers on TCP and has loaded its zones (or when it has ended).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until && FChild.Running()) {
        const std::string log = Log();
        if (log.find("could not listen") != std::string::npos) break;  // the port is taken
        if (log.find("running") != std::string::npos && WaitForPort(FPort, 1)) {
          FRunning = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!FRunning) {
        FError = "named did not start on port " + std::to_string(FPort) + "; its log:\n" + Log();
        if (FError.find("permission denied") != std::string::npos)
          FError += "\n(an AppArmor profile for named that forbids its test folder? see aa-status)";
        FChild.Stop();
      }
    }
    if (FRunning) FError.clear();
  }

  std::filesystem::path FDir;
  std::vector<TBindZone> FZones;
  bool FRecursive = false;
  std::string FKeyFile;
  std::string FError;
  uint16_t FPort = 0;
  bool FRunning = false;
  TChild FChild;
};

}  // namespace kvtest
