/*
 * Reads, changes and displays certificates of the machine's stores, and turns their fields into
 * list and display text. Nearly every operation opens the store, finds one certificate by identity
 * or hash, and then acts on it. Opening and finding report failure by exception, and the callers
 * differ in what they make of it: an error code, an empty text, false, or the exception passed on.
 * The lasting state is the registered pair of dialog callbacks, guarded by a mutex, and the stores
 * that a subject look-up object keeps open between its calls.
 */
#include "KVCertStore.h"

#include <cstdio>
#include <mutex>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVCertDetails.h"
#include "KVDateFormat.h"
#include "KVFileOps.h"

namespace kv {

namespace {

std::mutex gDialogsLock;
TCertificateDialogs gDialogs;

// Hands out a copy, so the lock is released before a callback runs. A modal dialog then does not
// block other threads, and a callback may itself register dialogs without locking the mutex twice.
TCertificateDialogs Dialogs() {
  std::lock_guard<std::mutex> g(gDialogsLock);
  return gDialogs;
}

bool SameIssuerSerial(const TMachineCertificate& c, const CERT_ISSUER_SERIAL_NUMBER& id) {
  return c.Info().Issuer == id.Issuer && SameSerialNumber(c.Info().SerialNumber, id.SerialNumber);
}

}  // namespace

void FreeCertId(CERT_ID* id) noexcept {
  if (!id) return;
  if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
    TBytes().swap(id->IssuerSerialNumber.Issuer);
    TBytes().swap(id->IssuerSerialNumber.SerialNumber);
  }
  delete id;
}

// Names already appended stay in the list when the enumeration fails part way, so the list is
// complete only when the result is true.
bool EnumSystemStores(std::vector<std::string>* list) {
  if (!list) return false;
  list->clear();
  try {
    for (const auto& name : EnumMachineStores()) list->push_back(name);
  } catch (...) {
    return false;
  }
  return true;
}

// Unlike EnumSystemStores, this does not clear the list, so rows of several stores can be gathered
// by repeated calls.
bool ListCertificates(const std::string& storeName, TCertList* list) {
  if (!list) return false;
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    store->EnumerateRows([&](const TCertRowPtr& cert) {
      TCertIdPtr id(new CERT_ID);
      id->dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
      id->IssuerSerialNumber.Issuer = cert->Info.Issuer;
      id->IssuerSerialNumber.SerialNumber = cert->Info.SerialNumber;
      // Issuer and serial need not be unique (two self-signed certificates with serial 01):
      // the row's own certificate is the one with this hash as well.
      id->HashId.assign(cert->Sha1.begin(), cert->Sha1.end());
      const std::string subject = QuotedStr(cert->Subject);
      const std::string issuer = QuotedStr(cert->Issuer);
      // Without an expiry date the column becomes an empty quoted text, so the row still has its
      // five columns.
      const std::string expiry = cert->HasNotAfter ? DateTimeToStr(cert->NotAfter) : std::string();
      const std::string serial = GetSerialNumberText(cert->Info);
      const std::string& thumb = cert->Thumbprint;
      std::string row;
      // The ten extra characters are the separators and quotes written below: 1 + 2 + 3 + 3 + 1.
      row.reserve(subject.size() + issuer.size() + expiry.size() + serial.size() + thumb.size() +
                  10);
      row += subject;
      row += ',';
      row += issuer;
      row += ",\"";
      row += expiry;
      row += "\",\"";
      row += serial;
      row += "\",\"";
      row += thumb;
      row += '"';
      // The item owns the identity record from here on. If the list cannot grow, the temporary
      // item frees the record through its deleter.
      list->push_back({std::move(row), std::move(id)});
      return true;
    });
  } catch (...) {
    return false;
  }
  return true;
}

TCertStorePtr OpenSystemStore(const std::string& storeName, bool readOnly) {
  return TMachineStore::Open(storeName, readOnly);
}

// The three kinds of identity share one ending: a null result becomes the "not found" error, so
// callers may dereference what they get. An unknown kind is a different error, an invalid
// parameter.
TCertificatePtr FindCertificateById(const TMachineStore& store, const CERT_ID& id) {
  TCertificatePtr c;
  switch (id.dwIdChoice) {
    case CERT_ID_ISSUER_SERIAL_NUMBER:
      // 20 bytes is the length of a SHA-1 hash. A record with a HashId of another length, such as
      // one built by hand without any, is looked up by issuer and serial alone.
      if (id.HashId.size() == 20) {
        // A listed row: its certificate by hash, which must still have the row's issuer and
        // serial.
        c = store.FindBySha1(id.HashId.data(), id.HashId.size());
        if (c && !SameIssuerSerial(*c, id.IssuerSerialNumber)) c.reset();
      } else {
        c = store.FindByIssuerSerial(id.IssuerSerialNumber.Issuer,
                                     id.IssuerSerialNumber.SerialNumber);
      }
      break;
    case CERT_ID_SHA1_HASH:
      c = store.FindBySha1(id.HashId.data(), id.HashId.size());
      break;
    case CERT_ID_KEY_IDENTIFIER:
      break;  // stores are not indexed by key identifier
    default:
      RaiseOSError(err::kInvalidParameter);
  }
  if (!c) RaiseOSError(err::kCryptNotFound);
  return c;
}

TCertificatePtr FindCertificateByHash(const TMachineStore& store, const TBytes& hash) {
  TCertificatePtr c = store.FindBySha1(hash.data(), hash.size());
  if (!c) RaiseOSError(err::kCryptNotFound);
  return c;
}

TBytes GetCertificateHash(const TMachineCertificate* cert) {
  if (!cert) return {};
  return TBytes(cert->Sha1Hash().begin(), cert->Sha1Hash().end());
}

std::string GetThumbprintText(const TMachineCertificate* cert) {
  if (!cert) return {};
  return BytesToHex(cert->Sha1Hash().data(), cert->Sha1Hash().size());
}

std::string GetCertNameText(const TMachineCertificate* cert, bool issuer) {
  if (!cert) return {};
  return cert->SimpleDisplayName(issuer);
}

// The stored bytes run from least to most significant, so each one is put in front of the text so
// far. Before every even index except 0 a blank closes the finished group: bytes 10 3A FF give
// "10", then "3A10", then "FF 3A10". An empty serial gives empty text.
std::string GetSerialNumberText(const TCertInfo& info) {
  static const char* hex = "0123456789ABCDEF";
  const TBytes& b = info.SerialNumber;
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    std::string part{hex[b[i] >> 4], hex[b[i] & 15]};
    if (i % 2 == 0 && i != 0) part += ' ';
    s.insert(0, part);
  }
  return s;
}

std::string GetExpiryText(const TMachineCertificate* cert) {
  std::tm t{};
  if (!cert || !cert->NotAfter(t)) return {};
  return DateTimeToStr(t);
}

// The file is read and decoded before the store is opened for writing, so an unreadable file or a
// wrong password never reaches the store. Certificates are added one at a time: if one fails,
// those before it have already been added. A file without certificates gives an empty hash.
TBytes InstallPFXCertificate(const std::string& fileName, const std::string& password,
                             const std::string& storeName, bool* keyInstalled) {
  if (keyInstalled) *keyInstalled = false;
  TBytes data;
  const uint32_t rc = ReadWholeFile(fileName, data);
  if (rc != 0) throw Exception("Cannot open file \"" + fileName + "\". " + SystemErrorText(rc));
  std::unique_ptr<TPfxCertStore> pfx = TPfxCertStore::Import(data, password);
  TCertStorePtr store = OpenSystemStore(storeName, false);
  TBytes hash;
  for (const auto& cert : pfx->Certificates()) {
    store->Add(*cert, TAddDisposition::ReplaceExisting);
    hash = GetCertificateHash(cert.get());
    if (keyInstalled) *keyInstalled = cert->CarriesPrivateKey();
  }
  return hash;
}

uint32_t ExportCertificate(const std::string& storeName, const CERT_ID& id,
                           const std::string& fileName) {
  return ExportCertificate(storeName, id, fileName, TExportFormat::Der);
}

// Only an EOSError from opening or finding is turned into a return code here; other exceptions
// pass through to the caller.
uint32_t ExportCertificate(const std::string& storeName, const CERT_ID& id,
                           const std::string& fileName, TExportFormat format) {
  // Declared outside the try block because it is used after the store has been closed.
  TCertificatePtr cert;
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    cert = FindCertificateById(*store, id);
  } catch (const EOSError& e) {
    return e.ErrorCode();
  }
  if (format == TExportFormat::Pem) {
    const std::string pem = CertificatePem(*cert);
    // Tests that the text starts with the PEM header. Anything else is refused before the target
    // file is touched.
    if (pem.rfind("-----BEGIN CERTIFICATE-----", 0) != 0) return err::kInvalidData;
    return AtomicWriteFile(fileName, pem.data(), pem.size(), 0644);
  }
  return AtomicWriteFile(fileName, cert->Encoded().data(), cert->Encoded().size(), 0644);
}

// The store is opened for writing, and the certificate is found again by its identity at that
// moment. One that has vanished since it was listed therefore gives the "not found" code.
uint32_t DeleteCertificate(const std::string& storeName, const CERT_ID& id) {
  try {
    TCertStorePtr store = OpenSystemStore(storeName, false);
    TCertificatePtr cert = FindCertificateById(*store, id);
    store->Delete(*cert);
  } catch (const EOSError& e) {
    return e.ErrorCode();
  }
  return 0;
}

std::string GetSubjectById(const std::string& storeName, const CERT_ID& id) noexcept {
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    TCertificatePtr cert = FindCertificateById(*store, id);
    return GetCertNameText(cert.get(), false);
  } catch (...) {
    return {};
  }
}

TBytes GetCertificateHashById(const std::string& storeName, const CERT_ID& id) noexcept {
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    TCertificatePtr cert = FindCertificateById(*store, id);
    return GetCertificateHash(cert.get());
  } catch (...) {
    return {};
  }
}

// Takes the subject from the store's row, where GetSubjectById goes through the certificate
// itself.
std::string GetSubjectByHash(const std::string& storeName, const TBytes& hash) noexcept {
  try {
    TCertStorePtr store = OpenSystemStore(storeName, true);
    TCertRowPtr row = store->FindRow(hash.data(), hash.size());
    return row ? row->Subject : std::string();
  } catch (...) {
    return {};
  }
}

TSubjectLookup::TOpenStore& TSubjectLookup::StoreEntry(const std::string& storeName) {
  // Consecutive calls for the same store skip the map look-up.
  if (!FLast || *FLastName != storeName) {
    auto it = FStores.find(storeName);
    if (it == FStores.end()) {
      TOpenStore open;
      try {
        open.Store = OpenSystemStore(storeName, true);
      } catch (...) {
      }
      // A store that failed to open is entered too, with a null Store, so it is not tried again
      // during the life of this object.
      it = FStores.emplace(storeName, std::move(open)).first;
    }
    // Both pointers stay valid as more stores are added, because an unordered_map does not move
    // its elements when it rehashes.
    FLastName = &it->first;
    FLast = &it->second;
  }
  return *FLast;
}

void TSubjectLookup::Prefetch(const std::string& storeName,
                              const std::vector<TSha1Hash>& hashes) noexcept {
  try {
    TOpenStore& entry = StoreEntry(storeName);
    if (entry.Store) entry.Store->PrefetchRows(hashes);
  } catch (...) {
    // The look-ups themselves read what was not read ahead.
  }
}

// Returns a reference into the row that FRow holds, which is why the text lasts until the next
// call replaces that row.
const std::string& TSubjectLookup::SubjectByHash(const std::string& storeName, const uint8_t* hash,
                                                 size_t size) noexcept {
  // Static, so the reference returned for "nothing found" stays valid after the call.
  static const std::string kNone;
  try {
    FRow.reset();
    StoreEntry(storeName);
    if (!FLast->Store) return kNone;
    if (!FLast->Store->IsTrustStore()) {
      FRow = FLast->Store->FindRow(hash, size);
    } else {
      std::string key(reinterpret_cast<const char*>(hash), size);
      // A hash that was not found is remembered as a null row, so it does not cost another search
      // either. If the search throws, nothing is stored and the next call tries again.
      auto known = FLast->Found.find(key);
      if (known == FLast->Found.end())
        known = FLast->Found.emplace(std::move(key), FLast->Store->FindRow(hash, size)).first;
      FRow = known->second;
    }
    return FRow ? FRow->Subject : kNone;
  } catch (...) {
    return kNone;
  }
}

void RegisterCertificateDialogs(TCertificateDialogs dialogs) {
  std::lock_guard<std::mutex> g(gDialogsLock);
  gDialogs = std::move(dialogs);
}

namespace {
// An unregistered viewer is reported only here, after the certificate has been found, so a missing
// certificate is the error seen first.
void View(void* parent, const TMachineCertificate& cert, const std::string& storeName) {
  const TCertificateDialogs d = Dialogs();
  if (!d.View) throw Exception("No certificate viewer is available");
  d.View(parent, cert, storeName);
}
}  // namespace

// The store stays open until the viewer returns. The viewer gets the name the opened store
// reports, not the text the caller passed.
void ShowCertificateById(void* parent, const std::string& storeName, const CERT_ID& id) {
  TCertStorePtr store = OpenSystemStore(storeName, true);
  TCertificatePtr cert = FindCertificateById(*store, id);
  View(parent, *cert, store->Name());
}

void ShowCertificateByHash(void* parent, const std::string& storeName, const TBytes& hash) {
  TCertStorePtr store = OpenSystemStore(storeName, true);
  TCertificatePtr cert = FindCertificateByHash(*store, hash);
  View(parent, *cert, store->Name());
}

// The picker works on the open store, which is closed only after the choice has been turned into
// its thumbprint.
std::string SelectCertificate(const std::string& storeName, const std::string& current) {
  TCertStorePtr store = OpenSystemStore(storeName, true);
  const TCertificateDialogs d = Dialogs();
  if (!d.Select) throw Exception("No certificate picker is available");
  TCertificatePtr chosen = d.Select(*store);
  return chosen ? GetThumbprintText(chosen.get()) : current;
}

}  // namespace kv
