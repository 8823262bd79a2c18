/*
 * Turns a certificate into readable text and finds its issuers in the machine's stores. OpenSSL
 * prints into a memory BIO, which is drained into a string and, for extension rows, also folded
 * into one line. CertificateFields gathers these pieces into rows of name, short value and longer
 * detail, while CertificateChain works apart from it and climbs from a certificate towards its
 * root. The functions keep no state of their own between calls, but OpenSSL's error queue is
 * shared with the rest of the thread, and the chain search empties it when done.
 */
#include "KVCertDetails.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "KV.Common.Hash.h"
#include "KVCryptoOwners.h"
#include "KVDateFormat.h"

namespace kv {

namespace {

using BioPtr = crypto::UniqueBIO;

BioPtr MemBio() {
  return BioPtr(BIO_new(BIO_s_mem()));
}

std::string Drain(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied while the BIO is alive. An
  // empty BIO gives length 0, and the pointer is then not used.
  const long len = BIO_get_mem_data(bio, &data);
  std::string s = len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines of a multi-line text joined into one: "a\n  b" -> "a, b".
std::string OneLine(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const size_t b = line.find_first_not_of(" \t");
    line = b == std::string::npos ? std::string() : line.substr(b);
    // Blank lines add no separator: "a\n\n  b" gives "a, b", not "a, , b".
    if (!line.empty()) {
      if (!out.empty()) out += ", ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

std::string PrintName(const X509_NAME* name, unsigned long flags) {
  BioPtr bio = MemBio();
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  return Drain(bio.get());
}

// The member pointer lets both validity dates share this code. The " UTC" is plain text added at
// the end and nothing is converted here, so the getter has to deliver UTC. A date that cannot be
// read gives an empty string.
std::string TimeText(bool (TMachineCertificate::*get)(std::tm&) const,
                     const TMachineCertificate& cert) {
  std::tm t{};
  if (!(cert.*get)(t)) return {};
  const TFormatSettings& fs = FormatSettings();
  return FormatDateTime(fs.ShortDateFormat, t) + " " + FormatDateTime(fs.LongTimeFormat, t) +
         " UTC";
}

std::string Hex(const unsigned char* p, size_t n) {
  return BytesToHex(p, n);
}

std::string ExtensionName(X509_EXTENSION* ext) {
  const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
  const int nid = OBJ_obj2nid(obj);
  std::string name;
  if (nid != NID_undef) {
    name = OBJ_nid2ln(nid);
  } else {
    char buf[128];
    // The last argument asks for the dotted number, as there is no name to show for an unknown
    // object. Longer text is cut to fit the buffer.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    name = buf;
  }
  // OpenSSL's prefix is 7 characters long with its blank: "X509v3 Key Usage" becomes "Key Usage".
  if (name.rfind("X509v3 ", 0) == 0) name.erase(0, 7);
  return name;
}

std::string ExtensionText(X509_EXTENSION* ext) {
  BioPtr bio = MemBio();
  if (X509V3_EXT_print(bio.get(), ext, 0, 0) != 1) {
    // An extension the library cannot read: its bytes.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    return Hex(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
  }
  return Drain(bio.get());
}

// The digest runs over the whole DER encoding, signature included, which is what other tools show
// as the thumbprint. A failed digest gives an empty string.
std::string Fingerprint(const TMachineCertificate& cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const TBytes& der = cert.Encoded();
  if (!EVP_Digest(der.data(), der.size(), buf, &len, md, nullptr)) return {};
  return Hex(buf, len);
}

// Without ESC_MSB, letters beyond ASCII come out as UTF-8 instead of escapes such as \C3\A9.
// SPC_EQ ends up set, which gives "CN = name".
constexpr unsigned long kOneLine =
    (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SPC_EQ) | XN_FLAG_SPC_EQ;

}  // namespace

std::string NameText(const TMachineCertificate& cert, bool issuer) {
  X509* x = cert.Handle();
  std::string s = PrintName(issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x),
                            kOneLine | ASN1_STRFLGS_UTF8_CONVERT);
  return s;
}

std::string PublicKeyText(const TMachineCertificate& cert) {
  // The key still belongs to the certificate and must not be freed here. It is null when OpenSSL
  // cannot decode it, and the text is then empty.
  EVP_PKEY* key = X509_get0_pubkey(cert.Handle());
  if (!key) return {};
  const int bits = EVP_PKEY_get_bits(key);
  std::string kind;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      kind = "RSA";
      break;
    case EVP_PKEY_EC:
      kind = "ECC";
      break;
    case EVP_PKEY_DSA:
      kind = "DSA";
      break;
    case EVP_PKEY_ED25519:
      kind = "Ed25519";
      break;
    case EVP_PKEY_ED448:
      kind = "Ed448";
      break;
    default:
      kind = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
      break;
  }
  return kind + " (" + std::to_string(bits) + " Bits)";
}

std::string Sha1Fingerprint(const TMachineCertificate& cert) {
  return Fingerprint(cert, EVP_sha1());
}
std::string Sha256Fingerprint(const TMachineCertificate& cert) {
  return Fingerprint(cert, EVP_sha256());
}

std::string CertificatePem(const TMachineCertificate& cert) {
  BioPtr bio = MemBio();
  PEM_write_bio_X509(bio.get(), cert.Handle());
  // Drain strips the final newline, so one is put back and the PEM text ends with exactly one.
  return Drain(bio.get()) + "\n";
}

// Compares names and key identifiers but verifies no signature, so true means that the certificate
// names itself as issuer, not that its own key signed it.
bool IsSelfIssued(const TMachineCertificate& cert) {
  X509* x = cert.Handle();
  return X509_check_issued(x, x) == X509_V_OK;
}

std::vector<TCertField> CertificateFields(const TMachineCertificate& cert) {
  X509* x = cert.Handle();
  std::vector<TCertField> f;
  auto add = [&](std::string name, std::string value, std::string detail = {}) {
    // The copy has to be taken before `value` is moved into the row.
    if (detail.empty()) detail = value;
    f.push_back({std::move(name), std::move(value), std::move(detail)});
  };
  // X.509 counts versions from zero: a stored 2 is shown as V3.
  add("Version", "V" + std::to_string(X509_get_version(x) + 1));
  TBytes serial = cert.Info().SerialNumber;
  // The stored bytes run from the least significant up, and the display wants the opposite: 01 02
  // 03 is shown as 030201. `serial` is a copy, so the certificate's own data stays as it is.
  std::reverse(serial.begin(), serial.end());
  add("Serial number", BytesToHex(serial));
  const int sigNid = X509_get_signature_nid(x);
  add("Signature algorithm", sigNid != NID_undef ? OBJ_nid2ln(sigNid) : "unknown");
  int mdNid = NID_undef, pkNid = NID_undef;
  // Algorithms such as Ed25519 have no separate digest; the row is then left out.
  if (X509_get_signature_info(x, &mdNid, &pkNid, nullptr, nullptr) && mdNid != NID_undef)
    add("Signature hash algorithm", OBJ_nid2sn(mdNid));
  const std::string issuer = NameText(cert, true), subject = NameText(cert, false);
  add("Issuer", issuer,
      PrintName(X509_get_issuer_name(x), XN_FLAG_MULTILINE | ASN1_STRFLGS_UTF8_CONVERT));
  add("Valid from", TimeText(&TMachineCertificate::NotBefore, cert));
  add("Valid to", TimeText(&TMachineCertificate::NotAfter, cert));
  add("Subject", subject,
      PrintName(X509_get_subject_name(x), XN_FLAG_MULTILINE | ASN1_STRFLGS_UTF8_CONVERT));
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    BioPtr bio = MemBio();
    EVP_PKEY_print_public(bio.get(), key, 0, nullptr);
    add("Public key", PublicKeyText(cert), Drain(bio.get()));
    // For elliptic curves the bit count does not identify the curve, so its group name, such as
    // prime256v1, gets a row.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
      char curve[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len))
        add("Public key parameters", curve);
    }
  }
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const std::string text = ExtensionText(ext);
    std::string detail = text;
    // The mark goes into the detail alone; the short value in the list does not show it.
    if (X509_EXTENSION_get_critical(ext)) detail = "Critical\n" + detail;
    add(ExtensionName(ext), OneLine(text), detail);
  }
  add("Thumbprint (SHA-1)", Sha1Fingerprint(cert));
  add("Thumbprint (SHA-256)", Sha256Fingerprint(cert));
  return f;
}

// The result starts with a copy of `cert`, followed by each issuer found. It may end before a
// root, so callers cannot take the last entry for one.
std::vector<TCertificatePtr> CertificateChain(const TMachineCertificate& cert) {
  std::vector<TCertificatePtr> chain;
  chain.push_back(cert.Clone());
  // Issuers are usually in these stores; the others are looked at after them.
  std::vector<std::string> stores = {"CA", "Root", "AuthRoot", "MY", "WebHosting"};
  for (const auto& s : EnumMachineStores())
    if (std::find(stores.begin(), stores.end(), s) == stores.end()) stores.push_back(s);
  // The limit ends the walk when CAs have signed each other in a circle, which would otherwise
  // never reach a self-issued certificate.
  while (chain.size() < 10) {
    const TMachineCertificate& last = *chain.back();
    if (IsSelfIssued(last)) break;
    TCertificatePtr issuer;
    for (const auto& name : stores) {
      try {
        TMachineStore::Open(name, true)->Enumerate([&](TCertificatePtr c) {
          // The cheap name comparison comes first and the costly signature check last. The
          // signature is needed because a renewed CA can keep its name with a new key, and then
          // only one of the candidates really signed `last`.
          if (c->Info().Subject == last.Info().Issuer &&
              X509_check_issued(c->Handle(), last.Handle()) == X509_V_OK &&
              X509_verify(last.Handle(), X509_get0_pubkey(c->Handle())) == 1) {
            issuer = std::move(c);
            return false;
          }
          return true;
        });
      } catch (const std::exception&) {
        // A store that cannot be read holds no issuer.
      }
      // The first store with a match wins, so the order of `stores` decides between equally valid
      // issuers.
      if (issuer) break;
    }
    if (!issuer) break;
    chain.push_back(std::move(issuer));
  }
  // Left in the queue, their errors could be taken for the failure of a later, unrelated OpenSSL
  // call on this thread.
  ERR_clear_error();  // candidates that did not verify
  return chain;
}

}  // namespace kv
