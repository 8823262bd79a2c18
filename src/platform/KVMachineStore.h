// Machine certificate stores: the local computer's system stores, kept in the machine data folder.
//
// Layout under the root folder (a setting of the build, KV_MACHINE_DATA_DIR, or any folder the
// caller names):
//
//   stores/<store name>/<thumbprint>.cer   one certificate, its DER bytes exactly; the file name
//                                          is the lower-case hex SHA-1 of those bytes (0644)
//   keys/<thumbprint>.key                  the private key imported with that certificate, PKCS#8
//                                          PEM, owner-only (0600) in an owner-only folder (0700);
//                                          nothing in this layer writes it anywhere else
//
// The usual system stores ("MY" first) exist from the first use. A store lists its certificates
// in the order of their thumbprints, which is the same for every process. Files that are not
// named "<40 hex digits>.cer", do not hold exactly one certificate, or whose bytes do not match
// their name are skipped. Every write goes through a temporary file and a rename, so readers in
// other processes see a whole old file or a whole new one. "Root" is the machine's trust store
// instead (KVTrustStore.h): its certificates are the system's trust anchors. Every change holds the
// machine-wide store lock (TStoreLock, KVMachineLocks.h) from its first look to its last write, and
// clears the temporary files that writers which died left in the folders it changes. Failures raise
// EOSError with a Windows-style code: 5 without rights to the folder, 87 for a name that cannot be
// a store's.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KV.Common.Hash.h"
#include "KVCryptoOwners.h"

namespace kv {

// The machine data folder that the stores and the SSL configuration use by default
// (KV_MACHINE_DATA_DIR until set otherwise). Process-wide.
std::string GetMachineDataRoot();
void SetMachineDataRoot(const std::string& root);
// How often SetMachineDataRoot has changed the root: a cache made for one root can tell, without
// copying the root, that it is still the root.
uint64_t MachineDataRootChanges() noexcept;

// The system store names every machine has, in the order the system reports them.
const std::vector<std::string>& SystemStoreNames();

// The parts of a certificate that the stores match on.
struct TCertInfo {
  TBytes SerialNumber;  // the serial's encoded integer bytes, least significant first
  TBytes Issuer;        // the encoded issuer name
  TBytes Subject;       // the encoded subject name
};

using TSha1Hash = std::array<uint8_t, 20>;

// True when two serials (least significant byte first) are the same integer, whatever sign
// bytes their encodings carry.
bool SameSerialNumber(const TBytes& a, const TBytes& b);

// One certificate context: the encoded bytes, their parsed form and the SHA-1 hash property.
class TMachineCertificate {
 public:
  // Parses exactly one DER certificate; nullptr for anything else.
  static std::unique_ptr<TMachineCertificate> Parse(const uint8_t* der, size_t size);
  ~TMachineCertificate();
  TMachineCertificate(const TMachineCertificate&) = delete;
  TMachineCertificate& operator=(const TMachineCertificate&) = delete;

  const TBytes& Encoded() const noexcept { return FData->Encoded; }
  const TCertInfo& Info() const noexcept { return FData->Info; }
  const TSha1Hash& Sha1Hash() const noexcept { return FData->Sha1; }
  std::string Thumbprint() const;  // lower-case hex of Sha1Hash
  // The parsed certificate, owned by this object (and the copies made by Clone).
  X509* Handle() const noexcept { return FData->Cert.get(); }
  // The simple display name of the subject, or of the issuer: the first common name, else
  // organisational unit, else organisation, else e-mail attribute; else the first e-mail of the
  // alternative-name extension; else the name's first attribute; else empty. UTF-8, cut to 511
  // UTF-16 code units.
  std::string SimpleDisplayName(bool issuer) const;
  // Validity bounds as calendar fields in UTC. False when the time does not convert (outside the
  // years 1601 to 30827).
  bool NotAfter(std::tm& utc) const;
  bool NotBefore(std::tm& utc) const;
  // True for a certificate of an imported PKCS#12 file whose private key the file held.
  bool CarriesPrivateKey() const noexcept { return FKey != nullptr; }
  // A copy that shares this certificate's parsed form.
  std::unique_ptr<TMachineCertificate> Clone() const;
  // The store the certificate was read from; empty for one that is in no store.
  const std::string& StoreName() const noexcept { return FStoreName; }

 private:
  // What parsing gives; never changed afterwards, so copies share it.
  struct TData {
    TBytes Encoded;
    TCertInfo Info;
    TSha1Hash Sha1{};
    crypto::UniqueX509 Cert;
    std::once_flag NamesOnce;  // the display names are worked out on first use
    std::string SubjectName, IssuerName;
    ~TData();
  };

  TMachineCertificate() = default;
  friend class TMachineStore;
  friend class TPfxCertStore;

  std::shared_ptr<TData> FData;
  std::shared_ptr<EVP_PKEY> FKey;
  std::string FStoreName;
};

using TCertificatePtr = std::unique_ptr<TMachineCertificate>;

// What a row of the certificate list shows of a certificate, read from its DER bytes without
// decoding its public key (the costly part of a full parse).
struct TCertRow {
  TSha1Hash Sha1{};
  std::string Thumbprint;       // lower-case hex of Sha1
  std::string Subject, Issuer;  // the simple display names, as SimpleDisplayName gives them
  bool HasNotAfter = false;     // false when the time does not convert
  std::tm NotAfter{};           // UTC
  TCertInfo Info;
};
using TCertRowPtr = std::shared_ptr<const TCertRow>;

// The row of exactly one DER certificate (the outer structure checked to the last byte);
// nullptr for anything else.
TCertRowPtr ReadCertRow(const uint8_t* der, size_t size);

// Forgets the rows this process has read, so the next listing reads every file again (what a
// listing costs in a new process).
void ForgetCertRows();

// How Add treats a certificate the store holds already.
enum class TAddDisposition : uint32_t {
  New = 1,              // 183 when present
  UseExisting = 2,      // keeps the present one
  ReplaceExisting = 3,  // overwrites it
  Always = 4,           // overwrites it (a file store holds one copy per thumbprint)
};

struct TFolderIndex;  // what this process has read of a store's folder

// An open system store.
class TMachineStore {
 public:
  // Opens `name` under `root`; store names match without regard to case. A read-only open of a
  // store that does not exist raises 2 (the system stores always exist); a writable open creates
  // the store and raises 5 when the folder cannot be written.
  static std::unique_ptr<TMachineStore> Open(const std::string& name, bool readOnly,
                                             const std::string& root = GetMachineDataRoot());

  const std::string& Name() const noexcept { return FName; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  const std::string& Folder() const noexcept { return FFolder; }
  // "Root", the machine's trust store, whose certificates come from the system's bundle.
  bool IsTrustStore() const noexcept { return FTrust; }

  // Every sound certificate of the store in the store's order; `visit` returns false to stop.
  // Raises EOSError when the store's folder exists but cannot be read.
  void Enumerate(const std::function<bool(TCertificatePtr)>& visit) const;
  // The first certificate with this SHA-1 hash, or nullptr. Look-ups of a file that has not
  // changed since it was last read (same device, inode, size and times) take the parsed form
  // kept from then, so a list that names many certificates does not parse each again. A change
  // made by this process shows at once, one made by another process within a second.
  TCertificatePtr FindBySha1(const uint8_t* hash, size_t size) const;
  // The first certificate with this encoded issuer name and serial (least significant byte
  // first; leading sign bytes do not matter), or nullptr.
  TCertificatePtr FindByIssuerSerial(const TBytes& issuer, const TBytes& serial) const;
  // The rows of the store's certificates, in the order Enumerate gives them. A file that has
  // not changed since this process last read it (same device, inode, size and times) is not
  // read again. Raises EOSError when the store's folder exists but cannot be read.
  void EnumerateRows(const std::function<bool(const TCertRowPtr&)>& visit) const;
  // The row of the certificate with this SHA-1 hash, or nullptr. The first call on a store
  // object looks at the folder; later calls on it trust that look, so naming many certificates
  // costs one look at the folder and a read of each file this process has not read yet.
  TCertRowPtr FindRow(const uint8_t* hash, size_t size) const;
  // Reads ahead, with a few threads, the rows that FindRow would read one by one for these
  // hashes, so that a listing naming many certificates this process has not read yet costs
  // about one read of each file. Nothing for the trust store or a few hashes; never raises for
  // a file (FindRow answers those as it would have).
  void PrefetchRows(const std::vector<TSha1Hash>& hashes) const;
  // True when the store holds the certificate and the machine holds its private key.
  bool HasPrivateKey(const TSha1Hash& hash) const;

  // Adds a copy of `cert` (and the private key it carries) to the store. Raises EOSError:
  // 5 for a read-only store or a folder without rights, 183 for New when present.
  void Add(const TMachineCertificate& cert, TAddDisposition disposition);
  // Removes the certificate from the store (and its private key once no store holds it; the
  // look at the other stores and the key's removal happen under the same hold of the lock).
  // Raises EOSError: 0x80092004 when the store does not hold it, 5 for a read-only store.
  void Delete(const TMachineCertificate& cert);

 private:
  TMachineStore() = default;
  // `cached`: served from the process's cache of parsed certificates while the file is unchanged.
  TCertificatePtr LoadFile(const std::string& thumbprint, bool cached) const;
  // Under the store lock: removes what writers that died left in this store's folder and keys/.
  void ClearLeftovers() const;
  std::string FRoot, FName, FFolder;
  bool FReadOnly = true;
  mutable bool FFolderLooked = false;  // FindRow has looked at the folder through this object
  mutable std::shared_ptr<TFolderIndex> FIndex;  // the rows FindRow keeps, once it ran
  bool FTrust = false;  // "Root": the machine's trust store (KVTrustStore.h), not a folder
};

// The names of the machine's stores: the system stores in their order, then any other store
// folder in name order.
std::vector<std::string> EnumMachineStores(const std::string& root = GetMachineDataRoot());

// The most iterations of a key derivation or integrity check a PKCS#12 file may ask for (common
// tools use 2,048 to 600,000): beyond it, reading the file would freeze its reader.
inline constexpr uint64_t kMaxPfxIterations = 10'000'000;

// The certificates of a PKCS#12 file, held in memory as a temporary store.
class TPfxCertStore {
 public:
  // Reads and decrypts the file's bytes. Every certificate carries the private key of the file
  // whose public key matches its own (a file may hold several, one per certificate). The
  // certificates come in the order an import enumerates them: those without a private key in
  // the file's order, then those with one, in the file's order. A file without an integrity
  // check (MAC) is read when the password decrypts it. Raises EOSError: 86 for a wrong password,
  // 13 for bytes that are not a PKCS#12 file or that it cannot decode; Exception, before
  // deriving anything, for a file that asks for more than kMaxPfxIterations iterations.
  static std::unique_ptr<TPfxCertStore> Import(const TBytes& pfx, const std::string& password);
  const std::vector<TCertificatePtr>& Certificates() const noexcept { return FCerts; }

 private:
  std::vector<TCertificatePtr> FCerts;
};

}  // namespace kv
