// A cpp-httplib server on a free loopback port, run on its own thread for the life of the
// object.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvtest {

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer() : mServer(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given certificate and key files; `setup` may further restrict the
  // server's SSL_CTX (e.g. its protocol versions).
  LoopbackServer(const std::string& certFile, const std::string& keyFile)
      : mServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())),
        mTLS(true) {
    if (!mServer->is_valid()) throw std::runtime_error("test TLS server: bad certificate or key");
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Http() { return *mServer; }
  SSL_CTX* TLSContext() { return static_cast<httplib::SSLServer&>(*mServer).ssl_context(); }

  // Binds 127.0.0.1 (a free port, or `port`) and serves until Stop.
  void Start(int port = 0) {
    // Answers go out at once rather than waiting on the peer's delayed acknowledgement.
    mServer->set_tcp_nodelay(true);
    if (port == 0) {
      mPort = mServer->bind_to_any_port("127.0.0.1");
    } else {
      mPort = mServer->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (mPort <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    for (int i = 0; i < 500 && !mServer->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void Stop() {
    if (mThread.joinable()) {
      mServer->stop();
      mThread.join();
    }
  }
  int Port() const { return mPort; }
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return std::string(mTLS ? "https://" : "http://") + host + ":" + std::to_string(mPort) + path;
  }

 private:
  std::unique_ptr<httplib::Server> mServer;
  bool mTLS = false;
  int mPort = -1;
  std::thread mThread;
};

}  // namespace kvtest
