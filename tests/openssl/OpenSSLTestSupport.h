// Shared helpers of the toolkit tests: a temporary folder, file and command helpers, one key
// pair per test program, and oracles that read what the toolkit wrote with libcrypto itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KV.OpenSSL.h"

namespace kvtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return mPath; }
  // The folder with a trailing delimiter, as the toolkit's folder arguments take it.
  std::string Dir() const { return mPath.string() + "/"; }
  std::string File(const std::string& name) const { return (mPath / name).string(); }

 private:
  fs::path mPath;
};

std::string ReadFile(const std::string& fileName);
std::vector<uint8_t> ReadBytes(const std::string& fileName);
void WriteFile(const std::string& fileName, const std::string& content);
// The permission bits of a file (-1 when it does not exist).
int FileMode(const std::string& fileName);
// The names in a folder, sorted.
std::vector<std::string> ListDir(const fs::path& dir);

struct CommandResult {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr
};
// Runs a shell command with stdin closed.
CommandResult RunCommand(const std::string& command);
// Single-quoted for the shell.
std::string Sh(const std::string& text);

// One 2048-bit key pair for the whole test program (generated on first use).
kv::TRSAKeyPair& SharedKeyPair();
// A second, different key pair.
kv::TRSAKeyPair& OtherKeyPair();

// The line `index` (0-based) of a CR LF separated message.
std::vector<std::string> MessageLines(const std::string& message);

// ---- Oracles: libcrypto called directly ---------------------------------------------------

struct X509Free {
  void operator()(X509* x) const;
};
struct ReqFree {
  void operator()(X509_REQ* r) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Own = std::unique_ptr<X509, X509Free>;
using ReqOwn = std::unique_ptr<X509_REQ, ReqFree>;
using PKeyOwn = std::unique_ptr<EVP_PKEY, PKeyFree>;

X509Own LoadPEMCertificate(const std::string& fileName);
// Every certificate of a PEM file, in order.
std::vector<X509Own> LoadPEMCertificates(const std::string& fileName);
ReqOwn LoadPEMRequest(const std::string& fileName);
PKeyOwn LoadPEMPrivateKey(const std::string& fileName);
PKeyOwn LoadPEMPublicKey(const std::string& fileName);

// One-line names: "C=CY, O=Velmora Software, CN=localhost" (RFC 2253 order reversed, i.e. the
// order of the entries in the name), UTF-8.
std::string NameText(const X509_NAME* name);
// The DNS names of a subjectAltName extension list.
std::vector<std::string> DNSNames(const STACK_OF(X509_EXTENSION) * extensions);
// Every entry of the subjectAltName of an extension list, whatever its type, as "DNS:name" for
// a DNS name and "type N" for any other.
std::vector<std::string> AltNameEntries(const STACK_OF(X509_EXTENSION) * extensions);

// Raises a Google Test failure unless `fn` raises an exception whose first message line is
// `firstLine`; returns the whole message.
template <class Fn>
std::string ExpectRaises(Fn&& fn, const std::string& firstLine) {
  try {
    fn();
  } catch (const std::exception& e) {
    const std::string msg = e.what();
    EXPECT_EQ(MessageLines(msg).front(), firstLine) << msg;
    return msg;
  }
  ADD_FAILURE() << "no exception, expected: " << firstLine;
  return {};
}

}  // namespace kvtest
