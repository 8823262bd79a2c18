// The layout resource in its three stored forms, and what the window does with a bad one.
#include <zlib.h>

#include <QFile>
#include <vector>

#include "AppTestFixture.h"
#include "KV.Common.RTL.h"
#include "KVComponentStreamReader.h"
#include "KVLayoutCipher.h"
#include "KVResources.h"

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// These tests build layout resources in the forms the program can store, plain, compressed, and
// compressed then enciphered, and feed them to the decoder, to the lookup by name and finally to
// the window itself. The helpers work in the opposite direction to the decoder: Compress first,
// then Encipher. Failures come back as exception text, which the tests compare with the expected
// message. The last group gives the window its own resource module in place of the built-in one.
Bytes ToBytes(const QByteArray& a) {
  return Bytes(a.begin(), a.end());
}

// The buffer starts at zlib's worst-case size, and compress2 then sets size to the length really
// written. Without the final resize the result would end in unused zero bytes.
Bytes Compress(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// Decipher is used for both directions: applying it twice with the same pass phrase gives the data
// back, which the round trip tests rely on. The data is taken by value, so the caller keeps its
// own copy.
Bytes Encipher(Bytes data, const QString& passPhrase) {
  TKVLayoutCipher(passPhrase.toStdU16String()).Decipher(data);
  return data;
}

// Returns the error text, or "(decoded)" if there was none, so a case that wrongly succeeds shows
// up as a failed comparison.
std::string DecodeError(const Bytes& stored, const QString& passPhrase) {
  try {
    DecodeComponentStream(stored, passPhrase);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(decoded)";
}

const QString kPass = QStringLiteral("Test-pass-phrase-20!");

}  // namespace

TEST(DecodeComponentStream, ReadsTheThreeStoredForms) {
  const QByteArray stream = QByteArray("TPF0") + "<ui version=\"4.0\"><widget/></ui>";
  const Bytes plain = ToBytes(stream);
  const Bytes compressed = Compress(plain);
  const Bytes enciphered = Encipher(compressed, kPass);
  // A plain stream is read as it is even when a pass phrase is set; the compressed form without
  // encipherment works only with an empty one.
  struct Case {
    const char* name;
    Bytes stored;
    QString passPhrase;
  } cases[] = {
      {"plain, no pass phrase", plain, ""},
      {"plain, pass phrase set", plain, kPass},
      {"compressed, no pass phrase", compressed, ""},
      {"compressed and enciphered", enciphered, kPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeComponentStream(c.stored, c.passPhrase), stream) << c.name;
  }
}

TEST(DecodeComponentStream, RefusesWhatCannotBeDecipheredOrInflated) {
  const Bytes plain = ToBytes(QByteArray("TPF0<ui/>"));
  const Bytes compressed = Compress(plain);
  const Bytes enciphered = Encipher(compressed, kPass);
  // A zlib stream ends with a 4-byte checksum, so cutting 6 bytes removes that and the end of the
  // data.
  Bytes truncated(compressed.begin(), compressed.end() - 6);
  Bytes flipped = compressed;
  // XOR with a value other than zero is sure to change the byte.
  flipped[flipped.size() / 2] ^= 0x5A;
  // A wrong, absent or needless pass phrase turns up as an inflate error, since the deciphered
  // bytes are no longer a zlib stream. The last case inflates well but does not begin with "TPF0",
  // so it has a different message.
  struct Case {
    const char* name;
    Bytes stored;
    QString passPhrase;
    const char* error;
  } cases[] = {
      {"enciphered, no pass phrase", enciphered, "", "The layout cannot be inflated: "},
      {"enciphered, wrong pass phrase", enciphered, "Wrong-pass-phrase-20", "cannot be inflated"},
      {"compressed only, pass phrase set", compressed, kPass, "cannot be inflated"},
      {"truncated", truncated, "", "cannot be inflated"},
      {"corrupted", flipped, "", "cannot be inflated"},
      {"empty", {}, "", "cannot be inflated"},
      {"no component stream", Compress(ToBytes("<ui/>")), "", "Invalid stream format"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(DecodeError(c.stored, c.passPhrase).find(c.error), std::string::npos)
        << c.name << ": " << DecodeError(c.stored, c.passPhrase);
  }
}

TEST(ReadComponentResource, LooksNamesUpWithoutRegardToCase) {
  EnsureApplication();
  TKVResourceModule module;
  module.Add("TFRMMAIN", std::string_view("TPF0<ui/>"));
  QByteArray stream;
  EXPECT_TRUE(ReadComponentResource(module, "tfrmMain", stream));
  EXPECT_EQ(stream, "TPF0<ui/>");
  // A name that is not there gives false and no exception; a resource that exists but cannot be
  // decoded throws, as shown below.
  EXPECT_FALSE(ReadComponentResource(module, "TFRMOTHER", stream));

  module.Add("tfrmmain", std::string_view("garbage"));  // replaces the first
  try {
    ReadComponentResource(module, "TFRMMAIN", stream);
    ADD_FAILURE() << "a corrupt resource was read";
  } catch (const Exception& e) {
    // rfind with position 0 tests whether the message starts with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Resource TFRMMAIN: The layout cannot be inflated", 0),
              0u)
        << e.what();
  }
}

// The build stores the program's layout compressed and enciphered under its pass phrase.
TEST(BuiltInResources, HoldTheEncipheredLayoutAndTheStyle) {
  const Bytes* layout = KVBuiltInResources().Find("TFRMMAIN");
  ASSERT_NE(layout, nullptr);
  // The first four bytes are read next, so there must be more than that.
  ASSERT_GT(layout->size(), 4u);
  EXPECT_NE(std::string(layout->begin(), layout->begin() + 4), "TPF0");
  // Without the pass phrase the stored layout must not decode, which a layout that was merely
  // compressed would do.
  EXPECT_NE(DecodeError(*layout, ""), "(decoded)");
  const QByteArray stream = DecodeComponentStream(*layout, QStringLiteral(KV_LAYOUT_PASSPHRASE));
  EXPECT_TRUE(stream.startsWith("TPF0<?xml")) << stream.left(40).toStdString();
  EXPECT_TRUE(stream.contains("name=\"pcMain\""));
  EXPECT_NE(KVBuiltInResources().Find("TabletLight"), nullptr);
}

// Builds the window from layouts held in Module, to which a test points Env.Resources. Variants
// are made by editing the program's real document, so they differ from it just where the test
// intends.
class WindowLayoutTest : public AppTest {
 protected:
  // The program's layout document (without the signature).
  static QByteArray Document() {
    return DecodeComponentStream(*KVBuiltInResources().Find("TFRMMAIN"),
                                 QStringLiteral(KV_LAYOUT_PASSPHRASE))
        .mid(4);
  }

  // Form creates the window on first use. If that throws, no window is kept, so a test can change
  // Module and call this again.
  std::string CreationError() {
    try {
      Form();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(created)";
  }

  TKVResourceModule Module;
};

TEST_F(WindowLayoutTest, BuildsFromEachStoredForm) {
  const Bytes plain = ToBytes("TPF0" + Document());
  const Bytes compressed = Compress(plain);
  struct Case {
    const char* name;
    Bytes stored;
    QString passPhrase;
  } cases[] = {
      {"plain", plain, kPass},
      {"compressed", compressed, ""},
      {"compressed and enciphered", Encipher(compressed, kPass), kPass},
  };
  for (const Case& c : cases) {
    // Without dropping the last window, Form would return it again and the new layout would not be
    // read.
    FForm.reset();
    Module.Add("TFRMMAIN", c.stored);
    Env.Resources = &Module;
    // The pass phrase is shared by the whole program, so it is set to suit the case before the
    // window is created.
    SetLayoutPassPhrase(c.passPhrase);
    EXPECT_EQ(CreationError(), "(created)") << c.name;
    EXPECT_EQ(Form().pcMain->count(), 8) << c.name;  // the layout's seven and Renewals
  }
}

TEST_F(WindowLayoutTest, ABadLayoutResourceStopsTheWindowWithAClearError) {
  Env.Resources = &Module;
  EXPECT_EQ(CreationError(), "Resource TFRMMAIN not found");

  Module.Add("TFRMMAIN", Compress(ToBytes("TPF0" + Document())));  // not enciphered
  EXPECT_NE(CreationError().find("Resource TFRMMAIN: The layout cannot be inflated"),
            std::string::npos);

  // The signature is right, so decoding accepts it, and the error comes from building the widgets.
  Module.Add("TFRMMAIN", ToBytes("TPF0 this is no Designer document"));
  EXPECT_NE(CreationError().find("The window layout cannot be built"), std::string::npos);

  // A layout that lacks a control the window needs names it.
  QByteArray document = Document();
  document.replace("name=\"edDomain\"", "name=\"edDomainX\"");
  Module.Add("TFRMMAIN", ToBytes("TPF0" + document));
  EXPECT_EQ(CreationError(), "The window layout has no QLineEdit named \"edDomain\"");

  // One of the wrong kind, too.
  document = Document();
  document.replace("class=\"QTabBar\" name=\"tcStores\"", "class=\"QWidget\" name=\"tcStores\"");
  Module.Add("TFRMMAIN", ToBytes("TPF0" + document));
  EXPECT_EQ(CreationError(), "The window layout has no QTabBar named \"tcStores\"");
  // The errors reach the caller as exceptions; none was shown to the user as a message.
  EXPECT_TRUE(Dialogs.Messages.empty());
}
