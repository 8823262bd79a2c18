// What the Let's Encrypt page says about its choices: the service under its box and in each
// item's tooltip (the items stay the addresses), and what each web server type writes.
#include <QComboBox>
#include <QLabel>

#include "AppTestFixture.h"

using namespace kv;
using namespace kvtest;

class NotesTest : public AppTest {};

TEST_F(NotesTest, TheServiceBoxSaysWhatEachServiceIs) {
  TfrmMain& f = Form();
  auto* note = f.findChild<QLabel*>("lblACMEServiceNote");
  ASSERT_NE(note, nullptr);
  // The items are the addresses, unchanged.
  ASSERT_EQ(f.cbACME->count(), 2);
  EXPECT_EQ(f.cbACME->itemText(0), "https://acme-v02.api.letsencrypt.org/acme/");
  EXPECT_EQ(f.cbACME->itemText(1), "https://acme-staging-v02.api.letsencrypt.org/acme/");
  struct Case {
    QString service;
    QString begins;
  } cases[] = {
      {f.cbACME->itemText(0), "Let's Encrypt production:"},
      {f.cbACME->itemText(1), "Let's Encrypt staging:"},
      {"https://acme.example.test/dir", "The directory address of an ACME (RFC 8555)"},
      {"https://acme.example.test/acme/", "The base address of another ACME v2 service."},
      {"", "Choose a service"},
  };
  for (const Case& c : cases) {
    f.cbACME->setEditText(c.service);
    EXPECT_TRUE(note->text().startsWith(c.begins)) << note->text().toStdString();
  }
  f.cbACME->setCurrentIndex(0);
  EXPECT_TRUE(note->text().startsWith("Let's Encrypt production:"));
  EXPECT_TRUE(
      f.cbACME->itemData(0, Qt::ToolTipRole).toString().startsWith("Let's Encrypt production:"));
  EXPECT_TRUE(
      f.cbACME->itemData(1, Qt::ToolTipRole).toString().startsWith("Let's Encrypt staging:"));
}

TEST_F(NotesTest, TheWebServerTypeSaysWhatTheRequestWrites) {
  TfrmMain& f = Form();
  auto* note = f.findChild<QLabel*>("lblWebServerTypeNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(f.cbWebServerType->currentIndex(), 2);
  for (int i = 0; i < f.cbWebServerType->count(); ++i) {
    f.cbWebServerType->setCurrentIndex(i);
    EXPECT_EQ(note->text(), TfrmMain::WebServerTypeNote(i));
    EXPECT_EQ(f.cbWebServerType->itemData(i, Qt::ToolTipRole).toString(), note->text());
    EXPECT_TRUE(note->text().contains("_private.pem")) << i;
    // Only the item that makes the request write the three copies names them.
    EXPECT_EQ(note->text().contains("cert.pem, root.pem and key.pem"), i == 1) << i;
  }
  EXPECT_TRUE(f.cbWebServerType->toolTip().contains("web server"));
}
