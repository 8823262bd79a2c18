// The HTTP client over any answer of a server: a loopback server answers every request with
// the input's bytes and closes. The client reports a status or a failure, its header lines and
// body come from the answer, and nothing leaves loopback (every request, redirected ones too,
// goes through the loopback server as the proxy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "FuzzSupport.h"
#include "KV.HTTP.Client.h"

namespace {

class TAnswerServer {
 public:
  TAnswerServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(FListen >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    FUZZ_CHECK(::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    FPort = ntohs(a.sin_port);
    FUZZ_CHECK(::listen(FListen, 64) == 0);
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }
  uint16_t Port() const { return FPort; }
  void SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> g(FLock);
    FAnswer = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The request head, then the answer.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> g(FLock);
        answer = FAnswer;
      }
      size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(c);
    }
  }

  int FListen = -1;
  uint16_t FPort = 0;
  std::mutex FLock;
  std::string FAnswer;
};

TAnswerServer& Server() {
  static TAnswerServer* server = new TAnswerServer;  // never destroyed: its thread runs on
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(kvfuzz::AsText(data, size));
  Server().SetAnswer(answer);
  kv::TKVHTTPClient client;
  client.ProxyParams().ProxyServer = "127.0.0.1";
  client.ProxyParams().ProxyPort = Server().Port();
  client.SetConnectTimeout(2000);
  client.SetReadTimeout(2000);
  const bool ok = client.Get("http://acme.test/directory");
  if (ok) {
    FUZZ_CHECK(client.ResponseCode() >= 100 && client.ResponseCode() <= 999);
    FUZZ_CHECK(client.ErrorCode() == 0);
    FUZZ_CHECK(client.ResponseText().size() >= 5 &&
               strncasecmp(client.ResponseText().c_str(), "HTTP/", 5) == 0);
    FUZZ_CHECK(client.DataStream().size() <= answer.size());
  } else {
    FUZZ_CHECK(client.ErrorCode() != 0);
    FUZZ_CHECK(client.ResponseCode() == 0);
  }
  const kv::TKVStringList& headers = client.ResponseRawHeaders();
  for (const std::string& line : headers) FUZZ_CHECK(!line.empty());
  for (const char* name : {"Location", "Replay-Nonce", "Retry-After", "Content-Type", "Link"}) {
    const std::string value = headers.Values(name);
    FUZZ_CHECK(value.size() < answer.size() || value.empty());
  }
  FUZZ_CHECK(headers.Text().size() <= 2 * answer.size() + 2 * headers.Count());
  return 0;
}
