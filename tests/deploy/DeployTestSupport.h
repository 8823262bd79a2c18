// Helpers of the deploy tests: PEM texts of test certificates, files, folder modes.
#pragma once

#include <grp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/KVTestCerts.h"

namespace kvtest {

// The memory BIO owns the bytes that p points to, so they are copied into the string before it is
// freed.
inline std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// No cipher or passphrase is given, so the key is written unencrypted.
inline std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Any old content is replaced. The mode is set after closing, so the umask has no influence on the
// result.
inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  ::chmod(path.c_str(), mode);
}

// Looks at the name itself without following it, so a dangling link counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, and gives 0 when the path cannot be examined.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline gid_t GroupOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// The ssl-cert group when the machine has it and this process may give files to it.
inline bool SslCertGroupUsable(gid_t& gid) {
  const group* g = ::getgrnam("ssl-cert");
  if (!g) return false;
  gid = g->gr_gid;
  // Root may give files to any group; other users need to belong to it. The effective group is
  // tested separately because getgroups may leave it out.
  if (::geteuid() == 0) return true;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return ::getegid() == gid;
}

}  // namespace kvtest
