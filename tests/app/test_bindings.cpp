// The SSL binding pages against a real binding table and real stores in a temporary machine
// root: the list and its order, sorting, adding with each check, deleting, the certificate.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>

#include "CertificateDialogs.h"
#include "KVGuid.h"
#include "StoreTestSupport.h"

namespace kvtest {

namespace {

namespace fs = std::filesystem;
using kv::TModalResult;
using kv::TMsgDlgType;

// These tests work the main window's binding pages as a user would, setting its widgets and
// clicking its buttons, then compare the list, the messages and the binding table. SetUp installs
// two certificates for the tests that use BindingPages; a test then binds either directly through
// kv::BindCertificate or through the add page. The list is a snapshot of the table, so a direct
// change shows after the page is opened again. Answers for questions, files and modal dialogs are
// queued on Dialogs before the click that uses them, and messages are collected there for
// checking.
const char kApp[] = "{4DC3E181-E14B-4A21-B022-59FC669B0914}";

class BindingPages : public StoreAppTest {
 protected:
  // The two hashes returned by the installs serve twice: as bytes they are what the tests bind,
  // and through Thumb they are the text expected in the list and the thumbprint field.
  void SetUp() override {
    StoreAppTest::SetUp();
    // Two installed certificates with their keys.
    A = MakeChain("web01");
    B = MakeChain("shop");
    // The password must match the one PfxFile packed the file with, and "MY" must match the store
    // name given to the later BindCertificate calls.
    HashA = kv::InstallPFXCertificate(PfxFile(A, "a.pfx", "pw").toStdString(), "pw", "MY");
    HashB = kv::InstallPFXCertificate(PfxFile(B, "b.pfx", "pw").toStdString(), "pw", "MY");
    App = kv::StringToGUID(kApp);
  }

  // Fills the form without submitting it; the caller clicks Button7. Here kind is the combo box
  // index, 0 for a host name and 1 for an IP address. That is not the numbering in a list row's
  // Data, where 1 is a host name and 2 an IP address.
  void FillAddPage(kv::TfrmMain& f, int kind, const QString& address, const QString& port,
                   const QString& thumb, const QString& appId) {
    f.cbIpOrHostName->setCurrentIndex(kind);
    f.edtIpAddrOrHostName->setText(address);
    f.edtPortNumber->setText(port);
    f.edtThumbprint->setText(thumb);
    f.edtAppId->setText(appId);
  }

  QString Thumb(const kv::TBytes& h) { return QString::fromStdString(kv::BytesToHex(h)); }

  Chain A, B;
  kv::TBytes HashA, HashB;
  kv::TGUID App;
};

}  // namespace

TEST_F(BindingPages, HostNameBindingsFirstEachGroupReversed) {
  kv::BindCertificate("10.0.0.1:443", HashA, App, "MY");
  kv::BindCertificate("[::]:443", HashB, App, "MY");
  kv::BindCertificate("one.example.test", 443, HashA, "MY", App);
  kv::BindCertificate("two.example.test", 8443, HashB, "MY", App);
  kv::TfrmMain& f = Form();
  EXPECT_EQ(f.lvBindings->Count(), 0) << "listed when the page is shown, not at start";
  f.btnSslBinding->click();
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"two.example.test:8443", "one.example.test:443",
                                                  "[::]:443", "10.0.0.1:443"}));
  // The second column names the certificate, which follows the hash each row was bound with: two
  // has HashB and so "shop", one has HashA and so "web01", and likewise for the IP rows.
  EXPECT_EQ(Column(f.lvBindings, 1), (QStringList{"shop", "web01", "shop", "web01"}));
  // SubItem counts from 0 after the caption, so SubItem(1) is the text of column 2. The order is
  // certificate name, thumbprint, application ID, store name.
  EXPECT_EQ(f.lvBindings->Item(0)->SubItem(1), Thumb(HashB));
  EXPECT_EQ(f.lvBindings->Item(0)->SubItem(2), kApp);
  EXPECT_EQ(f.lvBindings->Item(0)->SubItem(3), "MY");
  // Data must hold exactly an int, since std::any_cast throws for another type. Deleting and
  // requesting a certificate treat the two kinds of row differently, so a new kind needs its own
  // number.
  const int kinds[] = {1, 1, 2, 2};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::any_cast<int>(f.lvBindings->Item(i)->Data), kinds[i]) << i;

  // Without host-name support only the IP bindings are listed.
  Peer::FIsWin81(f) = false;
  // The flag is changed after the window exists, so the page has to be opened again for the list
  // to follow it. The IP group keeps its reversed order.
  f.btnSslBinding->click();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgBindings);
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"[::]:443", "10.0.0.1:443"}));
}

// The application IDs are given out so that their order differs from both the addresses' order and
// the order of binding; a sort by the wrong column would not give the expected rows.
TEST_F(BindingPages, SortingByTheApplicationIdColumn) {
  kv::BindCertificate("10.0.0.1:443", HashA,
                      kv::StringToGUID("{CCCCCCCC-0000-0000-0000-000000000000}"), "MY");
  kv::BindCertificate("10.0.0.2:443", HashA,
                      kv::StringToGUID("{AAAAAAAA-0000-0000-0000-000000000000}"), "MY");
  kv::BindCertificate("10.0.0.3:443", HashA,
                      kv::StringToGUID("{BBBBBBBB-0000-0000-0000-000000000000}"), "MY");
  kv::TfrmMain& f = Form();
  f.btnSslBinding->click();
  f.lvCerts->ColumnClick(2);  // the certificate list's sort column does not matter here
  f.lvBindings->ColumnClick(3);
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"10.0.0.2:443", "10.0.0.3:443", "10.0.0.1:443"}));
  // A second click on the same column turns the order round.
  f.lvBindings->ColumnClick(3);
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"10.0.0.1:443", "10.0.0.3:443", "10.0.0.2:443"}));
  // Changing to another column starts ascending again, although the last sort was descending.
  f.lvBindings->ColumnClick(0);
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"10.0.0.1:443", "10.0.0.2:443", "10.0.0.3:443"}));
}

TEST_F(BindingPages, AddByIpAndByHostName) {
  kv::TfrmMain& f = Form();
  f.MenuItem1->trigger();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgAddBinding);
  FillAddPage(f, 1, " 192.168.1.10 ", "443", Thumb(HashA), kApp);
  f.Button7->click();
  // An IPv6 address is typed without brackets and gets them when the port is joined on, giving
  // "[::1]:8443". Without them the port could not be told from the address.
  FillAddPage(f, 1, "::1", "8443", Thumb(HashB), kApp);
  f.Button7->click();
  // Ports 1 and 65535 are the ends of the accepted range; AddRefusals tries 0 and 65536, the
  // values just outside it. The same name on two ports also makes two separate bindings.
  FillAddPage(f, 0, "www.example.test", "1", Thumb(HashB), kApp);
  f.Button7->click();
  FillAddPage(f, 0, "www.example.test", "65535", Thumb(HashB), kApp);
  f.Button7->click();
  EXPECT_EQ(Dialogs.MessageTexts(),
            (QStringList{"Binding successfully added.", "Binding successfully added.",
                         "Binding successfully added.", "Binding successfully added."}));
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgAddBinding) << "the page stays on the form";
  // The link fills the list by itself; btnSslBinding is not clicked in this test.
  f.Label2->click();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgBindings);
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"www.example.test:65535", "www.example.test:1",
                                                  "[::1]:8443", "192.168.1.10:443"}));
}

// Every case differs from a good form in one field, so the message shows which check refused it.
// Blanks count as empty, as the address and application ID cases show.
TEST_F(BindingPages, AddRefusals) {
  kv::TfrmMain& f = Form();
  const QString ta = Thumb(HashA);
  // The root of chain A is itself in "MY", as the picker test's count shows, so this case is about
  // a certificate that is present but cannot be bound, not about one that is absent.
  kv::TBytes caHash = Sha1(A.root.get());
  // The first eight cases are turned down for the form's own text: empty fields, the port and the
  // GUID. In the last three the form is filled in properly and the error text comes from the
  // attempt to bind.
  struct Case {
    int kind;
    QString address, port, thumb, appId;
    QString message;
  } cases[] = {
      {1, "  ", "443", ta, kApp, "IP Address or Host Name must be informed."},
      {1, "10.0.0.1", "", ta, kApp, "Port Number must be informed."},
      {1, "10.0.0.1", "443", "", kApp, "Certificate Thumbprint must be informed."},
      {1, "10.0.0.1", "443", ta, " ", "Application ID must be informed."},
      {1, "10.0.0.1", "0", ta, kApp, "Port numer is not valid."},
      {1, "10.0.0.1", "65536", ta, kApp, "Port numer is not valid."},
      {1, "10.0.0.1", "https", ta, kApp, "Port numer is not valid."},
      {1, "10.0.0.1", "443", ta, "4DC3E181-E14B-4A21-B022-59FC669B0914",
       "'4DC3E181-E14B-4A21-B022-59FC669B0914' is not a valid GUID value."},
      {1, "10.0.0.1", "443", Thumb(caHash), kApp,
       "BindCertificate failed: Certificate is invalid."},
      {1, "10.0.0.1", "443", "abc", kApp,
       "BindCertificate failed: At least one parameter is invalid."},
      {1, "not-an-address", "443", ta, kApp,
       "System Error.  Code: 10022.\r\nAn invalid argument was supplied."},
  };
  for (const auto& c : cases) {
    // Clearing first makes the count of one below belong to this case alone.
    Dialogs.Messages.clear();
    FillAddPage(f, c.kind, c.address, c.port, c.thumb, c.appId);
    f.Button7->click();
    // ASSERT rather than EXPECT, because Messages[0] is read next and must exist.
    ASSERT_EQ(Dialogs.Messages.size(), 1u) << c.message.toStdString();
    EXPECT_EQ(Dialogs.Messages[0].Text, c.message);
    EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
  }
  // A refused attempt must leave nothing behind in the table. IP bindings are enough to look at,
  // since the cases all use kind 1.
  EXPECT_TRUE(IpBindings().empty());
}

TEST_F(BindingPages, ThePickerAndTheNewApplicationId) {
  kv::TfrmMain& f = Form();
  f.btnAddBinding->click();
  f.edtAppId->RightButton()->trigger();
  const QString id = f.edtAppId->text();
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(id.size(), 38);
  EXPECT_TRUE(id.startsWith('{') && id.endsWith('}'));
  EXPECT_EQ(id, id.toUpper());
  kv::TGUID g;
  EXPECT_TRUE(kv::TryStringToGUID(id.toStdString(), g));
  // Pressing the button again replaces the ID already in the field with a new one.
  f.edtAppId->RightButton()->trigger();
  EXPECT_NE(f.edtAppId->text(), id);

  // The picker lists "MY"; the thumbprint it gives is the one the store page shows.
  QStringList listed;
  // The function runs later, inside the trigger call that opens the picker. It captures by
  // reference, so listed has to outlive that call.
  Dialogs.ModalAnswers.push_back([&](QDialog& d) {
    auto* picker = qobject_cast<kv::TKVCertificatePicker*>(&d);
    // For any other dialog the answer is a cancel, so the field stays as it was and the thumbprint
    // check below fails cleanly instead of using a null pointer.
    if (!picker) return int(QDialog::Rejected);
    for (int i = 0; i < picker->List->topLevelItemCount(); ++i)
      listed << picker->List->topLevelItem(i)->text(0);
    for (int i = 0; i < picker->List->topLevelItemCount(); ++i)
      if (picker->List->topLevelItem(i)->text(0) == "shop")
        picker->List->setCurrentItem(picker->List->topLevelItem(i));
    return int(QDialog::Accepted);
  });
  // Answers are used in the order they were queued, so this one is for the second opening of the
  // picker.
  Dialogs.ModalAnswers.push_back([](QDialog&) { return int(QDialog::Rejected); });
  f.edtThumbprint->RightButton()->trigger();
  EXPECT_EQ(f.edtThumbprint->text(), Thumb(HashB));
  EXPECT_EQ(f.edtThumbprint->text(), f.lvCerts->Item(RowOf(f.lvCerts, "shop"))->SubItem(3));
  // Two chains of root, intermediate and leaf make 6 rows; the picker does not hide the CA
  // certificates.
  EXPECT_EQ(listed.size(), 6) << "both chains are in MY";
  f.edtThumbprint->RightButton()->trigger();  // cancelled: the field keeps its text
  EXPECT_EQ(f.edtThumbprint->text(), Thumb(HashB));
}

// The bindings come in pairs that are easy to mix up: one name on two ports, and the IPv4 and IPv6
// wildcards on one port. A delete that compared less than the whole caption could remove the wrong
// one.
TEST_F(BindingPages, DeleteHostRowOn8443AndTheIpv6Wildcard) {
  kv::BindCertificate("www.example.test", 8443, HashA, "MY", App);
  kv::BindCertificate("www.example.test", 443, HashA, "MY", App);
  kv::BindCertificate("[::]:443", HashB, App, "MY");
  kv::BindCertificate("0.0.0.0:443", HashB, App, "MY");
  kv::TfrmMain& f = Form();
  f.btnSslBinding->click();
  f.lvBindings->setItemIndex(RowOf(f.lvBindings, "www.example.test:8443"));
  // The No belongs to the button and the Yes to the menu item. The row stays selected after the
  // No, so the menu item acts on it without a new selection.
  Dialogs.Answers = {TModalResult::mrNo, TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(Dialogs.Messages[0].Text,
            "Are you sure you want to delete \"www.example.test:8443\" binding?\r\n"
            "This operation can''t be undone.");
  // The default button is No, so pressing Enter by habit does not delete.
  EXPECT_EQ(Dialogs.Messages[0].DefaultButton, kv::mbNo);
  EXPECT_EQ(f.lvBindings->Count(), 4);
  f.MenuItem3->trigger();
  EXPECT_EQ(Column(f.lvBindings, 0),
            (QStringList{"www.example.test:443", "0.0.0.0:443", "[::]:443"}));

  f.lvBindings->setItemIndex(RowOf(f.lvBindings, "[::]:443"));
  Dialogs.Answers = {TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"www.example.test:443", "0.0.0.0:443"}));
  // IpBindings leaves out host names, so one line is expected here although the list still shows
  // two rows.
  std::vector<std::string> lines = IpBindings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(kv::SplitCommaText(lines[0])[0], "0.0.0.0:443");

  // With nothing selected the click ends in a message and asks nothing, so no answer is queued.
  f.lvBindings->setItemIndex(-1);
  f.btnDeleteBinding->click();
  EXPECT_EQ(Dialogs.Messages.back().Text, "Please select a binding to delete.");
}

TEST_F(BindingPages, HostRowWithoutAPortAndARefusedDelete) {
  kv::BindCertificate("10.0.0.1:443", HashA, App, "MY");
  kv::TfrmMain& f = Form();
  f.btnSslBinding->click();
  // A host-name row whose caption has no port: only what a changed table could show.
  kv::TKVListItem* odd = f.lvBindings->AddItem("noport", {"", Thumb(HashA), kApp, "MY"});
  // Marks the row as a host name, which sends the delete down the path that must take the port
  // from the caption.
  odd->Data = 1;
  f.lvBindings->setItemIndex(f.lvBindings->Count() - 1);
  // One Yes for each of the two deletes; both fail after the question has been answered.
  Dialogs.Answers = {TModalResult::mrYes, TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(Dialogs.Messages.back().Text, "Port can't be extracted from binding information");
  EXPECT_EQ(Dialogs.Messages.back().Type, TMsgDlgType::mtError);
  // An IP row that is no longer bound: the refusal is shown and the list is not reloaded.
  kv::UnbindCertificate("10.0.0.1:443", HashA, "MY");
  // The row was listed before the direct unbind above and is still there, because the window does
  // not watch the table.
  f.lvBindings->setItemIndex(RowOf(f.lvBindings, "10.0.0.1:443"));
  f.btnDeleteBinding->click();
  EXPECT_EQ(Dialogs.Messages.back().Text,
            "System Error.  Code: 2.\r\nThe system cannot find the file specified.");
  // The real row and the added one. A reload would have dropped both, as neither is in the table
  // any more.
  EXPECT_EQ(f.lvBindings->Count(), 2);
}

TEST_F(BindingPages, ShowABindingsCertificate) {
  kv::BindCertificate("10.0.0.1:443", HashA, App, "MY");
  kv::TfrmMain& f = Form();
  f.btnSslBinding->click();
  f.lvBindings->setItemIndex(-1);
  f.ShowCertificate1->trigger();
  EXPECT_EQ(Dialogs.MessageTexts(), QStringList{"No binding is selected"});
  QString shown;
  // Reads the thumbprint from the viewer while it is open, since the dialog is not available to
  // the test afterwards.
  Dialogs.ModalAnswers.push_back([&](QDialog& d) {
    if (auto* v = qobject_cast<kv::TKVCertificateViewer*>(&d)) shown = v->Sha1->text();
    return int(QDialog::Accepted);
  });
  f.lvBindings->setItemIndex(0);
  f.ShowCertificate1->trigger();
  EXPECT_EQ(shown, Thumb(HashA));
  // A row without a store name shows nothing.
  f.lvBindings->Item(0)->setText(4, QString());
  // The row still has its thumbprint, but a certificate is looked up by store and thumbprint
  // together.
  f.ShowCertificate1->trigger();
}

TEST_F(BindingPages, HostNamesNeedTheNewerSystem) {
  kv::TfrmMain& f = Form();
  Peer::FIsWin81(f) = false;
  f.cbIpOrHostName->setCurrentIndex(0);
  // The handler is called directly after the index is set, and the pair must produce exactly one
  // message.
  f.cbIpOrHostNameChange();
  EXPECT_EQ(Dialogs.MessageTexts(),
            QStringList{"Only Windows 8.1/2016 and newer support host name binding"});
  // The refused choice is put back to the IP address, so the form is not left on a kind that
  // cannot be bound.
  EXPECT_EQ(f.cbIpOrHostName->currentIndex(), 1);
  Peer::FIsWin81(f) = true;
  f.cbIpOrHostName->setCurrentIndex(0);
  f.cbIpOrHostNameChange();
  EXPECT_EQ(f.cbIpOrHostName->currentIndex(), 0);
  // Still the one message from before: the permitted choice adds none.
  EXPECT_EQ(Dialogs.Messages.size(), 1u);
}

TEST_F(BindingPages, TheAddPagesLinksLeadBackToAFreshList) {
  kv::TfrmMain& f = Form();
  EXPECT_EQ(f.lvBindings->Count(), 0);
  f.btnAddBinding->click();
  kv::BindCertificate("10.0.0.9:443", HashA, App, "MY");  // bound meanwhile
  // Leaving the add page reads the table again, so the binding made in the meantime appears.
  f.Button8->click();
  EXPECT_EQ(f.pcMain->currentIndex(), kv::pgBindings);
  EXPECT_EQ(Column(f.lvBindings, 0), QStringList{"10.0.0.9:443"});
}

}  // namespace kvtest

namespace kvtest {

// What an administrator does in one sitting: install a PFX, find it in "MY", view it, export
// it, copy its thumbprint, bind it from the picker, see both bindings, delete one.
TEST_F(StoreAppTest, InstallViewExportCopyBindAndDelete) {
  Chain ch = MakeChain("portal.example.test");
  const QString pfx = PfxFile(ch, "portal.pfx", "s3cret");
  kv::TfrmMain& f = Form();
  // Installing asks for a file and then for its password; both answers must be in place before the
  // click.
  Dialogs.FileAnswers = {pfx};
  Dialogs.InputAnswers = {QStringLiteral("s3cret")};
  f.btnInstall->click();
  const int row = RowOf(f.lvCerts, "portal.example.test");
  // The row is used as an index from here on, so the test stops if the certificate was not found.
  ASSERT_GE(row, 0);
  const QString thumb = f.lvCerts->Item(row)->SubItem(3);
  EXPECT_EQ(thumb, QString::fromStdString(Sha1Hex(ch.leaf.get())));

  f.lvCerts->setItemIndex(row);
  QString viewed;
  Dialogs.ModalAnswers.push_back([&](QDialog& d) {
    if (auto* v = qobject_cast<kv::TKVCertificateViewer*>(&d)) viewed = v->PrivateKeyNote->text();
    return int(QDialog::Accepted);
  });
  f.btnProperties->click();
  EXPECT_EQ(viewed, "You have a private key that corresponds to this certificate.");

  Dialogs.FileAnswers = {TempPath("portal.cer")};
  f.btnExport->click();
  // The exported file must equal the leaf's DER bytes exactly, so it is binary and holds neither
  // the key nor the chain.
  EXPECT_EQ(ReadFile((Temp / "portal.cer").string()), Der(ch.leaf.get()));
  f.CopyThubmnailtoClipboard1->trigger();
  EXPECT_EQ(Dialogs.Clipboard, thumb);

  f.btnAddBinding->click();
  f.cbIpOrHostName->setCurrentIndex(0);
  f.edtIpAddrOrHostName->setText("portal.example.test");
  f.edtPortNumber->setText("443");
  // Chooses the row by its thumbprint, which is unique, where a name could occur twice.
  Dialogs.ModalAnswers.push_back([&](QDialog& d) {
    auto* picker = qobject_cast<kv::TKVCertificatePicker*>(&d);
    for (int i = 0; picker && i < picker->List->topLevelItemCount(); ++i)
      if (picker->List->topLevelItem(i)->text(3) == thumb)
        picker->List->setCurrentItem(picker->List->topLevelItem(i));
    return int(QDialog::Accepted);
  });
  f.edtThumbprint->RightButton()->trigger();
  f.edtAppId->RightButton()->trigger();
  f.Button7->click();
  EXPECT_EQ(Dialogs.Messages.back().Text, "Binding successfully added.");

  f.btnSslBinding->click();
  EXPECT_EQ(Column(f.lvBindings, 0), (QStringList{"portal.example.test:443", "127.0.0.1:446"}));
  EXPECT_EQ(Column(f.lvBindings, 1), (QStringList{"portal.example.test", "portal.example.test"}));
  f.lvBindings->setItemIndex(1);
  Dialogs.Answers = {kv::TModalResult::mrYes};
  f.btnDeleteBinding->click();
  EXPECT_EQ(Column(f.lvBindings, 0), QStringList{"portal.example.test:443"});
  // The deleted row was the one IP binding; the host name binding remains but is not counted here.
  EXPECT_TRUE(IpBindings().empty());
}

}  // namespace kvtest

namespace kvtest {

// "Request a certificate for this address": an IP binding's address on the Let's Encrypt page
// (through a directory address); a binding of every address or of a host name is not one.
TEST_F(BindingPages, RequestACertificateForAnIPBindingsAddress) {
  kv::BindCertificate("127.0.0.1:443", HashA, App, "MY");
  kv::BindCertificate("[2001:db8::7]:443", HashA, App, "MY");
  kv::BindCertificate("0.0.0.0:443", HashB, App, "MY");
  kv::BindCertificate("www.example.test", 443, HashA, "MY", App);
  kv::TfrmMain& f = Form();
  // The action is found by its object name, so renaming it breaks this lookup.
  auto* action = f.findChild<QAction*>(QStringLiteral("RequestForAddress1"));
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(f.popupBindings->actions().contains(action));
  struct Case {
    const char* row;
    const char* domain;  // nullptr: refused with the message
    const char* message;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1", nullptr},
      {"[2001:db8::7]:443", "2001:db8::7", nullptr},
      {"0.0.0.0:443", nullptr, "A certificate names one address"},
      {"www.example.test:443", nullptr, "Please select a binding of an IP address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A successful request leaves the window on the Let's Encrypt page, so each round starts by
    // going back to the list.
    f.btnSslBinding->click();
    f.cbACME->setEditText(QStringLiteral("https://acme-v02.api.letsencrypt.org/acme/"));
    // A marker text: a refused request must leave it, and an accepted one must replace it.
    f.edDomain->setText(QStringLiteral("before.test"));
    f.lvBindings->setItemIndex(RowOf(f.lvBindings, c.row));
    Dialogs.Messages.clear();
    // QMenu emits this signal just before it opens. The action's enabled state is worked out then,
    // so the row must be selected first.
    emit f.popupBindings->aboutToShow();
    EXPECT_EQ(action->isEnabled(), c.domain != nullptr);
    // A disabled action does not trigger; its handler, called anyway, says why.
    if (c.domain != nullptr)
      action->trigger();
    else
      f.RequestForSelectedAddress();
    if (c.domain != nullptr) {
      EXPECT_TRUE(Dialogs.Messages.empty());
      EXPECT_EQ(f.pcMain->currentIndex(), kv::pgLetsEncrypt);
      // The port and any brackets are removed: "[2001:db8::7]:443" becomes "2001:db8::7".
      EXPECT_EQ(f.edDomain->text(), c.domain);
      EXPECT_EQ(f.cbACME->currentText(), "https://acme-v02.api.letsencrypt.org/directory");
    } else {
      ASSERT_EQ(Dialogs.Messages.size(), 1u);
      EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith(c.message))
          << Dialogs.Messages[0].Text.toStdString();
      EXPECT_EQ(f.edDomain->text(), "before.test");
    }
  }
}

}  // namespace kvtest
