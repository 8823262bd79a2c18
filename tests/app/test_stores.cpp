// The certificate store page against real stores in a temporary machine root: tabs, rows,
// sorting, install with its binding, export, delete, properties, the thumbprint, the messages.
#include <sys/wait.h>

#include <QTabBar>
#include <cstdio>

#include "CertificateDialogs.h"
#include "StoreTestSupport.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using kv::TModalResult;
using kv::TMsgDlgType;

// Drives the certificate store page and checks both sides of its actions: what the list, dialogs
// and clipboard show, and which files and bindings are left on disk. Tests put certificates or PFX
// files in place first, because the form reads the stores as it is built. They then queue the
// dialog answers and click, since a dialog takes its answer during the click. A missing
// std::optional answer stands for a cancelled dialog. SelectStore and LastMessage serve the tests
// that switch tabs or read the newest message.
class StorePage : public StoreAppTest {
 protected:
  void SelectStore(kv::TfrmMain& f, const QString& name) {
    // An unknown name leaves the current tab as it is, and the ASSERT below then reports it. That
    // ASSERT ends this helper, not the calling test.
    for (int i = 0; i < f.tcStores->count(); ++i)
      if (f.tcStores->tabText(i) == name) f.tcStores->setCurrentIndex(i);
    ASSERT_EQ(f.tcStores->tabText(f.tcStores->currentIndex()), name);
  }

  QString LastMessage() const {
    // Gives an empty string if no message has come yet, as back() on an empty list is undefined.
    return Dialogs.Messages.empty() ? QString() : Dialogs.Messages.back().Text;
  }
};

}  // namespace

TEST_F(StorePage, TabsAndRowsAtStartUp) {
  // Five serial bytes, an odd number, show how the digits are grouped: in fours from the right, so
  // 0504030201 becomes "05 0403 0201".
  const std::string web = AddCert("web01", "20300301000000Z", {0x05, 0x04, 0x03, 0x02, 0x01});
  AddCert("", "20310101120000Z", {0x07});
  AddCert("in root", "20310101120000Z", {0x08}, "Root");
  kv::TfrmMain& f = Form();
  ASSERT_GE(f.tcStores->count(), 9);
  EXPECT_EQ(f.tcStores->tabText(0), "MY");
  EXPECT_EQ(f.tcStores->currentIndex(), 0);
  ASSERT_EQ(f.lvCerts->Count(), 2);
  const int row = RowOf(f.lvCerts, "web01");
  ASSERT_GE(row, 0);
  kv::TKVListItem* item = f.lvCerts->Item(row);
  // SubItem counts from the second column, so SubItem(3) is the thumbprint that other tests read
  // as column 4.
  EXPECT_EQ(item->SubItem(0), "web01");
  EXPECT_EQ(item->SubItem(1), "01-Mar-2030");
  EXPECT_EQ(item->SubItem(2), "05 0403 0201");
  EXPECT_EQ(item->SubItem(3), QString::fromStdString(web));
  // With two rows, 1 - row is the other one: 0 gives 1 and 1 gives 0.
  EXPECT_EQ(f.lvCerts->Item(1 - row)->Caption(), "") << "a certificate without a subject";
  SelectStore(f, "Root");
  EXPECT_EQ(Column(f.lvCerts, 0), QStringList{"in root"});
  SelectStore(f, "Disallowed");
  EXPECT_EQ(f.lvCerts->Count(), 0);
  EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(StorePage, InstallIntoMyBindsPort446AndRefreshesTheSelectedTab) {
  Chain first = MakeChain("site-one"), second = MakeChain("site-two");
  const QString pfx1 = PfxFile(first, "one.pfx", "pw1"), pfx2 = PfxFile(second, "two.pfx", "");
  kv::TfrmMain& f = Form();
  // The install goes into MY whichever tab is shown. Starting on Root proves that, and that the
  // page stays on this tab.
  SelectStore(f, "Root");
  Dialogs.FileAnswers = {pfx1};
  Dialogs.InputAnswers = {QStringLiteral("pw1")};
  f.btnInstall->click();
  ASSERT_EQ(Dialogs.FileDialogs.size(), 1u);
  EXPECT_EQ(Dialogs.FileDialogs[0].Filter,
            "PKCS12 (PFX) Certificate files (*.pfx)|*.pfx|All Files|*.*");
  EXPECT_EQ(Dialogs.FileDialogs[0].Title, "Select a certificate file");
  ASSERT_EQ(Dialogs.Inputs.size(), 1u);
  EXPECT_EQ(Dialogs.Inputs[0].Caption, "Certificat password");
  EXPECT_EQ(Dialogs.Inputs[0].Prompt, "Password:");
  EXPECT_TRUE(Dialogs.Inputs[0].Masked);
  EXPECT_EQ(LastMessage(), "Certificate installed successfully");
  EXPECT_EQ(f.lvCerts->Count(), 0) << "the Root tab is shown again, refreshed";
  SelectStore(f, "MY");
  // The file brought three certificates into a store that was empty.
  EXPECT_EQ(f.lvCerts->Count(), 3);
  std::vector<std::string> lines = IpBindings();
  ASSERT_EQ(lines.size(), 1u);
  // The line is comma text: address, name, SHA-1 hash, application id and store, in that order.
  auto fields = kv::SplitCommaText(lines[0]);
  EXPECT_EQ(fields[0], "127.0.0.1:446");
  EXPECT_EQ(fields[1], "site-one");
  EXPECT_EQ(fields[2], Sha1Hex(first.leaf.get()));
  EXPECT_EQ(fields[4], "MY");
  // Copied because fields is overwritten by the second install.
  const std::string firstAppId = fields[3];

  // A second file, with an empty password: still one binding, now for its certificate.
  Dialogs.FileAnswers = {pfx2};
  // An empty QString is a given answer, an empty password; std::nullopt would cancel the dialog.
  Dialogs.InputAnswers = {QString()};
  f.btnInstall->click();
  EXPECT_EQ(LastMessage(), "Certificate installed successfully");
  EXPECT_EQ(f.lvCerts->Count(), 6);
  lines = IpBindings();
  // The address and port are the key of a binding, so the second install replaces the first line
  // instead of adding one.
  ASSERT_EQ(lines.size(), 1u);
  fields = kv::SplitCommaText(lines[0]);
  EXPECT_EQ(fields[2], Sha1Hex(second.leaf.get()));
  EXPECT_NE(fields[3], firstAppId) << "every install binds with a new application id";
}

TEST_F(StorePage, InstallFailuresAndCancels) {
  Chain ch = MakeChain();
  const QString pfx = PfxFile(ch, "leaf.pfx", "right");
  kv::TfrmMain& f = Form();
  // Three clicks share these lists. The first stops at the file dialog and asks for no password,
  // which is why two password answers are enough: the second click takes nullopt, the third
  // "wrong".
  Dialogs.FileAnswers = {std::nullopt, pfx, pfx};
  Dialogs.InputAnswers = {std::nullopt, QStringLiteral("wrong")};
  f.btnInstall->click();  // file dialog cancelled
  f.btnInstall->click();  // password cancelled
  EXPECT_TRUE(Dialogs.Messages.empty());
  f.btnInstall->click();  // wrong password
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "System Error.  Code: 86.\r\nThe specified network password is not correct.");
  EXPECT_EQ(f.lvCerts->Count(), 0);
  // A wrong password stops the install before either the store or the bindings change.
  EXPECT_TRUE(IpBindings().empty());
}

// A file without any private key: its certificates go in, the page says that nothing could
// be bound and shows them.
TEST_F(StorePage, InstallingAFileWithoutAKeySaysSoAndShowsItsCertificates) {
  Chain ch = MakeChain("keyless");
  const std::string path = (Temp / "keyless.pfx").string();
  // The null key leaves a file with two certificates, the leaf and the root, which gives the count
  // of 2 below.
  WriteFile(path, MakePfx("pw", nullptr, ch.leaf.get(), {ch.root.get()}));
  kv::TfrmMain& f = Form();
  Dialogs.FileAnswers = {QString::fromStdString(path)};
  Dialogs.InputAnswers = {QStringLiteral("pw")};
  f.btnInstall->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  // A warning and not an error, as the certificates did go in and just the binding was left out.
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "The certificates of the file were installed, but the file held no private key, so "
            "no binding to 127.0.0.1:446 was made.");
  EXPECT_EQ(f.lvCerts->Count(), 2) << "the list shows what was installed";
  EXPECT_TRUE(IpBindings().empty());
}

// A file that asks for 20 million iterations is refused at once with a message that says why;
// nothing is installed and the busy indicator has stopped again.
TEST_F(StorePage, AnOverIteratedFileIsRefusedWithItsReason) {
  Chain ch = MakeChain("slow");
  const std::string path = (Temp / "slow.pfx").string();
  WriteFile(path, MakeOverIteratedPfx(ch.leaf.get(), 0, 20'000'000));
  kv::TfrmMain& f = Form();
  // Starts as true so that the test also fails if no message is shown.
  bool animating = true;
  // Reads the indicator while the message is up. A look after the click could not tell whether it
  // had stopped before the message.
  Dialogs.OnMessage = [&](const auto&) { animating = f.ActivityIndicator1->Animate(); };
  Dialogs.FileAnswers = {QString::fromStdString(path)};
  Dialogs.InputAnswers = {QStringLiteral("pw")};
  f.btnInstall->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "The PKCS#12 file asks for 20000000 iterations of its integrity check; files that ask "
            "for more than 10000000 are refused, as deriving its keys would take far too long.");
  EXPECT_FALSE(animating);
  EXPECT_EQ(f.lvCerts->Count(), 0);
}

TEST_F(StorePage, SortingByEachColumn) {
  // Expiry by date, not text: 20 Feb 2029, 1 Mar 2030, 15 Feb 2031.
  AddCert("ABD", "20300301000000Z", {0x30});
  // The values are picked so that a wrong order shows. By character code the names would run ABD,
  // Zeta, abc; as text the dates would run 01-Mar-2030, 15-Feb-2031, 20-Feb-2029.
  AddCert("abc", "20310215000000Z", {0x10});
  AddCert("Zeta", "20290220000000Z", {0x20});
  kv::TfrmMain& f = Form();
  // The list starts sorted by column 0 ascending (in the store's order): a click on it flips.
  f.lvCerts->ColumnClick(0);
  EXPECT_EQ(Column(f.lvCerts, 0), (QStringList{"Zeta", "ABD", "abc"}));
  // Moves to another column so that the next click on column 0 counts as a change of column, which
  // sorts ascending instead of flipping.
  f.lvCerts->ColumnClick(1);
  f.lvCerts->ColumnClick(0);
  EXPECT_EQ(Column(f.lvCerts, 0), (QStringList{"abc", "ABD", "Zeta"})) << "A-Z without case";
  f.lvCerts->ColumnClick(0);
  EXPECT_EQ(Column(f.lvCerts, 0), (QStringList{"Zeta", "ABD", "abc"})) << "same column: descending";
  f.lvCerts->ColumnClick(2);
  EXPECT_EQ(Column(f.lvCerts, 2), (QStringList{"20-Feb-2029", "01-Mar-2030", "15-Feb-2031"}))
      << "another column: ascending";
  f.lvCerts->ColumnClick(3);
  EXPECT_EQ(Column(f.lvCerts, 3), (QStringList{"10", "20", "30"}));
  f.lvCerts->ColumnClick(4);
  QStringList thumbs = Column(f.lvCerts, 4);
  // Thumbprints depend on the generated key, so the expected order is computed from the column
  // itself.
  QStringList sorted = thumbs;
  sorted.sort();
  EXPECT_EQ(thumbs, sorted);
  EXPECT_EQ(Peer::SortedColumn(f), 4);
  EXPECT_FALSE(Peer::Descending(f));
  // The sort holds over a refill.
  f.lvCerts->ColumnClick(2);
  // This click refills the list, and the order set just before has to survive it.
  f.Label1->click();
  EXPECT_EQ(Column(f.lvCerts, 2), (QStringList{"20-Feb-2029", "01-Mar-2030", "15-Feb-2031"}));
}

TEST_F(StorePage, ExportWritesTheDerBytesOrSaysWhy) {
  CertParams s;
  s.subject = {{"CN", "web01"}};
  X509Ptr x = MakeCert(s, FKey.get());
  const Bytes der = Der(x.get());
  // Adds the certificate directly because the test needs its DER bytes to compare with the
  // exported file.
  kv::TMachineStore::Open("MY", false)
      ->Add(*kv::TMachineCertificate::Parse(der.data(), der.size()),
            kv::TAddDisposition::ReplaceExisting);
  kv::TfrmMain& f = Form();
  f.lvCerts->setItemIndex(0);
  // One answer for each of the two exports. The path is the same: the first fails because the
  // folder "out" does not exist yet, the second works once it has been made.
  Dialogs.FileAnswers = {TempPath("out/web01.cer"), TempPath("out/web01.cer")};
  f.btnExport->click();
  ASSERT_EQ(Dialogs.FileDialogs.size(), 1u);
  EXPECT_EQ(Dialogs.FileDialogs[0].FileName, "web01.cer");
  EXPECT_EQ(Dialogs.FileDialogs[0].Title, "Save Certificate As");
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Certificate could not be exported: The system cannot find the path specified");
  fs::create_directories(Temp / "out");
  // The menu entry runs the same export as the button.
  f.Export1->trigger();
  EXPECT_EQ(Dialogs.Messages.back().Text, "Certificate exported successfully");
  EXPECT_EQ(ReadFile((Temp / "out/web01.cer").string()), der);
}

namespace {

// What `command` prints (stdout and stderr) and its exit code.
std::pair<std::string, int> RunShell(const std::string& command) {
  std::string out;
  // The parentheses make the redirections cover the whole command, even one with several parts.
  // Input comes from /dev/null so that a program that reads it gets end of file instead of
  // waiting.
  FILE* p = ::popen(("(" + command + ") </dev/null 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now. pclose waits for the shell and returns its wait
  // status, which is not yet the exit code.
  const int status = ::pclose(p);
  // A command ended by a signal has no exit code and is reported as -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// The save dialog offers DER first (the default) and Base64 PEM; the PEM choice or a ".pem"
// name gives PEM. openssl reads each file back as the certificate of the row.
TEST_F(StorePage, ExportAsDerOrPemAsChosenReadBackByOpenssl) {
  const std::string thumb = AddCert("web01");
  kv::TfrmMain& f = Form();
  f.lvCerts->setItemIndex(0);
  // The rows cover choice and name against each other. "chosen.cer" becomes PEM through filter 2
  // despite its name, and "der-choice-pem-name.PEM" becomes PEM through its name, in capitals too,
  // despite filter 1.
  struct Case {
    int filter;  // 0: as offered
    const char* name;
    bool pem;
  } cases[] = {{0, "default.cer", false},
               {2, "chosen.cer", true},
               {0, "named.pem", true},
               {1, "der-choice-pem-name.PEM", true},
               {3, "all-files.crt", false}};
  std::string fingerprint;  // "SHA1 Fingerprint=AB:CD:..." as openssl prints it
  // Takes two hex digits at a time and puts a colon before each pair but the first: "0a1b" becomes
  // "0A:1B".
  for (size_t i = 0; i < thumb.size(); i += 2)
    fingerprint +=
        (i ? ":" : "") + QString::fromStdString(thumb.substr(i, 2)).toUpper().toStdString();
  for (const auto& c : cases) {
    const QString out = TempPath(c.name);
    Dialogs.FileAnswers = {out};
    // With 0 no answer is queued, so the dialog keeps the filter the page offered.
    if (c.filter) Dialogs.FilterAnswers = {c.filter};
    f.btnExport->click();
    ASSERT_EQ(Dialogs.Messages.back().Text, "Certificate exported successfully") << c.name;
    // This is the filter the page offered, not the one answered, so it stays 1 in every case.
    EXPECT_EQ(Dialogs.FileDialogs.back().FilterIndex, 1) << "DER is offered first";
    EXPECT_EQ(Dialogs.FileDialogs.back().Filter,
              "DER encoded binary X.509 (*.cer)|*.cer|Base-64 encoded X.509 (*.pem)|*.pem|"
              "All Files|*.*");
    const Bytes data = ReadFile(out.toStdString());
    const std::string text(data.begin(), data.end());
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with the PEM header.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0) == 0, c.pem) << c.name;
    // openssl is told the expected encoding, so its exit code is a second check of the format.
    const auto [printed, rc] =
        RunShell(std::string("openssl x509 -noout -fingerprint -sha1 -inform ") +
                 (c.pem ? "PEM" : "DER") + " -in '" + out.toStdString() + "'");
    EXPECT_EQ(rc, 0) << c.name << ": " << printed;
    // Matching from "=" on leaves out the label before it, whose spelling may differ between
    // openssl builds.
    EXPECT_NE(printed.find("=" + fingerprint), std::string::npos) << c.name << ": " << printed;
  }
}

TEST_F(StorePage, DeleteAsksAndRemovesOnlyOnYes) {
  const std::string web = AddCert("web01", "20300301120000Z", {0x01});
  AddCert("", "20300301120000Z", {0x02});
  kv::TfrmMain& f = Form();
  // The store keeps a certificate in a file named after its thumbprint, so a delete can be checked
  // on disk.
  const std::string file = Env.MachineDataDir + "/stores/MY/" + web + ".cer";
  f.lvCerts->setItemIndex(RowOf(f.lvCerts, "web01"));
  Dialogs.Answers = {TModalResult::mrNo};
  f.btnDelete->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Are you sure you want to delete \"web01\" certificate?\r\n"
            "This operation can''t be undone.");
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtConfirmation);
  // No is the default, so pressing Enter by habit deletes nothing.
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, kv::mbNo);
  EXPECT_EQ(f.lvCerts->Count(), 2);
  EXPECT_TRUE(fs::exists(file));

  Dialogs.Answers = {TModalResult::mrYes};
  // The menu entry has to ask and delete just as the button does.
  f.Delete1->trigger();
  EXPECT_EQ(f.lvCerts->Count(), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Dialogs.Messages.size(), 2u) << "a delete that worked says nothing more";

  // Without a subject the text names the "selected certificate".
  f.lvCerts->setItemIndex(0);
  Dialogs.Answers = {TModalResult::mrNo};
  f.btnDelete->click();
  EXPECT_EQ(Dialogs.Messages.back().Text,
            "Are you sure you want to delete selected certificate certificate?\r\n"
            "This operation can''t be undone.");
}

TEST_F(StorePage, DeletingWhatAnotherProgramRemovedKeepsTheRow) {
  const std::string web = AddCert("web01");
  kv::TfrmMain& f = Form();
  // Removed after the form was built, so the list still has a row with no file behind it.
  fs::remove(Env.MachineDataDir + "/stores/MY/" + web + ".cer");
  f.lvCerts->setItemIndex(0);
  Dialogs.Answers = {TModalResult::mrYes};
  f.btnDelete->click();
  EXPECT_EQ(Dialogs.Messages.back().Type, TMsgDlgType::mtError);
  EXPECT_EQ(Dialogs.Messages.back().Text,
            "Certificate could not be deleted: Cannot find object or property");
  // The failed delete leaves the list as it was, so the stale row is still there for the next
  // step.
  EXPECT_EQ(f.lvCerts->Count(), 1);
  // Its properties raise the same not-found error.
  f.btnProperties->click();
  // The code is the signed 32-bit form of 0x80092004: 2148081668 - 4294967296 = -2146885628.
  EXPECT_EQ(Dialogs.Messages.back().Text,
            "System Error.  Code: -2146885628.\r\nCannot find object or property.");
}

TEST_F(StorePage, EveryActionNeedsASelection) {
  AddCert("web01");
  kv::TfrmMain& f = Form();
  // Index -1 clears the selection, so the four actions below have no row to work on.
  f.lvCerts->setItemIndex(-1);
  f.btnExport->click();
  f.btnDelete->click();
  f.btnProperties->click();
  f.CopyThubmnailtoClipboard1->trigger();
  // One message for each action in the order of the calls; properties and the thumbprint copy
  // share the same text.
  EXPECT_EQ(Dialogs.MessageTexts(),
            (QStringList{"Plese select one certificate to export",
                         "Plese select one certificate to delete", "Plese select one certificate",
                         "Plese select one certificate"}));
  EXPECT_EQ(f.lvCerts->Count(), 1);
  EXPECT_TRUE(Dialogs.Clipboard.isEmpty());
}

TEST_F(StorePage, CopyThumbprintAndProperties) {
  const std::string web = AddCert("web01");
  kv::TfrmMain& f = Form();
  // Starts on another page to show that copying the thumbprint brings the store page to the front.
  f.pcMain->setCurrentIndex(kv::pgAbout);
  f.lvCerts->setItemIndex(0);
  f.CopyThubmnailtoClipboard1->trigger();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgStores);
  EXPECT_EQ(Dialogs.Clipboard, QString::fromStdString(web));
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"Certificate thumbprint copied to clipboard"});

  // Stays empty unless the viewer really opens, so a missing dialog fails the check at the end.
  QString shownSubject;
  // Runs in place of the user while the dialog is open. It has to be queued before the trigger,
  // and its return value is the dialog's result.
  Dialogs.ModalAnswers.push_back([&](QDialog& d) {
    // Gives null for a different kind of dialog, which leaves shownSubject empty.
    auto* viewer = qobject_cast<kv::TKVCertificateViewer*>(&d);
    if (viewer) shownSubject = viewer->IssuedTo->text();
    return int(QDialog::Accepted);
  });
  f.miProperties->trigger();
  EXPECT_EQ(shownSubject, "web01");
}

// Two certificates with one issuer and serial (self-signed, serial 01, as regenerating a
// certificate for one host makes them): every row action acts on its own row's certificate.
TEST_F(StorePage, TwinRowsWithOneIssuerAndSerialActOnTheirOwnCertificate) {
  // The bound twin: installed with its private key.
  KeyPtr boundKey = NewKey();
  CertParams s;
  s.subject = {{"CN", "twin"}};
  // The twins end on different dates, 2030 and 2031. That makes their bytes and so their
  // thumbprints differ, although subject and serial match.
  s.notAfter = "20300301120000Z";
  X509Ptr bound = MakeCert(s, boundKey.get());
  const std::string pfx = (Temp / "bound.pfx").string();
  WriteFile(pfx, MakePfx("pw", boundKey.get(), bound.get()));
  kv::InstallPFXCertificate(pfx, "pw", "MY");
  const std::string boundThumb = Sha1Hex(bound.get());
  // The second twin goes in without a private key, so just the first has a file in the keys
  // folder.
  const std::string other = AddCert("twin", "20310101120000Z", {0x01});
  kv::TfrmMain& f = Form();
  ASSERT_EQ(f.lvCerts->Count(), 2);
  fs::create_directories(Temp / "out");
  for (const std::string& thumb : {boundThumb, other}) {
    // Looks in column 4, the thumbprint, as subject and serial would fit both rows.
    const int row = RowOf(f.lvCerts, QString::fromStdString(thumb), 4);
    ASSERT_GE(row, 0);
    f.lvCerts->setItemIndex(row);
    f.CopyThubmnailtoClipboard1->trigger();
    EXPECT_EQ(Dialogs.Clipboard, QString::fromStdString(thumb));
    const QString out = TempPath("out/" + thumb + ".cer");
    Dialogs.FileAnswers = {out};
    f.btnExport->click();
    EXPECT_EQ(Dialogs.Messages.back().Text, "Certificate exported successfully");
    // The store file holds the same bytes as the export, so a mix-up of the twins would show here.
    EXPECT_EQ(ReadFile(out.toStdString()),
              ReadFile(Env.MachineDataDir + "/stores/MY/" + thumb + ".cer"));
    QString shown;
    Dialogs.ModalAnswers.push_back([&](QDialog& d) {
      if (auto* viewer = qobject_cast<kv::TKVCertificateViewer*>(&d)) shown = viewer->Sha1->text();
      return int(QDialog::Accepted);
    });
    f.btnProperties->click();
    // The viewer separates the digits and may use capitals, while the stored thumbprint is plain
    // lower case.
    shown.remove(QLatin1Char(':')).remove(QLatin1Char(' '));
    EXPECT_EQ(shown.toLower().toStdString(), thumb);
  }
  // Deleting the unbound twin leaves the bound one and its key.
  f.lvCerts->setItemIndex(RowOf(f.lvCerts, QString::fromStdString(other), 4));
  Dialogs.Answers = {TModalResult::mrYes};
  f.btnDelete->click();
  EXPECT_EQ(Column(f.lvCerts, 4), QStringList{QString::fromStdString(boundThumb)});
  EXPECT_FALSE(fs::exists(Env.MachineDataDir + "/stores/MY/" + other + ".cer"));
  EXPECT_TRUE(fs::exists(Env.MachineDataDir + "/stores/MY/" + boundThumb + ".cer"));
  // The key file is named after the thumbprint too, so deleting the other twin must not touch it.
  EXPECT_TRUE(fs::exists(Env.MachineDataDir + "/keys/" + boundThumb + ".key"));
}

TEST_F(StorePage, ExpiringRowsAreMarkedWithTheDaysLeft) {
  // The extra hour gives the test time to run: a few seconds later there are still 10 whole days
  // left.
  AddCert("soon", TimeFromNow(10 * 86400 + 3600), {0x01});
  // Days are rounded down, also below zero: -2 days and 1 hour is about -2.04, which becomes -3
  // and so "Expired 3 days ago".
  AddCert("gone", TimeFromNow(-2 * 86400 - 3600), {0x02});
  AddCert("fine", TimeFromNow(200 * 86400 + 3600), {0x03});
  kv::TfrmMain& f = Form();
  struct Case {
    const char* subject;
    const char* tip;
    bool coloured;
  } cases[] = {{"soon", "10 days left", true},
               {"gone", "Expired 3 days ago", true},
               {"fine", "200 days left", false}};
  QColor soonBack, goneBack;
  for (const auto& c : cases) {
    kv::TKVListItem* item = f.lvCerts->Item(RowOf(f.lvCerts, c.subject));
    ASSERT_NE(item, nullptr) << c.subject;
    EXPECT_EQ(item->toolTip(0), c.tip) << c.subject;
    // The same tip is expected on the last column, so pointing at the thumbprint tells the days
    // left as well.
    EXPECT_EQ(item->toolTip(4), c.tip) << c.subject;
    // A brush style other than NoBrush means that the row was given a background colour.
    EXPECT_EQ(item->background(0).style() != Qt::NoBrush, c.coloured) << c.subject;
    if (std::string(c.subject) == "soon") soonBack = item->background(0).color();
    if (std::string(c.subject) == "gone") goneBack = item->background(0).color();
  }
  EXPECT_NE(soonBack, goneBack) << "warning and error colours differ";
  // The days left appear as tooltip and colour and add no column, so the column numbers used by
  // the sorting stay valid.
  EXPECT_EQ(f.lvCerts->columnCount(), 5) << "the columns stay as they are";
}

}  // namespace kvtest
