/*
 * Exercises the certificate store functions against stores kept as files in a temporary folder,
 * with certificates made on the spot. Most tests add a certificate, list the store, and pass the
 * issuer and serial record of a listed row to the lookup, export, delete or dialog functions.
 * Failures are reported in different ways, and the tests pin which: export and delete return a
 * code, the text and hash lookups return an empty value, install and the dialogs raise. The PFX
 * tests also look at the private keys filed beside the stores. The last test needs no store and
 * covers the date formatting and parsing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KVCertStore.h"
#include "KVDateFormat.h"
#include "platform/KVTestCerts.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Stores in a temporary root, the window's date format.
class CertStore : public ::testing::Test {
 protected:
  // The data root has to be set before a store is opened, or the tests would work outside the
  // temporary folder. The expected expiry texts, such as `01-Mar-2030`, depend on the date format
  // set here.
  void SetUp() override {
    SetMachineDataRoot(FRoot.Path());
    FormatSettings().ShortDateFormat = "dd-mmm-yyyy";
    FKey = NewKey();
  }

  // Adds a self-signed certificate to `store` and returns its thumbprint.
  std::string Add(const CertParams& params, const std::string& store = "MY") {
    // The certificate is encoded and parsed again, because the store takes the program's own
    // certificate type and not an OpenSSL object. The store is opened with false for writing; the
    // tests that only read pass true.
    X509Ptr x = MakeCert(params, FKey.get());
    const Bytes der = Der(x.get());
    OpenSystemStore(store, false)
        ->Add(*TMachineCertificate::Parse(der.data(), der.size()),
              TAddDisposition::ReplaceExisting);
    return Sha1Hex(x.get());
  }

  // Uses EXPECT and not ASSERT, since ASSERT returns without a value and can't stand in a function
  // that returns one.
  TCertList List(const std::string& store = "MY") {
    TCertList list;
    EXPECT_TRUE(ListCertificates(store, &list));
    return list;
  }

  // Certificates land in `stores/<store>/<thumbprint>.cer` and keys in `keys/<thumbprint>.key`
  // below this folder; some tests touch those paths directly.
  TempDir FRoot;
  KeyPtr FKey;
};

// The serial is given most significant byte first. A self-signed certificate is identified by its
// subject and serial, so tests that add several give each its own serial.
CertParams Params(std::vector<std::pair<std::string, std::string>> subject, Bytes serial = {1}) {
  CertParams s;
  s.subject = std::move(subject);
  s.serial = std::move(serial);
  return s;
}

}  // namespace

TEST_F(CertStore, RowsHoldFiveQuotedFieldsAndTheirIdentity) {
  const std::string plain = Add(Params({{"CN", "web01"}}, {0x01, 0x02}));
  const std::string quoted = Add(Params({{"CN", "Say \"hi\", all"}}, {0x03}));
  const std::string empty = Add(Params({}, {0x04}));
  TCertList list = List();
  ASSERT_EQ(list.size(), 3u);
  // Rows are looked up by thumbprint, the fifth field, so the test doesn't depend on their order.
  // The map points into `list`, which must stay unchanged while it is used.
  std::map<std::string, const TCertListItem*> byThumb;
  for (const auto& item : list) {
    const auto fields = SplitCommaText(item.Text);
    ASSERT_EQ(fields.size(), 5u) << item.Text;
    byThumb[fields[4]] = &item;
  }
  // Subject and issuer are the same for self-signed certificates.
  EXPECT_EQ(byThumb.at(plain)->Text,
            "\"web01\",\"web01\",\"01-Mar-2030 12:00:00\",\"0102\",\"" + plain + "\"");
  // Quotes inside a field are doubled in the row and undone by the split, and the comma inside the
  // quotes doesn't start a new field.
  EXPECT_EQ(SplitCommaText(byThumb.at(quoted)->Text)[0], "Say \"hi\", all");
  EXPECT_EQ(byThumb.at(quoted)->Text.rfind("\"Say \"\"hi\"\", all\",", 0), 0u);
  // An empty subject still gives quoted empty fields, so the later fields keep their positions.
  EXPECT_EQ(byThumb.at(empty)->Text.rfind("\"\",\"\",", 0), 0u);

  const CERT_ID& id = *byThumb.at(plain)->Id;
  EXPECT_EQ(id.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
  // The record holds the serial least significant byte first: 01 02 in the certificate is stored
  // as 02 01, while the row shows `0102`.
  EXPECT_EQ(id.IssuerSerialNumber.SerialNumber, (TBytes{0x02, 0x01}));
  auto found = FindCertificateById(*OpenSystemStore("MY", true), id);
  EXPECT_EQ(GetThumbprintText(found.get()), plain);
}

// The text runs from the last stored byte to the first, in groups of two bytes counted from the
// least significant end. Five bytes 01 to 05 therefore give `05 0403 0201`, with the odd byte
// alone in front. Leading zero bytes are kept.
TEST_F(CertStore, SerialNumberText) {
  struct Case {
    TBytes stored;  // least significant first
    const char* text;
  } cases[] = {
      {{0x01, 0x02, 0x03, 0x04, 0x05}, "05 0403 0201"},
      {{0x0A}, "0A"},
      {{0x34, 0x12}, "1234"},
      {{0x01, 0x02, 0x03, 0x04}, "0403 0201"},
      {{0xAB, 0x00}, "00AB"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TCertInfo info;
    info.SerialNumber = c.stored;
    EXPECT_EQ(GetSerialNumberText(info), c.text);
  }
  // A serial with its top bit set keeps the sign byte the encoding carries.
  Add(Params({{"CN", "signed"}}, {0x80, 0x01}));
  // 80 01 is encoded as 00 80 01, three bytes, so the sign byte forms the odd group in front.
  EXPECT_EQ(SplitCommaText(List()[0].Text)[3], "00 8001");
}

TEST_F(CertStore, ExpiryTextIsUtcAndDateOnlyAtMidnight) {
  struct Case {
    const char* notAfter;
    const char* text;
  } cases[] = {
      {"20300301000000Z", "01-Mar-2030"},
      {"20300301000001Z", "01-Mar-2030 00:00:01"},
      {"20301231235959Z", "31-Dec-2030 23:59:59"},
      {"20510615080910Z", "15-Jun-2051 08:09:10"},
  };
  // The value is copied at once because setenv may invalidate the pointer from getenv. Afterwards
  // `oldTz` only tells whether the variable was set.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: any local conversion would show
  tzset();
  for (const auto& c : cases) {
    CertParams s = Params({{"CN", c.notAfter}});
    s.notAfter = c.notAfter;
    X509Ptr x = MakeCert(s, FKey.get());
    const Bytes der = Der(x.get());
    EXPECT_EQ(GetExpiryText(TMachineCertificate::Parse(der.data(), der.size()).get()), c.text);
  }
  // An unset variable is removed again and not set to an empty text, which the C library would not
  // treat as the same thing.
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // No certificate gives an empty text, not an error.
  EXPECT_EQ(GetExpiryText(nullptr), "");
}

// The name is chosen by kind, not by position: CN wins although it stands last in the first row,
// then OU, O and the e-mail address of the subject. The alternative e-mail name comes next, ahead
// of the country.
TEST_F(CertStore, SimpleDisplayNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::vector<std::string> sanEmail;
    const char* name;
  } cases[] = {
      {{{"O", "Org"}, {"OU", "Unit"}, {"CN", "Common"}}, {}, "Common"},
      {{{"O", "Org"}, {"OU", "Unit"}}, {}, "Unit"},
      {{{"C", "DE"}, {"O", "Org"}}, {}, "Org"},
      {{{"C", "DE"}, {"emailAddress", "admin@example.test"}}, {}, "admin@example.test"},
      {{{"C", "DE"}}, {"alt@example.test"}, "alt@example.test"},
      {{{"C", "DE"}, {"L", "Berlin"}}, {}, "DE"},
      {{{"CN", "Zürich ✓"}}, {}, "Zürich ✓"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    CertParams s = Params(c.subject);
    s.sanEmail = c.sanEmail;
    X509Ptr x = MakeCert(s, FKey.get());
    const Bytes der = Der(x.get());
    auto cert = TMachineCertificate::Parse(der.data(), der.size());
    EXPECT_EQ(GetCertNameText(cert.get(), false), c.name);
    // These certificates are self-signed, so the issuer's name equals the subject's. Only the row
    // with an alternative name differs and falls back to its country, `DE`.
    EXPECT_EQ(GetCertNameText(cert.get(), true), c.sanEmail.empty() ? c.name : "DE")
        << "the issuer alternative name is not the subject's";
  }
  // The system's buffer holds 511 characters.
  X509Ptr x = MakeCert(Params({{"O", std::string(600, 'x')}}), FKey.get());
  const Bytes der = Der(x.get());
  EXPECT_EQ(GetCertNameText(TMachineCertificate::Parse(der.data(), der.size()).get(), false).size(),
            511u);
}

// An unknown store and a null list both return false.
TEST_F(CertStore, UnreadableStoreListsNothingAndSaysSo) {
  TCertList list;
  EXPECT_FALSE(ListCertificates("NoSuchStore", &list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(ListCertificates("MY", nullptr));
}

TEST_F(CertStore, EnumSystemStoresEmptiesTheListFirst) {
  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(EnumSystemStores(&list));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "MY");
  EXPECT_EQ(std::count(list.begin(), list.end(), "stale"), 0);
  EXPECT_FALSE(EnumSystemStores(nullptr));
}

// The whole chain goes into the one store named in the call, and the returned hash is that of the
// leaf, which identifies the certificate the key belongs to.
TEST_F(CertStore, InstallPfxChainAddsAllAndReturnsTheLastAdded) {
  Chain ch = MakeChain();
  const std::string file = FRoot / "chain.pfx";
  WriteFile(file,
            MakePfx("pass", ch.leafKey.get(), ch.leaf.get(), {ch.inter.get(), ch.root.get()}));
  const TBytes hash = InstallPFXCertificate(file, "pass", "MY");
  EXPECT_EQ(BytesToHex(hash), Sha1Hex(ch.leaf.get()));
  std::set<std::string> thumbs;
  for (const auto& item : List()) thumbs.insert(SplitCommaText(item.Text)[4]);
  EXPECT_EQ(thumbs, (std::set<std::string>{Sha1Hex(ch.leaf.get()), Sha1Hex(ch.inter.get()),
                                           Sha1Hex(ch.root.get())}));
  // `HasPrivateKey` takes the fixed-size hash type, so the returned bytes are copied over first.
  TSha1Hash h;
  std::copy(hash.begin(), hash.end(), h.begin());
  EXPECT_TRUE(OpenSystemStore("MY", true)->HasPrivateKey(h));
  // Installing the same file again replaces, it does not duplicate.
  InstallPFXCertificate(file, "pass", "MY");
  EXPECT_EQ(List().size(), 3u);
}

TEST_F(CertStore, InstallFailuresRaiseAndTouchNothing) {
  Chain ch = MakeChain();
  const std::string file = FRoot / "leaf.pfx";
  WriteFile(file, MakePfx("right", ch.leafKey.get(), ch.leaf.get(), {ch.root.get()}));
  // The junk file holds a valid certificate, but not in a PFX container, so it must fail as
  // invalid data and not as a wrong password.
  const std::string junk = FRoot / "junk.pfx";
  WriteFile(junk, Der(ch.leaf.get()));
  try {
    InstallPFXCertificate(file, "wrong", "MY");
    ADD_FAILURE() << "no error";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), err::kInvalidPassword);
    EXPECT_STREQ(e.what(),
                 "System Error.  Code: 86.\r\nThe specified network password is not correct");
  }
  EXPECT_EQ(CodeOf([&] { InstallPFXCertificate(junk, "", "MY"); }), err::kInvalidData);
  // The handler for EOSError stands first, so that a system error fails the test instead of being
  // taken for the expected file error by the general handler.
  try {
    InstallPFXCertificate(FRoot / "missing.pfx", "", "MY");
    ADD_FAILURE() << "no error";
  } catch (const EOSError&) {
    ADD_FAILURE() << "a file error is a stream error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + (FRoot / "missing.pfx") +
                                         "\". The system cannot find the file specified");
  }
  EXPECT_TRUE(List().empty());
  // The key folder may be absent or present but empty; a key in it would mean that a failed
  // install left something behind.
  EXPECT_FALSE(fs::exists(FRoot / "keys") && !fs::is_empty(FRoot / "keys"));
}

TEST_F(CertStore, InstallRaisesWhenTheStoreRefusesTheAdd) {
  Chain ch = MakeChain();
  const std::string file = FRoot / "leaf.pfx";
  WriteFile(file, MakePfx("pw", ch.leafKey.get(), ch.leaf.get()));
  // A folder where the certificate's file has to go: the store cannot take it.
  fs::create_directories(FRoot / ("stores/MY/" + Sha1Hex(ch.leaf.get()) + ".cer"));
  // Only the failure itself is required here; the exact code is left open.
  EXPECT_NE(CodeOf([&] { InstallPFXCertificate(file, "pw", "MY"); }), 0u);
  EXPECT_FALSE(fs::exists(FRoot / ("keys/" + Sha1Hex(ch.leaf.get()) + ".key")))
      << "no key stays behind for a certificate that was not added";
}

TEST_F(CertStore, ExportWritesTheDerBytesAndReturnsCodes) {
  X509Ptr x = MakeCert(Params({{"CN", "web01"}}), FKey.get());
  const Bytes der = Der(x.get());
  OpenSystemStore("MY", false)
      ->Add(*TMachineCertificate::Parse(der.data(), der.size()), TAddDisposition::ReplaceExisting);
  TCertList list = List();
  ASSERT_EQ(list.size(), 1u);
  const CERT_ID& id = *list[0].Id;
  const std::string out = FRoot / "web01.cer";
  // The target already exists with other content, so the export has to replace it completely.
  WriteFile(out, {'o', 'l', 'd'});
  EXPECT_EQ(ExportCertificate("MY", id, out), 0u);
  EXPECT_EQ(ReadFile(out), der);
  fs::create_directory(FRoot / "adir");
  // The last two rows fail on the store side but name the good export from above as their target,
  // which lets the final check show that it was not touched.
  struct Case {
    const char* what;
    std::string store, file;
    uint32_t code;
  } cases[] = {
      {"missing folder", "MY", FRoot / "nowhere/web01.cer", err::kPathNotFound},
      {"a folder in the way", "MY", FRoot / "adir", err::kAccessDenied},
      {"store that does not exist", "NoSuchStore", out, err::kFileNotFound},
      {"certificate in another store", "Root", out, err::kCryptNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportCertificate(c.store, id, c.file), c.code) << c.what;
  EXPECT_EQ(ReadFile(out), der) << "a failed export leaves the file as it was";
}

TEST_F(CertStore, DeletedBehindTheListedRow) {
  const std::string a = Add(Params({{"CN", "alpha"}}, {0x0A}));
  Add(Params({{"CN", "beta"}}, {0x0B}));
  TCertList list = List();
  ASSERT_EQ(list.size(), 2u);
  // The order of rows isn't assumed. The size check above makes `list[1]` valid when alpha isn't
  // first.
  const TCertListItem& alpha = SplitCommaText(list[0].Text)[0] == "alpha" ? list[0] : list[1];
  // Another program removes the certificate after the list was filled.
  fs::remove(FRoot / ("stores/MY/" + a + ".cer"));
  // The row keeps its own identity record, so `alpha.Id` stays usable although the certificate is
  // gone. Each function has to report the missing certificate in its own way.
  EXPECT_EQ(DeleteCertificate("MY", *alpha.Id), err::kCryptNotFound);
  EXPECT_EQ(ExportCertificate("MY", *alpha.Id, FRoot / "a.cer"), err::kCryptNotFound);
  EXPECT_EQ(GetSubjectById("MY", *alpha.Id), "");
  EXPECT_TRUE(GetCertificateHashById("MY", *alpha.Id).empty());
  EXPECT_EQ(CodeOf([&] { ShowCertificateById(nullptr, "MY", *alpha.Id); }), err::kCryptNotFound);
}

TEST_F(CertStore, DeleteAndLookUps) {
  const std::string thumb = Add(Params({{"CN", "gone soon"}}));
  TCertList list = List();
  // This refers to the record owned by `list`, so the list must outlive the deletions below.
  const CERT_ID& id = *list[0].Id;
  EXPECT_EQ(GetSubjectById("MY", id), "gone soon");
  EXPECT_EQ(BytesToHex(GetCertificateHashById("MY", id)), thumb);
  EXPECT_EQ(GetSubjectByHash("MY", HexToBytes(thumb)), "gone soon");
  EXPECT_EQ(GetSubjectByHash("Root", HexToBytes(thumb)), "");
  // A store name that contains a path finds nothing, as does an empty hash; neither raises.
  EXPECT_EQ(GetSubjectByHash("../x", HexToBytes(thumb)), "");
  EXPECT_EQ(GetSubjectByHash("MY", TBytes{}), "");
  EXPECT_EQ(DeleteCertificate("NoSuchStore", id) != 0, true);
  EXPECT_EQ(DeleteCertificate("MY", id), 0u);
  EXPECT_TRUE(List().empty());
  // Deleting twice is not a silent success: the second call says that the certificate wasn't
  // found.
  EXPECT_EQ(DeleteCertificate("MY", id), err::kCryptNotFound);
  // A record of another kind than issuer and serial is refused as a bad parameter, before the
  // question of whether a certificate exists.
  CERT_ID bad;
  bad.dwIdChoice = 9;
  EXPECT_EQ(DeleteCertificate("MY", bad), err::kInvalidParameter);
}

// There are few expectations here: the test relies on a leak checker to notice what stays
// allocated. `FreeCertId` takes ownership of the record made with new, including its two blobs.
TEST_F(CertStore, FreeCertIdReleasesAndIgnoresNull) {
  FreeCertId(nullptr);
  auto* id = new CERT_ID;
  id->dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
  id->IssuerSerialNumber.Issuer = TBytes(100, 1);
  id->IssuerSerialNumber.SerialNumber = TBytes(8, 2);
  FreeCertId(id);  // LeakSanitizer sees a leak if the record or a blob stayed
  TCertList list;
  Add(Params({{"CN", "owned"}}));
  ASSERT_TRUE(ListCertificates("MY", &list));
  list.clear();  // the rows release their records
}

TEST_F(CertStore, DialogsGoThroughTheRegisteredInterface) {
  const std::string thumb = Add(Params({{"CN", "shown"}}));
  TCertList list = List();
  // An empty registration removes the dialogs; showing a certificate then raises, although the
  // certificate exists.
  RegisterCertificateDialogs({});
  EXPECT_THROW(ShowCertificateByHash(nullptr, "MY", HexToBytes(thumb)), Exception);

  std::vector<std::string> viewed;
  void* parentSeen = nullptr;
  int picks = 0;
  bool cancel = false;
  TCertificateDialogs d;
  d.View = [&](void* parent, const TMachineCertificate& c, const std::string& store) {
    parentSeen = parent;
    viewed.push_back(c.Thumbprint() + "@" + store);
  };
  // A null result stands for a cancelled dialog. Otherwise the first certificate is picked, and
  // the store holds just one.
  d.Select = [&](const TMachineStore& store) -> TCertificatePtr {
    ++picks;
    if (cancel) return nullptr;
    TCertificatePtr first;
    store.Enumerate([&](TCertificatePtr c) {
      first = std::move(c);
      return false;
    });
    return first;
  };
  RegisterCertificateDialogs(d);
  int parent = 0;
  // The store is named `my` here, but the dialog is handed `MY`, as the expected list below shows.
  ShowCertificateById(&parent, "my", *list[0].Id);
  ShowCertificateByHash(&parent, "MY", HexToBytes(thumb));
  EXPECT_EQ(viewed, (std::vector<std::string>{thumb + "@MY", thumb + "@MY"}));
  EXPECT_EQ(parentSeen, &parent);
  EXPECT_EQ(CodeOf([&] { ShowCertificateByHash(nullptr, "MY", TBytes(20, 0)); }),
            err::kCryptNotFound);

  EXPECT_EQ(SelectCertificate("MY"), thumb);
  cancel = true;
  EXPECT_EQ(SelectCertificate("MY"), "");
  // On cancel the second argument comes back, so a caller can keep its earlier choice; without one
  // the result is empty.
  EXPECT_EQ(SelectCertificate("MY", "kept"), "kept");
  EXPECT_EQ(CodeOf([&] { SelectCertificate("NoSuchStore"); }), err::kFileNotFound);
  // Three selections on `MY` reached the dialog. The one on the unknown store raised before it was
  // opened, or the count would be 4.
  EXPECT_EQ(picks, 3);
  // The registered functions hold references to locals of this test, so they must be removed
  // before it returns.
  RegisterCertificateDialogs({});
}

TEST(DateFormat, FormatsAndReadsBack) {
  // This local hides the file's `fs` alias for std::filesystem within the test.
  TFormatSettings fs;
  fs.ShortDateFormat = "dd-mmm-yyyy";
  std::tm t{};
  // `tm_year` counts from 1900 and `tm_mon` from 0, so this is 15 February 2031. `tm_wday` stays
  // 0, which means Sunday; the expected `Saturday` shows that the weekday is worked out from the
  // date.
  t.tm_year = 2031 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 15;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  // `mm` is the month in a date but the minutes after an hour: `h:mm ampm` gives `7:05 AM`, while
  // `nn` stands for minutes by itself. Single letters are not padded, and quoted text is copied as
  // it is.
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"dd-mmm-yyyy", "15-Feb-2031"},
      {"d/m/yy", "15/2/31"},
      {"yyyy-mm-dd hh:nn:ss", "2031-02-15 07:05:09"},
      {"h:mm ampm", "7:05 AM"},
      {"dddd, mmmm d", "Saturday, February 15"},
      {"'day' d", "day 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, t, fs), c.text) << c.format;
  EXPECT_EQ(DateTimeToStr(t, fs), "15-Feb-2031 07:05:09");
  std::tm back{};
  ASSERT_TRUE(TryStrToDateTime("15-Feb-2031 07:05:09", back, fs));
  // mktime ignores the weekday and day of the year, so the comparison covers the date and time
  // only.
  EXPECT_EQ(std::mktime(&back), std::mktime(&t));
  // `back` still holds 07:05:09 from the call before, so this shows that a text without a time
  // resets the hour to 0.
  ASSERT_TRUE(TryStrToDateTime("01-Mar-2030", back, fs));
  EXPECT_EQ(back.tm_hour, 0);
  EXPECT_EQ(back.tm_mon, 2);
  // In order: nothing at all, a day the month lacks, an unknown month, an hour out of range, and a
  // character left over after a good date.
  for (const char* bad : {"", "31-Feb-2030", "01-Foo-2030", "01-Mar-2030 25:00:00", "01-Mar-2030x"})
    EXPECT_FALSE(TryStrToDateTime(bad, back, fs)) << bad;
}
