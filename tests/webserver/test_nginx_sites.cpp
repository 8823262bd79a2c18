// A real nginx, started by the test with its own prefix on loopback ports, serving the sites the
// library writes for the bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "WebServerTestSupport.h"
#include "cli/CliTestSupport.h"
#include "deploy/NginxServer.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Runs an nginx of the test's own and checks the sites the library writes for bindings, both as
// files and through real TLS and HTTP requests. SetUp prepares a temporary machine folder, starts
// the server with a configuration that includes sites-enabled, and writes the settings file with
// the server's root and command. Tests bind a certificate with DeployBinding, then write sites
// with Serve or ServeBindings; later changes of a binding reach clients only through a reload.
// ServesWithin tells by thumbprint which certificate is answered, and SettledAfter reads the error
// log to learn that earlier reloads are over.
class NginxSites : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.Path().c_str(), 0755);  // the workers must reach the document root
    SetMachineDataRoot(tmp / "machine");
    fs::create_directories(tmp / "machine");
    // The document root gets the same challenge path but stays empty, while the token goes into
    // the separate challenge folder. A token that is answered can therefore only come from the
    // folder given to Serve.
    fs::create_directories(tmp / "www/.well-known/acme-challenge");
    fs::create_directories(tmp / "challenge");
    WriteText(tmp / "challenge/tok_en-1", "tok_en-1.thumbprint");
    prefix = tmp / "nginx";
    // A port taken between its pick and the start: the start fails, and other ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Each attempt picks all three ports anew. `basePort` goes into the server's own
      // configuration, `httpPort` into the settings file and `tlsPort` into the endpoints that
      // Host makes.
      tlsPort = FreeLoopbackPort();
      httpPort = FreeLoopbackPort();
      basePort = FreeLoopbackPort();
      // The server's own configuration: a plain server that keeps it listening, then the sites.
      nginx = std::make_unique<TNginx>(
          prefix, "  server { listen 127.0.0.1:" + std::to_string(basePort) +
                      "; return 200 \"base\\n\"; }\n  include " + prefix + "/sites-enabled/*;\n");
      // A missing program is no matter of ports, so this ends SetUp at once instead of trying
      // again.
      ASSERT_FALSE(nginx->Program().empty()) << "nginx was not found: install nginx-light";
      // create_directories does not fail on folders that an earlier attempt left behind.
      fs::create_directories(prefix + "/sites-available");
      fs::create_directories(prefix + "/sites-enabled");
      // Written anew in each attempt, as `httpPort` changes, and after TNginx is made, as the
      // command line comes from it.
      WriteText(WebServerSettingsFile(),
                "[nginx]\nroot = " + prefix + "\ncommand = " + Joined(nginx->Command()) +
                    "\nlisten = 127.0.0.1\nhttp_port = " + std::to_string(httpPort) +
                    "\ndocument_root = " + (tmp / "www") + "\n");
      // Only `basePort` can be waited for: sites-enabled is still empty, so nothing listens on the
      // other two ports yet.
      if (nginx->Start({basePort})) return;
      std::cerr << "nginx did not start (attempt " << attempt + 1 << "): " << nginx->ErrorLog();
      nginx->Stop();
    }
    FAIL() << "nginx did not start on free loopback ports: " << nginx->ErrorLog();
  }
  void TearDown() override {
    // Null when SetUp ended before the first server was made; TearDown runs even then.
    if (nginx) nginx->Stop();
  }

  TDeployEndpoint Host(const std::string& name) const {
    return TDeployEndpoint::FromHostName(name, tlsPort);
  }
  std::string SiteFile(const TDeployEndpoint& e) const {
    return prefix + "/sites-available/kvcertificatemanager-" + EndpointFolderName(e) + ".conf";
  }
  // The link has the same file name as the site in sites-available, so a site that was taken back
  // must be missing under both paths.
  std::string EnabledLink(const TDeployEndpoint& e) const {
    return prefix + "/sites-enabled/kvcertificatemanager-" + EndpointFolderName(e) + ".conf";
  }
  // True once nginx has started the worker of its `reloads`-th reload and every older worker has
  // exited (within 15 s).
  bool SettledAfter(size_t reloads) {
    // Counts the places where `what` occurs by searching again one character after each hit.
    // Without a hit the result is 0.
    auto count = [](const std::string& text, const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    // The steady clock keeps the limit at 15 s even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (true) {
      const std::string log = nginx->ErrorLog();
      // The first start logs a worker too, hence the `+ 1`: after 2 reloads there must be 3 starts
      // and 2 exits. The space at the end of the text keeps out nginx's line "start worker
      // processes". The sums hold for a server with one worker per start.
      if (count(log, "start worker process ") >= reloads + 1 &&
          count(log, "exited with code") >= reloads)
        return true;
      // Looked at after the log has been read, so the log is examined at least once, and once more
      // after the last sleep.
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TDeployReport Serve(const TDeployEndpoint& e) {
    return ServeBindings(TWebServerKind::Nginx, {{e, tmp / "challenge"}});
  }

  // Declared first and so destroyed last: the folder is still there when `nginx` is destroyed.
  TempDir tmp;
  uint16_t tlsPort = 0, httpPort = 0, basePort = 0;
  std::string prefix;
  std::unique_ptr<TNginx> nginx;
};

TEST_F(NginxSites, ServesTheBindingWithItsChainToEveryClientAndRedirectsPlainHttp) {
  Chain a = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a");
  const auto host = Host("web01.example.test");
  ASSERT_TRUE(DeployBinding(host, hashA, kWebApp).Ok());

  const TDeployReport r = Serve(host);
  ASSERT_TRUE(r.Ok()) << r.Text() << "\n" << nginx->ErrorLog();
  const std::string site = ReadText(SiteFile(host));
  EXPECT_EQ(site.substr(0, site.find('\n')), kManagedSiteLine);
  // The target is relative and resolves from sites-enabled, so the link names the file in the
  // sibling folder without the prefix.
  EXPECT_EQ(fs::read_symlink(EnabledLink(host)).string(),
            "../sites-available/" + fs::path(SiteFile(host)).filename().string());
  // nginx's `$ssl_server_name` holds the name the client sent through SNI and is empty without
  // one. A site that relied on it would treat the clients in the loop below differently.
  EXPECT_EQ(site.find("$ssl_server_name"), std::string::npos);
  EXPECT_NE(site.find(LiveFolder(host) + "/fullchain.pem"), std::string::npos);
  EXPECT_NE(site.find("ssl_protocols TLSv1.2 TLSv1.3;"), std::string::npos);

  // Verified against the root alone, so the intermediate must come from the server; a client
  // without SNI and one that sends the name in mixed case get the same certificate.
  const std::vector<X509*> rootOnly = {a.root.get()};
  for (const std::string sni : {"web01.example.test", "", "Web01.Example.TEST"}) {
    std::string served;
    EXPECT_TRUE(ServesWithin(tlsPort, sni, rootOnly, Sha1Hex(a.leaf.get()), served))
        << "SNI \"" << sni << "\": " << served << "\n"
        << nginx->ErrorLog();
  }

  // Port 80: the challenge folder, everything else to https on the binding's port.
  const THttpAnswer challenge =
      HttpGet(httpPort, "web01.example.test", "/.well-known/acme-challenge/tok_en-1");
  EXPECT_EQ(challenge.Status, 200) << challenge.Head;
  EXPECT_EQ(challenge.Body, "tok_en-1.thumbprint");
  const THttpAnswer other = HttpGet(httpPort, "web01.example.test", "/shop/?q=1");
  EXPECT_EQ(other.Status, 301) << other.Head;
  // The redirect has to keep the path and the query, and to name the port, since `tlsPort` is not
  // the default port of https.
  EXPECT_EQ(other.Header("Location"),
            "https://web01.example.test:" + std::to_string(tlsPort) + "/shop/?q=1");

  // Serving it again writes nothing new and keeps it serving.
  const TDeployReport again = Serve(host);
  EXPECT_TRUE(again.Ok()) << again.Text();
  EXPECT_NE(again.Text().find("Kept the nginx site"), std::string::npos) << again.Text();
}

TEST_F(NginxSites, ARebindAndARenewalOfManyBindingsReloadOnceAndServeTheNewCertificate) {
  // Three chains under one name: the host name cannot tell them apart, so each step below compares
  // the thumbprint of the leaf.
  Chain a = MakeChain("web01"), b = MakeChain("web01"), c = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a"), hashB = InstallChain(tmp, b, "b"),
               hashC = InstallChain(tmp, c, "c");
  const auto host = Host("web01.example.test");
  // Picked here and not in SetUp, so this binding has a port of its own, and a request to
  // `ip.Port` cannot be answered by the site of `host`.
  const auto ip =
      TDeployEndpoint::FromIpEndpoint("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  ASSERT_TRUE(DeployBinding(host, hashA, kWebApp).Ok());
  ASSERT_TRUE(DeployBinding(ip, hashA, kWebApp).Ok());
  const TDeployReport r = ServeBindings(TWebServerKind::Nginx, {{host, ""}, {ip, ""}});
  ASSERT_TRUE(r.Ok()) << r.Text() << "\n" << nginx->ErrorLog();
  // All three roots are accepted in each check, so a wrong certificate shows up as a wrong
  // thumbprint and not as a chain that fails to verify.
  const std::vector<X509*> anchors = {a.root.get(), b.root.get(), c.root.get()};
  std::string served;
  ASSERT_TRUE(ServesWithin(ip.Port, "", anchors, Sha1Hex(a.leaf.get()), served)) << served;

  // A rebind: the fixed paths are read at a reload, which the library runs.
  ASSERT_TRUE(DeployBinding(host, hashB, kWebApp).Ok());
  const TDeployReport rebind = ReloadServersFor({host});
  EXPECT_TRUE(rebind.Ok()) << rebind.Text();
  EXPECT_TRUE(ServesWithin(tlsPort, "web01.example.test", anchors, Sha1Hex(b.leaf.get()), served))
      << served;

  // A renewal moves both bindings of a certificate: one test and one reload for both.
  ASSERT_TRUE(DeployBinding(host, hashA, kWebApp).Ok());
  std::vector<TDeployEndpoint> moved;
  ASSERT_TRUE(MoveBindings(hashA, hashC, &moved).Ok());
  ASSERT_EQ(moved.size(), 2u);
  const TDeployReport renewal = ReloadServersFor(moved);
  EXPECT_TRUE(renewal.Ok()) << renewal.Text();
  ASSERT_EQ(renewal.Done.size(), 1u) << renewal.Text();
  // rfind with position 0 can match only at the start, so 0 means that the entry begins with this
  // text.
  EXPECT_EQ(renewal.Done[0].rfind("Reloaded nginx", 0), 0u) << renewal.Text();
  EXPECT_TRUE(ServesWithin(ip.Port, "", anchors, Sha1Hex(c.leaf.get()), served)) << served;
  EXPECT_TRUE(ServesWithin(tlsPort, "web01.example.test", anchors, Sha1Hex(c.leaf.get()), served))
      << served;

  // A change that names no file of a server reloads nothing.
  EXPECT_TRUE(ReloadServersFor({Host("elsewhere.example.test")}).Done.empty());
}

TEST_F(NginxSites, ClientsWithoutSniGetTheFirstBindingOfTheAddressUntilAnotherIsChosen) {
  Chain one = MakeChain("web01"), two = MakeChain("web02");
  const TBytes hashOne = InstallChain(tmp, one, "one"), hashTwo = InstallChain(tmp, two, "two");
  const auto first = Host("web01.example.test"), second = Host("web02.example.test");
  ASSERT_TRUE(DeployBinding(first, hashOne, kWebApp).Ok());
  ASSERT_TRUE(DeployBinding(second, hashTwo, kWebApp).Ok());
  // The order of these two calls matters: the site served first becomes the one for clients
  // without SNI.
  ASSERT_TRUE(Serve(first).Ok());
  ASSERT_TRUE(Serve(second).Ok());
  const std::vector<X509*> anchors = {one.root.get(), two.root.get()};
  std::string served;
  EXPECT_TRUE(ServesWithin(tlsPort, "", anchors, Sha1Hex(one.leaf.get()), served)) << served;
  EXPECT_TRUE(
      ServesWithin(tlsPort, "web02.example.test", anchors, Sha1Hex(two.leaf.get()), served));

  const TDeployReport chosen = SetDefaultSite(TWebServerKind::Nginx, second);
  ASSERT_TRUE(chosen.Ok()) << chosen.Text() << "\n" << nginx->ErrorLog();
  EXPECT_TRUE(ServesWithin(tlsPort, "", anchors, Sha1Hex(two.leaf.get()), served)) << served;
  const std::vector<TManagedSite> sites = ListManagedSites(TWebServerKind::Nginx);
  ASSERT_EQ(sites.size(), 2u);
  // Compares two booleans, so it checks both directions: for the first endpoint both must be
  // false, for the second both true.
  for (const auto& s : sites) EXPECT_EQ(s.Default, s.Endpoint == second.Text()) << s.Endpoint;

  // When the default's binding goes, the other site of the address takes its place.
  ASSERT_TRUE(RemoveBinding(second, hashTwo, "MY").Ok());
  const TDeployReport removed = RemoveSites({second});
  ASSERT_TRUE(removed.Ok()) << removed.Text();
  EXPECT_FALSE(Exists(SiteFile(second)));
  EXPECT_FALSE(Exists(EnabledLink(second)));
  EXPECT_TRUE(ServesWithin(tlsPort, "", anchors, Sha1Hex(one.leaf.get()), served)) << served;
  // Has to be an ASSERT: the next line reads element 0, which an empty list does not have.
  ASSERT_EQ(ListManagedSites(TWebServerKind::Nginx).size(), 1u);
  EXPECT_TRUE(ListManagedSites(TWebServerKind::Nginx)[0].Default);
}

TEST_F(NginxSites, AFailedConfigurationTestPutsEveryFileBackAndReportsWhatTheTestSaid) {
  Chain a = MakeChain("web01"), b = MakeChain("web02");
  const TBytes hashA = InstallChain(tmp, a, "a"), hashB = InstallChain(tmp, b, "b");
  const auto first = Host("web01.example.test"), second = Host("web02.example.test");
  ASSERT_TRUE(DeployBinding(first, hashA, kWebApp).Ok());
  ASSERT_TRUE(Serve(first).Ok());
  // Kept for comparison: after the failed test below the file must still have exactly this text.
  const std::string firstSite = ReadText(SiteFile(first));
  std::string served;  // nginx has taken the reload before the broken file comes
  ASSERT_TRUE(
      ServesWithin(tlsPort, "web01.example.test", {a.root.get()}, Sha1Hex(a.leaf.get()), served))
      << served;

  // Someone's broken site, enabled by hand.
  WriteText(prefix + "/sites-enabled/broken",
            "server {\n  listen 127.0.0.1:1;\n  bogus_directive on;\n}\n");
  ASSERT_TRUE(DeployBinding(second, hashB, kWebApp).Ok());
  const TDeployReport r = Serve(second);
  ASSERT_EQ(r.Problems.size(), 1u) << r.Text();
  EXPECT_NE(r.Problems[0].find("every file is back as it was and nothing was reloaded"),
            std::string::npos)
      << r.Problems[0];
  EXPECT_NE(r.Problems[0].find("unknown directive \"bogus_directive\""), std::string::npos)
      << r.Problems[0];
  EXPECT_FALSE(Exists(SiteFile(second)));
  EXPECT_FALSE(Exists(EnabledLink(second)));
  EXPECT_EQ(ReadText(SiteFile(first)), firstSite);
  EXPECT_TRUE(Exists(prefix + "/sites-enabled/broken"));  // not ours: left alone
  // The running nginx was not reloaded, so it goes on answering from the configuration it loaded
  // before the broken file came.
  EXPECT_TRUE(
      ServesWithin(tlsPort, "web01.example.test", {a.root.get()}, Sha1Hex(a.leaf.get()), served))
      << served;
}

TEST_F(NginxSites, ASiteWhoseBindingWentElsewhereIsRemovedBeforeTheNextReload) {
  Chain a = MakeChain("web01"), b = MakeChain("web02"), c = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a"), hashB = InstallChain(tmp, b, "b"),
               hashC = InstallChain(tmp, c, "c");
  const auto first = Host("web01.example.test"), second = Host("web02.example.test");
  ASSERT_TRUE(DeployBinding(first, hashA, kWebApp).Ok());
  ASSERT_TRUE(DeployBinding(second, hashB, kWebApp).Ok());
  ASSERT_TRUE(ServeBindings(TWebServerKind::Nginx, {{first, ""}, {second, ""}}).Ok());
  std::string served;
  // Shows that the second site was live, so its absence at the end is the work of the later
  // reload.
  ASSERT_TRUE(
      ServesWithin(tlsPort, "web02.example.test", {b.root.get()}, Sha1Hex(b.leaf.get()), served))
      << served;

  // The second binding and its files go without its site (as a deleted certificate takes
  // them): left there, its site would fail every later test of nginx.
  ASSERT_TRUE(RemoveBinding(second, hashB, "MY").Ok());
  ASSERT_TRUE(DeployBinding(first, hashC, kWebApp).Ok());
  // Only `first` is named, yet the site of `second` has to go in the same call, before nginx tests
  // its configuration.
  const TDeployReport r = ReloadServersFor({first});
  EXPECT_TRUE(r.Ok()) << r.Text() << "\n" << nginx->ErrorLog();
  EXPECT_NE(r.Text().find("Removed the nginx site " + SiteFile(second) +
                          ": its binding or its certificate files are gone."),
            std::string::npos)
      << r.Text();
  EXPECT_FALSE(Exists(EnabledLink(second)));
  // Only the root of `c` is accepted here, so an answer with the old certificate of `a` would fail
  // on its chain as well as on its thumbprint.
  EXPECT_TRUE(
      ServesWithin(tlsPort, "web01.example.test", {c.root.get()}, Sha1Hex(c.leaf.get()), served))
      << served;
}

TEST_F(NginxSites, AnEnabledSiteOfTheSameNameIsLeftAloneAndTheLinesToAddArePrinted) {
  Chain a = MakeChain("web01");
  const TBytes hashA = InstallChain(tmp, a, "a");
  const auto host = Host("web01.example.test");
  ASSERT_TRUE(DeployBinding(host, hashA, kWebApp).Ok());
  // The wildcard `*.example.test` covers web01.example.test, so the host counts as served although
  // its name is not written out.
  const std::string theirs =
      "server {\n  listen 127.0.0.1:" + std::to_string(httpPort) +
      ";\n  server_name shop.example.test *.example.test;\n  return 200 \"theirs\\n\";\n}\n";
  WriteText(prefix + "/sites-available/shop", theirs);
  fs::create_symlink("../sites-available/shop", prefix + "/sites-enabled/shop");

  const TDeployReport r = Serve(host);
  // Leaving the site alone is no failure: the report stays Ok and carries the lines for its owner
  // to add.
  EXPECT_TRUE(r.Ok()) << r.Text();
  const std::string text = r.Text();
  EXPECT_NE(text.find("The enabled site " + prefix +
                      "/sites-enabled/shop already serves "
                      "web01.example.test"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ssl_certificate     " + LiveFolder(host) + "/fullchain.pem;"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ssl_certificate_key " + LiveFolder(host) + "/privkey.pem;"),
            std::string::npos)
      << text;
  EXPECT_FALSE(Exists(SiteFile(host)));
  EXPECT_EQ(ReadText(prefix + "/sites-available/shop"), theirs);

  // A file of ours' name that the program did not write is not replaced either.
  const auto other = Host("other.test");
  ASSERT_TRUE(DeployBinding(other, hashA, kWebApp).Ok());
  WriteText(SiteFile(other), "# my own\n");
  // Unlike a failed configuration test, which comes back in Problems, this is raised as an
  // exception. Neither the file nor a link may have changed by then.
  EXPECT_THROW(Serve(other), Exception);
  EXPECT_EQ(ReadText(SiteFile(other)), "# my own\n");
  EXPECT_FALSE(Exists(EnabledLink(other)));
}

}  // namespace

#ifdef KV_CLI_PROGRAM
namespace {

TEST_F(NginxSites, KvcmSitesShowsEachSiteWithItsStateAndChangesTheDefault) {
  Chain one = MakeChain("web01"), two = MakeChain("web02");
  const TBytes hashOne = InstallChain(tmp, one, "one"), hashTwo = InstallChain(tmp, two, "two");
  const auto first = Host("web01.example.test"), second = Host("web02.example.test");
  ASSERT_TRUE(DeployBinding(first, hashOne, kWebApp).Ok());
  ASSERT_TRUE(DeployBinding(second, hashTwo, kWebApp).Ok());
  ASSERT_TRUE(Serve(first).Ok());
  ASSERT_TRUE(Serve(second).Ok());
  std::string served;
  ASSERT_TRUE(ServesWithin(tlsPort, "web02.example.test", {two.root.get()}, Sha1Hex(two.leaf.get()),
                           served))
      << served;
  // nginx has handled both reloads and only the newest worker is left (nginx logs each step),
  // so no reload is left to read the files below and no older worker answers.
  ASSERT_TRUE(SettledAfter(2)) << nginx->ErrorLog();
  // The second binding moves to another certificate without a reload: not what nginx serves.
  Chain three = MakeChain("web02");
  // The binding now has the third certificate, but no reload follows, so nginx still holds the
  // second one in memory. The list below has to notice this difference.
  ASSERT_TRUE(DeployBinding(second, InstallChain(tmp, three, "three"), kWebApp).Ok());

  const std::vector<std::string> data = {"--data-dir", tmp / "machine"};
  // `args` is taken by value, so the data folder can be appended to the copy. It makes the program
  // work on this test's machine folder.
  auto kvcm = [&](std::vector<std::string> args) {
    args.insert(args.end(), data.begin(), data.end());
    return RunProgramWith(KV_CLI_PROGRAM, args);
  };
  const TCliRun list = kvcm({"sites", "--json"});
  ASSERT_EQ(list.rc, 0) << list.err;
  const auto doc = nlohmann::json::parse(list.out);
  ASSERT_EQ(doc["sites"].size(), 2u) << list.out;
  // The entries are told apart by endpoint, so their order in the output does not matter.
  for (const auto& s : doc["sites"]) {
    const bool isFirst = s["endpoint"] == first.Text();
    EXPECT_EQ(s["server"], "nginx");
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["default"], isFirst);
    EXPECT_EQ(s["test_passes"], true);
    // The value reports what nginx really answers: "yes" for the first site, and for the second
    // "no: serves " followed by the thumbprint of `two`, although `three` is bound.
    EXPECT_EQ(s["serving"], isFirst ? "yes" : "no: serves " + Sha1Hex(two.leaf.get())) << s;
  }

  // Without `--nginx` the choice of a default is refused with exit code 2; the next call names the
  // server and succeeds.
  const TCliRun wrong = kvcm({"sites", "--default", second.Text()});
  EXPECT_EQ(wrong.rc, 2) << wrong.err;
  const TCliRun chosen = kvcm({"sites", "--nginx", "--default", second.Text()});
  EXPECT_EQ(chosen.rc, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("Reloaded nginx"), std::string::npos) << chosen.out;
  // Changing the default reloads nginx, which also reads the waiting certificate files. A client
  // without SNI therefore gets `three` and no longer `one` or `two`.
  EXPECT_TRUE(ServesWithin(tlsPort, "", {three.root.get()}, Sha1Hex(three.leaf.get()), served))
      << served;
  // Without `--json` the same command prints a table, checked here by a column title and the path
  // of a site file.
  const TCliRun table = kvcm({"sites"});
  EXPECT_NE(table.out.find("SERVER"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(SiteFile(first)), std::string::npos) << table.out;
}

}  // namespace
#endif
