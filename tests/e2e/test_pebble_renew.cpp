// kvcertificatemanager-renew, the real program, against Pebble: a marked request renewed with
// its bindings moved, a failed renewal that keeps everything, a certificate renewed when due.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "KV.HTTP.Client.h"
#include "KVDeploy.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "KVRenewer.h"
#include "PebbleEnvironment.h"
#include "deploy/NginxServer.h"
#include "renew/RenewTestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

#ifdef KV_RENEW_PROGRAM

namespace {

const kv::TGUID kApp1 = kv::StringToGUID("{5A5A5A5A-1111-2222-3333-444455556666}");
const kv::TGUID kApp2 = kv::StringToGUID("{6B6B6B6B-1111-2222-3333-444455556666}");

class PebbleRenew : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PebbleEnvironment::Pebble(), nullptr) << PebbleEnvironment::StartError();
    Base =
        PebbleEnvironment::RunDir() /
        ("renew-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    Data = Base / "machine";
    Sites = Base / "sites";
    Work = Sites / "work" / "";
    Challenge = Base / "webroot" / ".well-known" / "acme-challenge" / "";
    fs::create_directories(Data);
    fs::create_directories(Work);
    fs::create_directories(Challenge);
    kv::SetMachineDataRoot(Data.string());
    UsePebble(*PebbleEnvironment::Pebble());

    Mark.Domain = "renew.kvtest.example";
    Mark.IncludeWWW = true;
    Mark.Email = "admin@kvtest.example";
    Mark.WorkingDir = Work.string();
    Mark.ChallengeDir = Challenge.string();
    Mark.KeyType = "ecdsa-p256";
  }

  // The CA the mark and the program use; its web server serves the challenge folder.
  void UsePebble(PebbleServer& pebble) {
    Pebble = &pebble;
    ListenerCA = pebble.ListenerCAFile();
    pebble.WebServer().SetFolder(Challenge);
    Mark.AcmeURL = pebble.DirectoryURL();
  }

  TRenewRun Renew(const std::string& options = "") {
    TRenewRun r = RunRenewProgram("--data-dir '" + Data.string() + "' --ca-file '" + ListenerCA +
                                  "' --poll-seconds 1 " + options);
    std::cout << "[ renew " << options << " ] " << r.out;
    return r;
  }

  fs::path Cert() const { return Work / "renew_kvtest_example.crt"; }
  fs::path MarkFile() const { return Data / "renewal" / "renew.kvtest.example.conf"; }

  bool InStore(const std::string& thumb) const {
    const auto all = StoreThumbprints(Data.string());
    return std::find(all.begin(), all.end(), thumb) != all.end();
  }

  // The first certificate of the request, issued and installed by the program itself (the
  // request has none yet, so it is due).
  std::string Issue() {
    kv::MarkForRenewal(Data.string(), Mark);
    const TRenewRun r = Renew();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("renew.kvtest.example: renewed: certificate "), std::string::npos)
        << r.out;
    const std::string thumb = PemThumbprint(Cert());
    EXPECT_EQ(thumb.size(), 40u);
    EXPECT_TRUE(InStore(thumb));
    return thumb;
  }

  void ExpectVerifies(const fs::path& pem) {
    std::string output;
    EXPECT_TRUE(OpenSSLVerify(Pebble->RootFile(), Pebble->IntermediateFile(), pem.string(), output))
        << pem << ": " << output;
  }

  fs::path Base, Data, Sites, Work, Challenge;
  kv::TKVRenewalConf Mark;
  PebbleServer* Pebble = nullptr;
  std::string ListenerCA;  // kept when the CA goes
};

}  // namespace

TEST_F(PebbleRenew, AForcedRenewalInstallsTheNewCertificateAndMovesEveryBinding) {
  const std::string a = Issue();
  const uint16_t ipPort = FreeLoopbackPort(), sniPort = FreeLoopbackPort();
  const kv::TDeployEndpoint host = kv::TDeployEndpoint::FromHostName("renew.kvtest.example", 443);
  const kv::TDeployEndpoint www =
      kv::TDeployEndpoint::FromHostName("www.renew.kvtest.example", 443);
  const kv::TDeployEndpoint ip =
      kv::TDeployEndpoint::FromIpEndpoint("127.0.0.1:" + std::to_string(ipPort));

  // A real nginx serves the live files: the IP binding by its fixed paths, the host names by
  // $ssl_server_name. The deploy hook reloads it, as `systemctl reload nginx` would.
  for (fs::path p = Base; p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    ::chmod(p.c_str(), 0755);  // the workers must reach the live files
  }
  const std::string servers =
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(ipPort) + " ssl;\n" + "    ssl_certificate " + kv::LiveFolder(ip) +
      "/fullchain.pem;\n" + "    ssl_certificate_key " + kv::LiveFolder(ip) + "/privkey.pem;\n" +
      "    return 200 \"ip\\n\";\n"
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(sniPort) + " ssl;\n" + "    ssl_certificate " + kv::LiveRoot() +
      "/$ssl_server_name-443/fullchain.pem;\n" + "    ssl_certificate_key " + kv::LiveRoot() +
      "/$ssl_server_name-443/privkey.pem;\n" +
      "    return 200 \"named\\n\";\n"
      "  }\n";
  TNginx nginx((Base / "nginx").string(), servers);
  ASSERT_FALSE(nginx.Program().empty()) << "nginx was not found: install the package nginx-light";
  fs::create_directories(kv::DeployHooksFolder());
  std::string reload = "#!/bin/sh\nexec";
  for (const auto& arg : nginx.Command({"-s", "reload"})) reload += " '" + arg + "'";
  WriteText(kv::DeployHooksFolder() + "/50-reload-nginx", reload + "\n", 0755);

  kv::DeployBinding(host, kv::HexToBytes(a), kApp1);
  kv::DeployBinding(www, kv::HexToBytes(a), kApp1);
  kv::DeployBinding(ip, kv::HexToBytes(a), kApp2);
  ASSERT_TRUE(nginx.Start({ipPort, sniPort})) << nginx.ErrorLog();
  X509* root = nullptr;
  if (FILE* f = std::fopen(Pebble->RootFile().c_str(), "rb")) {
    root = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  ASSERT_NE(root, nullptr);
  const std::unique_ptr<X509, void (*)(X509*)> rootOwner(root, X509_free);
  std::string served;
  EXPECT_TRUE(ServesWithin(ipPort, "", {root}, a, served)) << served << "\n" << nginx.ErrorLog();
  EXPECT_TRUE(ServesWithin(sniPort, "www.renew.kvtest.example", {root}, a, served)) << served;

  TRenewRun r = Renew("--list");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("renew.kvtest.example: renew.kvtest.example, www.renew.kvtest.example; "
                        "certificate " +
                            a + " expires ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("; next renewal: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; bound to: renew.kvtest.example:443, www.renew.kvtest.example:443, " +
                       ip.Text() + "; profile: CA default; issued by "),
            std::string::npos)
      << r.out;

  // Pebble's certificates live for years: only --force renews now.
  r = Renew();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("renew.kvtest.example: not due: expires "), std::string::npos) << r.out;
  EXPECT_EQ(PemThumbprint(Cert()), a);

  r = Renew("--force");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string b = PemThumbprint(Cert());
  ASSERT_EQ(b.size(), 40u);
  ASSERT_NE(b, a);
  EXPECT_NE(r.out.find("in place of " + a + "; 3 bindings moved"), std::string::npos) << r.out;
  ExpectVerifies(Cert());
  EXPECT_EQ(CertificateNames(Cert().string()),
            (std::vector<std::string>{"renew.kvtest.example", "www.renew.kvtest.example"}));
  // The certificate key is the mark's ECDSA P-256 key.
  EXPECT_NE(ReadText(Work / "renew_kvtest_example_private.pem").find("PRIVATE KEY"),
            std::string::npos);
  EXPECT_TRUE(
      CertificateMatchesKey(Cert().string(), (Work / "renew_kvtest_example_private.pem").string()));

  // "MY" holds the new certificate, not the old one; every binding names the new one with its
  // application id; the live files serve it and its chain.
  EXPECT_TRUE(InStore(b));
  EXPECT_FALSE(InStore(a));
  for (const kv::TBindingInfo& info : kv::ListBindings()) {
    EXPECT_EQ(info.Thumbprint, b) << info.Endpoint.Text();
    EXPECT_EQ(kv::GUIDToString(info.AppId),
              kv::GUIDToString(info.Endpoint.IsHostName() ? kApp1 : kApp2));
  }
  EXPECT_EQ(kv::ListBindings().size(), 3u);
  for (const kv::TDeployEndpoint& e : {host, www, ip}) {
    const fs::path live = kv::LiveFolder(e);
    EXPECT_EQ(PemThumbprint(live / "cert.pem"), b) << e.Text();
    EXPECT_EQ(PemThumbprint(live / "fullchain.pem"), b) << e.Text();
    EXPECT_TRUE(
        CertificateMatchesKey((live / "cert.pem").string(), (live / "privkey.pem").string()))
        << e.Text();
    ExpectVerifies(live / "cert.pem");
  }
  const kv::TKVRenewalConf mark = kv::LoadRenewalConf(MarkFile().string());
  EXPECT_EQ(mark.Thumbprint, b);
  EXPECT_EQ(mark.Endpoints.size(), 3u);

  // nginx serves the new certificate on every endpoint, verified up to Pebble's root.
  EXPECT_TRUE(ServesWithin(ipPort, "", {root}, b, served)) << served << "\n" << nginx.ErrorLog();
  for (const char* name : {"renew.kvtest.example", "www.renew.kvtest.example"})
    EXPECT_TRUE(ServesWithin(sniPort, name, {root}, b, served)) << name << ": " << served;
  nginx.Stop();
}

// A CA of this test's own, so that it can fail: first the validation (a new account, whose
// authorizations Pebble cannot reuse, and a challenge folder the web server does not serve),
// then the CA itself (stopped).
TEST_F(PebbleRenew, AFailedRenewalKeepsTheOldPairBindingAndLiveFiles) {
  std::unique_ptr<PebbleServer> ca;
  try {
    fs::create_directories(Base / "pebble");
    ca = std::make_unique<PebbleServer>(Base / "pebble");
  } catch (const std::exception& e) {
    FAIL() << "Pebble could not be started: " << e.what();
  }
  UsePebble(*ca);
  const std::string a = Issue();
  const kv::TDeployEndpoint host = kv::TDeployEndpoint::FromHostName("renew.kvtest.example", 443);
  kv::DeployBinding(host, kv::HexToBytes(a), kApp1);
  const std::string liveCert = ReadText(fs::path(kv::LiveFolder(host)) / "cert.pem");
  const std::string liveKey = ReadText(fs::path(kv::LiveFolder(host)) / "privkey.pem");
  // A new account: neither the folder's key nor the key that the renewals of this CA and
  // contact share may be found.
  ASSERT_TRUE(fs::remove(Work / "LE_Account_Cert_4096.pem"));
  fs::remove_all(Data / "renewal" / "accounts");
  Mark.ChallengeDir = (Base / "not-served" / "").string();
  kv::MarkForRenewal(Data.string(), Mark);
  const auto before = RenewSnapshot({Sites, Data / "live"}, Data.string());

  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* message;
  } cases[] = {
      {"validation fails", [] {}, "The order is invalid"},
      {"CA stopped", [&] { ca.reset(); }, "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const TRenewRun r = Renew("--force");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_EQ(r.out.rfind("renew.kvtest.example: renewal failed: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the certificate in use (" + a + ") stays"), std::string::npos) << r.out;
    EXPECT_EQ(RenewSnapshot({Sites, Data / "live"}, Data.string()), before);
    EXPECT_EQ(ReadText(fs::path(kv::LiveFolder(host)) / "cert.pem"), liveCert);
    EXPECT_EQ(ReadText(fs::path(kv::LiveFolder(host)) / "privkey.pem"), liveKey);
    EXPECT_TRUE(InStore(a));
    EXPECT_EQ(kv::LoadRenewalConf(MarkFile().string()).Thumbprint, a);
  }
}

// Certificates of a short life: due once a third of it is left, renewed without --force.
TEST_F(PebbleRenew, ADueCertificateIsRenewedOnItsOwn) {
  std::unique_ptr<PebbleServer> shortLived;
  try {
    fs::create_directories(Base / "pebble");
    shortLived = std::make_unique<PebbleServer>(Base / "pebble", /*certificateValidity=*/15);
  } catch (const std::exception& e) {
    FAIL() << "Pebble could not be started: " << e.what();
  }
  UsePebble(*shortLived);
  const std::string a = Issue();
  // Until two thirds of its life have passed it is not due.
  const auto cert =
      kv::TMachineStore::Open("MY", true, Data.string())->FindBySha1(kv::HexToBytes(a).data(), 20);
  ASSERT_NE(cert, nullptr);
  std::tm from{}, to{};
  ASSERT_TRUE(cert->NotBefore(from) && cert->NotAfter(to));
  const std::time_t due = kv::RenewalTime(::timegm(&from), ::timegm(&to));
  ASSERT_LE(::timegm(&to) - ::timegm(&from), 16);
  if (std::time(nullptr) + 2 < due) {
    const TRenewRun r = Renew();
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("not due"), std::string::npos) << r.out;
  }
  while (std::time(nullptr) <= due) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const TRenewRun r = Renew();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("renewed: certificate "), std::string::npos) << r.out;
  const std::string b = PemThumbprint(Cert());
  EXPECT_NE(b, a);
  EXPECT_TRUE(InStore(b));
  EXPECT_FALSE(InStore(a));  // nothing was bound to it
  EXPECT_EQ(kv::LoadRenewalConf(MarkFile().string()).Thumbprint, b);
}

// A CA that requires an external account binding for new accounts: the page's request makes
// the account with one; the renewal program, which has none, finds that account by its key.
TEST_F(PebbleRenew, ARenewalFromACAThatRequiresABindingUsesTheAccountOfTheFolder) {
  const std::string macKey = "MFbqZ9p1TF-DZTIZv9mPWNKSWwBXyuNcQ2Anz3741qs";
  std::unique_ptr<PebbleServer> ca;
  try {
    fs::create_directories(Base / "pebble");
    ca = std::make_unique<PebbleServer>(Base / "pebble", 0, std::vector<std::string>{},
                                        std::map<std::string, std::string>{{"kid-1", macKey}});
  } catch (const std::exception& e) {
    FAIL() << "Pebble could not be started: " << e.what();
  }
  UsePebble(*ca);
  kv::TKVLERequest request;
  request.AcmeURL = Mark.AcmeURL;
  request.AcctEmail = Mark.Email;
  request.Domain = Mark.Domain;
  request.IncludeWWW = Mark.IncludeWWW;
  request.WorkingDir = Mark.WorkingDir;
  request.ChallengeDir = Mark.ChallengeDir;
  request.KeyType = kv::TKVCertKeyType::ECDSAP256;
  request.DebugLog = true;
  request.SleepTime = 1000;
  request.EABKeyId = "kid-1";
  request.EABHMACKey = macKey;
  kv::TKVHTTPClient::SetDefaultCAFile(ca->ListenerCAFile());
  std::string error;
  try {
    EXPECT_TRUE(kv::RunLERequest(request).Issued);
  } catch (const std::exception& e) {
    error = e.what();
  }
  kv::TKVHTTPClient::SetDefaultCAFile(PebbleEnvironment::Pebble()->ListenerCAFile());
  ASSERT_EQ(error, "");
  const std::string a = PemThumbprint(Cert());
  ASSERT_EQ(a.size(), 40u);
  kv::MarkForRenewal(Data.string(), Mark);

  const TRenewRun r = Renew("--force");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("renew.kvtest.example: renewed: certificate "), std::string::npos) << r.out;
  const std::string b = PemThumbprint(Cert());
  EXPECT_NE(b, a);
  ExpectVerifies(Cert());
  EXPECT_TRUE(InStore(b));
  // The HMAC key is in none of the files: working folder, renewal mark, machine data.
  for (const fs::path& root : {Sites, Data})
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(ReadText(entry.path()).find(macKey), std::string::npos) << entry.path();
      }
    }
}

// Twenty marks of one contact renewed side by side: one account at Pebble for all of them,
// every binding moved to its new certificate, nothing lost.
TEST_F(PebbleRenew, TwentyMarksSideBySideWithOneAccount) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    kv::TKVRenewalConf mark = Mark;
    mark.Domain = "side" + std::to_string(i) + ".kvtest.example";
    mark.IncludeWWW = false;
    mark.WorkingDir = (Sites / mark.Domain).string() + "/";
    kv::MarkForRenewal(Data.string(), mark);
    names.push_back(mark.Domain);
  }
  TRenewRun r = Renew("--parallel 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::map<std::string, std::string> first;
  std::set<std::string> accounts;
  for (const std::string& n : names) {
    std::string part = n;
    std::replace(part.begin(), part.end(), '.', '_');
    first[n] = PemThumbprint(Sites / n / (part + ".crt"));
    ASSERT_EQ(first[n].size(), 40u) << n;
    const std::string config = ReadFileText(Sites / n / "LE_Config.ini");
    const size_t at = config.find("acct_id=");
    ASSERT_NE(at, std::string::npos) << n;
    accounts.insert(config.substr(at, config.find('\n', at) - at));
    kv::DeployBinding(kv::TDeployEndpoint::FromHostName(n, 443), kv::HexToBytes(first[n]), kApp1);
  }
  EXPECT_EQ(accounts.size(), 1u) << "one account for every mark of the contact";

  r = Renew("--force --parallel 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::map<std::string, std::string> bound;
  for (const kv::TBindingInfo& b : kv::ListBindings()) bound[b.Endpoint.Text()] = b.Thumbprint;
  const auto store = StoreThumbprints(Data.string());
  for (const std::string& n : names) {
    std::string part = n;
    std::replace(part.begin(), part.end(), '.', '_');
    const std::string renewed = PemThumbprint(Sites / n / (part + ".crt"));
    EXPECT_NE(renewed, first[n]) << n;
    EXPECT_EQ(bound[n + ":443"], renewed) << n;
    EXPECT_EQ(kv::LoadRenewalConf((Data / "renewal" / (n + ".conf")).string()).Thumbprint, renewed);
    EXPECT_NE(std::find(store.begin(), store.end(), renewed), store.end()) << n;
    EXPECT_EQ(std::find(store.begin(), store.end(), first[n]), store.end()) << n;
    ExpectVerifies(Sites / n / (part + ".crt"));
  }
}

#endif
