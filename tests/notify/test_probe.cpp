// The endpoint probe against a real nginx: the bound certificate served, another one served
// after a rebind that nginx was not reloaded for, the same after the reload, an endpoint that
// nothing serves; a host-name binding reached with SNI at a given address.
#include <gtest/gtest.h>

#include <filesystem>

#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVEndpointProbe.h"
#include "KVMachineStore.h"
#include "KVProcess.h"
#include "deploy/NginxServer.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const TGUID kApp = StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}");

std::string ExpiryText(X509* AX) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(AX), &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

TEST(Probe, TellsTheBoundCertificateFromOneTheServerWasNotReloadedFor) {
  TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);  // the workers must reach the live files
  SetMachineDataRoot(tmp / "machine");
  Chain a = MakeChain("web01"), b = MakeChain("web01");
  WriteFile(tmp / "a.pfx", MakePfx("", a.leafKey.get(), a.leaf.get(), {a.inter.get()}));
  WriteFile(tmp / "b.pfx", MakePfx("", b.leafKey.get(), b.leaf.get(), {b.inter.get()}));
  const TBytes hashA = InstallPFXCertificate(tmp / "a.pfx", "", "MY");
  const TBytes hashB = InstallPFXCertificate(tmp / "b.pfx", "", "MY");
  const std::string host = "web01.example.test";

  // nginx on two ports: an IP binding's fixed paths (read at (re)load) and host-name bindings
  // by $ssl_server_name (read at each handshake). A port found taken is tried again elsewhere.
  std::unique_ptr<TNginx> nginx;
  uint16_t ipPort = 0, sniPort = 0;
  TDeployEndpoint ip;
  const auto named = TDeployEndpoint::FromHostName(host, 443);
  for (int attempt = 0; attempt < 3 && !nginx; ++attempt) {
    ipPort = FreeLoopbackPort();
    sniPort = FreeLoopbackPort();
    ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:" + std::to_string(ipPort));
    DeployBinding(ip, hashA, kApp);
    DeployBinding(named, hashA, kApp);
    const std::string servers =
        "  server {\n    listen 127.0.0.1:" + std::to_string(ipPort) + " ssl;\n" +
        "    ssl_certificate " + LiveFolder(ip) + "/fullchain.pem;\n" + "    ssl_certificate_key " +
        LiveFolder(ip) + "/privkey.pem;\n  }\n" +
        "  server {\n    listen 127.0.0.1:" + std::to_string(sniPort) + " ssl;\n" +
        "    ssl_certificate " + LiveRoot() + "/$ssl_server_name-443/fullchain.pem;\n" +
        "    ssl_certificate_key " + LiveRoot() + "/$ssl_server_name-443/privkey.pem;\n  }\n";
    nginx = std::make_unique<TNginx>(tmp / ("nginx" + std::to_string(attempt)), servers);
    ASSERT_FALSE(nginx->Program().empty()) << "nginx was not found: install nginx-light";
    if (!nginx->Start({ipPort, sniPort})) {
      std::cout << "[ nginx did not start, trying other ports ] " << nginx->ErrorLog() << "\n";
      nginx.reset();
      RemoveBinding(ip, hashA, "MY");
    }
  }
  ASSERT_TRUE(nginx) << "nginx did not start on three pairs of ports";
  const std::string sniConnect = "127.0.0.1:" + std::to_string(sniPort);

  const auto probeIp = [&] { return ProbeBindings({ip.Text()}).at(0); };
  TKVProbeResult r = probeIp();
  EXPECT_EQ(r.Text(), "serves the bound certificate") << r.Reason;
  EXPECT_EQ(r.ServedThumbprint, Sha1Hex(a.leaf.get()));
  EXPECT_EQ(ProbeBindings({host + ":443"}, sniConnect).at(0).Text(),
            "serves the bound certificate");

  // Moved to B, not reloaded: the IP endpoint still serves A; the host name, read at each
  // handshake, serves B.
  DeployBinding(ip, hashB, kApp);
  DeployBinding(named, hashB, kApp);
  r = probeIp();
  EXPECT_EQ(r.Verdict, TKVProbeResult::TVerdict::Other);
  EXPECT_EQ(r.Text(), "serves another certificate (" + Sha1Hex(a.leaf.get()) + ", expires " +
                          ExpiryText(a.leaf.get()) + "): the web server was probably not reloaded");
  EXPECT_EQ(r.BoundThumbprint, BytesToHex(hashB));
  EXPECT_EQ(ProbeBindings({host + ":443"}, sniConnect).at(0).Text(),
            "serves the bound certificate");

  // Reloaded: it agrees (nginx takes the reload in its own time).
  ASSERT_TRUE(RunProgram(nginx->Command({"-s", "reload"})).Succeeded());
  for (int i = 0; i < 150 && r.Verdict != TKVProbeResult::TVerdict::Bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = probeIp();
  }
  EXPECT_EQ(r.Text(), "serves the bound certificate");

  // Every binding at once, in the binding list's order (host names first).
  const auto all = ProbeBindings();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Endpoint, host + ":443");
  EXPECT_EQ(all[1].Endpoint, ip.Text());
  nginx->Stop();

  // Nothing listens any more.
  r = probeIp();
  EXPECT_EQ(r.Verdict, TKVProbeResult::TVerdict::Unreachable);
  EXPECT_EQ(r.Text().rfind("not reachable (127.0.0.1:" + std::to_string(ipPort) + ": ", 0), 0u)
      << r.Text();
  EXPECT_NE(r.Text().find("refused"), std::string::npos) << r.Text();
}

TEST(Probe, WhatCannotBeReachedSaysWhy) {
  TempDir tmp;
  SetMachineDataRoot(tmp / "machine");
  struct Case {
    TDeployEndpoint endpoint;
    std::string connect;
    std::string reason;
  } cases[] = {
      {TDeployEndpoint::FromHostName("no-such-host.invalid", 443), "", "does not resolve"},
      {TDeployEndpoint::FromHostName("a.example.test", 443), "127.0.0.1:99999",
       "is no address to connect to"},
      {TDeployEndpoint::FromIpEndpoint("0.0.0.0:" + std::to_string(FreeLoopbackPort())), "",
       "127.0.0.1:"},
  };
  for (const Case& c : cases) {
    const TKVProbeResult r = ProbeEndpoint(c.endpoint, std::string(40, 'a'), c.connect, 5);
    EXPECT_EQ(r.Verdict, TKVProbeResult::TVerdict::Unreachable) << c.endpoint.Text();
    EXPECT_NE(r.Text().find(c.reason), std::string::npos) << r.Text();
  }
  // A listed endpoint that is not bound is refused.
  EXPECT_THROW(ProbeBindings({"nothing.example.test:443"}), std::exception);
}

}  // namespace
