// The visual style "Tablet Light".
#include <QApplication>

#include "AppTestFixture.h"
#include "KVResources.h"
#include "KVStyles.h"

using namespace kv;
using namespace kvtest;

// Applies a named style to the whole application and checks both outcomes: the resource is found,
// or it is missing. The style sheet belongs to the one qApp shared by the tests of a process. The
// fixture therefore saves it after the base set-up and puts it back before the base tear-down, so
// that no sheet set here leaks into later tests.
class StyleTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    FOldSheet = qApp->styleSheet();
  }
  void TearDown() override {
    qApp->setStyleSheet(FOldSheet);
    AppTest::TearDown();
  }
  QString FOldSheet;
};

TEST_F(StyleTest, AppliesTheStyleSheetResourceByName) {
  EXPECT_EQ(StyleResourceName("Tablet Light"), "TABLETLIGHT");
  ASSERT_TRUE(TrySetStyle(*qApp, "Tablet Light", KVBuiltInResources(), Dialogs));
  const auto* sheet = KVBuiltInResources().Find("TABLETLIGHT");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(reinterpret_cast<const char*>(sheet->data()),
                                                  static_cast<qsizetype>(sheet->size())));
  EXPECT_TRUE(qApp->styleSheet().contains("kvRole"));
  EXPECT_TRUE(Dialogs.Messages.empty());
  // The window builds and lays out under the style.
  EXPECT_EQ(ShownForm().pcMain->count(), 8);
}

TEST_F(StyleTest, AMissingStyleIsReportedAndTheLookStays) {
  qApp->setStyleSheet("QWidget { color: black; }");
  // This module has no TABLETLIGHT resource, so the look-up fails and the black sheet set above
  // must survive.
  TKVResourceModule empty;
  EXPECT_FALSE(TrySetStyle(*qApp, "Tablet Light", empty, Dialogs));
  EXPECT_EQ(qApp->styleSheet(), "QWidget { color: black; }");
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text, "Style 'Tablet Light' not found.");
  EXPECT_EQ(Dialogs.Messages[0].Title, "KVCertificateManager");
  EXPECT_EQ(Dialogs.Messages[0].Type, TMsgDlgType::mtError);
}
