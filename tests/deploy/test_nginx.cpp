// A real nginx serving the live files of the bindings: an IP binding through fixed paths
// (read when nginx loads its configuration, so the deploy hook reloads it) and host-name
// bindings through $ssl_server_name (read at each handshake).
#include <gtest/gtest.h>

#include <filesystem>

#include "KVCertStore.h"
#include "KVDeploy.h"
#include "KVMachineStore.h"
#include "NginxServer.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const TGUID kApp = StringToGUID("{5E1E0C7A-0000-4000-8000-000000000443}");

TEST(Nginx, ServesTheBoundCertificateFollowsARebindAndLosesTheFilesOnDelete) {
  TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);  // the workers must reach the live files
  SetMachineDataRoot(tmp / "machine");
  Chain a = MakeChain("web01"), b = MakeChain("web01");
  WriteFile(tmp / "a.pfx", MakePfx("", a.leafKey.get(), a.leaf.get(), {a.inter.get()}));
  WriteFile(tmp / "b.pfx", MakePfx("", b.leafKey.get(), b.leaf.get(), {b.inter.get()}));
  const TBytes hashA = InstallPFXCertificate(tmp / "a.pfx", "", "MY");
  const TBytes hashB = InstallPFXCertificate(tmp / "b.pfx", "", "MY");
  const std::string host = "web01.example.test";  // the leaf's name

  const uint16_t ipPort = FreeLoopbackPort(), sniPort = FreeLoopbackPort();
  const auto ip = TDeployEndpoint::FromIpEndpoint("127.0.0.1:" + std::to_string(ipPort));
  const auto named = TDeployEndpoint::FromHostName(host, 443);
  const std::string live = LiveRoot();
  const std::string servers =
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(ipPort) + " ssl;\n" + "    ssl_certificate " + LiveFolder(ip) +
      "/fullchain.pem;\n" + "    ssl_certificate_key " + LiveFolder(ip) + "/privkey.pem;\n" +
      "    return 200 \"ip\\n\";\n"
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(sniPort) + " ssl;\n" + "    ssl_certificate " + live +
      "/$ssl_server_name-443/fullchain.pem;\n" + "    ssl_certificate_key " + live +
      "/$ssl_server_name-443/privkey.pem;\n" +
      "    return 200 \"named\\n\";\n"
      "  }\n";
  TNginx nginx(tmp / "nginx", servers);
  ASSERT_FALSE(nginx.Program().empty()) << "nginx was not found: install the package nginx-light";

  // The test's deploy hook reloads nginx, as `systemctl reload nginx` does on a server.
  fs::create_directories(DeployHooksFolder());
  std::string reload = "#!/bin/sh\nexec";
  for (const auto& arg : nginx.Command({"-s", "reload"})) reload += " '" + arg + "'";
  WriteText(DeployHooksFolder() + "/50-reload-nginx", reload + "\n", 0755);

  TDeployReport r = DeployBinding(ip, hashA, kApp);
  r.Append(DeployBinding(named, hashA, kApp));
  // Before nginx runs, the reload hook fails: shown, and the bindings stand.
  EXPECT_EQ(r.Problems.size(), 2u) << r.Text();
  ASSERT_TRUE(nginx.Start({ipPort, sniPort})) << nginx.ErrorLog();

  const std::vector<X509*> anchors = {a.root.get(), b.root.get()};
  std::string served;
  EXPECT_TRUE(ServesWithin(ipPort, "", anchors, Sha1Hex(a.leaf.get()), served)) << served;
  EXPECT_TRUE(ServesWithin(sniPort, host, anchors, Sha1Hex(a.leaf.get()), served))
      << served << "\n"
      << nginx.ErrorLog();

  // Renewal: every binding of A moves to B; the hook reloads nginx.
  const TDeployReport moved = MoveBindings(hashA, hashB);
  EXPECT_TRUE(moved.Ok()) << moved.Text();
  EXPECT_TRUE(ServesWithin(ipPort, "", anchors, Sha1Hex(b.leaf.get()), served)) << served << "\n"
                                                                                << nginx.ErrorLog();
  EXPECT_TRUE(ServesWithin(sniPort, host, anchors, Sha1Hex(b.leaf.get()), served)) << served;
  EXPECT_EQ(TMachineStore::Open("MY", true)->FindBySha1(hashA.data(), 20), nullptr);

  // Deleting the bindings takes their files away: the named server has nothing to present.
  const TDeployReport removed = RemoveBinding(named, hashB, "MY");
  EXPECT_TRUE(removed.Ok()) << removed.Text();
  RemoveBinding(ip, hashB, "MY");
  EXPECT_FALSE(fs::exists(LiveFolder(ip)));
  EXPECT_FALSE(fs::exists(LiveFolder(named)));
  std::string error;
  EXPECT_EQ(ServedThumbprint(sniPort, host, anchors, error), "");
  nginx.Stop();
}

}  // namespace
