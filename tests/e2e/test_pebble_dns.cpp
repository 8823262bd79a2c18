// dns-01 end to end: Pebble validates against a real BIND 9 that the test starts on loopback as
// the authoritative server of kvtest.example (and kvdelegate.example for a delegated challenge);
// the records are written by RFC 2136 with TSIG or by a hook that calls nsupdate.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "DnsPebble.h"
#include "KV.HTTP.Client.h"
#include "KVDeploy.h"
#include "KVDnsSettings.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "PebbleEnvironment.h"
#include "deploy/NginxServer.h"
#include "dns/BindServer.h"
#include "renew/RenewTestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// Issues certificates over dns-01 and checks three sides of each request: the files written, the
// updates in BIND's log, and that no TXT record stays behind. One BIND and one Pebble serve the
// whole suite, while each test has its own data and work folders and counts log entries from its
// own start. Most tests take the settings from Rfc2136, change what they are about, and hand a
// solver to Request. The tests at the end run kvcm and the renew program with the same servers.
class PebbleDns : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so what the suite shares is static. A
  // failed start shows as a null Pebble, which SetUp reports with the reason.
  static void SetUpTestSuite() {
    CA = new TDnsPebble();
    Dir = &CA->Dir();
    Bind = &CA->Bind();
    Pebble = CA->Pebble();
  }
  static void TearDownTestSuite() {
    delete CA;
    CA = nullptr;
    Pebble = nullptr;
    Bind = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(Pebble, nullptr) << CA->Error();
    Base = *Dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Data = Base / "machine";
    // The empty last part gives the path a trailing slash, so the working folder is passed on as
    // ".../work/".
    Work = Base / "work" / "";
    fs::create_directories(Data);
    fs::create_directories(Work);
    for (const fs::path& p : {Base, Data}) ::chmod(p.c_str(), 0755);
    kv::SetMachineDataRoot(Data.string());
    kv::TKVHTTPClient::SetDefaultCAFile(Pebble->ListenerCAFile());
    // Everything logged before this offset belongs to earlier tests.
    FLogStart = Bind->Log().size();
  }

  // BIND plays three parts: it takes the updates, resolves names, and is asked as the zone's name
  // server. The last needs its port named, since a server on a test port is not found at the
  // standard DNS port.
  static kv::TKVDnsSettings Rfc2136() {
    kv::TKVDnsSettings s;
    s.Provider = kv::kDnsProviderRfc2136;
    s.Server = Bind->Address();
    s.KeyFile = Bind->KeyFile();
    s.Resolver = Bind->Address();
    s.NameServerPort = Bind->Port();
    s.PropagationSeconds = 30;
    return s;
  }

  // `domain` holds names separated by spaces, and the first one names the files: "kvtest.example
  // *.kvtest.example" gives kvtest_example.crt. A null solver leaves the request with http-01.
  // Errors come out as exceptions, which MessageOf turns into text.
  kv::TKVLEOutcome Request(const std::string& domain,
                           std::shared_ptr<kv::TKVLEChallengeSolver> solver) {
    kv::TKVLERequest r;
    r.AcmeURL = Pebble->DirectoryURL();
    r.AcctEmail = "admin@kvtest.example";
    r.Domain = domain;
    r.WorkingDir = Work.string();
    r.KeyType = kv::TKVCertKeyType::ECDSAP256;
    r.ChallengeSolver = std::move(solver);
    r.SleepTime = 500;
    return kv::RunLERequest(r);
  }

  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    // A call that unexpectedly succeeds yields this text, so the search for the expected message
    // fails with a readable reason.
    return "<no error>";
  }

  // The checks of an issued certificate: it verifies up to Pebble's root and holds `names`.
  void ExpectIssued(const std::string& filePart, const std::vector<std::string>& names) {
    const std::string crt = (Work / (filePart + ".crt")).string();
    std::string output;
    EXPECT_TRUE(OpenSSLVerify(Pebble->RootFile(), Pebble->IntermediateFile(), crt, output))
        << output;
    // CertificateNames sorts, and '*' comes before letters, so `names` must list the wildcard
    // first.
    EXPECT_EQ(CertificateNames(crt), names);
    EXPECT_TRUE(CertificateMatchesKey(crt, (Work / (filePart + "_private.pem")).string()));
  }

  // Lines of BIND's log that record a change of the name's TXT records.
  // (since the test began: the server is shared by the tests of the program).
  int LogLines(const std::string& what) const {
    // Relies on the log only growing: substr throws if the text is shorter than the offset.
    const std::string log = Bind->Log().substr(FLogStart);
    int n = 0;
    // Counts occurrences of the text, not lines, and moves on by one character after each hit.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // The caller owns the result and frees it with X509_free; it is null when the file cannot be
  // opened or parsed.
  static X509* ReadRoot() {
    X509* root = nullptr;
    if (FILE* f = std::fopen(Pebble->RootFile().c_str(), "rb")) {
      root = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    return root;
  }

  static TDnsPebble* CA;
  static const fs::path* Dir;
  static TBindServer* Bind;
  static PebbleServer* Pebble;
  fs::path Base, Data, Work;
  size_t FLogStart = 0;
};
TDnsPebble* PebbleDns::CA = nullptr;
const fs::path* PebbleDns::Dir = nullptr;
TBindServer* PebbleDns::Bind = nullptr;
PebbleServer* PebbleDns::Pebble = nullptr;

// The record for both kvtest.example and *.kvtest.example: ACME drops the "*." of a wildcard
// before adding the label, so a request for both puts two values at one name.
const char* kOwn = "_acme-challenge.kvtest.example";

TEST_F(PebbleDns, WildcardAndBaseNameThroughRfc2136ServedByNginx) {
  // Kept in a variable so that its records and clean-up problems can be looked at after the
  // request.
  const auto solver = kv::MakeDnsSolver(Rfc2136());
  const kv::TKVLEOutcome outcome = Request("kvtest.example *.kvtest.example", solver);
  ASSERT_TRUE(outcome.Issued);
  ExpectIssued("kvtest_example", {"*.kvtest.example", "kvtest.example"});
  // Two values at the one record, both written by update and both removed again.
  EXPECT_EQ(LogLines("adding an RR at '" + std::string(kOwn) + "' TXT"), 2) << Bind->Log();
  // The log has the name in quotes for an addition but without them for a deletion, hence the two
  // search texts.
  EXPECT_EQ(LogLines("deleting an RR at " + std::string(kOwn) + " TXT"), 2) << Bind->Log();
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
  EXPECT_TRUE(solver->Records().empty());
  EXPECT_TRUE(solver->CleanUpProblems().empty());

  // nginx serves it for any name below kvtest.example, verified up to Pebble's root.
  const uint16_t port = FreeLoopbackPort();
  // Clients here trust only the root, so nginx must send the intermediate too: it gets the full
  // chain, not the bare certificate.
  TNginx nginx((Base / "nginx").string(),
               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
                   "    ssl_certificate " + (Work / "kvtest_example-fullchain.pem").string() +
                   ";\n    ssl_certificate_key " + (Work / "kvtest_example_private.pem").string() +
                   ";\n    return 200 \"ok\\n\";\n  }\n");
  ASSERT_FALSE(nginx.Program().empty()) << "nginx was not found: install nginx-light";
  ASSERT_TRUE(nginx.Start({port})) << nginx.ErrorLog();
  const std::unique_ptr<X509, void (*)(X509*)> root(ReadRoot(), X509_free);
  ASSERT_NE(root, nullptr);
  const std::string thumb = PemThumbprint(Work / "kvtest_example.crt");
  std::string served;
  // The two names need different entries of the certificate: a wildcard covers exactly one label,
  // so it matches shop.kvtest.example but not kvtest.example itself.
  for (const char* name : {"shop.kvtest.example", "kvtest.example"})
    EXPECT_TRUE(ServesWithin(port, name, {root.get()}, thumb, served)) << name << ": " << served;
  nginx.Stop();
}

TEST_F(PebbleDns, WildcardThroughAHookThatCallsNsupdate) {
  const std::string calls = (Base / "hook-calls.log").string();
  const std::string hook = (Data / "dns-nsupdate-hook").string();
  // The script logs its call and then pipes an update to nsupdate. For "add" the line reads:
  // update add _acme-challenge.kvtest.example. 60 TXT "value". For "remove" the time to live is
  // empty, and naming the value deletes only that one, leaving the other challenge's value in
  // place. The dot after the record makes the name absolute. The doubled backslashes leave \n for
  // the shell's printf to expand.
  WriteText(hook,
            "#!/bin/sh\n"
            "echo \"$1 $2 $KV_DNS_ZONE $KV_DNS_IDENTIFIER\" >> '" +
                calls + "'\n" +
                "case \"$1\" in add) op=add; ttl=60;; remove) op=delete; ttl=;; *) exit 2;; esac\n"
                "printf 'server 127.0.0.1 " +
                std::to_string(Bind->Port()) +
                "\\nzone %s\\nupdate %s %s. %s TXT \"%s\"\\nsend\\n' \"$KV_DNS_ZONE\" \"$op\" "
                "\"$KV_DNS_RECORD\" \"$ttl\" \"$KV_DNS_VALUE\" | nsupdate -k '" +
                Bind->KeyFile() + "'\n",
            0700);
  // Only the way of writing changes; the resolver and the name server port stay as they are for
  // the wait that follows.
  kv::TKVDnsSettings settings = Rfc2136();
  settings.Provider = kv::kDnsProviderHook;
  settings.HookPath = hook;
  const kv::TKVLEOutcome outcome =
      Request("kvtest.example *.kvtest.example", kv::MakeDnsSolver(settings));
  ASSERT_TRUE(outcome.Issued);
  ExpectIssued("kvtest_example", {"*.kvtest.example", "kvtest.example"});
  // Each line holds the action, record, zone and identifier. The record is the same in all four,
  // so only the identifier tells the wildcard's call from the base name's. The order of the calls
  // is not checked.
  const std::string log = ReadText(calls);
  for (const char* line :
       {"add _acme-challenge.kvtest.example kvtest.example kvtest.example\n",
        "add _acme-challenge.kvtest.example kvtest.example *.kvtest.example\n",
        "remove _acme-challenge.kvtest.example kvtest.example kvtest.example\n",
        "remove _acme-challenge.kvtest.example kvtest.example *.kvtest.example\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
}

TEST_F(PebbleDns, DelegatedChallengeIsWrittenWhereItsCnameLeads) {
  const auto solver = kv::MakeDnsSolver(Rfc2136());
  ASSERT_TRUE(Request("delegated.kvtest.example", solver).Issued);
  ExpectIssued("delegated_kvtest_example", {"delegated.kvtest.example"});
  // The log must show the addition at the CNAME's target in the other zone, once, as one name has
  // one value.
  EXPECT_EQ(LogLines("adding an RR at 'delegated.acme.kvdelegate.example' TXT"), 1) << Bind->Log();
  EXPECT_EQ(Bind->Dig("TXT", "delegated.acme.kvdelegate.example"), "");
}

TEST_F(PebbleDns, AWrongKeyIsRefusedWithBindsReasonAndLeavesNothing) {
  const std::string wrong = (Base / "wrong.key").string();
  // The key has the name BIND knows but a new secret, so BIND finds the key and fails on the
  // signature: BADSIG, not an unknown key. MakeKey returns an empty string on success.
  ASSERT_EQ(TBindServer::MakeKey("kvtest-key", wrong), "");
  kv::TKVDnsSettings settings = Rfc2136();
  settings.KeyFile = wrong;
  const std::string message =
      MessageOf([&] { Request("kvtest.example *.kvtest.example", kv::MakeDnsSolver(settings)); });
  EXPECT_NE(message.find("refused the addition of the TXT record _acme-challenge.kvtest.example"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("NOTAUTH (BADSIG)"), std::string::npos) << message;
  // The refusal comes before validation, so no certificate may have been written.
  EXPECT_FALSE(fs::exists(Work / "kvtest_example.crt"));
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
}

TEST_F(PebbleDns, RecordsAreRemovedWhenTheRequestFailsAfterWritingThem) {
  // The name servers are asked on a port where nobody answers: the wait fails after the
  // records were written.
  kv::TKVDnsSettings settings = Rfc2136();
  settings.NameServerPort = FreeLoopbackPort();
  // Nobody will answer, so a short limit only keeps the test quick.
  settings.PropagationSeconds = 3;
  const auto solver = kv::MakeDnsSolver(settings);
  const std::string message =
      MessageOf([&] { Request("kvtest.example *.kvtest.example", solver); });
  EXPECT_NE(message.find("The name server ns1.kvtest.example (127.0.0.1 port " +
                         std::to_string(settings.NameServerPort) + ")"),
            std::string::npos)
      << message;
  EXPECT_EQ(LogLines("adding an RR at '" + std::string(kOwn) + "' TXT"), 2) << Bind->Log();
  // Only the port for the check was changed; the removals still reach BIND through the update
  // server's address.
  EXPECT_EQ(LogLines("deleting an RR at " + std::string(kOwn) + " TXT"), 2) << Bind->Log();
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
}

TEST_F(PebbleDns, ACancelDuringTheWaitEndsTheRequestAndRemovesTheRecords) {
  kv::TKVDnsSettings settings = Rfc2136();
  settings.NameServerPort = FreeLoopbackPort();  // nobody answers: the wait goes on
  // Far above the 120 seconds allowed below, so a request that ignored the cancel would fail the
  // test.
  settings.PropagationSeconds = 600;
  kv::TKVLERequest r;
  r.AcmeURL = Pebble->DirectoryURL();
  r.AcctEmail = "admin@kvtest.example";
  r.Domain = "kvtest.example *.kvtest.example";
  r.WorkingDir = Work.string();
  r.ChallengeSolver = kv::MakeDnsSolver(settings);
  // Written by the user thread and read by the request through the callback, hence atomic.
  std::atomic<bool> cancel{false};
  r.OnCheckAborted = [&] { return cancel.load(); };
  std::thread user([&] {
    // The user cancels once both records are written.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit lets the thread end, and the join below return, even if the records never
    // appear.
    while (LogLines("adding an RR at '" + std::string(kOwn) + "' TXT") < 2 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // Called directly and not through MessageOf: a cancel is expected to come back as an outcome
  // that is not issued, not as an exception.
  const kv::TKVLEOutcome outcome = kv::RunLERequest(r);
  user.join();
  EXPECT_FALSE(outcome.Issued);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  // Both records were in the log before the cancel, so both must be removed although the request
  // was broken off.
  EXPECT_EQ(LogLines("deleting an RR at " + std::string(kOwn) + " TXT"), 2) << Bind->Log();
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
}

TEST_F(PebbleDns, AWildcardWithHttp01IsRefusedBeforeAnyRequest) {
  // Pebble is shared and has handled other tests' requests, so only the difference counts. No
  // difference means that not even the directory was fetched.
  const size_t before = Pebble->HandledRequests().size();
  const std::string message =
      MessageOf([&] { Request("kvtest.example *.kvtest.example", nullptr); });
  EXPECT_NE(message.find("\"*.kvtest.example\" can only be validated with the dns-01 challenge"),
            std::string::npos)
      << message;
  EXPECT_EQ(Pebble->HandledRequests().size(), before);
}

#ifdef KV_CLI_PROGRAM
TEST_F(PebbleDns, KvcmRequestsTheWildcardAndBindsANameItServes) {
  const auto kvcm = [&](const std::string& args) {
    TRenewRun r;
    const std::string command = std::string("'") + KV_CLI_PROGRAM + "' request --data-dir '" +
                                Data.string() + "' " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[1024];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) r.out += buffer;
    // If the shell could not be started or was killed by a signal, rc becomes -1, which matches
    // none of the expected statuses.
    const int status = pipe ? ::pclose(pipe) : -1;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::cout << "[ kvcm request ] " << r.out;
    return r;
  };
  // The quotes around the wildcard keep the shell from expanding the '*'.
  const std::string common =
      "--domain kvtest.example --domain '*.kvtest.example' "
      "--email admin@kvtest.example --server '" +
      Pebble->DirectoryURL() + "' --ca-file '" + Pebble->ListenerCAFile() + "' --poll-seconds 1 ";
  const size_t before = Pebble->HandledRequests().size();
  TRenewRun r = kvcm(common + "--webroot '" + (Base / "www").string() + "'");
  // Options that do not fit together end with status 2; the key file refused further down is found
  // only when it is read and ends with status 1.
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_NE(r.out.find("is a wildcard: a CA validates it only with the dns-01 challenge"),
            std::string::npos)
      << r.out;
  r = kvcm("--domain kvtest.example --email admin@kvtest.example --webroot /srv/www --dns-server " +
           Bind->Address());
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_NE(r.out.find("--dns-server needs --dns rfc2136 or --dns hook"), std::string::npos)
      << r.out;
  // A key file that others may read is refused before anything is asked of the CA.
  const std::string readable = (Base / "readable.key").string();
  fs::copy_file(Bind->KeyFile(), readable);
  ::chmod(readable.c_str(), 0644);
  r = kvcm(common + "--dns rfc2136 --dns-server " + Bind->Address() + " --dns-key-file '" +
           readable + "'");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("(mode 0644); make it owner-only: chmod 600"), std::string::npos) << r.out;
  // The message may name the file and its mode, but the key's secret must not appear in the
  // output.
  EXPECT_EQ(r.out.find(kv::TKVTsigKey::LoadFromFile(Bind->KeyFile()).Secret()), std::string::npos);
  // Covers all three refused runs, as the count was taken before the first.
  EXPECT_EQ(Pebble->HandledRequests().size(), before);

  // The bound name is not listed in the certificate; it is accepted because the wildcard covers
  // it.
  r = kvcm(common + "--dns rfc2136 --dns-server " + Bind->Address() + " --dns-key-file '" +
           Bind->KeyFile() + "' --dns-resolver " + Bind->Address() + " --dns-ns-port " +
           std::to_string(Bind->Port()) + " --bind shop.kvtest.example:443");
  ASSERT_EQ(r.rc, 0) << r.out;
  const kv::TDeployEndpoint shop = kv::TDeployEndpoint::FromHostName("shop.kvtest.example", 443);
  // LiveFolder works from the data root set in SetUp, the same folder that kvcm was given.
  const fs::path live = kv::LiveFolder(shop);
  EXPECT_EQ(CertificateNames((live / "cert.pem").string()),
            (std::vector<std::string>{"*.kvtest.example", "kvtest.example"}));
  // The mark is named after the first domain. It has to carry the DNS settings, since a later
  // renewal gets no options to repeat them.
  const kv::TKVRenewalConf mark =
      kv::LoadRenewalConf((Data / "renewal" / "kvtest.example.conf").string());
  EXPECT_EQ(mark.Dns.Provider, "rfc2136");
  EXPECT_EQ(mark.Dns.KeyFile, Bind->KeyFile());
  EXPECT_EQ(mark.Dns.NameServerPort, Bind->Port());
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
  // The list of marks says how each renews.
  std::string listing;
  ASSERT_TRUE(RunCommand(
      std::string("'") + KV_CLI_PROGRAM + "' renewals --json --data-dir '" + Data.string() + "'",
      listing))
      << listing;
  // The searches below start here, so that a type or key file elsewhere in the listing cannot
  // satisfy them.
  const size_t at = listing.find("\"challenge\": {");
  ASSERT_NE(at, std::string::npos) << listing;
  EXPECT_NE(listing.find("\"type\": \"dns-01\"", at), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"key_file\": \"" + Bind->KeyFile() + "\"", at), std::string::npos);
  EXPECT_EQ(listing.find(kv::TKVTsigKey::LoadFromFile(Bind->KeyFile()).Secret()),
            std::string::npos);
}
#endif

#ifdef KV_RENEW_PROGRAM
TEST_F(PebbleDns, TheRenewProgramRenewsTheWildcardUnattended) {
  // The mark is written by the library, with no certificate issued yet, so that the renew program
  // has to do the whole request from the mark alone.
  kv::TKVRenewalConf mark;
  mark.Domain = "kvtest.example *.kvtest.example";
  mark.AcmeURL = Pebble->DirectoryURL();
  mark.Email = "admin@kvtest.example";
  mark.WorkingDir = Work.string();
  mark.KeyType = "ecdsa-p256";
  mark.Dns = kv::RenewalDnsOf(Rfc2136());
  kv::MarkForRenewal(Data.string(), mark);
  const fs::path markFile = Data / "renewal" / "kvtest.example.conf";
  const std::string markText = ReadText(markFile);
  // The mark refers to the key by its path; the secret itself must stay out of the file.
  EXPECT_NE(markText.find("key_file=" + Bind->KeyFile()), std::string::npos) << markText;
  EXPECT_EQ(markText.find(kv::TKVTsigKey::LoadFromFile(Bind->KeyFile()).Secret()),
            std::string::npos);
  // Reading the mark back must give equal DNS settings, or the program would renew with others
  // than were stored.
  EXPECT_EQ(kv::LoadRenewalConf(markFile.string()).Dns, mark.Dns);

  const auto renew = [&](const std::string& options) {
    const TRenewRun r = RunRenewProgram("--data-dir '" + Data.string() + "' --ca-file '" +
                                        Pebble->ListenerCAFile() + "' --poll-seconds 1 " + options);
    std::cout << "[ renew " << options << " ] " << r.out;
    return r;
  };
  // The work folder holds no certificate yet, so the run has to issue one without being forced.
  TRenewRun r = renew("");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string a = PemThumbprint(Work / "kvtest_example.crt");
  ASSERT_EQ(a.size(), 40u);
  ExpectIssued("kvtest_example", {"*.kvtest.example", "kvtest.example"});

  // Bound to a name the wildcard covers, served by nginx from the live files.
  const kv::TDeployEndpoint shop = kv::TDeployEndpoint::FromHostName("shop.kvtest.example", 443);
  // Done once, before the second run: that run must then update the live files of this binding by
  // itself.
  kv::DeployBinding(shop, kv::HexToBytes(a),
                    kv::StringToGUID("{5A5A5A5A-1111-2222-3333-444455556666}"));
  for (fs::path p = Base; p != p.parent_path() && p != fs::temp_directory_path();
       p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  const uint16_t port = FreeLoopbackPort();
  // As the paths depend on the requested name, nginx reads the live files at each handshake and
  // serves the renewed certificate without a reload.
  TNginx nginx((Base / "nginx").string(),
               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
                   "    ssl_certificate " + kv::LiveRoot() +
                   "/$ssl_server_name-443/fullchain.pem;\n" + "    ssl_certificate_key " +
                   kv::LiveRoot() + "/$ssl_server_name-443/privkey.pem;\n" +
                   "    return 200 \"ok\\n\";\n  }\n");
  ASSERT_TRUE(nginx.Start({port})) << nginx.ErrorLog();
  const std::unique_ptr<X509, void (*)(X509*)> root(ReadRoot(), X509_free);
  std::string served;
  EXPECT_TRUE(ServesWithin(port, "shop.kvtest.example", {root.get()}, a, served)) << served;

  // The certificate was issued moments ago and is not due, so only a forced run replaces it.
  r = renew("--force");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string b = PemThumbprint(Work / "kvtest_example.crt");
  ASSERT_EQ(b.size(), 40u);
  EXPECT_NE(b, a);
  ExpectIssued("kvtest_example", {"*.kvtest.example", "kvtest.example"});
  EXPECT_TRUE(ServesWithin(port, "shop.kvtest.example", {root.get()}, b, served)) << served;
  EXPECT_EQ(Bind->Dig("TXT", kOwn), "");
  // Compares the two counts instead of expecting a number: a CA may reuse a valid authorization,
  // and the second run then writes fewer records. Whatever was added must have been deleted.
  EXPECT_EQ(LogLines("deleting an RR at " + std::string(kOwn) + " TXT"),
            LogLines("adding an RR at '" + std::string(kOwn) + "' TXT"));
  nginx.Stop();
}
#endif

}  // namespace
