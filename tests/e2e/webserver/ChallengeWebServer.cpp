// The end-to-end tests' challenge web server, built as a module of its own (see
// PebbleHarness.h).
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "LoopbackServer.h"
#include "PebbleHarness.h"

namespace fs = std::filesystem;

namespace kvtest {
namespace {

// The HTTP server exists only between Start and Stop, while the folder and the count outlive it.
// Requests are handled on the server's threads, so mMutex guards both.
class LoopbackChallengeWebServer : public ChallengeWebServer {
 public:
  explicit LoopbackChallengeWebServer(int port) : mPort(port) {}
  ~LoopbackChallengeWebServer() override { Stop(); }

  void SetFolder(const fs::path& folder) override {
    std::lock_guard lock(mMutex);
    mFolder = folder;
  }

  void Start() override {
    // A second Start keeps the running server.
    if (mServer) return;
    auto server = std::make_unique<LoopbackServer>();
    // Only plain tokens name a file: nothing outside the folder is served.
    server->Http().Get(R"(/\.well-known/acme-challenge/([A-Za-z0-9_-]+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         Serve(req.matches[1], res);
                       });
    server->Start(mPort);
    // Kept only once it is listening: if Start throws on a taken port, mServer stays null and
    // Running stays false.
    mServer = std::move(server);
  }

  // Destroying the LoopbackServer stops it and joins its thread.
  void Stop() override { mServer.reset(); }
  bool Running() const override { return mServer != nullptr; }

  int Served() const override {
    std::lock_guard lock(mMutex);
    return mServed;
  }

 private:
  void Serve(const std::string& token, httplib::Response& res) {
    fs::path file;
    {
      // The lock covers just the path, so reading the file holds up neither SetFolder nor Served.
      std::lock_guard lock(mMutex);
      file = mFolder / token;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::stringstream content;
    content << in.rdbuf();
    res.set_content(content.str(), "application/octet-stream");
    std::lock_guard lock(mMutex);
    // Counts files found; a 404 has returned before this.
    ++mServed;
  }

  int mPort;
  mutable std::mutex mMutex;
  fs::path mFolder;
  int mServed = 0;
  std::unique_ptr<LoopbackServer> mServer;
};

}  // namespace
}  // namespace kvtest

// C linkage keeps the exported name unmangled, so it can be looked up by that name. The caller
// owns the object.
extern "C" kvtest::ChallengeWebServer* kvtest_make_challenge_web_server(int port) {
  return new kvtest::LoopbackChallengeWebServer(port);
}
