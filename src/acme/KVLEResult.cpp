/*
 * Turns the CA's certificate answer into the result files and keeps the new key under a temporary
 * name until then. WritePendingKey stores the key and sets FKey, which marks that a temporary file
 * is waiting; Commit raises without it. Commit splits the answer into PEM blocks, reads each into
 * DER, compares the public key of the first with the pending key, and only then stages the files
 * in one TAtomicFileSet that replaces them together. A successful Commit clears FKey, so the
 * destructor's Discard removes the key file only when it was not committed.
 */
#include "KVLEResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "KV.Common.FileSet.h"
#include "KV.Common.RTL.h"
#include "KV.Common.SysTools.h"
#include "KV.OpenSSL.h"
#include "KVLEChecks.h"
#include "KVLEClasses.h"

namespace kv {

namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
constexpr const char* kPendingKeySuffix = "_private.pem.pending";

[[noreturn]] void Raise(const std::string& method, const std::string& text) {
  throw EKVLEException("TKVLetsEncrypt." + method + ": " + text);
}

std::string ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string data;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

// The bytes a memory BIO holds.
std::string DrainBIO(BIO* bio) {
  TMemoryStream stream;
  ReadMemoryBIO(bio, stream);
  return stream.DataString();
}

// One PEM certificate block parsed by the toolkit; its DER bytes, or empty when it does not
// parse. The toolkit reads certificates from files: the block goes through an owner-only
// temporary file of the working folder, removed at once.
std::string CertificateDER(const std::string& block, const std::string& folder) {
  // mkstemp overwrites the X characters in place, so from here on temp holds the real file name.
  std::string temp = folder + ".kv-cert-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return {};
  struct Remove {
    const std::string& name;
    // Runs on every way out once the file exists, exceptions included. It refers to temp, which is
    // declared earlier and therefore outlives it.
    ~Remove() { ::unlink(name.c_str()); }
  } remove{temp};
  const bool written =
      ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ::close(fd);
  if (!written) return {};
  X509Ptr cert(NewX509());
  X509* raw = cert.release();
  try {
    ReadX509PEMFile(temp, raw);
  } catch (const EKVOpenSSLException&) {
    // cert gave up ownership before the read, so a failed read has to free the object here; after
    // a good one, reset hands it back.
    FreeX509(raw);
    return {};
  }
  cert.reset(raw);
  BIOPtr bio(NewMemoryBIO());
  if (OSSL.i2d_X509_bio(bio.get(), cert.get()) != 1) return {};
  return DrainBIO(bio.get());
}

// A DER element at `pos`: its tag, where its content starts and ends. False when the bytes do
// not hold a whole element.
struct TDerElement {
  unsigned char Tag = 0;
  size_t Start = 0;  // of the whole element
  size_t Content = 0;
  size_t End = 0;
};

// Reads only the header and checks that the content fits. For 30 82 01 0A at pos 0, the 82
// announces two length bytes, so len is 0x010A = 266, Content is 4 and End is 270.
bool ReadDer(const std::string& der, size_t pos, TDerElement& e) {
  if (pos + 2 > der.size()) return false;
  e.Start = pos;
  e.Tag = static_cast<unsigned char>(der[pos]);
  size_t len = static_cast<unsigned char>(der[pos + 1]);
  size_t at = pos + 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    // A count of zero is BER's indefinite length, which DER forbids; more than four length bytes
    // are refused too.
    if (bytes == 0 || bytes > 4 || at + bytes > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(der[at + i]);
    at += bytes;
  }
  if (len > der.size() - at) return false;
  e.Content = at;
  e.End = at + len;
  return true;
}

// The subjectPublicKeyInfo element of a certificate's DER bytes, empty when it has none.
std::string CertificatePublicKeyInfo(const std::string& der) {
  TDerElement cert, tbs, e;
  if (!ReadDer(der, 0, cert) || cert.Tag != 0x30) return {};
  if (!ReadDer(der, cert.Content, tbs) || tbs.Tag != 0x30) return {};
  size_t pos = tbs.Content;
  if (!ReadDer(der, pos, e)) return {};
  // The version is optional in DER. When it is present, step over it so that e is the serial
  // number either way.
  if (e.Tag == 0xA0) {  // [0] version
    pos = e.End;
    if (!ReadDer(der, pos, e)) return {};
  }
  // serialNumber, signature, issuer, validity, subject, then subjectPublicKeyInfo.
  for (int i = 0; i < 5; ++i) {
    // e starts at the serial number, so five steps pass signature, issuer, validity and subject
    // and stop at the key. The check against tbs.End keeps the walk from running on into the
    // certificate's outer signature.
    pos = e.End;
    if (!ReadDer(der, pos, e) || e.End > tbs.End) return {};
  }
  if (e.Tag != 0x30) return {};
  return der.substr(e.Start, e.End - e.Start);
}

std::string KeyPublicKeyInfo(EVP_PKEY* key) {
  BIOPtr bio(NewMemoryBIO());
  if (OSSL.i2d_PUBKEY_bio(bio.get(), key) != 1) return {};
  return DrainBIO(bio.get());
}

size_t CountOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

std::vector<std::string> SplitPEMCertificates(const std::string& AText) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (true) {
    const size_t begin = AText.find(kBeginCertificate, pos);
    if (begin == std::string::npos) break;
    // The search starts after the BEGIN line, and pos then moves past the END line, so blocks
    // cannot overlap and text between them is dropped.
    const size_t end = AText.find(kEndCertificate, begin + kBeginCertificate.size());
    if (end == std::string::npos) break;
    const size_t stop = end + kEndCertificate.size();
    blocks.push_back(AText.substr(begin, stop - begin) + "\n");
    pos = stop;
  }
  return blocks;
}

TKVLEResultWriter::TKVLEResultWriter(std::string AWorkingDir, std::string AFilePart,
                                     bool AServerCopies)
    : FWorkingDir(std::move(AWorkingDir)),
      FFilePart(std::move(AFilePart)),
      FServerCopies(AServerCopies) {
  // The temporary key sits in the same folder as its final name, so the later rename stays within
  // one file system. With "/w/" and "a_b" it is "/w/a_b_private.pem.pending".
  FPendingKeyFile = FWorkingDir + FFilePart + kPendingKeySuffix;
}

TKVLEResultWriter::~TKVLEResultWriter() {
  Discard();
}

void TKVLEResultWriter::WritePendingKey(EVP_PKEY* AKey) {
  WritePrivateKeyFile(FPendingKeyFile, AKey);
  // Set only after the write has returned; if it raises, FKey keeps its former value.
  FKey = AKey;
}

void TKVLEResultWriter::Discard() {
  if (FKey == nullptr) return;
  ::unlink(FPendingKeyFile.c_str());
  FKey = nullptr;
}

TKVLEResultFiles TKVLEResultWriter::Commit(const std::string& AMethod, const std::string& AAnswer) {
  if (FKey == nullptr) Raise(AMethod, "No certificate key is waiting for its certificate");
  const std::vector<std::string> blocks = SplitPEMCertificates(AAnswer);
  if (blocks.empty()) Raise(AMethod, "The certificate answer holds no PEM certificate");
  // A BEGIN line without its own END line yields no block of its own, so the counts differ. Two
  // BEGIN lines and one END line give 2 against 1, and the answer is refused instead of being cut
  // short.
  if (CountOf(AAnswer, kBeginCertificate) != blocks.size())
    Raise(AMethod, "Certificate " + std::to_string(blocks.size() + 1) +
                       " of the certificate answer is incomplete");
  std::string leafDER;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string der = CertificateDER(blocks[i], FWorkingDir);
    if (der.empty())
      Raise(AMethod,
            "Certificate " + std::to_string(i + 1) + " of the certificate answer cannot be read");
    if (i == 0) leafDER = der;
  }
  const std::string certKey = CertificatePublicKeyInfo(leafDER);
  // Both sides are DER subjectPublicKeyInfo, so equal bytes mean the same key. Both helpers return
  // empty on failure, hence the separate test: two failures would otherwise compare equal.
  if (certKey.empty() || certKey != KeyPublicKeyInfo(FKey))
    Raise(AMethod, "The issued certificate does not belong to the new certificate key");

  std::string rest;
  for (size_t i = 1; i < blocks.size(); ++i) rest += blocks[i];
  const std::string fullChain = blocks[0] + rest;

  TKVLEResultFiles files;
  files.Certificate = FWorkingDir + FFilePart + ".crt";
  files.Chain = FWorkingDir + "LE.crt";
  files.FullChain = FWorkingDir + FFilePart + "-fullchain.pem";
  files.PrivateKey = FWorkingDir + FFilePart + "_private.pem";

  // Every new file is complete on disk before the first old one is replaced, and a failure
  // half-way puts every old one back.
  TAtomicFileSet set;
  auto stage = [&](const std::string& target, const std::string& data, mode_t mode,
                   TNewFileMode rule) {
    if (IsSymbolicLink(target))
      Raise(AMethod, "Cannot create file \"" + target + "\". It is a symbolic link.");
    if (const int e = set.Add(target, data, mode, rule))
      Raise(AMethod, "Cannot create file \"" + target + "\". " +
                         SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
  };
  stage(files.Certificate, blocks[0], 0666, TNewFileMode::LessUmask);
  stage(files.Chain, rest, 0666, TNewFileMode::LessUmask);
  stage(files.FullChain, fullChain, 0666, TNewFileMode::LessUmask);
  // The key is renamed into place and does not pass through stage, so its link check is repeated
  // here.
  if (IsSymbolicLink(files.PrivateKey))
    Raise(AMethod, "Cannot create file \"" + files.PrivateKey + "\". It is a symbolic link.");
  set.AddRename(FPendingKeyFile, files.PrivateKey);
  if (FServerCopies) {
    stage(FWorkingDir + "cert.pem", blocks[0], 0666, TNewFileMode::LessUmask);
    stage(FWorkingDir + "root.pem", rest, 0666, TNewFileMode::LessUmask);
    // The copy has to be read before set.Commit(), which moves the pending file to its final name.
    stage(FWorkingDir + "key.pem", ReadWholeFile(FPendingKeyFile), 0600, TNewFileMode::Exact);
  }
  // Raising here leaves FKey set, so the temporary key is still removed by Discard.
  if (const int e = set.Commit()) {
    if (set.FailedStep() == TAtomicFileSet::TStep::Backup)
      Raise(AMethod,
            "Cannot keep a copy of \"" + set.FailedTarget() + "\". " + set.FailedMessage());
    Raise(AMethod, "Cannot create file \"" + set.FailedTarget() + "\". " +
                       SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
  }
  FKey = nullptr;  // the key now has its own name
  FFiles = files;
  return files;
}

}  // namespace kv
