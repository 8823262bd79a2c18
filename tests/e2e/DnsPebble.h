// A BIND 9 authoritative (and recursive for 127.0.0.1) for kvtest.example and
// kvdelegate.example, and a Pebble that asks it for every name: the CA of the dns-01 tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PebbleHarness.h"
#include "dns/BindServer.h"

namespace kvtest {

inline const std::vector<TBindZone>& DnsTestZones() {
  static const std::vector<TBindZone> zones = {
      {"kvtest.example",
       "@ IN A 127.0.0.1\n* IN A 127.0.0.1\n"
       "_acme-challenge.delegated IN CNAME delegated.acme.kvdelegate.example.\n",
       "grant kvtest-key name _acme-challenge.kvtest.example. TXT;"},
      {"kvdelegate.example", "", "grant kvtest-key zonesub TXT;"},
  };
  return zones;
}

class TDnsPebble {
 public:
  TDnsPebble() : FDir(MakeTempDir("kv-dns01")) {
    ::chmod(FDir.c_str(), 0755);
    // Pebble asks it as its resolver: recursive questions are answered, CNAMEs followed.
    FBind = std::make_unique<TBindServer>(FDir / "bind", DnsTestZones(), true);
    if (!FBind->Running()) {
      FError = FBind->Error();
      return;
    }
    try {
      std::filesystem::create_directories(FDir / "pebble");
      // Authorizations are not reused: every request has its records written.
      FPebble = std::make_unique<PebbleServer>(
          FDir / "pebble", 0, std::vector<std::string>{"PEBBLE_AUTHZREUSE=0"},
          std::map<std::string, std::string>{}, FBind->Address());
    } catch (const std::exception& e) {
      FError = e.what();
    }
  }
  ~TDnsPebble() {
    FPebble.reset();
    FBind.reset();
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  // Null when it did not start (Error says why).
  PebbleServer* Pebble() const { return FPebble.get(); }
  TBindServer& Bind() const { return *FBind; }
  const std::string& Error() const { return FError; }
  const std::filesystem::path& Dir() const { return FDir; }

 private:
  std::filesystem::path FDir;
  std::unique_ptr<TBindServer> FBind;
  std::unique_ptr<PebbleServer> FPebble;
  std::string FError;
};

}  // namespace kvtest
