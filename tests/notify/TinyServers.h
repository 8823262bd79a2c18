// Small loopback servers that receive alerts in tests: an SMTP server (the peer of a real
// msmtp) and a plain HTTP receiver (a local webhook relay). Each binds a free port of 127.0.0.1
// at once (no race for the port) and serves on its own thread until the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// Accepts loopback TCP connections on a background thread and hands them, one at a time, to a
// protocol handler that a subclass supplies. The base constructor only binds and listens; the
// subclass constructor starts the loop, because the handler is virtual and needs a finished
// subclass object. The SMTP and HTTP handlers parse with the shared read and send helpers and
// append to a list under the base's mutex, and the test thread takes copies under the same lock.
// Their destructors stop the thread first, while handler and list still exist. A last helper
// writes a script that points msmtp at such a port.
class TLineServer {
 public:
  TLineServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address leaves the port at 0, so bind lets the kernel choose one, and getsockname
    // then writes the chosen port back into `a`.
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
  }
  // Too late to protect a subclass: its members are gone by now, so a subclass that calls Run must
  // call Stop in its own destructor. The second call then finds nothing left to do.
  virtual ~TLineServer() { Stop(); }
  TLineServer(const TLineServer&) = delete;
  TLineServer& operator=(const TLineServer&) = delete;

  uint16_t Port() const { return FPort; }
  void Run() {
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        // The 100 ms limit lets an idle loop look at FStop again; without it Stop would wait until
        // some client connected.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A client that falls silent makes recv fail after 30 seconds, which ends the handler and
        // frees the thread.
        timeval tv{30, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Runs on the accepting thread, so a second client waits in the listen queue until this
        // one is done. The loop closes the socket, so a handler must not.
        Serve(c);
        ::close(c);
      }
    });
  }
  // The join comes before the close because the thread still polls FListen. Repeated calls are
  // fine: the thread is no longer joinable and FListen is -1.
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
  }

 protected:
  virtual void Serve(int AFd) = 0;
  static void Send(int AFd, const std::string& AText) {
    size_t done = 0;
    while (done < AText.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error return instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(AFd, AText.data() + done, AText.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until `AEnd` is in the buffer; false at end of stream.
  static bool ReadUntil(int AFd, std::string& ABuffer, const std::string& AEnd) {
    // Looks in the buffer before reading, since one recv may have brought several lines. Whatever
    // follows `AEnd` stays there, and the caller removes what it has used.
    while (ABuffer.find(AEnd) == std::string::npos) {
      char b[4096];
      const ssize_t n = ::recv(AFd, b, sizeof b, 0);
      if (n <= 0) return false;
      ABuffer.append(b, static_cast<size_t>(n));
    }
    return true;
  }

  std::mutex FMutex;

 private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// SMTP as RFC 5321 has it, just enough for one client: EHLO/HELO, MAIL, RCPT, DATA, RSET,
// NOOP, QUIT.
class TSmtpServer : public TLineServer {
 public:
  struct TMail {
    std::string From;
    std::vector<std::string> To;
    std::string Data;  // the message as sent, dot-stuffing undone, CR LF line ends
  };
  TSmtpServer() { Run(); }
  ~TSmtpServer() override { Stop(); }
  std::vector<TMail> Mails() {
    std::lock_guard<std::mutex> l(FMutex);
    return FMails;
  }

 protected:
  void Serve(int AFd) override {
    Send(AFd, "220 tiny.test ESMTP\r\n");
    std::string buffer;
    TMail mail;
    while (ReadUntil(AFd, buffer, "\r\n")) {
      const size_t eol = buffer.find("\r\n");
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      // A line with no space gives npos, so the whole line is the verb, as with "QUIT".
      std::string verb = line.substr(0, line.find(' '));
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (verb == "EHLO") {
        // The hyphen after the first 250 tells the client that another reply line follows.
        Send(AFd, "250-tiny.test\r\n250 8BITMIME\r\n");
      } else if (verb == "HELO" || verb == "NOOP") {
        Send(AFd, "250 ok\r\n");
      } else if (verb == "RSET") {
        mail = {};
        Send(AFd, "250 ok\r\n");
      } else if (verb == "MAIL") {
        mail.From = Angle(line);
        Send(AFd, "250 ok\r\n");
      } else if (verb == "RCPT") {
        mail.To.push_back(Angle(line));
        Send(AFd, "250 ok\r\n");
      } else if (verb == "DATA") {
        Send(AFd, "354 go on\r\n");
        if (!ReadUntil(AFd, buffer, "\r\n.\r\n")) return;
        // For "Hi\r\n.\r\n" `end` is 2: the data keeps 4 characters, "Hi\r\n", and 7 are erased,
        // the closing dot line included.
        const size_t end = buffer.find("\r\n.\r\n");
        std::string data = buffer.substr(0, end + 2);
        buffer.erase(0, end + 5);
        // "a\r\n..b" matches at 1 and loses the character at 3, leaving "a\r\n.b"; the search goes
        // on at 4, past the dot that was kept.
        for (size_t p = 0; (p = data.find("\r\n..", p)) != std::string::npos; p += 3)
          data.erase(p + 2, 1);
        mail.Data = data;
        {
          // Stored before the 250 goes out, so a client that has its answer can count on the mail
          // being in Mails().
          std::lock_guard<std::mutex> l(FMutex);
          FMails.push_back(mail);
        }
        mail = {};
        Send(AFd, "250 queued\r\n");
      } else if (verb == "QUIT") {
        Send(AFd, "221 bye\r\n");
        return;
      } else {
        Send(AFd, "502 not here\r\n");
      }
    }
  }

 private:
  static std::string Angle(const std::string& ALine) {
    // "MAIL FROM:<a@b> SIZE=5" has its brackets at 10 and 14, so 3 characters from 11 are taken:
    // "a@b". An empty "<>" gives an empty string.
    const size_t a = ALine.find('<'), b = ALine.find('>');
    return a == std::string::npos || b == std::string::npos ? std::string()
                                                            : ALine.substr(a + 1, b - a - 1);
  }
  std::vector<TMail> FMails;
};

// Plain HTTP/1.1: keeps each request's method, target and body; answers `Status`.
class THttpSink : public TLineServer {
 public:
  struct TRequest {
    std::string Method, Target, Headers, Body;
  };
  THttpSink() { Run(); }
  ~THttpSink() override { Stop(); }
  // Atomic because the test may change it while the server thread is answering.
  std::atomic<int> Status{200};
  std::vector<TRequest> Requests() {
    std::lock_guard<std::mutex> l(FMutex);
    return FRequests;
  }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + APath;
  }

 protected:
  void Serve(int AFd) override {
    std::string buffer;
    if (!ReadUntil(AFd, buffer, "\r\n\r\n")) return;
    const size_t head = buffer.find("\r\n\r\n");
    TRequest r;
    r.Headers = buffer.substr(0, head);
    buffer.erase(0, head + 4);
    const std::string first = r.Headers.substr(0, r.Headers.find("\r\n"));
    r.Method = first.substr(0, first.find(' '));
    // In "POST /relay HTTP/1.1" the first space is at 4 and the last at 11, so 6 characters from 5
    // give "/relay".
    r.Target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // Header names may come in either case, so the search uses a lowered copy and r.Headers keeps
    // the text as received.
    std::string lower = r.Headers;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (const size_t p = lower.find("content-length:"); p != std::string::npos)
      length = std::stoul(lower.substr(p + 15));
    // Part of the body may have arrived with the headers; only the rest is read. A client that
    // ends early leaves a shorter body on record.
    while (buffer.size() < length) {
      char b[4096];
      const ssize_t n = ::recv(AFd, b, sizeof b, 0);
      if (n <= 0) break;
      buffer.append(b, static_cast<size_t>(n));
    }
    r.Body = buffer.substr(0, length);
    {
      std::lock_guard<std::mutex> l(FMutex);
      FRequests.push_back(r);
    }
    // Read once, so that the number and the word after it belong together even if the test changes
    // Status meanwhile.
    const int status = Status;
    Send(AFd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
                  "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }

 private:
  std::vector<TRequest> FRequests;
};

// A "sendmail" in `ADir` that is Debian's msmtp speaking to `APort` of 127.0.0.1 with its own
// configuration file. Returns the program's path; empty when msmtp is not installed.
inline std::string MakeMsmtpSendmail(const std::filesystem::path& ADir, uint16_t APort) {
  const char* msmtp = "/usr/bin/msmtp";
  if (::access(msmtp, X_OK) != 0) return {};
  std::filesystem::create_directories(ADir);
  const std::string conf = (ADir / "msmtprc").string();
  {
    std::ofstream c(conf);
    c << "account default\nhost 127.0.0.1\nport " << APort
      << "\nfrom renew@kv.test\nauth off\ntls off\nsyslog off\n";
  }
  ::chmod(conf.c_str(), 0600);
  const std::string program = (ADir / "sendmail").string();
  {
    std::ofstream s(program);
    // exec replaces the shell, so the caller gets msmtp's own exit code, and "$@" passes each
    // argument on unsplit.
    s << "#!/bin/sh\nexec " << msmtp << " -C '" << conf << "' \"$@\"\n";
  }
  ::chmod(program.c_str(), 0755);
  return program;
}

}  // namespace kvtest
