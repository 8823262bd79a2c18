/*
 * Supplies the tests with scratch folders, file and shell helpers, two key pairs made on first
 * use, and readers that parse written files with libcrypto directly. Registration at static
 * initialisation makes the toolkit's start-up run before the first test, so the helpers can call
 * libcrypto freely. The single-object PEM loaders go through one template that opens a file BIO,
 * and their results travel in owners that release them with the matching libcrypto function. A
 * file that cannot be opened gives a null or empty result from the readers, so a test must check
 * before it uses one.
 */
#include "OpenSSLTestSupport.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace kvtest {

namespace {

// The toolkit is initialised before any test talks to libcrypto directly: the memory functions
// must be installed before the library's first allocation.
class InitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { kv::InitOpenSSL(); }
};
// Google Test takes ownership of the environment, so it must not be deleted here. The variable
// exists to make the registration run before main.
[[maybe_unused]] auto* const gInitEnvironment =
    ::testing::AddGlobalTestEnvironment(new InitEnvironment);

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    mPath = fs::temp_directory_path() / ("kv-openssl-" + std::to_string(rd()));
    // False means the folder already exists, so another number is drawn and two test processes
    // never share one. Other failures throw.
    if (fs::create_directory(mPath)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(mPath, ec);
}

std::string ReadFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::stringstream ss;
  // A missing file yields an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> ReadBytes(const std::string& fileName) {
  const std::string s = ReadFile(fileName);
  return {s.begin(), s.end()};
}

void WriteFile(const std::string& fileName, const std::string& content) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << content;
}

int FileMode(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return -1;
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  // The parentheses apply both redirections to the whole command. Without them a pipeline such as
  // "nm ... | awk ..." would have only its last part redirected.
  FILE* p = ::popen(("(" + command + ") </dev/null 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.Output.append(buf.data(), n);
  const int status = ::pclose(p);
  // A shell ended by a signal gives -1, the same value as a failed popen.
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Sh(const std::string& text) {
  std::string s = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text reopened: it's becomes 'it'\''s'.
  for (char c : text) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

kv::TRSAKeyPair& SharedKeyPair() {
  // Built once and deliberately left allocated, so the key stays valid for every certificate that
  // borrows it, up to the end of the process.
  static kv::TRSAKeyPair* pair = [] {
    auto* p = new kv::TRSAKeyPair;
    p->SetKeyLength(2048);
    p->GenerateNew();
    return p;
  }();
  return *pair;
}

kv::TRSAKeyPair& OtherKeyPair() {
  static kv::TRSAKeyPair* pair = [] {
    auto* p = new kv::TRSAKeyPair;
    p->SetKeyLength(2048);
    p->GenerateNew();
    return p;
  }();
  return *pair;
}

std::vector<std::string> MessageLines(const std::string& message) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = message.find("\r\n", start);
    // The rest of the text is taken when no CR LF follows. The result has at least one element,
    // even for an empty message, so front() on it is valid.
    lines.push_back(message.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

void X509Free::operator()(X509* x) const {
  ::X509_free(x);
}
void ReqFree::operator()(X509_REQ* r) const {
  ::X509_REQ_free(r);
}
void PKeyFree::operator()(EVP_PKEY* k) const {
  ::EVP_PKEY_free(k);
}

namespace {
template <class T, class Read>
T* ReadPEM(const std::string& fileName, Read read) {
  BIO* bio = ::BIO_new_file(fileName.c_str(), "rb");
  if (bio == nullptr) return nullptr;
  // The null arguments ask for a new object and the default passphrase handling. A failed read
  // returns null and leaves its reason in libcrypto's error queue.
  T* result = read(bio, nullptr, nullptr, nullptr);
  ::BIO_free(bio);
  return result;
}
}  // namespace

X509Own LoadPEMCertificate(const std::string& fileName) {
  return X509Own(ReadPEM<X509>(fileName, ::PEM_read_bio_X509));
}

std::vector<X509Own> LoadPEMCertificates(const std::string& fileName) {
  // Reading stops at the first block that fails to parse, which at the end of the file is the
  // normal case. That last failure is cleared so that it cannot turn up in a later error report.
  std::vector<X509Own> certs;
  BIO* bio = ::BIO_new_file(fileName.c_str(), "rb");
  if (bio == nullptr) return certs;
  while (X509* x = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ::ERR_clear_error();  // the end of the file
  ::BIO_free(bio);
  return certs;
}

ReqOwn LoadPEMRequest(const std::string& fileName) {
  return ReqOwn(ReadPEM<X509_REQ>(fileName, ::PEM_read_bio_X509_REQ));
}

PKeyOwn LoadPEMPrivateKey(const std::string& fileName) {
  return PKeyOwn(ReadPEM<EVP_PKEY>(fileName, ::PEM_read_bio_PrivateKey));
}

PKeyOwn LoadPEMPublicKey(const std::string& fileName) {
  return PKeyOwn(ReadPEM<EVP_PKEY>(fileName, ::PEM_read_bio_PUBKEY));
}

std::string NameText(const X509_NAME* name) {
  // Dropping XN_FLAG_SPC_EQ gives "CN=x" instead of "CN = x"; dropping ASN1_STRFLGS_ESC_MSB leaves
  // UTF-8 bytes such as those of "Zürich" unescaped.
  BIO* bio = ::BIO_new(::BIO_s_mem());
  ::X509_NAME_print_ex(
      bio, name, 0,
      (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SPC_EQ) | ASN1_STRFLGS_UTF8_CONVERT);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminator, so it is copied by length before the BIO is
  // freed.
  std::string text(data, static_cast<size_t>(len));
  ::BIO_free(bio);
  return text;
}

std::vector<std::string> DNSNames(const STACK_OF(X509_EXTENSION) * extensions) {
  std::vector<std::string> names;
  auto* gens = static_cast<GENERAL_NAMES*>(
      ::X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  // Null when the extension is absent, cannot be decoded or occurs more than once.
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS)
      names.emplace_back(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<size_t>(::ASN1_STRING_length(g->d.dNSName)));
  }
  GENERAL_NAMES_free(gens);
  return names;
}

std::vector<std::string> AltNameEntries(const STACK_OF(X509_EXTENSION) * extensions) {
  std::vector<std::string> entries;
  auto* gens = static_cast<GENERAL_NAMES*>(
      ::X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return entries;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS)
      entries.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(g->d.dNSName)),
                               static_cast<size_t>(::ASN1_STRING_length(g->d.dNSName))));
    else
      entries.push_back("type " + std::to_string(g->type));
  }
  GENERAL_NAMES_free(gens);
  return entries;
}

}  // namespace kvtest
