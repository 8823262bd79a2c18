/*
 * Tests TKVHTTPClient against loopback servers, one plain and one TLS, which the fixture starts
 * once and all its tests share. AddRoutes gives a server its fixed behaviours: echoing, redirects,
 * slow or trickling answers, and bodies of a chosen size. Each test has a fresh client that trusts
 * the test CA, sends requests and compares the result, codes, headers, body and error text. Tests
 * that need another certificate, protocol version, proxy or a request count start a server of
 * their own. Many tests are tables run through one client, so they also show that nothing of one
 * request leaks into the next.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "KV.Common.RTL.h"
#include "KV.HTTP.Client.h"
#include "LoopbackServer.h"
#include "TestTLS.h"

using namespace kv;
using kvtest::LoopbackServer;
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the X's in place, which is why it gets the string's own writable buffer and why
// that same string is the result.
fs::path MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kvhttp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the echo route saw of a request, one "name=value" line each.
void Echo(const httplib::Request& req, httplib::Response& res) {
  std::string text = "method=" + req.method + "\n" + "target=" + req.target + "\n" +
                     "path=" + req.path + "\n" + "body=" + req.body + "\n";
  for (const char* name : {"Content-Type", "Accept", "User-Agent", "X-Custom",
                           "Proxy-Authorization", "Content-Length", "Expect"}) {
    text += std::string(name) + "=" +
            (req.has_header(name) ? req.get_header_value(name) : std::string("<none>")) + "\n";
  }
  // Names the method, as in "nonce-GET", so a test can see which request a kept header belongs to.
  res.set_header("Replay-Nonce", "nonce-" + req.method);
  res.set_content(text, "text/plain");
}

// The value of `name` in an echo answer.
std::string Field(const std::string& echo, const std::string& name) {
  // Takes the first line that begins with "name=", so a body with a line break would come back
  // only up to the break. "<missing>" means that the answer has no such line at all.
  std::istringstream in(echo);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "<missing>";
}

// A port on which nothing listens: bound, never listened on, then closed.
int RefusingPort() {
  // Start lets the system choose a free port; once Stop has closed it, connecting there is refused
  // unless another program takes the port meanwhile.
  LoopbackServer probe;
  probe.Start();
  const int port = probe.Port();
  probe.Stop();
  return port;
}

void AddRoutes(httplib::Server& s) {
  s.Get("/echo", Echo);
  s.Post("/echo", Echo);
  s.Put("/echo", Echo);
  s.Delete("/echo", Echo);
  // Both spellings are routed, so that the echoed target shows which one the client sent.
  s.Get("/p/", Echo);
  s.Get("/p", Echo);
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // Sets the bare status with no Location header, even for a 3xx code, so /status/301 is an
    // answer and not a redirect.
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-First", "1");
    res.set_redirect("/final");
  });
  s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content("final", "text/plain");
  });
  // Redirects to itself without end, to drive the client into its redirect limit.
  s.Get("/loop",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the 300 ms read time-out that the test of silent requests sets.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  // One byte every 300 ms, 40 bytes in all: never silent long enough for a read time-out.
  s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes sent so far. At 40 the answer ends, after about 40 * 300
      // ms = 12 s.
      if (offset >= 40) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return sink.write("x", 1);
    });
  });
  // N bytes with a Content-Length, or chunked (the length known only at the end).
  s.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
  });
  s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoul(req.matches[1]);
    res.set_chunked_content_provider(
        "application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
          if (offset >= total) {
            sink.done();
            return true;
          }
          // Sent in pieces of at most 64 KiB: for 102401 bytes the first piece has 65536 and the
          // second the remaining 36865.
          const std::string piece(std::min<size_t>(64 * 1024, total - offset), 'c');
          return sink.write(piece.data(), piece.size());
        });
  });
  s.Get("/many-headers", [](const httplib::Request&, httplib::Response& res) {
    // About 400 kB of header lines with a body of one byte, so only a bound on the headers can
    // refuse it.
    for (int i = 0; i < 400; ++i) res.set_header("X-H" + std::to_string(i), std::string(1000, 'h'));
    res.set_content("h", "text/plain");
  });
}

// The servers, the folder and the PKI are static and shared by the suite; the client is a member,
// so googletest makes a new one for each test and its settings do not carry over.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = MakeTempDir();
    sPKI = kvtest::MakeTestPKI(sDir);
    sPlain = std::make_unique<LoopbackServer>();
    AddRoutes(sPlain->Http());
    sTLS = std::make_unique<LoopbackServer>(sPKI.certFile, sPKI.keyFile);
    AddRoutes(sTLS->Http());
    // From the TLS server to the plain one, and from the plain server to the TLS one.
    sTLS->Http().Get("/to-plain", [](const httplib::Request&, httplib::Response& res) {
      // The URL is built when the request comes in. By then both servers have started; before
      // Start the port is still -1.
      res.set_redirect(sPlain->Url("/final"));
    });
    sPlain->Http().Get("/to-tls", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(sTLS->Url("/final"));
    });
    sPlain->Start();
    sTLS->Start();
  }
  static void TearDownTestSuite() {
    // The servers are stopped before the folder with their certificates is removed.
    sTLS.reset();
    sPlain.reset();
    fs::remove_all(sDir);
  }
  void SetUp() override { client.SetCAFile(sPKI.caFile); }

  static inline fs::path sDir;
  static inline kvtest::TestPKI sPKI;
  static inline std::unique_ptr<LoopbackServer> sPlain, sTLS;
  TKVHTTPClient client;
};

}  // namespace

// Get returns true whenever an HTTP answer came, 404 and 500 included, and the status is then in
// ResponseCode. It returns false when no usable answer came: ErrorCode is 10061 for a refused
// connection, 302 when the redirect limit is reached, and -1 for the other failures here.
TEST_F(HttpClientTest, OutcomeTable) {
  const int refused = RefusingPort();
  struct Case {
    std::string url;
    bool result;
    int32_t responseCode;
    int32_t errorCode;
    std::string body;
  } cases[] = {
      {sPlain->Url("/final"), true, 200, 0, "final"},
      {sTLS->Url("/final"), true, 200, 0, "final"},
      {sPlain->Url("/redirect"), true, 200, 0, "final"},
      {sTLS->Url("/redirect", "localhost"), true, 200, 0, "final"},
      {sPlain->Url("/status/404"), true, 404, 0, "body of 404"},
      {sTLS->Url("/status/500"), true, 500, 0, "body of 500"},
      {sPlain->Url("/status/301"), true, 301, 0, "body of 301"},  // no Location: nothing to follow
      {"http://127.0.0.1:" + std::to_string(refused) + "/", false, 0, 10061, ""},
      {"https://127.0.0.1:" + std::to_string(refused) + "/", false, 0, 10061, ""},
      {sPlain->Url("/loop"), false, 0, 302, ""},  // redirect limit: the last reply's code
      {"ftp://127.0.0.1:" + std::to_string(sPlain->Port()) + "/", false, 0, -1, ""},
      // A TLS client speaking to a plain server fails the handshake.
      {"https://127.0.0.1:" + std::to_string(sPlain->Port()) + "/final", false, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(client.Get(c.url), c.result);
    EXPECT_EQ(client.ResponseCode(), c.responseCode);
    EXPECT_EQ(client.ErrorCode(), c.errorCode);
    EXPECT_EQ(client.DataAsString(), c.body);
    // The message is empty exactly when the request succeeded.
    EXPECT_EQ(client.ErrorMessage().empty(), c.result) << client.ErrorMessage();
    // URL stays what the caller asked for, also after a redirect was followed.
    EXPECT_EQ(client.URL(), c.url);
  }
}

TEST_F(HttpClientTest, RefusedConnectionReportsTheSocketErrorAndClearsEverything) {
  // A successful request first fills body, headers and status, so that finding them empty below
  // proves they were cleared.
  ASSERT_TRUE(client.Get(sPlain->Url("/echo")));
  ASSERT_FALSE(client.DataAsString().empty());
  EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/x"));
  EXPECT_EQ(client.ErrorCode(), 10061);
  // Without its first letter the word matches both "Connect" and "connect".
  EXPECT_NE(client.ErrorMessage().find("onnect"), std::string::npos) << client.ErrorMessage();
  EXPECT_EQ(client.ResponseCode(), 0);
  EXPECT_EQ(client.DataAsString(), "");
  EXPECT_TRUE(client.DataBytes().empty());
  EXPECT_TRUE(client.ResponseRawHeaders().Empty());
  EXPECT_EQ(client.ResponseText(), "");
}

TEST_F(HttpClientTest, SchemeIsMatchedWithoutRegardToCase) {
  ASSERT_TRUE(client.Get("HTTPS://localhost:" + std::to_string(sTLS->Port()) + "/final"))
      << client.ErrorMessage();
  EXPECT_EQ(client.DataAsString(), "final");
  // A plain URL after an HTTPS one goes over a plain socket.
  ASSERT_TRUE(client.Get(sPlain->Url("/final")));
  EXPECT_EQ(client.DataAsString(), "final");
  // Back to TLS on the same client, with a third spelling of the scheme.
  ASSERT_TRUE(client.Get("Https://127.0.0.1:" + std::to_string(sTLS->Port()) + "/final"));
}

TEST_F(HttpClientTest, ServerCertificateAndHostAreVerified) {
  // Another CA's certificate, and the right certificate under a name it does not hold.
  const kvtest::TestPKI other = kvtest::MakeTestPKI(sDir, "other-", "Other CA");
  // The client trusts only the fixture's CA, and this certificate comes from another one, so the
  // chain cannot be verified.
  LoopbackServer impostor(other.certFile, other.keyFile);
  AddRoutes(impostor.Http());
  impostor.Start();
  EXPECT_FALSE(client.Get(impostor.Url("/final")));
  EXPECT_EQ(client.ErrorCode(), -1);
  EXPECT_EQ(client.ResponseCode(), 0);
  EXPECT_NE(client.ErrorMessage().find("certificate"), std::string::npos) << client.ErrorMessage();

  // A certificate of the trusted CA, for another name.
  const kvtest::TestPKI elsewhere =
      kvtest::MakeTestPKI(sDir, "elsewhere-", "Elsewhere CA", "DNS:elsewhere.example");
  LoopbackServer misnamed(elsewhere.certFile, elsewhere.keyFile);
  AddRoutes(misnamed.Http());
  misnamed.Start();
  TKVHTTPClient trustsElsewhere;
  // The issuing CA is trusted here, which leaves the host name as the only reason to fail: the
  // certificate holds elsewhere.example, while the URL says 127.0.0.1.
  trustsElsewhere.SetCAFile(elsewhere.caFile);
  EXPECT_FALSE(trustsElsewhere.Get(misnamed.Url("/final")));
  EXPECT_EQ(trustsElsewhere.ErrorCode(), -1);
  EXPECT_NE(trustsElsewhere.ErrorMessage().find("127.0.0.1"), std::string::npos)
      << trustsElsewhere.ErrorMessage();

  // Without an explicit CA file the test CA is not trusted (the system store holds it not).
  TKVHTTPClient defaults;
  EXPECT_FALSE(defaults.Get(sTLS->Url("/final")));
  EXPECT_EQ(defaults.ErrorCode(), -1);

  // The process-wide default applies to a client without a CA file of its own.
  TKVHTTPClient::SetDefaultCAFile(sPKI.caFile);
  TKVHTTPClient withDefault;
  EXPECT_TRUE(withDefault.Get(sTLS->Url("/final"))) << withDefault.ErrorMessage();
  // The same client fails after this, so the default is looked up for each request and not fixed
  // at construction. Clearing it also keeps it from later tests.
  TKVHTTPClient::SetDefaultCAFile("");
  EXPECT_FALSE(withDefault.Get(sTLS->Url("/final")));
}

TEST_F(HttpClientTest, OnlyTls12IsOffered) {
  LoopbackServer tls13(sPKI.certFile, sPKI.keyFile);
  // With 1.3 as the server's minimum and 1.2 as all the client offers, there is no common version
  // and the handshake fails.
  SSL_CTX_set_min_proto_version(tls13.TLSContext(), TLS1_3_VERSION);
  AddRoutes(tls13.Http());
  tls13.Start();
  EXPECT_FALSE(client.Get(tls13.Url("/final")));
  EXPECT_EQ(client.ErrorCode(), -1);
  EXPECT_EQ(client.ResponseCode(), 0);

  LoopbackServer tls12(sPKI.certFile, sPKI.keyFile);
  // Minimum and maximum together pin the server to 1.2. Certificate and routes are the same as
  // before, so the success shows that the version alone caused the failure above.
  SSL_CTX_set_min_proto_version(tls12.TLSContext(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls12.TLSContext(), TLS1_2_VERSION);
  AddRoutes(tls12.Http());
  tls12.Start();
  EXPECT_TRUE(client.Get(tls12.Url("/final"))) << client.ErrorMessage();
}

// An empty content type is sent as the form type, while ContentType() still returns the empty
// string. A string list becomes a form body: "name=a b&c" is split at its "=" and the value
// encoded to "a%20b%26c", and "plain", which has no "=", goes out without one. The cases share one
// client, so the empty type must also replace the JOSE type stored by the case before.
TEST_F(HttpClientTest, RequestHeadersAndContentTypes) {
  struct Case {
    std::string name;
    std::function<bool()> send;
    // What the server should see on the wire; the type the client remembers is kept apart, because
    // the two differ for an empty one.
    std::string method, contentType, body;
    std::string storedType;  // ContentType afterwards: what the caller gave
  } cases[] = {
      {"get", [&] { return client.Get(sPlain->Url("/echo")); }, "GET",
       "application/x-www-form-urlencoded", "", ""},
      {"post jose",
       [&] {
         return client.Post(sPlain->Url("/echo"), std::string("{\"a\":1}"),
                            "application/jose+json");
       },
       "POST", "application/jose+json", "{\"a\":1}", "application/jose+json"},
      {"post empty type", [&] { return client.Post(sPlain->Url("/echo"), std::string("x"), ""); },
       "POST", "application/x-www-form-urlencoded", "x", ""},
      {"post list",
       [&] {
         TKVStringList form;
         form.Add("name=a b&c");
         form.Add("plain");
         return client.Post(sPlain->Url("/echo"), form, "");
       },
       "POST", "application/x-www-form-urlencoded", "name=a%20b%26c&plain", ""},
      {"put", [&] { return client.Put(sTLS->Url("/echo"), std::string("put body"), "text/plain"); },
       "PUT", "text/plain", "put body", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send()) << client.ErrorMessage();
    const std::string echo = client.DataAsString();
    EXPECT_EQ(Field(echo, "method"), c.method);
    EXPECT_EQ(Field(echo, "Content-Type"), c.contentType);
    EXPECT_EQ(Field(echo, "body"), c.body);
    EXPECT_EQ(Field(echo, "Accept"), "*/*");
    EXPECT_EQ(Field(echo, "User-Agent"), "Tessaron");
    // libcurl can add "Expect: 100-continue" to an upload and then wait for the interim reply; no
    // request here may carry it.
    EXPECT_EQ(Field(echo, "Expect"), "<none>");
    EXPECT_EQ(client.ContentType(), c.storedType);
  }
}

TEST_F(HttpClientTest, CustomHeadersAreSentAndAContentTypeAmongThemWins) {
  client.CustomHeaders().Add("X-Custom=one two");
  // Spelled in lower case to show that the name is matched without regard to case: this value
  // takes the place of the form type that Get sends by default.
  client.CustomHeaders().Add("content-type=application/json");
  ASSERT_TRUE(client.Get(sPlain->Url("/echo")));
  EXPECT_EQ(Field(client.DataAsString(), "X-Custom"), "one two");
  EXPECT_EQ(Field(client.DataAsString(), "Content-Type"), "application/json");
}

TEST_F(HttpClientTest, PostSendsTheStreamFromItsPosition) {
  std::istringstream body("skipped|sent");
  // Moves past the eight characters of "skipped|", leaving the four of "sent". The length
  // announced must count only these and not the whole stream.
  body.seekg(8);
  ASSERT_TRUE(client.Post(sPlain->Url("/echo"), body, "text/plain"));
  EXPECT_EQ(Field(client.DataAsString(), "body"), "sent");
  EXPECT_EQ(Field(client.DataAsString(), "Content-Length"), "4");
}

// Delete succeeds and has the status and headers, but drops the body, although the echo route
// sends one.
TEST_F(HttpClientTest, DeleteKeepsNoBody) {
  ASSERT_TRUE(client.Delete(sPlain->Url("/echo")));
  EXPECT_EQ(client.ResponseCode(), 200);
  EXPECT_EQ(client.DataAsString(), "");
  EXPECT_TRUE(client.DataBytes().empty());
  // The server did answer: its header is there.
  EXPECT_EQ(client.ResponseRawHeaders().Values("Replay-Nonce"), " nonce-DELETE");
}

TEST_F(HttpClientTest, RawHeadersOfTheLastResponseOnly) {
  ASSERT_TRUE(client.Get(sTLS->Url("/echo")));
  // A reference taken once: the client refills this same list for the next request, so the checks
  // after the redirect read the new headers through it.
  const TKVStringList& headers = client.ResponseRawHeaders();
  EXPECT_EQ(headers.Values("Replay-Nonce"), " nonce-GET");  // the blank after the colon stays
  EXPECT_EQ(headers.Values("replay-nonce"), " nonce-GET");
  EXPECT_EQ(headers.Values("Location"), "");
  EXPECT_EQ(headers.NameValueSeparator(), ':');
  // The status line is kept here, apart from the header list.
  EXPECT_EQ(client.ResponseText(), "HTTP/1.1 200 OK");

  ASSERT_TRUE(client.Get(sPlain->Url("/redirect")));
  // Of a followed redirect, only the headers of the final answer are kept.
  EXPECT_EQ(headers.Values("X-Final"), " yes");
  EXPECT_EQ(headers.IndexOfName("X-First"), -1);       // the redirect's own lines are gone
  EXPECT_EQ(headers.IndexOfName("Replay-Nonce"), -1);  // and so are the first request's
  for (const auto& line : headers) EXPECT_EQ(line.find('\r'), std::string::npos);
}

// A 204 counts as success although there is nothing to read.
TEST_F(HttpClientTest, EmptyBody) {
  ASSERT_TRUE(client.Get(sPlain->Url("/empty")));
  EXPECT_EQ(client.ResponseCode(), 204);
  EXPECT_EQ(client.DataAsString(), "");
  EXPECT_TRUE(client.DataBytes().empty());
}

// Parameters are appended to the URL with their names and values percent-encoded. "/p" first gets
// a slash, so "a=b" gives "/p/?a=b"; a URL that already has a query is continued with "&", as in
// "/p/?x=1&a=b". Without parameters the URL is left as it is, with no slash added.
TEST_F(HttpClientTest, QueryParameters) {
  struct Case {
    std::string path;
    std::vector<std::string> lines;
    std::string target;
  } cases[] = {
      {"/echo", {}, "/echo"},
      {"/p", {"a=b"}, "/p/?a=b"},
      {"/p/", {"a=b"}, "/p/?a=b"},
      {"/p", {"a=b", "c d=e&f", "flag"}, "/p/?a=b&c%20d=e%26f&flag"},
      {"/p/?x=1", {"a=b"}, "/p/?x=1&a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TKVStringList params;
    for (const auto& line : c.lines) params.Add(line);
    ASSERT_TRUE(client.Get(sPlain->Url(c.path), params)) << client.ErrorMessage();
    EXPECT_EQ(client.ResponseCode(), 200);
    EXPECT_EQ(Field(client.DataAsString(), "target"), c.target);
    // Here URL holds the address with the parameters, as it was sent.
    EXPECT_EQ(client.URL(), sPlain->Url(c.target));
  }
}

TEST_F(HttpClientTest, DownloadFile) {
  const fs::path file = sDir / "download.txt";
  ASSERT_TRUE(client.DownloadFile(sTLS->Url("/final"), file.string()));
  EXPECT_EQ(ReadFile(file), "final");
  // The body went to the file, so none is kept in memory.
  EXPECT_EQ(client.DataAsString(), "");

  // An error status still writes its body.
  ASSERT_TRUE(client.DownloadFile(sPlain->Url("/status/404"), file.string()));
  EXPECT_EQ(client.ResponseCode(), 404);
  EXPECT_EQ(ReadFile(file), "body of 404");

  // A failed request writes nothing: the earlier file stays, and a new name is not created.
  EXPECT_FALSE(client.DownloadFile("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/",
                                   file.string()));
  EXPECT_EQ(ReadFile(file), "body of 404");
  const fs::path absent = sDir / "absent.txt";
  EXPECT_FALSE(client.DownloadFile("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/",
                                   absent.string()));
  EXPECT_FALSE(fs::exists(absent));

  // A file that cannot be written raises and leaves no temporary file behind.
  const fs::path noFolder = sDir / "no-such-folder" / "x.txt";
  // The server answers this request properly; the trouble is local, so it is raised as an
  // exception and not reported as a false result.
  EXPECT_THROW(client.DownloadFile(sPlain->Url("/final"), noFolder.string()), kv::Exception);
  size_t entries = 0;
  // Looks through the test folder, where the downloads above wrote, for names with ".part-" in
  // them.
  for (const auto& e : fs::directory_iterator(sDir))
    entries += e.path().filename().string().find(".part-") != std::string::npos;
  EXPECT_EQ(entries, 0u);
}

TEST_F(HttpClientTest, ReadTimeOutEndsASilentRequest) {
  // The route stays silent for 1500 ms, so the time-out fires well before the answer.
  client.SetReadTimeout(300);
  EXPECT_FALSE(client.Get(sPlain->Url("/slow")));
  EXPECT_EQ(client.ErrorCode(), -1);
  EXPECT_EQ(client.ErrorMessage(), "Read timed out. (URL: " + sPlain->Url("/slow") + ")");
  EXPECT_EQ(client.ResponseCode(), 0);
}

TEST_F(HttpClientTest, ProxySettingsAreUsedAndTheEnvironmentIsNot) {
  // A server that answers as a forward proxy would: it sees the absolute target.
  LoopbackServer proxy;
  // Matches whatever path is asked for, since a proxy is sent URLs of other hosts.
  proxy.Http().Get(".*", Echo);
  proxy.Start();

  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  // libcurl would normally obey these variables. The target "/echo" shows a direct connection, as
  // a proxy would have been sent the absolute URL.
  ASSERT_TRUE(client.Get(sPlain->Url("/echo")));
  EXPECT_EQ(Field(client.DataAsString(), "target"), "/echo");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");

  client.ProxyParams().ProxyServer = "127.0.0.1";
  client.ProxyParams().ProxyPort = static_cast<uint16_t>(proxy.Port());
  client.ProxyParams().ProxyUsername = "user";
  client.ProxyParams().ProxyPassword = "secret";
  // Names under .invalid never resolve, so an answer can only come from the proxy, which gets the
  // absolute URL as its target.
  const std::string target = "http://example.invalid/some/path";
  ASSERT_TRUE(client.Get(target)) << client.ErrorMessage();
  EXPECT_EQ(Field(client.DataAsString(), "target"), target);
  // Basic authentication sends the user name and password, joined by a colon, in base64.
  EXPECT_EQ(Field(client.DataAsString(), "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

// The list splits each line at its separator, here ':'. Names are matched without regard to case
// and values keep their leading blank. A line without a separator has no name and cannot be looked
// up.
TEST(TKVStringList, NameValueLookUp) {
  TKVStringList list(':');
  list.Add("Location: https://x/acct/1");
  list.Add("no separator");
  list.Add("Empty:");
  list.Add(":nameless");
  list.AddPair("Pair", "v");
  EXPECT_EQ(list.Values("LOCATION"), " https://x/acct/1");
  EXPECT_EQ(list.Values("no separator"), "");
  EXPECT_EQ(list.IndexOfName("no separator"), -1);
  // Values gives "" both for a missing name and for an empty value; IndexOfName tells them apart,
  // with -1 for the missing one.
  EXPECT_EQ(list.IndexOfName("Empty"), 2);
  EXPECT_EQ(list.Values("Empty"), "");
  // A line that begins with the separator has an empty name, and the rest is its value.
  EXPECT_EQ(list.Names(3), "");
  EXPECT_EQ(list.ValueFromIndex(3), "nameless");
  EXPECT_EQ(list.Values("Pair"), "v");
  // Each line ends with CR LF, the last one included, and AddPair has joined name and value with
  // the list's own separator.
  EXPECT_EQ(list.Text(),
            "Location: https://x/acct/1\r\nno separator\r\nEmpty:\r\n:nameless\r\nPair:v\r\n");
}

// Run only as a child of the test below, from a copy of this program in another folder.
TEST(HttpClientBeside, DISABLED_TrustsWhatTheFolderOfTheProgramHolds) {
  // Set by the parent's command line; without it the test fails at once.
  const char* url = std::getenv("KV_TEST_TLS_URL");
  ASSERT_NE(url, nullptr);
  // No CA file is set, so trust can only come from what the client finds by itself.
  TKVHTTPClient client;
  EXPECT_TRUE(client.Get(url)) << client.ErrorMessage();
  EXPECT_EQ(client.DataAsString(), "final");
}

// The client looks for cacert.pem in the folder of the running program. To control that folder,
// the test copies its own executable into a new one and runs the copy twice against this process's
// TLS server, which goes on serving from its own thread while std::system waits.
TEST_F(HttpClientTest, ACacertPemBesideTheProgramIsTrusted) {
  const fs::path bin = sDir / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "test_http_copy";
  // The link leads to the running executable. The file itself is copied, so that the program
  // really lies in the new folder.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  // The flag is needed because the child test is disabled by its name, and the filter keeps the
  // copy from running the rest of the suite. A failed test gives a non-zero exit status, which is
  // what std::system is checked for.
  const std::string command = "KV_TEST_TLS_URL='" + sTLS->Url("/final") + "' '" + program.string() +
                              "' --gtest_also_run_disabled_tests "
                              "--gtest_filter=HttpClientBeside.* >'" +
                              (bin / "child.log").string() + "' 2>&1";
  // Without the file the test CA is unknown to the copy; with it, the copy trusts it.
  EXPECT_NE(std::system(command.c_str()), 0) << ReadFile(bin / "child.log");
  fs::copy_file(sPKI.caFile, bin / "cacert.pem");
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(bin / "child.log");
}

// ---- limits: deadline, abort, https only, body cap, failure texts ------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time cannot disturb the limits checked
// below.
long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

TEST_F(HttpClientTest, DeadlineEndsATricklingAnswer) {
  // Bytes keep coming, so the read time-out never fires; the deadline does.
  client.SetReadTimeout(1000);
  // Bytes are 300 ms apart, inside the 1000 ms read time-out, so 1200 ms for the whole request is
  // the limit that is reached.
  client.SetDeadline(1200);
  const auto start = Clock::now();
  EXPECT_FALSE(client.Get(sPlain->Url("/trickle")));
  const long elapsed = MillisecondsSince(start);
  // The lower bound shows that the request did not fail early for another reason; it leaves 100 ms
  // for timer inaccuracy.
  EXPECT_GE(elapsed, 1100);
  EXPECT_LT(elapsed, 4000);  // the whole answer would take 12 s
  EXPECT_EQ(client.ErrorCode(), -1);
  EXPECT_EQ(client.ResponseCode(), 0);
  EXPECT_NE(client.ErrorMessage().find("Operation timed out after"), std::string::npos)
      << client.ErrorMessage();
  EXPECT_NE(client.ErrorMessage().find("(URL: " + sPlain->Url("/trickle") + ")"), std::string::npos)
      << client.ErrorMessage();
  EXPECT_LT(client.DataAsString().size(), 40u);  // what arrived, not more

  // The default is two minutes.
  TKVHTTPClient fresh;
  // -1 means that no deadline was set, and the default constant then applies.
  EXPECT_EQ(fresh.Deadline(), -1);
  EXPECT_EQ(TKVHTTPClient::kDefaultDeadlineMs, 120000);
}

TEST_F(HttpClientTest, AbortEndsARunningTransferWithinASecond) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::atomic<bool> abort{false};
    std::atomic<int> checks{0};
    // The callback refers to variables of this pass, so each pass has to set a new one before it
    // sends.
    client.SetAbortCheck([&] {
      ++checks;
      return abort.load();
    });
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      abort = true;
    });
    const auto start = Clock::now();
    const bool ok = client.Get((tls ? sTLS : sPlain)->Url("/trickle"));
    const long elapsed = MillisecondsSince(start);
    // Joined before the checks, as a thread still joinable at the end of the pass would terminate
    // the program.
    aborter.join();
    EXPECT_FALSE(ok);
    EXPECT_GE(elapsed, 650);
    // The abort comes at 700 ms and the client has one second to notice it, whereas the full
    // answer would take 12 s.
    EXPECT_LT(elapsed, 700 + 1000);
    EXPECT_GE(checks.load(), 3);  // consulted while the transfer ran, not only at its start
    EXPECT_EQ(client.ErrorCode(), -1);
    EXPECT_EQ(client.ResponseCode(), 0);
    // rfind with position 0 tests whether the message begins with this text.
    EXPECT_EQ(client.ErrorMessage().rfind("The request was aborted (URL: ", 0), 0u)
        << client.ErrorMessage();
  }
}

TEST_F(HttpClientTest, AbortCheckBeforeSendingAndOneThatRaises) {
  // Counted on a server of its own: an aborted request never reaches it.
  LoopbackServer counting;
  std::atomic<int> seen{0};
  counting.Http().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++seen;
    res.set_content("x", "text/plain");
  });
  counting.Start();
  TKVHTTPClient c;
  // Already true when Get is called: the request must end before anything is sent, which the
  // server's count of zero confirms.
  c.SetAbortCheck([] { return true; });
  EXPECT_FALSE(c.Get(counting.Url("/x")));
  EXPECT_EQ(c.ErrorMessage(), "The request was aborted (URL: " + counting.Url("/x") + ")");
  EXPECT_EQ(seen.load(), 0);

  // An exception from the check does not leave Get. It counts as an abort, and its text becomes
  // part of the message.
  c.SetAbortCheck([]() -> bool { throw kv::Exception("window closed"); });
  EXPECT_FALSE(c.Get(counting.Url("/x")));
  EXPECT_EQ(c.ErrorMessage(),
            "The request was aborted: window closed (URL: " + counting.Url("/x") + ")");

  // The same client works again after two aborts, and only this request reaches the server.
  c.SetAbortCheck([] { return false; });
  EXPECT_TRUE(c.Get(counting.Url("/x")));
  EXPECT_EQ(seen.load(), 1);
}

// The rule applies to the first URL and to each redirect target. /to-tls is refused although it
// leads to https, because the request itself would go out in plain text; /to-plain is refused at
// the redirect, and its message names the target.
TEST_F(HttpClientTest, HttpsOnlyRefusesPlainUrlsAndRedirectsToThem) {
  struct Case {
    std::string url;
    bool httpsOnly;
    bool result;
    std::string messageStart;  // empty: success
  } cases[] = {
      {sTLS->Url("/to-plain"), false, true, ""},  // followed when allowed
      {sTLS->Url("/to-plain"), true, false,
       "A redirect to \"" + sPlain->Url("/final") + "\" was refused: only https URLs are allowed"},
      {sPlain->Url("/final"), true, false, "Only https URLs are allowed (URL: "},
      {sPlain->Url("/to-tls"), true, false, "Only https URLs are allowed (URL: "},
      {"HTTPS://127.0.0.1:" + std::to_string(sTLS->Port()) + "/final", true, true, ""},
      {sTLS->Url("/redirect"), true, true, ""},  // https to https is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.httpsOnly ? " https only" : ""));
    // Set anew for each case. The last case leaves it on, and the Post and Put after the loop
    // depend on that.
    client.SetHttpsOnly(c.httpsOnly);
    EXPECT_EQ(client.Get(c.url), c.result) << client.ErrorMessage();
    if (c.result) {
      EXPECT_EQ(client.DataAsString(), "final");
      EXPECT_EQ(client.ErrorMessage(), "");
    } else {
      EXPECT_EQ(client.ErrorMessage().rfind(c.messageStart, 0), 0u) << client.ErrorMessage();
      // The URL at the end is the one asked for, also when it was the redirect that was refused.
      EXPECT_NE(client.ErrorMessage().find("(URL: " + c.url + ")"), std::string::npos);
      EXPECT_EQ(client.ErrorCode(), -1);
      EXPECT_EQ(client.ResponseCode(), 0);
      EXPECT_EQ(client.DataAsString(), "");
    }
  }
  // Post and Put are held to it as well.
  EXPECT_FALSE(client.Post(sPlain->Url("/echo"), std::string("x"), "text/plain"));
  EXPECT_FALSE(client.Put(sPlain->Url("/echo"), std::string("x"), "text/plain"));
}

// The cap is inclusive: an answer of exactly 102400 bytes passes and one of 102401 is refused,
// whether its length is announced beforehand or found out only while chunks arrive.
TEST_F(HttpClientTest, AnswersPastTheSizeCapAreRefused) {
  const size_t cap = 100 * 1024;
  struct Case {
    std::string path;
    bool result;
  } cases[] = {
      {"/big/" + std::to_string(cap), true},           {"/chunked/" + std::to_string(cap), true},
      {"/big/" + std::to_string(cap + 1), false},      // refused on its Content-Length
      {"/chunked/" + std::to_string(cap + 1), false},  // refused as it arrives
      {"/chunked/" + std::to_string(50 * cap), false},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (tls ? " https" : " http"));
      // A new client for each case, so the capacity checked below cannot stem from an earlier
      // answer.
      TKVHTTPClient capped;
      capped.SetCAFile(sPKI.caFile);
      capped.SetMaxBodySize(cap);
      const std::string url = (tls ? sTLS : sPlain)->Url(c.path);
      EXPECT_EQ(capped.Get(url), c.result) << capped.ErrorMessage();
      EXPECT_LE(capped.DataStream().size(), cap);
      EXPECT_LE(capped.DataStream().capacity(), cap);  // memory never grew past the cap
      if (c.result) {
        // An accepted answer is complete, not cut off at the cap.
        EXPECT_EQ(capped.DataStream().size(), cap);
      } else {
        EXPECT_EQ(capped.ErrorMessage(), "The answer is larger than " + std::to_string(cap) +
                                             " bytes, the most this client accepts (URL: " + url +
                                             ")");
        EXPECT_EQ(capped.ErrorCode(), -1);
        EXPECT_EQ(capped.ResponseCode(), 0);
      }
    }
  }
  // The default cap lets a few MiB through and refuses more.
  EXPECT_EQ(client.MaxBodySize(), TKVHTTPClient::kDefaultMaxBodySize);
  EXPECT_EQ(TKVHTTPClient::kDefaultMaxBodySize, 8u * 1024 * 1024);
  // 3 MiB lies under the default of 8388608 bytes and the 9 MiB of the next request over it.
  EXPECT_TRUE(client.Get(sPlain->Url("/chunked/" + std::to_string(3 * 1024 * 1024))));
  EXPECT_FALSE(client.Get(sPlain->Url("/chunked/" + std::to_string(9 * 1024 * 1024))));
  EXPECT_NE(client.ErrorMessage().find("larger than 8388608 bytes"), std::string::npos);
  // A DELETE keeps no body, but an endless one is refused all the same.
  client.SetMaxBodySize(10);
  // The echo answer is longer than ten bytes, so it is refused even though Delete would have
  // dropped it.
  EXPECT_FALSE(client.Delete(sPlain->Url("/echo")));
  EXPECT_NE(client.ErrorMessage().find("larger than 10 bytes"), std::string::npos);
  // Header lines past their own bound are refused too.
  EXPECT_FALSE(client.Get(sPlain->Url("/many-headers")));
  // The body of this answer is a single byte, under the cap of ten still in force, so the message
  // has to be about the headers.
  EXPECT_NE(client.ErrorMessage().find("header lines are longer than"), std::string::npos)
      << client.ErrorMessage();
  // Either no headers are kept or only those that came before the bound was reached, never all
  // 400.
  EXPECT_TRUE(client.ResponseRawHeaders().Empty() || client.ResponseRawHeaders().Count() < 400u);
}

TEST_F(HttpClientTest, FailuresCarryLibcurlsTextAndTheUrlAndNothingOfTheLastAnswer) {
  const kvtest::TestPKI other = kvtest::MakeTestPKI(sDir, "untrusted-", "Untrusted CA");
  LoopbackServer untrusted(other.certFile, other.keyFile);
  AddRoutes(untrusted.Http());
  untrusted.Start();
  const int refused = RefusingPort();
  struct Case {
    std::string url;
    int32_t errorCode;
    // Each part is searched for from where the one before was found, so a part that stands earlier
    // in the message fails the test.
    std::vector<std::string> parts;  // in this order
    bool hint;                       // the cacert.pem hint
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused) + "/x",
       10061,
       {"Failed to connect to 127.0.0.1 port " + std::to_string(refused), "(URL: http://"},
       false},
      {untrusted.Url("/final"),
       -1,
       {"SSL certificate problem: unable to get local issuer certificate", "(URL: https://"},
       true},
      {untrusted.Url("/final", "localhost"),
       -1,
       {"SSL certificate problem: unable to get local issuer certificate"},
       true},
      {"https://localhost:" + std::to_string(sTLS->Port()) + "/final", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // An earlier answer with a body, headers and a status.
    ASSERT_TRUE(client.Get(sTLS->Url("/echo")));
    ASSERT_FALSE(client.DataAsString().empty());
    ASSERT_FALSE(client.ResponseRawHeaders().Empty());
    const bool ok = client.Get(c.url);
    // An error code of 0 marks the case that must succeed, which shows that the client still works
    // after the failures before it.
    if (c.errorCode == 0) {
      EXPECT_TRUE(ok) << client.ErrorMessage();
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(client.ErrorCode(), c.errorCode);
    const std::string& message = client.ErrorMessage();
    size_t at = 0;
    for (const auto& part : c.parts) {
      at = message.find(part, at);
      ASSERT_NE(at, std::string::npos) << "'" << part << "' in: " << message;
    }
    EXPECT_NE(message.find(c.url), std::string::npos) << message;
    // Only an issuer that is not trusted brings up the cacert.pem hint; a refused connection must
    // not, as no root certificate would help there.
    EXPECT_EQ(message.find("cacert.pem") != std::string::npos, c.hint) << message;
    if (c.hint) {
      // The hint quotes the CA file in use, so the user knows which one lacks the issuer.
      EXPECT_NE(message.find("\"" + sPKI.caFile + "\""), std::string::npos) << message;
    }
    EXPECT_EQ(client.ResponseCode(), 0);
    EXPECT_EQ(client.DataAsString(), "");
    EXPECT_TRUE(client.ResponseRawHeaders().Empty());
    EXPECT_EQ(client.ResponseText(), "");
  }

  // A host name the certificate does not hold is no matter of trusted roots: no hint.
  const kvtest::TestPKI elsewhere =
      kvtest::MakeTestPKI(sDir, "misnamed-", "Misnamed CA", "DNS:elsewhere.example");
  LoopbackServer misnamed(elsewhere.certFile, elsewhere.keyFile);
  AddRoutes(misnamed.Http());
  misnamed.Start();
  TKVHTTPClient trusting;
  // With the issuer trusted, the name mismatch is all that can fail.
  trusting.SetCAFile(elsewhere.caFile);
  EXPECT_FALSE(trusting.Get(misnamed.Url("/final")));
  EXPECT_EQ(trusting.ErrorMessage().find("cacert.pem"), std::string::npos)
      << trusting.ErrorMessage();
  EXPECT_NE(trusting.ErrorMessage().find("(URL: " + misnamed.Url("/final") + ")"),
            std::string::npos);
}

// ---- connection reuse --------------------------------------------------------------------------

namespace {

// A TLS server that notes the client port of every request: one port, one connection.
struct PortCountingServer {
  explicit PortCountingServer(const kvtest::TestPKI& pki) : server(pki.certFile, pki.keyFile) {
    // The handler keeps a pointer to this object, so the object must stay where it was made while
    // the server runs.
    auto note = [this](const httplib::Request& req, httplib::Response& res) {
      int count = 0;
      {
        std::lock_guard lock(mutex);
        ports.insert(req.remote_port);
        // Raised and copied under the lock, so each answer gets a number of its own even when
        // requests overlap.
        count = ++requests;
      }
      res.set_header("Replay-Nonce", "n" + std::to_string(count));
      res.set_content("{\"method\":\"" + req.method + "\",\"body\":\"" + req.body + "\"}",
                      "application/json");
    };
    server.Http().Get("/r", note);
    server.Http().Post("/r", note);
    server.Http().Put("/r", note);
    // Well above the eight requests of the longest test, so the server does not end a connection
    // by count.
    server.Http().set_keep_alive_max_count(100);
    // In seconds: the server closes a connection left idle this long, which the test of a replaced
    // connection waits for.
    server.Http().set_keep_alive_timeout(1);
    server.Start();
  }
  size_t Connections() {
    std::lock_guard lock(mutex);
    return ports.size();
  }
  int Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }
  LoopbackServer server;
  std::mutex mutex;
  std::set<int> ports;
  int requests = 0;
};

}  // namespace

// Four rounds of a Get and a Post make eight requests: one connection with keep-alive, eight
// without it. The server counts them by client port and the client by its own counter, and both
// must agree.
TEST_F(HttpClientTest, KeepAliveServesARequestSequenceOverOneConnection) {
  struct Case {
    bool keepAlive;
    size_t connections;
  } cases[] = {{true, 1}, {false, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepAlive ? "keep-alive" : "fresh connections");
    PortCountingServer counting(sPKI);
    TKVHTTPClient acme;  // destroyed before its server: no idle connection outlives the server
    acme.SetCAFile(sPKI.caFile);
    acme.SetKeepAlive(c.keepAlive);
    // The shape of one signed exchange after another: nonce, post, post, ...
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(acme.Get(counting.server.Url("/r"))) << acme.ErrorMessage();
      ASSERT_TRUE(
          acme.Post(counting.server.Url("/r"), "jws" + std::to_string(i), "application/jose+json"))
          << acme.ErrorMessage();
      EXPECT_EQ(acme.ResponseCode(), 200);
      EXPECT_EQ(acme.DataAsString(),
                "{\"method\":\"POST\",\"body\":\"jws" + std::to_string(i) + "\"}");
      // The Get of round i is request 2 * i + 1 and the Post 2 * i + 2, so the Posts carry n2, n4,
      // n6 and n8. Another number would mean a lost or repeated request, or headers of an earlier
      // answer.
      EXPECT_EQ(acme.ResponseRawHeaders().Values("Replay-Nonce"), " n" + std::to_string(2 * i + 2));
    }
    EXPECT_EQ(counting.Connections(), c.connections);
    EXPECT_EQ(acme.ConnectionsOpened(), static_cast<int>(c.connections));
  }
}

// A kept connection may have been closed by the server in the meantime. The next request must then
// succeed over a new one, with no error for the caller to handle.
TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsReplaced) {
  PortCountingServer counting(sPKI);
  TKVHTTPClient acme;
  acme.SetCAFile(sPKI.caFile);
  acme.SetKeepAlive(true);
  ASSERT_TRUE(acme.Get(counting.server.Url("/r"))) << acme.ErrorMessage();
  // The server drops an idle connection after a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Sent 1300 ms after the Get, when the server has already given up the first connection.
  ASSERT_TRUE(acme.Post(counting.server.Url("/r"), std::string("after"), "text/plain"))
      << acme.ErrorMessage();
  EXPECT_EQ(acme.DataAsString(), "{\"method\":\"POST\",\"body\":\"after\"}");
  ASSERT_TRUE(acme.Put(counting.server.Url("/r"), std::string("put"), "text/plain"))
      << acme.ErrorMessage();
  EXPECT_EQ(acme.DataAsString(), "{\"method\":\"PUT\",\"body\":\"put\"}");
  // Exactly three: the Post was not handled twice when its connection was replaced.
  EXPECT_EQ(counting.Requests(), 3);
  // The Get used the first connection; the Post opened the second, and the Put reused it.
  EXPECT_EQ(counting.Connections(), 2u);
}
