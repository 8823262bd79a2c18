// Helpers of the tests that run kvcertificatemanager-renew (tests/renew, tests/e2e).
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "KV.Common.Hash.h"
#include "KVDeploy.h"
#include "KVMachineStore.h"

namespace kvtest {

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Thumbprint of the first certificate of a PEM file; empty when there is none.
inline std::string PemThumbprint(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return {};
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(x, EVP_sha1(), md, &n);
  X509_free(x);
  return kv::BytesToHex(kv::TBytes(md, md + n));
}

struct TRenewRun {
  int rc = -1;
  std::string out;  // standard output and error
};

// Runs the built kvcertificatemanager-renew (KV_RENEW_PROGRAM) with `args` (shell words).
inline TRenewRun RunRenewProgram(const std::string& args) {
  TRenewRun r;
  const std::string command = std::string("'") + KV_RENEW_PROGRAM + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
  const int status = ::pclose(pipe);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The thumbprints of the store "MY" under `dataDir`.
inline std::vector<std::string> StoreThumbprints(const std::string& dataDir) {
  std::vector<std::string> list;
  kv::TMachineStore::Open("MY", true, dataDir)->Enumerate([&](kv::TCertificatePtr c) {
    list.push_back(c->Thumbprint());
    return true;
  });
  return list;
}

// Everything a renewal may change: the files under `folders` (recursively), the bindings and
// the store "MY" of the machine data folder `dataDir` (the process's machine data root).
inline std::map<std::string, std::string> RenewSnapshot(
    const std::vector<std::filesystem::path>& folders, const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> s;
  for (const fs::path& dir : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == ".lock" || name == ".run.lock") continue;
      s[it->path().string()] = it->is_regular_file() ? ReadText(it->path()) : "<folder>";
    }
  }
  for (const kv::TBindingInfo& b : kv::ListBindings())
    s["binding " + b.Endpoint.Text()] = b.Thumbprint + " " + kv::GUIDToString(b.AppId);
  for (const std::string& t : StoreThumbprints(dataDir)) s["MY " + t] = "";
  return s;
}

}  // namespace kvtest
