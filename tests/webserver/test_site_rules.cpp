// The rules the sites are written by, without a server: which enabled site already names a
// host, what a site may hold, and the advice when the worker cannot read the live files.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "KVWebServerInternal.h"
#include "WebServerTestSupport.h"

using namespace kv;
using namespace kv::web_detail;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// One table of hosts runs against both configurations, so the nginx and the Apache reading must
// give the same answers. A host counts as covered when at least one of the declared names covers
// it. `*.pets.test` takes `dog.pets.test` and also `a.b.pets.test`, at any depth, but not the bare
// `pets.test`.
TEST(SiteRules, AnEnabledSiteNamesTheHostExactlyOrByAWildcardInAnyCase) {
  const std::string nginx =
      "server {\n  listen 443 ssl; # server_name commented.example\n"
      "  server_name  Shop.Example.TEST *.pets.test .cats.test \"quoted.test\";\n}\n";
  const std::string apache =
      "<VirtualHost *:443>\n  ServerName https://Shop.Example.TEST:443\n"
      "  ServerAlias *.pets.test\n# ServerName commented.example\n</VirtualHost>\n";
  struct {
    const char* host;
    bool covered;
  } cases[] = {
      {"shop.example.test", true},   {"SHOP.example.test", true}, {"dog.pets.test", true},
      {"pets.test", false},          {"a.b.pets.test", true},     {"commented.example", false},
      {"other.example.test", false},
  };
  for (TWebServerKind kind : {TWebServerKind::Nginx, TWebServerKind::Apache}) {
    const auto names = DeclaredServerNames(kind, kind == TWebServerKind::Nginx ? nginx : apache);
    for (const auto& c : cases) {
      bool covered = false;
      for (const auto& n : names) covered = covered || NameCovers(n, c.host);
      EXPECT_EQ(covered, c.covered) << WebServerName(kind) << " " << c.host;
    }
  }
  // nginx's ".cats.test" names the bare domain and every name below it; quotes are dropped.
  const auto n = DeclaredServerNames(TWebServerKind::Nginx, nginx);
  bool cats = false, quoted = false;
  // Both cats names have to be covered by the same entry; two separate entries that cover one each
  // would not pass.
  for (const auto& d : n) {
    cats = cats || (NameCovers(d, "cats.test") && NameCovers(d, "x.cats.test"));
    quoted = quoted || NameCovers(d, "quoted.test");
  }
  EXPECT_TRUE(cats);
  EXPECT_TRUE(quoted);
}

TEST(SiteRules, NamesAndPathsThatWouldChangeTheConfigurationAreRefused) {
  TempDir tmp;
  SetMachineDataRoot(tmp / "machine");
  TWebServerSettings s;
  s.Kind = TWebServerKind::Nginx;
  // Each of these would end or split the directive, open a block or break a quoted value if
  // written as it stands; the last has its wildcard in the middle instead of in front.
  for (const std::string host :
       {"a.test;include /etc/passwd", "a b.test", "a.test{", "x\".test", "a.*.test"}) {
    EXPECT_THROW(SpecFor(s, TDeployEndpoint::FromHostName(host, 443), "", false), Exception)
        << host;
  }
  // The host is a good one here, so the exception can only come from the quote in the path.
  EXPECT_THROW(SpecFor(s, TDeployEndpoint::FromHostName("ok.test", 443), "/srv/a\"b/", false),
               Exception);
  // A leading wildcard is allowed and the name is lower-cased. With no listen address set, the key
  // starts with `*`.
  const TSiteSpec ok = SpecFor(s, TDeployEndpoint::FromHostName("*.Wild.test", 443), "", false);
  EXPECT_EQ(ok.ServerName, "*.wild.test");
  EXPECT_EQ(ok.ListenKey(), "*:443");
  s.ListenAddress = "::1";
  EXPECT_EQ(SpecFor(s, TDeployEndpoint::FromHostName("ok.test", 8443), "", false).ListenKey(),
            "[::1]:8443");
  EXPECT_EQ(SpecFor(s, TDeployEndpoint::FromIpEndpoint("0.0.0.0:443"), "", false).ListenKey(),
            "*:443");
}

TEST(SiteRules, TheWorkerThatCannotReadTheKeyIsToldExactlyWhatToChange) {
  if (::geteuid() != 0 || !::getpwnam("www-data") || !::getgrnam("ssl-cert"))
    GTEST_SKIP() << "needs root, the user www-data and the group ssl-cert";
  // The temporary folder is opened to everyone, so that the rights on `live` and on the key below
  // decide the outcome.
  TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  const std::string key = tmp / "live/privkey.pem";
  // Folder and key belong to root and the group ssl-cert with 0750 and 0640: a member of the group
  // can enter and read, any other user can do neither.
  fs::create_directories(tmp / "live");
  ::chmod((tmp / "live").c_str(), 0750);
  ::chown((tmp / "live").c_str(), 0, ::getgrnam("ssl-cert")->gr_gid);
  WriteText(key, "key", 0640);
  ::chown(key.c_str(), 0, ::getgrnam("ssl-cert")->gr_gid);

  TWebServerSettings nginx;
  nginx.Kind = TWebServerKind::Nginx;
  nginx.Root = tmp / "nginx";
  TWebServerSettings apache;
  apache.Kind = TWebServerKind::Apache;
  apache.Root = tmp / "apache2";
  fs::create_directories(nginx.Root);
  fs::create_directories(apache.Root);
  // If www-data is already a member, the rows that expect advice would find a readable key, so the
  // test can't run here.
  const bool wwwInSslCert = WorkerCanRead({"www-data", "www-data", ""}, key);
  if (wwwInSslCert) GTEST_SKIP() << "www-data is in the group ssl-cert on this machine";
  // The third nginx row has `user_agent`, which must not be taken for a `user` line.
  struct {
    const TWebServerSettings* settings;
    const char* file;
    const char* text;
    const char* advice;  // empty: it can read
  } cases[] = {
      {&nginx, "nginx.conf", "user www-data;\nevents {}\n",
       "Change the line in {nginx}/nginx.conf to \"user www-data ssl-cert;\", or run \"adduser "
       "www-data ssl-cert\"; then reload nginx."},
      {&nginx, "nginx.conf", "user  www-data  ssl-cert;\n", ""},
      {&nginx, "nginx.conf", "http { server { user_agent x; } }\n",  // nginx's default: nobody
       "(user nobody, group nogroup, from {nginx}/nginx.conf)"},
      {&apache, "envvars", "export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n",
       "Run \"adduser www-data ssl-cert\", or set APACHE_RUN_GROUP=ssl-cert in {apache}/envvars; "
       "then restart Apache."},
      {&apache, "envvars", "export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=ssl-cert\n",
       ""},
  };
  for (const auto& c : cases) {
    // Each row overwrites the file of the row before it, so a row is judged by its own text alone.
    WriteText(c.settings->Root + "/" + c.file, c.text);
    const std::string advice = RightsAdvice(*c.settings, key);
    std::string expected = c.advice;
    // The roots are known only at run time, so the table holds placeholders: `{nginx}/nginx.conf`
    // becomes the temporary root followed by `/nginx.conf`. One occurrence of each is replaced.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{nginx}", nginx.Root}, {"{apache}", apache.Root}}) {
      const size_t at = expected.find(from);
      if (at != std::string::npos) expected.replace(at, from.size(), to);
    }
    if (expected.empty()) {
      EXPECT_EQ(advice, "") << c.text;
    } else {
      EXPECT_NE(advice.find(expected), std::string::npos) << c.text << "\n" << advice;
      EXPECT_NE(advice.find("cannot read " + key), std::string::npos) << advice;
    }
  }
}

}  // namespace
