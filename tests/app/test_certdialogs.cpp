// The certificate viewer and picker: the fields of a known certificate, the chain as far as
// the machine's stores hold it, the PEM text and its copy button; the picker's rows and choice.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include "CertificateDialogs.h"
#include "KVCertDetails.h"
#include "KVDateFormat.h"
#include "KVResources.h"
#include "KVStyles.h"
#include "StoreTestSupport.h"

namespace kvtest {

namespace {

using kv::TKVCertificatePicker;
using kv::TKVCertificateViewer;

// These tests build the certificate viewer and picker directly, without the main window, and read
// what their widgets show. SetUp makes a fresh chain and parses its leaf; the viewer takes that
// leaf and looks for issuers and a private key in the machine's stores, so what a test has put
// there beforehand decides the result. The helpers turn the viewer's trees into maps and lists
// that compare easily. The expected dates depend on the shared date format, which is set before
// anything is shown.
class CertDialogs : public StoreAppTest {
 protected:
  void SetUp() override {
    StoreAppTest::SetUp();
    kv::FormatSettings().ShortDateFormat = "dd-mmm-yyyy";
    Ch = MakeChain("web01");
    Leaf = Parse(Ch.leaf.get());
  }

  // Goes through the DER bytes, so the dialogs get the program's own certificate type, holding no
  // more than the encoded certificate does.
  static kv::TCertificatePtr Parse(X509* x) {
    const Bytes der = Der(x);
    return kv::TMachineCertificate::Parse(der.data(), der.size());
  }

  // Opens the store with false because it writes; the picker test passes true, as it just reads.
  void Put(X509* x, const std::string& store) {
    kv::TMachineStore::Open(store, false)->Add(*Parse(x), kv::TAddDisposition::ReplaceExisting);
  }

  // Field name -> value shown in the list.
  static std::map<QString, QString> FieldsOf(const TKVCertificateViewer& v) {
    // Indexed by name, so the checks do not depend on row order. If a name occurred twice, the
    // later row would win.
    std::map<QString, QString> m;
    for (int i = 0; i < v.Fields->topLevelItemCount(); ++i)
      m[v.Fields->topLevelItem(i)->text(0)] = v.Fields->topLevelItem(i)->text(1);
    return m;
  }

  static QStringList ChainNames(const TKVCertificateViewer& v) {
    QStringList names;
    // The chain is a tree with a single branch: the topmost issuer found is the root item and the
    // certificate itself is the deepest. Following the first child therefore lists it from issuer
    // to leaf; an empty tree gives an empty list.
    for (QTreeWidgetItem* it = v.Chain->topLevelItemCount() ? v.Chain->topLevelItem(0) : nullptr;
         it; it = it->childCount() ? it->child(0) : nullptr)
      names << it->text(0);
    return names;
  }

  Chain Ch;
  kv::TCertificatePtr Leaf;
};

}  // namespace

TEST_F(CertDialogs, ViewerShowsTheFieldsOfAKnownCertificate) {
  kv::TScriptedDialogs seam;
  TKVCertificateViewer v(*Leaf, "MY", seam);
  EXPECT_EQ(v.windowTitle(), "Certificate");
  QStringList tabs;
  for (int i = 0; i < v.Tabs->count(); ++i) tabs << v.Tabs->tabText(i);
  EXPECT_EQ(tabs, (QStringList{"General", "Details", "Certification Path", "PEM"}));

  EXPECT_EQ(v.IssuedTo->text(), "web01");
  EXPECT_EQ(v.IssuedBy->text(), "Test Intermediate CA");
  // A time of midnight is left out here, while the end date below, at noon, shows its time. The
  // Details tab gives the time in both cases.
  EXPECT_EQ(v.ValidFrom->text(), "01-Jan-2024 UTC");
  EXPECT_EQ(v.ValidTo->text(), "01-Mar-2030 12:00:00 UTC");
  EXPECT_EQ(v.Sha1->text(), QString::fromStdString(Sha1Hex(Ch.leaf.get())));
  // SHA-256 is 32 bytes, so 64 hex digits.
  EXPECT_EQ(v.Sha256->text().size(), 64);
  // Just the start is compared, because the text goes on after the bracket.
  EXPECT_TRUE(v.Status->text().startsWith("Valid ("));
  EXPECT_EQ(v.PrivateKeyNote->text(), "The machine holds no private key for this certificate.");

  const auto f = FieldsOf(v);
  const std::map<QString, QString> expected = {
      {"Version", "V3"},
      {"Serial number", "0504030201"},
      {"Signature algorithm", "ecdsa-with-SHA256"},
      {"Signature hash algorithm", "SHA256"},
      {"Issuer", "O = Test Org, CN = Test Intermediate CA"},
      {"Subject", "CN = web01"},
      {"Valid from", "01-Jan-2024 00:00:00 UTC"},
      {"Valid to", "01-Mar-2030 12:00:00 UTC"},
      {"Public key", "ECC (256 Bits)"},
      {"Public key parameters", "prime256v1"},
      {"Basic Constraints", "CA:FALSE"},
      {"Key Usage", "Digital Signature, Key Encipherment"},
      {"Extended Key Usage", "TLS Web Server Authentication, TLS Web Client Authentication"},
      {"Subject Alternative Name", "DNS:web01.example.test"},
      {"Thumbprint (SHA-1)", QString::fromStdString(Sha1Hex(Ch.leaf.get()))},
  };
  for (const auto& [name, value] : expected) {
    // Stops at a missing field, since at() would throw for it.
    ASSERT_TRUE(f.count(name)) << name.toStdString();
    EXPECT_EQ(f.at(name), value) << name.toStdString();
  }
  // The identifiers depend on the generated keys, so their presence is checked and not their
  // value.
  EXPECT_TRUE(f.count("Subject Key Identifier"));
  EXPECT_TRUE(f.count("Authority Key Identifier"));
  EXPECT_EQ(f.at("Thumbprint (SHA-256)"), v.Sha256->text());

  // The selected field's whole value shows under the list; critical extensions say so.
  for (int i = 0; i < v.Fields->topLevelItemCount(); ++i)
    if (v.Fields->topLevelItem(i)->text(0) == "Key Usage")
      v.Fields->setCurrentItem(v.Fields->topLevelItem(i));
  // The word "Critical" belongs to this box alone; the list's own column shows the value without
  // it, as the map above expects.
  EXPECT_EQ(v.FieldValue->toPlainText(), "Critical\nDigital Signature, Key Encipherment");
  for (int i = 0; i < v.Fields->topLevelItemCount(); ++i)
    if (v.Fields->topLevelItem(i)->text(0) == "Public key")
      v.Fields->setCurrentItem(v.Fields->topLevelItem(i));
  // The full text also contains the key itself, which has no fixed value to compare with, so one
  // known line is looked for.
  EXPECT_TRUE(v.FieldValue->toPlainText().contains("ASN1 OID: prime256v1"))
      << v.FieldValue->toPlainText().toStdString();

  // PEM, and its copy button.
  EXPECT_EQ(v.Pem->toPlainText(), QString::fromStdString(kv::CertificatePem(*Leaf)));
  EXPECT_TRUE(v.Pem->toPlainText().startsWith("-----BEGIN CERTIFICATE-----\n"));
  v.CopyPem->click();
  // The button copies through the dialogs object given to the viewer, which is why the test can
  // read the result without the system clipboard.
  EXPECT_EQ(seam.Clipboard, v.Pem->toPlainText());
}

TEST_F(CertDialogs, ChainAsFarAsTheStoresHoldIt) {
  kv::TScriptedDialogs seam;
  {
    // With no issuer stored, the chain ends at the leaf and the note names the issuer that was
    // looked for.
    TKVCertificateViewer alone(*Leaf, "MY", seam);
    EXPECT_EQ(ChainNames(alone), QStringList{"web01"});
    EXPECT_EQ(alone.ChainNote->text(),
              "The issuer \"Test Intermediate CA\" is not in the machine's stores.");
    // The general tab's status says so too, after the validity.
    const QStringList status = alone.Status->text().split('\n');
    // Both lines are indexed next, so a status of another length must stop the test.
    ASSERT_EQ(status.size(), 2) << alone.Status->text().toStdString();
    EXPECT_TRUE(status[0].startsWith("Valid (")) << status[0].toStdString();
    EXPECT_EQ(status[1],
              "Chain incomplete: the issuer \"Test Intermediate CA\" is not in the "
              "machine's stores.");
  }
  // One more link: the chain now reaches the intermediate, and the note moves on to the next
  // missing issuer, the root. A new viewer is made after each change to the stores.
  Put(Ch.inter.get(), "CA");
  {
    TKVCertificateViewer partial(*Leaf, "MY", seam);
    EXPECT_EQ(ChainNames(partial), (QStringList{"Test Intermediate CA", "web01"}));
    EXPECT_EQ(partial.ChainNote->text(),
              "The issuer \"Test Root CA\" is not in the machine's stores.");
    EXPECT_TRUE(partial.Status->text().endsWith(
        "\nChain incomplete: the issuer \"Test Root CA\" is not in the machine's stores."));
  }
  Put(Ch.root.get(), "Root");
  // A certificate with the root's name but another key is not its issuer.
  KeyPtr other = NewKey();
  CertParams fake;
  // The subject is that of the intermediate, so by name alone there are two candidates for the
  // leaf's issuer. This one's key did not sign the leaf, and the chain must still run through the
  // real intermediate up to the root.
  fake.subject = {{"O", "Test Org"}, {"CN", "Test Intermediate CA"}};
  fake.ca = true;
  fake.serial = {0x66};
  Put(MakeCert(fake, other.get()).get(), "AuthRoot");
  TKVCertificateViewer whole(*Leaf, "MY", seam);
  EXPECT_EQ(ChainNames(whole), (QStringList{"Test Root CA", "Test Intermediate CA", "web01"}));
  EXPECT_EQ(whole.ChainNote->text(),
            "The whole chain, up to \"Test Root CA\", is in the machine's stores.");
  EXPECT_TRUE(whole.Status->text().startsWith("Valid (")) << whole.Status->text().toStdString();
  EXPECT_FALSE(whole.Status->text().contains("incomplete"));
  // A self-signed certificate is a whole chain by itself.
  TKVCertificateViewer root(*Parse(Ch.root.get()), "Root", seam);
  EXPECT_FALSE(root.Status->text().contains("incomplete"));
}

// The PEM text, the field values and the fingerprints are in a fixed-width font, also under
// the program's style sheet (which names a font for every widget).
TEST_F(CertDialogs, FixedWidthTextUnderTheStyle) {
  kv::TScriptedDialogs seam;
  // The style sheet belongs to the whole application, so the old one is kept and put back at the
  // end for the tests that follow.
  const QString oldSheet = qApp->styleSheet();
  ASSERT_TRUE(kv::TrySetStyle(*qApp, "Tablet Light", kv::KVBuiltInResources(), seam));
  {
    TKVCertificateViewer v(*Leaf, "MY", seam);
    v.show();
    QCoreApplication::processEvents();
    for (QWidget* w : {static_cast<QWidget*>(v.Pem), static_cast<QWidget*>(v.FieldValue),
                       static_cast<QWidget*>(v.Sha1), static_cast<QWidget*>(v.Sha256)}) {
      // Style sheet fonts are applied when a widget is polished; before that, font() could still
      // give the default.
      w->ensurePolished();
      // QFontInfo describes the font really in use, not the one asked for, so a fallback to a
      // proportional font is noticed.
      EXPECT_TRUE(QFontInfo(w->font()).fixedPitch())
          << w->objectName().toStdString() << ": " << QFontInfo(w->font()).family().toStdString();
    }
    v.IssuedTo->ensurePolished();
    // The counter-check: an ordinary label stays proportional, so the loop above does not pass
    // merely because everything is fixed-width.
    EXPECT_FALSE(QFontInfo(v.IssuedTo->font()).fixedPitch());
  }
  qApp->setStyleSheet(oldSheet);
}

TEST_F(CertDialogs, PrivateKeyHeldForAnInstalledCertificate) {
  WriteFile((Temp / "leaf.pfx").string(), MakePfx("pw", Ch.leafKey.get(), Ch.leaf.get()));
  kv::InstallPFXCertificate((Temp / "leaf.pfx").string(), "pw", "MY");
  kv::TScriptedDialogs seam;
  // Leaf was parsed from the bare certificate and carries no key, so the note must come from what
  // the install left on the machine.
  TKVCertificateViewer v(*Leaf, "MY", seam);
  EXPECT_EQ(v.PrivateKeyNote->text(),
            "You have a private key that corresponds to this certificate.");
}

TEST_F(CertDialogs, PickerListsTheStoreAndGivesTheChoice) {
  const std::string web = AddCert("web01", "20300301000000Z", {0x01});
  const std::string shop = AddCert("shop", "20310101120000Z", {0x02});
  auto store = kv::TMachineStore::Open("MY", true);
  TKVCertificatePicker p(*store);
  // The loops below read rows 0 and 1, so exactly two must exist.
  ASSERT_EQ(p.List->topLevelItemCount(), 2);
  // Nothing is selected at first, so there is no choice to confirm and the thumbprint is empty.
  EXPECT_FALSE(p.OkButton->isEnabled());
  EXPECT_EQ(p.SelectedThumbprint(), "");
  // Keyed by name, because the order in which the store lists its certificates is not part of the
  // check.
  std::map<QString, QStringList> rows;
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* it = p.List->topLevelItem(i);
    rows[it->text(0)] = {it->text(1), it->text(2), it->text(3)};
  }
  // The first certificate ends at midnight and shows a bare date; the other ends at noon and shows
  // "12:00:00" as well.
  EXPECT_EQ(rows["web01"], (QStringList{"web01", "01-Mar-2030", QString::fromStdString(web)}));
  EXPECT_EQ(rows["shop"],
            (QStringList{"shop", "01-Jan-2031 12:00:00", QString::fromStdString(shop)}));
  for (int i = 0; i < 2; ++i)
    if (p.List->topLevelItem(i)->text(0) == "shop") p.List->setCurrentItem(p.List->topLevelItem(i));
  EXPECT_TRUE(p.OkButton->isEnabled());
  EXPECT_EQ(p.SelectedThumbprint(), QString::fromStdString(shop));
}

// This test does not use the fixture, so it sets the date format itself; the text passed in has to
// match it.
TEST(ExpiryDays, WholeDaysRoundedTowardThePast) {
  kv::FormatSettings().ShortDateFormat = "dd-mmm-yyyy";
  // In std::tm the year counts from 1900 and the month from 0, so 2 is March.
  std::tm base{};
  base.tm_year = 2030 - 1900;
  base.tm_mon = 2;
  base.tm_mday = 1;
  // timegm reads the fields as UTC, so the result does not change with the machine's time zone.
  const std::time_t expiry = timegm(&base);  // 01-Mar-2030 00:00:00 UTC
  // Days are rounded down: one second less than 10 days gives 9, and one second past the end gives
  // -1. The exact moment of expiry gives 0 days but already counts as expired, so the flag is
  // needed to tell it from the last day, which also gives 0.
  struct Case {
    std::time_t now;
    int64_t days;
    bool expired;
  } cases[] = {
      {expiry - 10 * 86400, 10, false}, {expiry - 10 * 86400 + 1, 9, false},
      {expiry - 1, 0, false},           {expiry, 0, true},
      {expiry + 1, -1, true},           {expiry + 3 * 86400, -3, true},
  };
  for (const auto& c : cases) {
    // 99 is in none of the cases, so a call that succeeds without setting days is noticed.
    int64_t days = 99;
    bool expired = false;
    ASSERT_TRUE(kv::ExpiryDaysLeft("01-Mar-2030", c.now, days, expired));
    EXPECT_EQ(days, c.days) << c.now - expiry;
    EXPECT_EQ(expired, c.expired) << c.now - expiry;
  }
  int64_t days;
  bool expired;
  // An empty date is refused; the two results are not read after that.
  EXPECT_FALSE(kv::ExpiryDaysLeft("", expiry, days, expired));
  EXPECT_EQ(kv::ExpiryDaysText(10, false), "10 days left");
  EXPECT_EQ(kv::ExpiryDaysText(1, false), "1 day left");
  EXPECT_EQ(kv::ExpiryDaysText(0, false), "Expires today");
  // The count is negative once expired, and the text shows it without the sign.
  EXPECT_EQ(kv::ExpiryDaysText(-3, true), "Expired 3 days ago");
}

}  // namespace kvtest
