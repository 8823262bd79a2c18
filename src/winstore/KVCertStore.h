// Certificate store access: the local computer's system stores, the rows of the certificate
// list, import, export, deletion and look-up of certificates, and the certificate dialogs.
// Plain functions without state of their own; each opens and closes what it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "KV.Common.Hash.h"
#include "KVFileStamp.h"
#include "KVMachineStore.h"

namespace kv {

// ---- records ----------------------------------------------------------------------------------

inline constexpr uint32_t CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr uint32_t CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr uint32_t CERT_ID_SHA1_HASH = 3;

struct CERT_ISSUER_SERIAL_NUMBER {
  TBytes Issuer;        // copy of the encoded issuer name
  TBytes SerialNumber;  // copy of the serial's bytes, least significant first
};

// A certificate identity: finds a listed certificate again. The records ListCertificates makes
// are issuer-and-serial records that also carry the certificate's SHA-1 hash in HashId, so that
// a row finds exactly its own certificate even when another one has the same issuer and serial.
struct CERT_ID {
  uint32_t dwIdChoice = 0;
  CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;  // dwIdChoice 1
  TBytes KeyId;                                  // dwIdChoice 2
  TBytes HashId;                                 // dwIdChoice 3; with 1: the listed hash
};

// Releases an identity record made by ListCertificates: its two blob copies when it is an
// issuer-and-serial record, then the record. Never raises; a null record is ignored.
void FreeCertId(CERT_ID* id) noexcept;

struct TCertIdDeleter {
  void operator()(CERT_ID* id) const noexcept { FreeCertId(id); }
};
// The owner of one identity record; the row of the certificate list that receives it keeps it.
using TCertIdPtr = std::unique_ptr<CERT_ID, TCertIdDeleter>;

// One line of the certificate list and the identity record it owns.
struct TCertListItem {
  std::string Text;
  TCertIdPtr Id;
};
using TCertList = std::vector<TCertListItem>;

using TCertStorePtr = std::unique_ptr<TMachineStore>;

// ---- operations -------------------------------------------------------------------------------

// Empties `list`, then appends the local computer's system store names in the system's order.
// False when no list is given.
bool EnumSystemStores(std::vector<std::string>* list);

// Appends one row per certificate of the store, each with its identity record:
// "subject","issuer","expiry","serial","thumbprint" (subject and issuer quoted with inner double
// quotes doubled). True when the whole store was read; False otherwise, the rows appended so far
// staying in the list.
bool ListCertificates(const std::string& storeName, TCertList* list);

// Opens a local-machine system store. Raises EOSError.
TCertStorePtr OpenSystemStore(const std::string& storeName, bool readOnly);

// Find the first matching certificate. Raise EOSError 0x80092004 when the store holds none.
// An issuer-and-serial record with a 20-byte HashId matches only the certificate of that hash
// (found in constant time), and only while it has that issuer and serial.
TCertificatePtr FindCertificateById(const TMachineStore& store, const CERT_ID& id);
TCertificatePtr FindCertificateByHash(const TMachineStore& store, const TBytes& hash);

// The SHA-1 hash property; empty for no certificate.
TBytes GetCertificateHash(const TMachineCertificate* cert);
// The hash as 40 lower-case hex digits; empty for no certificate.
std::string GetThumbprintText(const TMachineCertificate* cert);
// The simple display name of the subject, or of the issuer; empty when it has none.
std::string GetCertNameText(const TMachineCertificate* cert, bool issuer);
// The serial most significant byte first, two upper-case hex digits a byte, in groups of four
// digits from the right separated by one blank: stored bytes 01 02 03 04 05 give "05 0403 0201".
std::string GetSerialNumberText(const TCertInfo& info);
// NotAfter in UTC as the process's short date format, a blank and its long time format; the date
// alone at exactly midnight; empty when the time does not convert.
std::string GetExpiryText(const TMachineCertificate* cert);

// Imports every certificate of a PKCS#12 file into the store (replacing equal ones), the
// private key the file holds kept apart for its certificate. Returns the hash of the certificate
// added last. Raises Exception when the file cannot be read, EOSError for a wrong password (86),
// a file that is no PKCS#12 (13), a store that cannot be opened or a certificate that cannot be
// added.
// `keyInstalled`, when given, tells whether the certificate returned came with its private key
// (false for a file that held no key).
TBytes InstallPFXCertificate(const std::string& fileName, const std::string& password,
                             const std::string& storeName, bool* keyInstalled = nullptr);

// Writes the certificate's DER bytes to `fileName`, replacing it only once they are all
// written. 0, or the Windows error code of the failure (store, find, create or write).
uint32_t ExportCertificate(const std::string& storeName, const CERT_ID& id,
                           const std::string& fileName);
// The forms an exported certificate file can take: the DER bytes, or Base64 PEM text
// ("-----BEGIN CERTIFICATE-----", lines of 64 characters).
enum class TExportFormat { Der, Pem };
uint32_t ExportCertificate(const std::string& storeName, const CERT_ID& id,
                           const std::string& fileName, TExportFormat format);
// Removes the certificate from the store. 0, or the Windows error code of the failure.
uint32_t DeleteCertificate(const std::string& storeName, const CERT_ID& id);

// Look-ups for display texts: every failure gives the empty result.
std::string GetSubjectById(const std::string& storeName, const CERT_ID& id) noexcept;
TBytes GetCertificateHashById(const std::string& storeName, const CERT_ID& id) noexcept;
std::string GetSubjectByHash(const std::string& storeName, const TBytes& hash) noexcept;

// What the store's folder looks like now: a later stamp that is the Same says that the store's
// certificates did not change in between. Never valid for the trust store ("Root").
TFileStamp StoreStamp(const std::string& storeName) noexcept;

// Subjects of many certificates for one listing: each store is opened once, and a certificate
// named by many entries costs a look-up in the rows the store keeps. Every failure gives empty
// text.
class TSubjectLookup {
 public:
  // The text stays valid until the next call.
  const std::string& SubjectByHash(const std::string& storeName, const uint8_t* hash,
                                   size_t size) noexcept;
  // Before many SubjectByHash calls of one store: reads their certificates ahead at once.
  void Prefetch(const std::string& storeName, const std::vector<TSha1Hash>& hashes) noexcept;

 private:
  struct TOpenStore {
    TCertStorePtr Store;  // nullptr: cannot be opened
    // The trust store reads its anchors from the system's bundle on every look-up: what it
    // found is kept here (raw hash bytes to row).
    std::unordered_map<std::string, TCertRowPtr> Found;
  };
  std::unordered_map<std::string, TOpenStore> FStores;
  const std::string* FLastName = nullptr;  // the store of the last call, and its entry
  TOpenStore* FLast = nullptr;
  TCertRowPtr FRow;  // holds the text of the last answer
  // The entry of the store, opened on first use.
  TOpenStore& StoreEntry(const std::string& storeName);
};

// ---- certificate dialogs ----------------------------------------------------------------------

// The user interface's certificate dialogs, registered once at start-up. `parent` is the
// window that owns the dialog (opaque here).
struct TCertificateDialogs {
  // Shows one certificate of the store, modally.
  std::function<void(void* parent, const TMachineCertificate& cert, const std::string& storeName)>
      View;
  // Lets the user choose one certificate of the store; nullptr when the user cancels.
  std::function<TCertificatePtr(const TMachineStore& store)> Select;
};
void RegisterCertificateDialogs(TCertificateDialogs dialogs);

// Show the certificate in the viewer. Raise EOSError when it cannot be found, Exception when no
// viewer is registered.
void ShowCertificateById(void* parent, const std::string& storeName, const CERT_ID& id);
void ShowCertificateByHash(void* parent, const std::string& storeName, const TBytes& hash);

// The thumbprint text of the certificate the user chooses from the store; `current` (callers
// pass empty text) when the user cancels. Raises EOSError when the store cannot be opened.
std::string SelectCertificate(const std::string& storeName, const std::string& current = {});

}  // namespace kv
