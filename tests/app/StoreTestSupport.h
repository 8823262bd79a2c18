// Certificates and PKCS#12 files for the window's store and binding tests, and access to the
// machine root the window works on. Header-only.
#pragma once

#include <ctime>
#include <string>

#include "AppTestFixture.h"
#include "KV.Common.Hash.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVHSysUtils.h"
#include "KVMachineStore.h"
#include "platform/KVTestCerts.h"

namespace kvtest {

// "YYYYMMDDHHMMSSZ" of now + `seconds`.
inline std::string TimeFromNow(int64_t seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

class StoreAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The window points the stores at the same root; tests fill it before the window exists.
    kv::SetMachineDataRoot(Env.MachineDataDir);
    FKey = NewKey();
  }

  // Adds a self-signed certificate (no private key) to a store; returns its thumbprint.
  std::string AddCert(const CertParams& params, const std::string& store = "MY") {
    X509Ptr x = MakeCert(params, FKey.get());
    const Bytes der = Der(x.get());
    kv::TMachineStore::Open(store, false)
        ->Add(*kv::TMachineCertificate::Parse(der.data(), der.size()),
              kv::TAddDisposition::ReplaceExisting);
    return Sha1Hex(x.get());
  }

  std::string AddCert(const std::string& cn, const std::string& notAfter = "20300301120000Z",
                      Bytes serial = {0x01}, const std::string& store = "MY") {
    CertParams s;
    if (!cn.empty()) s.subject = {{"CN", cn}};
    s.notAfter = notAfter;
    s.serial = std::move(serial);
    return AddCert(s, store);
  }

  // A PKCS#12 file of a leaf with its key and the two CA certificates of its chain.
  QString PfxFile(const Chain& ch, const std::string& name, const std::string& password,
                  bool withCas = true) {
    std::vector<X509*> cas;
    if (withCas) cas = {ch.inter.get(), ch.root.get()};
    const std::string path = (Temp / name).string();
    WriteFile(path, MakePfx(password, ch.leafKey.get(), ch.leaf.get(), cas));
    return QString::fromStdString(path);
  }

  std::vector<std::string> IpBindings() {
    std::vector<std::string> lines;
    kv::QuerySSLStoreIPAddr(&lines);
    return lines;
  }

  // Index of the row whose caption is `caption`; -1 when none.
  int RowOf(kv::TKVListView* view, const QString& caption, int column = 0) {
    for (int i = 0; i < view->Count(); ++i) {
      const QString text =
          column == 0 ? view->Item(i)->Caption() : view->Item(i)->SubItem(column - 1);
      if (text == caption) return i;
    }
    return -1;
  }

  QStringList Column(kv::TKVListView* view, int column) {
    QStringList out;
    for (int i = 0; i < view->Count(); ++i)
      out << (column == 0 ? view->Item(i)->Caption() : view->Item(i)->SubItem(column - 1));
    return out;
  }

  KeyPtr FKey;
};

}  // namespace kvtest
