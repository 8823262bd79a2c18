// Cost of one whole request of the HTTP client over loopback: a fresh connection every time
// (no keep-alive), plain and with a TLS 1.2 handshake, the same over one kept connection, and a
// signed-request sized POST.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "KV.HTTP.Client.h"
#include "LoopbackServer.h"
#include "TestTLS.h"

namespace {

// Owns the temporary directory, the test certificates in it and both servers. The certificates
// have to exist before the TLS server is built from their paths.
struct Servers {
  std::filesystem::path dir;
  kvtest::TestPKI pki;
  std::unique_ptr<kvtest::LoopbackServer> plain, tls;

  Servers() {
    // mkdtemp replaces the X characters in place, hence a modifiable string that is read back
    // afterwards as the directory's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    pki = kvtest::MakeTestPKI(dir);
    plain = std::make_unique<kvtest::LoopbackServer>();
    tls = std::make_unique<kvtest::LoopbackServer>(pki.certFile, pki.keyFile);
    // Both servers get identical routes, so the plain and TLS figures differ by the transport
    // alone.
    for (auto* s : {plain.get(), tls.get()}) {
      s->Http().Get("/nonce", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Replay-Nonce", "oFvnlFP1wIhRlYS2jTaXbA");
      });
      s->Http().Post("/order", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("Location", "https://127.0.0.1/order/1");
        // Half the request's size: a 2048-byte order is answered with 1024 bytes.
        res.set_content(std::string(req.body.size() / 2, 'x'), "application/json");
      });
      // The server closes a connection once this many requests have used it; a low limit would
      // slip reconnects into the keep-alive figures.
      s->Http().set_keep_alive_max_count(1000000);
      s->Start();
    }
  }
  ~Servers() {
    // The servers go before the directory that holds their certificate files. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    tls.reset();
    plain.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

// The client is built once, outside the loop; with keepAlive set, its connection can therefore
// carry over from one iteration to the next.
void BM_HttpGet(benchmark::State& state, bool useTLS, bool keepAlive) {
  Servers& s = TheServers();
  kv::TKVHTTPClient client;
  client.SetCAFile(s.pki.caFile);
  client.SetKeepAlive(keepAlive);
  const std::string url = (useTLS ? s.tls : s.plain)->Url("/nonce");
  for (auto _ : state) {
    if (!client.Get(url) || client.ResponseCode() != 204) {
      state.SkipWithError(client.ErrorMessage().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(client.ResponseRawHeaders().Values("Replay-Nonce"));
  }
}
// The captured arguments are useTLS, then keepAlive.
BENCHMARK_CAPTURE(BM_HttpGet, plain, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HttpGet, tls12, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HttpGet, plain_keepalive, false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HttpGet, tls12_keepalive, true, true)->Unit(benchmark::kMicrosecond);

// A JWS body of a signed ACME request with a 4096-bit key is about 2 KB.
void BM_HttpPostJose(benchmark::State& state) {
  Servers& s = TheServers();
  kv::TKVHTTPClient client;
  client.SetCAFile(s.pki.caFile);
  const std::string url = s.tls->Url("/order");
  const std::string body(2048, 'a');
  for (auto _ : state) {
    if (!client.Post(url, body, "application/jose+json") || client.ResponseCode() != 201) {
      state.SkipWithError(client.ErrorMessage().c_str());
      break;
    }
    benchmark::DoNotOptimize(client.DataAsString());
  }
  // Counts request bodies only, not the 1024 bytes that come back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_HttpPostJose)->Unit(benchmark::kMicrosecond);

void BM_EncodeRequestParams(benchmark::State& state) {
  // Spaces, "&" and "/" in each of the 16 entries give the encoder characters that are special in
  // URLs.
  kv::TKVStringList params;
  for (int i = 0; i < 16; ++i)
    params.Add("name " + std::to_string(i) + "=value & more/" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(kv::EncodeRequestParams(params));
}
BENCHMARK(BM_EncodeRequestParams);

}  // namespace
