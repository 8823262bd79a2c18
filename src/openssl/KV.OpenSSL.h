// The certificate toolkit over the bound crypto library: initialisation, its error report, the
// small creation/release/BIO functions, RSA key pairs and PEM keys, X.509 certificates and
// requests, and the PEM/DER/PKCS#12 conversion.
//
// File names handed to the library are 8-bit text (TOpenSSLFileName, UTF-8 here).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KV.Common.RTL.h"
#include "KV.OpenSSLHeaders.h"

namespace kv {

using TOpenSSLFileName = std::string;

// The toolkit's failure: "[OpenSSL] " + message, then CR LF and the library's text of the
// earliest error queued on the calling thread (when it has one), then CR LF "Error code: " and
// that code. Build it on the thread whose call failed; building it takes the error off the queue.
class EKVOpenSSLException : public Exception {
 public:
  explicit EKVOpenSSLException(const std::string& AMsg);
  int32_t ErrorCode() const noexcept { return mErrorCode; }
  const std::string& ErrorMessage() const noexcept { return mErrorMessage; }

 private:
  struct TReport {
    int32_t Code = 0;
    std::string Text;
    std::string Message;
  };
  static TReport TakeError(const std::string& msg);
  explicit EKVOpenSSLException(TReport report);
  int32_t mErrorCode = 0;
  std::string mErrorMessage;
};

// ---- Initialisation -----------------------------------------------------------------------

// One-time initialisation; safe to call any number of times. Binds the library, installs the
// program's memory functions, loads the error texts and algorithms and seeds the random
// generator. Raises kv::Exception naming the library file when it cannot be loaded, the
// missing-function exception of the binding, EAssertionFailed "Assertion failure (KV.OpenSSL,
// line 463)" when the library refuses the memory functions (it has allocated already), and
// EKVOpenSSLException "Rand_seed failed".
void InitOpenSSL();

// Whether InitOpenSSL has completed.
bool IsOpenSSLInitialised();

// Makes sure the library is bound and initialised before an operation calls into it: runs
// InitOpenSSL when it has not completed yet. When that fails, raises kv::Exception
// "[OpenSSL] The OpenSSL library is not available: " followed by the reason of the first
// failed initialisation of the process (the start-up's), so nothing calls an empty entry.
void RequireOpenSSL();

// Frees what the library keeps for the calling thread (its error queue, its random generators).
// A thread that used the library calls it last; a no-op while the library is not bound.
void ReleaseOpenSSLThreadState();

// A fresh 16-byte seed: the MD5 digest of a pseudo-random number, a new GUID, the computer
// name and the program's file name.
std::array<uint8_t, 16> CalcRandSeed();

// A new GUID in its text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGUIDText();

// ---- Creation (each raises EKVOpenSSLException with its message when the library gives
// nothing) -----------------------------------------------------------------------------------

BIO* NewMemoryBIO();
EVP_PKEY* NewEVPKey();
PKCS12* NewPKCS12();
X509* NewX509();
X509_REQ* NewX509Request();
X509_NAME* NewX509Name();

// A file BIO for writing (created or truncated) or reading. The result of the open itself is
// not checked: a file that cannot be opened shows up as the first failed write or read.
// Raises EKVOpenSSLException "Could not create file "NAME"." / "Could not open file "NAME"."
// when no BIO can be made. The caller releases the BIO with FreeBIO.
BIO* OpenFileBIOForWrite(const TOpenSSLFileName& fileName);
BIO* OpenFileBIOForRead(const TOpenSSLFileName& fileName);

// Whether a file BIO holds an open file. Check it before handing the BIO to a key reader:
// OpenSSL 3's key decoders crash on a file BIO whose open failed (they ask it for its position).
bool FileBIOIsOpen(BIO* bio);

// ---- Release: each frees the handle held by the variable, when there is one, and clears it.

void FreeBIO(BIO*& bio);
void FreeRSA(RSA*& rsa);
void FreeEVPKey(EVP_PKEY*& key);
void FreeX509(X509*& x509);
void FreeX509Request(X509_REQ*& req);
void FreePKCS12(PKCS12*& p12);
void FreeOpenSSLMem(void*& mem);
// The stack only, not its elements.
void FreeStack(OPENSSL_STACK*& sk);
void FreeMDContext(EVP_MD_CTX*& ctx);

// Owning handles whose deleters are the release functions above.
struct BIODeleter {
  void operator()(BIO* p) const noexcept { FreeBIO(p); }
};
struct RSADeleter {
  void operator()(RSA* p) const noexcept { FreeRSA(p); }
};
struct EVPKeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { FreeEVPKey(p); }
};
struct X509Deleter {
  void operator()(X509* p) const noexcept { FreeX509(p); }
};
struct X509RequestDeleter {
  void operator()(X509_REQ* p) const noexcept { FreeX509Request(p); }
};
struct PKCS12Deleter {
  void operator()(PKCS12* p) const noexcept { FreePKCS12(p); }
};
struct X509NameDeleter {
  void operator()(X509_NAME* p) const noexcept;
};
struct OpenSSLMemDeleter {
  void operator()(void* p) const noexcept { FreeOpenSSLMem(p); }
};
struct MDContextDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { FreeMDContext(p); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using RSAPtr = std::unique_ptr<RSA, RSADeleter>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509RequestPtr = std::unique_ptr<X509_REQ, X509RequestDeleter>;
using PKCS12Ptr = std::unique_ptr<PKCS12, PKCS12Deleter>;
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;
using OpenSSLMemPtr = std::unique_ptr<void, OpenSSLMemDeleter>;
using MDContextPtr = std::unique_ptr<EVP_MD_CTX, MDContextDeleter>;

// The pass-phrase callback handed to every PEM reader: it supplies no pass phrase (returns 0),
// so an encrypted key is refused at once instead of prompting on the terminal.
int NoPassphraseCallback(char* buf, int size, int rwflag, void* userData);

// ---- Keyed digests ------------------------------------------------------------------------

// The HMAC (RFC 2104) of `AData` under the key `AKey` with the digest the library knows by
// `ADigestName` ("SHA256", "SHA384", "SHA512"), as raw bytes. Raises EKVOpenSSLException
// "Unknown digest "NAME"" or "HMAC failed".
std::string HMACDigest(const std::string& ADigestName, const std::string& AKey,
                       const std::string& AData);

// Overwrites the text's bytes in a way the compiler keeps, then empties it: for secrets, before
// their memory is given back.
void CleanseSecret(std::string& ASecret) noexcept;

// ---- Memory stream ------------------------------------------------------------------------

// A block of bytes with a position: what ReadMemoryBIO fills.
class TMemoryStream {
 public:
  int64_t Size() const { return static_cast<int64_t>(mData.size()); }
  void SetSize(int64_t size) { mData.resize(static_cast<size_t>(size)); }
  int64_t Position() const { return mPosition; }
  void SetPosition(int64_t position) { mPosition = position; }
  uint8_t* Memory() { return mData.data(); }
  const std::vector<uint8_t>& Bytes() const { return mData; }
  // The bytes as text.
  std::string DataString() const { return std::string(mData.begin(), mData.end()); }

 private:
  std::vector<uint8_t> mData;
  int64_t mPosition = 0;
};

// Moves every pending byte of `bio` into `stream` (replacing its content); the stream is left
// at position 0.
void ReadMemoryBIO(BIO* bio, TMemoryStream& stream);

// ---- RSA key pairs and PEM keys -----------------------------------------------------------

// Default file names of a key pair folder, and of the certificate and request writers.
extern const char* const kPrivateKeyRSAFileName;  // "PrivateKeyRSA.pem"
extern const char* const kPublicKeyRSAFileName;   // "PublicKeyRSA.pem"
extern const char* const kPrivateKeyFileName;     // "PrivateKey.pem"
extern const char* const kPublicKeyFileName;      // "PublicKey.pem"
extern const char* const kCertKeyFileName;        // "Key.pem"
extern const char* const kCertPEMFileName;        // "Cert.pem"
extern const char* const kCertDERFileName;        // "Cert.cer"
extern const char* const kCertReqFileName;        // "CertReq.pem"

// The public exponent of every generated key.
inline constexpr unsigned long kRSAPublicExponent = 65537;

// One RSA key pair, owned: the library's RSA object and a generic key object holding its own
// reference to it.
class TRSAKeyPair {
 public:
  TRSAKeyPair() = default;
  TRSAKeyPair(const TRSAKeyPair&) = delete;
  TRSAKeyPair& operator=(const TRSAKeyPair&) = delete;
  ~TRSAKeyPair() { Reset(); }

  // Releases the pair; both handles end empty.
  void Reset();
  // Replaces the pair by a new one of KeyLength() bits (InitOpenSSL first). Raises
  // EKVOpenSSLException "[RSA] Unable to generate key pair"; the object then stays empty.
  void GenerateNew();
  // Writes PrivateKeyRSA.pem, PublicKeyRSA.pem, PrivateKey.pem and PublicKey.pem into `ADir`
  // (which must exist), stopping at the first failure. Private key files are owner-only.
  void WriteKeysToDefaultFiles(const std::string& ADir) const;

  int32_t KeyLength() const { return FKeyLength; }
  void SetKeyLength(int32_t bits) { FKeyLength = bits; }
  // A pass-phrase slot that no operation reads: keys are always written unencrypted.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& password) { FPassword = password; }
  ::RSA* RSA() const { return FRSA.get(); }
  EVP_PKEY* Key() const { return FKey.get(); }

 private:
  RSAPtr FRSA;
  EVPKeyPtr FKey;
  int32_t FKeyLength = 4096;
  std::string FPassword;
};

// Key file writers. Each writes one PEM block to the file, replacing it only when the whole
// block was written (a failed write leaves an existing file as it was), and raises
// EKVOpenSSLException "[RSA] Unable to write key" / "[PEM] Unable to write key" on failure.
// Files holding a private key are created owner-only (0600) before any key byte is written.
void WriteRSAPrivateKeyFile(const TOpenSSLFileName& fileName, ::RSA* rsa);
void WriteRSAPublicKeyFile(const TOpenSSLFileName& fileName, ::RSA* rsa);
void WritePrivateKeyFile(const TOpenSSLFileName& fileName, EVP_PKEY* key);
void WritePublicKeyFile(const TOpenSSLFileName& fileName, EVP_PKEY* key);

// One ECDSA key on the NIST curve P-256 (prime256v1, named-curve form), owned: the key of a
// certificate for servers and clients that prefer ECDSA, made in milliseconds where an RSA
// 4096 key takes seconds.
//
// Its private key is written like any other with WritePrivateKeyFile (PKCS#8 PEM, unencrypted,
// owner-only 0600, replacing an existing file only when complete); a TX509Certificate created
// on Key() builds and signs a request (or a self-signed certificate) with it, signed
// ecdsa-with-SHA256. TPEMKeyReader reads such a key back.
//
//   TECKeyPair pair;
//   pair.GenerateNew();
//   WritePrivateKeyFile(dir + "example_org_private.pem", pair.Key());
//   TX509Certificate cert(pair.Key());  // freed before the pair
//   cert.SetCommonName("example.org");
//   cert.GenerateRequest();
//   WriteX509RequestToStream(stream, cert.X509_REQ());
class TECKeyPair {
 public:
  TECKeyPair() = default;
  TECKeyPair(const TECKeyPair&) = delete;
  TECKeyPair& operator=(const TECKeyPair&) = delete;

  // Releases the key; Key() ends empty.
  void Reset() { FKey.reset(); }
  // Replaces the key by a new P-256 key (RequireOpenSSL first). Raises EKVOpenSSLException
  // "[EC] Unable to generate key pair"; the object then stays empty.
  void GenerateNew();
  EVP_PKEY* Key() const { return FKey.get(); }

 private:
  EVPKeyPtr FKey;
};

// Asked for the pass phrase of a protected key file (once per read): true with the pass phrase
// in `APassPhrase`, false when the user declines. It may raise; the read then raises that.
using TPassphraseProvider =
    std::function<bool(const TOpenSSLFileName& AFileName, std::string& APassPhrase)>;

class TPEMKeyReader {
 public:
  // Reads the private key of a PEM file (PKCS#1 RSA, SEC 1 EC or PKCS#8) into `AKey`, which
  // callers set to a fresh NewEVPKey first; the library fills or replaces that object. A
  // pass-phrase protected key asks `AProvider` for its pass phrase; without a provider it is
  // refused. Nothing is ever prompted on a terminal. Raises EKVOpenSSLException
  // "[PEM] Unable to read private key"; kv::Exception "Wrong pass phrase for the private key
  // file "NAME"" when the pass phrase given does not decrypt it; EAbort (silent) when the
  // provider declines.
  static void ReadPrivateKeyPEM(const TOpenSSLFileName& AFileName, EVP_PKEY*& AKey,
                                const TPassphraseProvider& AProvider = {});
};

// ---- Host names and the subjectAltName ----------------------------------------------------

// Whether `name` is a DNS host name: labels of letters, digits and hyphens (1 to 63 characters
// each) separated by dots, at most 253 characters in all, optionally led by "*." (a wildcard
// for the first label). Blanks, commas, colons and every other character are refused.
bool IsValidHostName(const std::string& name);

// Raises kv::Exception `<caption> "<name>" is not a valid host name (letters, digits, hyphens
// and dots, with an optional leading "*.")` unless IsValidHostName(name).
void CheckHostName(const std::string& name, const std::string& caption);

// The names in order with empty ones and repeats (compared without regard to case) left out.
std::vector<std::string> UniqueHostNames(const std::vector<std::string>& names);

// A new subjectAltName extension whose entries are the DNS names `dnsNames`, in order, built
// from the names themselves (nothing is parsed as configuration text). Raises kv::Exception
// (CheckHostName, caption "Alternative name") for a name that is not a host name and
// EKVOpenSSLException "Unable to build the subjectAltName extension" when the library fails;
// nothing is built then. The caller frees the result with X509_EXTENSION_free.
X509_EXTENSION* NewSubjectAltNameExtension(const std::vector<std::string>& dnsNames);

// ---- X.509 certificates and requests ------------------------------------------------------

// Certificate and request file functions. The writers replace the file only when the whole
// content was written.
// Raises EKVOpenSSLException "[PEM] Unable to write certificate".
void WriteX509PEMFile(const TOpenSSLFileName& fileName, X509* x509);
// Raises EKVOpenSSLException "Unable to write certificate".
void WriteX509DERFile(const TOpenSSLFileName& fileName, X509* x509);
// Raises EKVOpenSSLException "Unable to write certificate request".
void WriteX509RequestFile(const TOpenSSLFileName& fileName, X509_REQ* req);
// The request's PEM text into `stream`, positioned at 0. Raises EKVOpenSSLException
// "Unable to write certificate request".
void WriteX509RequestToStream(TMemoryStream& stream, X509_REQ* req);
// The first certificate of a file into `x509`, which callers set to a fresh NewX509 first (it
// is replaced). The file is PEM (blocks "CERTIFICATE", "X509 CERTIFICATE" or "TRUSTED
// CERTIFICATE"; other blocks such as a key are passed over) or one DER certificate. Raises
// EKVOpenSSLException "[PEM] Unable to read certificate".
void ReadX509PEMFile(const TOpenSSLFileName& fileName, X509*& x509);
// Every certificate of such a file, in file order. Raises EKVOpenSSLException
// "[PEM] Unable to read certificate" when the file cannot be read, holds no certificate or a
// damaged certificate block.
std::vector<X509Ptr> ReadX509CertificatesFile(const TOpenSSLFileName& fileName);
// The same for text or bytes in memory (a CA's answer, for example).
std::vector<X509Ptr> ReadX509Certificates(const std::string& data);
// Whether `key` is the private key of `cert`'s public key (leaves no error queued).
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

// Builds a self-signed certificate or a certificate request from subject fields and a key.
class TX509Certificate {
 public:
  // `AKey` (may be null) stays its giver's, who keeps it alive while this object uses it.
  explicit TX509Certificate(EVP_PKEY* AKey);
  TX509Certificate(const TX509Certificate&) = delete;
  TX509Certificate& operator=(const TX509Certificate&) = delete;
  ~TX509Certificate() { Reset(); }

  // Releases the certificate and the request; the key and the fields stay.
  void Reset();
  // A version 3 certificate with a random positive 128-bit serial number, valid from now for
  // 315360000 seconds, subject = issuer, signed SHA-256 (ECDSA or RSA by the key), whose
  // subjectAltName holds the common name (when it is a host name), AltName and ExtraAltNames
  // as DNS names (repeats left out), so that browsers and strict verifiers accept it. Raises
  // EKVOpenSSLException "Certificate Key is not assigned" and CheckHostName's kv::Exception
  // for an alternative name that is not a host name (both before anything changed),
  // EKVOpenSSLException "Unable to create X509 Name structure", "Error signing certificate".
  void GenerateNewSelfSigned();
  // A PKCS#10 request signed SHA-256 whose subjectAltName holds the common name first, then
  // AltName and ExtraAltNames (no extension when all are empty). Raises like
  // GenerateNewSelfSigned, and "Unable to add subject to certificate request".
  void GenerateRequest();
  // Reads the private key (first) and the certificate from PEM files; the key read belongs to
  // this object. Raises the readers' exceptions.
  void LoadFromPEMFile(const std::string& ACertFileName, const std::string& AKeyFileName);
  // Key.pem (when ASaveKey, owner-only), Cert.pem and Cert.cer into `ADir`, stopping at the
  // first failure.
  void WriteCertificateFile(const std::string& ADir, bool ASaveKey) const;
  // PrivateKey.pem (when ASaveKey, owner-only) and CertReq.pem into `ADir`.
  void WriteCertificateRequest(const std::string& ADir, bool ASaveKey) const;

  EVP_PKEY* Key() const { return FKey; }
  ::X509* X509() const { return FX509.get(); }
  ::X509_REQ* X509_REQ() const { return FX509_REQ.get(); }

  const std::string& Organization() const { return FOrganization; }
  // Stores the text without any of the characters ! # $ % ( ) * / < > ? @ \ ^ ~.
  void SetOrganization(const std::string& value);
  const std::string& CommonName() const { return FCommonName; }
  void SetCommonName(const std::string& v) { FCommonName = v; }
  const std::string& CountryCode() const { return FCountryCode; }
  void SetCountryCode(const std::string& v) { FCountryCode = v; }
  const std::string& State() const { return FState; }
  void SetState(const std::string& v) { FState = v; }
  const std::string& AltName() const { return FAltName; }
  void SetAltName(const std::string& v) { FAltName = v; }
  // DNS names after AltName in the subjectAltName, in order (a request for several names).
  const std::vector<std::string>& ExtraAltNames() const { return FExtraAltNames; }
  void SetExtraAltNames(const std::vector<std::string>& v) { FExtraAltNames = v; }
  const std::string& City() const { return FCity; }
  void SetCity(const std::string& v) { FCity = v; }
  const std::string& OrganizationalUnit() const { return FOrganizationalUnit; }
  void SetOrganizationalUnit(const std::string& v) { FOrganizationalUnit = v; }
  const std::string& EmailAddress() const { return FEmailAddress; }
  void SetEmailAddress(const std::string& v) { FEmailAddress = v; }

 private:
  // Appends C, ST, L, O, CN, emailAddress and (when set) OU; entries the library refuses
  // (empty, too long, a country code that is not two characters) are left out.
  void AddSubjectEntries(X509_NAME* name) const;
  static bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value);
  // The DNS names of the subjectAltName: the common name first (when it is a host name), then
  // AltName and ExtraAltNames, without empty names and repeats. Raises CheckHostName's
  // exception for an alternative name that is not a host name.
  std::vector<std::string> SubjectAltNames() const;
  // Adds a subjectAltName of `dnsNames` to the request (its extension request attribute).
  static void AddRequestExtension(::X509_REQ* req, const std::vector<std::string>& dnsNames);
  // Adds a subjectAltName of `dnsNames` to the certificate.
  static void AddCertificateExtension(::X509* x509, const std::vector<std::string>& dnsNames);

  EVP_PKEY* FKey = nullptr;
  X509Ptr FX509;
  X509RequestPtr FX509_REQ;
  std::string FOrganization = "Velmora Software";
  std::string FCommonName = "localhost";
  std::string FCountryCode = "CY";
  std::string FState;
  std::string FAltName;
  std::vector<std::string> FExtraAltNames;
  std::string FCity;
  std::string FOrganizationalUnit;
  std::string FEmailAddress;
  EVPKeyPtr FOwnedKey;  // the key LoadFromPEMFile read, when it did
};

// ---- Conversion ---------------------------------------------------------------------------

class TX509CertificateConverter {
 public:
  // The first certificate of a PEM (or DER) file written as DER. Raises EKVOpenSSLException
  // "[PEM] Unable to read certificate" (the output untouched) or "Unable to write certificate".
  static void ConvertPEMToDER(const std::string& APEMCertFileName,
                              const std::string& ADERCertFileName);
  // A PKCS#12 file of the key, its certificate and the CA certificates under `APassword` and
  // `AFriendlyName`, with the library's default algorithms. Certificate files may be PEM
  // (several certificates, trusted-certificate blocks) or DER. When the certificate file holds
  // several certificates (a full chain), the one that matches the key is the certificate
  // (the first when none does) and the others, in file order, come first among the CA
  // certificates; then every certificate of each CA file (a comma text of file names, in
  // order; empty for none), in file order; a certificate already included is not repeated. A
  // protected key asks `AProvider` for its pass phrase (TPEMKeyReader). The output is replaced
  // only when the whole file was built and written; an input or build failure leaves an
  // existing output as it was. Raises EKVOpenSSLException "[PEM] Unable to read private key",
  // "[PEM] Unable to read certificate", "Error calling PKCS12_create(): ",
  // "Could not create file "NAME".", and the key reader's pass-phrase failures.
  static void ConvertPEMToPKCS12(const TOpenSSLFileName& ACertFileName,
                                 const TOpenSSLFileName& AKeyFileName,
                                 const TOpenSSLFileName& APCKS12FileName,
                                 const TOpenSSLFileName& ACACertFileNames,
                                 const std::string& APassword, const std::string& AFriendlyName,
                                 const TPassphraseProvider& AProvider = {});
};

}  // namespace kv
