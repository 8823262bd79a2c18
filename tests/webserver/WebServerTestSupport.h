// Helpers of the web-server tests: a machine with certificates bound, the settings file that
// points the library at a server of the test's own, a plain HTTP request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVMachineStore.h"
#include "KVWebServer.h"
#include "deploy/DeployTestSupport.h"

namespace kvtest {

inline const kv::TGUID kWebApp = kv::StringToGUID("{5E1E0C7A-0000-4000-8000-0000000000A1}");

// Installs the chain's leaf (with key and intermediate) into "MY"; its hash.
inline kv::TBytes InstallChain(const TempDir& tmp, const Chain& c, const std::string& name) {
  WriteFile(tmp / (name + ".pfx"), MakePfx("", c.leafKey.get(), c.leaf.get(), {c.inter.get()}));
  return kv::InstallPFXCertificate(tmp / (name + ".pfx"), "", "MY");
}

// The command line as one text, as the settings file takes it.
inline std::string Joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

struct THttpAnswer {
  int Status = 0;
  std::string Head, Body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = Head.find(key);
    if (at == std::string::npos) return {};
    const size_t end = Head.find("\r\n", at + key.size());
    return Head.substr(at + key.size(), end - at - key.size());
  }
};

// GET `path` from 127.0.0.1:`port` with the Host header `host` (HTTP/1.0, whole answer).
inline THttpAnswer HttpGet(uint16_t port, const std::string& host, const std::string& path) {
  THttpAnswer a;
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    (void)!::write(s, req.data(), req.size());
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    const size_t split = all.find("\r\n\r\n");
    a.Head = all.substr(0, split);
    if (split != std::string::npos) a.Body = all.substr(split + 4);
    if (a.Head.size() > 12) a.Status = std::atoi(a.Head.c_str() + 9);
  }
  ::close(s);
  return a;
}

}  // namespace kvtest
