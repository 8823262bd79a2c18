// A small certificate authority made with libcrypto for loopback TLS servers in tests.
#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

// PEM files of a test CA and of one server certificate it issued (serverAuth), with the
// server's private key.
struct TestPKI {
  std::string caFile;    // the CA certificate: what a client trusts
  std::string certFile;  // the server certificate
  std::string keyFile;   // the server's private key
};

// Makes a fresh CA (P-256 keys) and its server certificate into `dir`, the file names
// beginning with `prefix`; `subjectAltName` lists the server's names. Throws
// std::runtime_error when libcrypto fails.
TestPKI MakeTestPKI(const std::filesystem::path& dir, const std::string& prefix = "",
                    const std::string& caName = "KV Test CA",
                    const std::string& subjectAltName = "DNS:localhost,IP:127.0.0.1");

}  // namespace kvtest
