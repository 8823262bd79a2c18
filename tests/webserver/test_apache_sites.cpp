// A real Apache, started by the test with a configuration root of its own on loopback ports,
// serving the sites the library writes for the bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "ApacheServer.h"
#include "WebServerTestSupport.h"
#include "deploy/NginxServer.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Runs an Apache of the test's own and checks what clients get once the library has written sites
// for the bindings. SetUp points the machine data root and the settings file at a temporary folder
// and starts the server. A test then installs chains, binds them with DeployBinding, has Serve
// write the sites, and looks at the files, the TLS answers and the plain HTTP answers. Hosts made
// by Host share one TLS port, so the name a client sends decides which site answers.
class ApacheSites : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.Path().c_str(), 0755);
    SetMachineDataRoot(tmp / "machine");
    fs::create_directories(tmp / "machine");
    fs::create_directories(tmp / "www");
    fs::create_directories(tmp / "challenge");
    WriteText(tmp / "challenge/tok_en-2", "tok_en-2.thumbprint");
    root = tmp / "apache2";
    // A port taken between its pick and the start: the start fails, and other ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      tlsPort = FreeLoopbackPort();
      httpPort = FreeLoopbackPort();
      basePort = FreeLoopbackPort();
      // TApache's constructor makes symlinks, and create_symlink throws when the name is taken, so
      // the folder of a failed attempt has to go first. On the first attempt there is nothing to
      // remove, which remove_all accepts.
      fs::remove_all(root);
      apache = std::make_unique<TApache>(root, basePort);
      WriteText(WebServerSettingsFile(),
                "[apache]\nroot = " + root + "\nlisten = 127.0.0.1\nhttp_port = " +
                    std::to_string(httpPort) + "\ndocument_root = " + (tmp / "www") + "\n");
      // Only `basePort` is waited for: the server's own configuration listens nowhere else, and
      // `tlsPort` and `httpPort` have no listener until a site is served.
      if (apache->Start(basePort)) return;
      std::cerr << "Apache did not start (attempt " << attempt + 1 << "): " << apache->ErrorLog();
      apache->Stop();
    }
    FAIL() << "Apache did not start on free loopback ports: " << apache->ErrorLog();
  }
  void TearDown() override {
    if (apache) apache->Stop();
  }
  TDeployEndpoint Host(const std::string& name) const {
    return TDeployEndpoint::FromHostName(name, tlsPort);
  }
  TDeployReport Serve(const TDeployEndpoint& e) {
    return ServeBindings(TWebServerKind::Apache, {{e, tmp / "challenge"}});
  }

  // Members are destroyed in reverse order: declared first, the folder outlives the server whose
  // files are in it.
  TempDir tmp;
  uint16_t tlsPort = 0, httpPort = 0, basePort = 0;
  std::string root;
  std::unique_ptr<TApache> apache;
};

TEST_F(ApacheSites, ServesTheBindingToEveryClientRedirectsAndFollowsARenewal) {
  // `a` and `c` are made with the same name but are separate chains, so the thumbprint tells
  // whether the renewal below has reached the clients.
  Chain a = MakeChain("web01"), b = MakeChain("web02"), c = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a"), hashB = InstallChain(tmp, b, "b"),
               hashC = InstallChain(tmp, c, "c");
  const auto first = Host("web01.example.test"), second = Host("web02.example.test");
  ASSERT_TRUE(DeployBinding(first, hashA, kWebApp).Ok());
  ASSERT_TRUE(DeployBinding(second, hashB, kWebApp).Ok());

  const TDeployReport r = Serve(first);
  ASSERT_TRUE(r.Ok()) << r.Text() << "\n" << apache->ErrorLog();
  // ssl is not among the modules TApache links into mods-enabled, so serving the first site has to
  // bring it in.
  EXPECT_NE(r.Text().find("Enabled Apache's module ssl"), std::string::npos) << r.Text();
  EXPECT_TRUE(Exists(root + "/mods-enabled/ssl.load"));
  const TDeployReport r2 = Serve(second);
  ASSERT_TRUE(r2.Ok()) << r2.Text() << "\n" << apache->ErrorLog();
  // The first site of the address is loaded first, so clients without SNI get it.
  EXPECT_TRUE(Exists(root + "/sites-enabled/kvcertificatemanager-000-" + EndpointFolderName(first) +
                     ".conf"));
  EXPECT_TRUE(
      Exists(root + "/sites-enabled/kvcertificatemanager-" + EndpointFolderName(second) + ".conf"));

  const std::vector<X509*> roots = {a.root.get(), b.root.get(), c.root.get()};
  std::string served;
  for (const std::string sni : {"web01.example.test", "", "WEB01.example.Test"})
    EXPECT_TRUE(ServesWithin(tlsPort, sni, {a.root.get()}, Sha1Hex(a.leaf.get()), served, 30))
        << "SNI \"" << sni << "\": " << served << "\n"
        << apache->ErrorLog();
  EXPECT_TRUE(ServesWithin(tlsPort, "web02.example.test", roots, Sha1Hex(b.leaf.get()), served));

  // The token file lies in the challenge folder and not under the document root, so this body
  // shows that the site maps the path there instead of redirecting it.
  const THttpAnswer challenge =
      HttpGet(httpPort, "web01.example.test", "/.well-known/acme-challenge/tok_en-2");
  EXPECT_EQ(challenge.Status, 200) << challenge.Head;
  EXPECT_EQ(challenge.Body, "tok_en-2.thumbprint");
  const THttpAnswer other = HttpGet(httpPort, "web01.example.test", "/shop/?q=1");
  EXPECT_EQ(other.Status, 301) << other.Head;
  EXPECT_EQ(other.Header("Location"),
            "https://web01.example.test:" + std::to_string(tlsPort) + "/shop/?q=1");

  // A renewal of the first binding: one test and reload, and the new certificate is served.
  std::vector<TDeployEndpoint> moved;
  // MoveBindings puts the endpoints it moved into `moved`, and ReloadServersFor takes that list.
  // Apache reads certificate files when it loads its configuration, so without the reload it would
  // go on serving `a`.
  ASSERT_TRUE(MoveBindings(hashA, hashC, &moved).Ok());
  const TDeployReport renewal = ReloadServersFor(moved);
  EXPECT_TRUE(renewal.Ok()) << renewal.Text();
  EXPECT_TRUE(ServesWithin(tlsPort, "web01.example.test", roots, Sha1Hex(c.leaf.get()), served, 30))
      << served << "\n"
      << apache->ErrorLog();

  // The second site becomes the one for clients without SNI.
  const TDeployReport chosen = SetDefaultSite(TWebServerKind::Apache, second);
  ASSERT_TRUE(chosen.Ok()) << chosen.Text();
  EXPECT_TRUE(ServesWithin(tlsPort, "", roots, Sha1Hex(b.leaf.get()), served, 30)) << served;
}

TEST_F(ApacheSites, AFailedTestRestoresTheFoldersAndAnExistingSiteIsLeftAlone) {
  Chain a = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a");
  const auto host = Host("web01.example.test");
  ASSERT_TRUE(DeployBinding(host, hashA, kWebApp).Ok());

  // Someone's broken site: the test fails, the module and the site are taken back.
  WriteText(root + "/sites-enabled/broken.conf", "<VirtualHost *:1>\n  NoSuchDirective on\n");
  const TDeployReport r = Serve(host);
  ASSERT_EQ(r.Problems.size(), 1u) << r.Text();
  EXPECT_NE(r.Problems[0].find("nothing was reloaded"), std::string::npos) << r.Problems[0];
  EXPECT_NE(r.Problems[0].find("broken.conf"), std::string::npos) << r.Problems[0];
  EXPECT_FALSE(Exists(root + "/mods-enabled/ssl.load"));
  // TApache makes sites-available empty and the broken file went straight into sites-enabled, so
  // anything found here would be left from the failed attempt.
  EXPECT_TRUE(fs::is_empty(root + "/sites-available"));
  ::unlink((root + "/sites-enabled/broken.conf").c_str());

  // An enabled site that names the host through ServerAlias.
  const std::string theirs = "<VirtualHost 127.0.0.1:" + std::to_string(httpPort) +
                             ">\n  ServerName shop.example.test\n  ServerAlias Web01.Example.Test\n"
                             "</VirtualHost>\n";
  // ServerName is another host and the alias is in mixed case, so the match has to include aliases
  // and ignore case. The report is still Ok: it carries the lines to add, and the file stays as it
  // was.
  WriteText(root + "/sites-available/shop.conf", theirs);
  fs::create_symlink("../sites-available/shop.conf", root + "/sites-enabled/shop.conf");
  const TDeployReport left = Serve(host);
  EXPECT_TRUE(left.Ok()) << left.Text();
  EXPECT_NE(left.Text().find("    SSLCertificateFile    " + LiveFolder(host) + "/fullchain.pem"),
            std::string::npos)
      << left.Text();
  EXPECT_NE(left.Text().find("    SSLCertificateKeyFile " + LiveFolder(host) + "/privkey.pem"),
            std::string::npos)
      << left.Text();
  EXPECT_EQ(ReadText(root + "/sites-available/shop.conf"), theirs);
  EXPECT_EQ(ListManagedSites(TWebServerKind::Apache).size(), 0u);
}

}  // namespace
