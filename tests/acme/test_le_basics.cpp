// The ACME object without a CA: encodings, JSON look-ups, folders, the configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "AcmeTestSupport.h"
#include "KV.Common.AppInfo.h"
#include "KVLEClasses.h"
#include "KVLEJson.h"

namespace fs = std::filesystem;
using kv::TKVLetsEncrypt;
using namespace kvtest;

// Base64url leaves out the "=" padding, so one input byte gives two characters and two bytes give
// three. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two
// characters that differ from plain base64: "-_-_".
TEST(LEEncoding, Base64UrlOfTexts) {
  // The binary inputs are built with an explicit length, because a text literal ends at its first
  // zero byte and "\x00\x01" would otherwise arrive empty.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"{}", "e30"},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x01", 2), "AAE"},
  };
  for (const auto& c : cases) EXPECT_EQ(TKVLetsEncrypt::Base64UrlEncode(c.in), c.out) << c.in;
}

TEST(LEEncoding, Base64ToBase64UrlJoinsLinesAndSwapsAlphabet) {
  const std::string line(64, 'A');
  // The input holds each thing that must vanish: CRLF, a bare LF, a lone CR ahead of the padding,
  // and the padding itself. "+" turns into "-" and "/" into "_", so the last line "+/+/" becomes
  // "-_-_".
  EXPECT_EQ(TKVLetsEncrypt::Base64ToBase64Url(line + "\r\n" + line + "\n+/+/\r==\r\n"),
            line + line + "-_-_");
}

TEST(LEEncoding, HexToBase64Url) {
  // The bytes 01 00 01 (65537, the usual RSA public exponent) regroup as 0, 16, 0, 1, hence
  // "AQAB". Leading zero bits are kept.
  EXPECT_EQ(TKVLetsEncrypt::HexToBase64Url("010001"), "AQAB");
  // Upper and lower case digits may be mixed. The bytes fb ff give 62, 63 and, with two zero bits
  // filled in, 60: "-_8".
  EXPECT_EQ(TKVLetsEncrypt::HexToBase64Url("fbFF"), "-_8");
  EXPECT_EQ(TKVLetsEncrypt::HexToBase64Url("01000"), "AQA");  // odd last digit dropped
  EXPECT_EQ(TKVLetsEncrypt::HexToBase64Url(""), "");
}

// Steps into objects are separated by dots and array indexes count from 0. A number is handed out
// as its text, so 5 reads as "5".
TEST(LEJson, PathLookups) {
  const auto doc = kv::TKVJsonDoc::Parse(
      R"({"status":"pending","n":5,"authorizations":["u0","u1"],
          "challenges":[{"type":"dns-01"},{"type":"http-01","token":"t"}],"o":{"a":{"b":"c"}}})");
  EXPECT_EQ(doc.JsonStr("status"), "pending");
  EXPECT_EQ(doc.JsonStr("n"), "5");
  EXPECT_EQ(doc.JsonStr("authorizations[1]"), "u1");
  EXPECT_EQ(doc.JsonStr("challenges[1].type"), "http-01");
  EXPECT_EQ(doc.JsonStr("o.a.b"), "c");
  EXPECT_EQ(doc.JsonArrayCount("challenges"), 2);

  // The flag `array` picks the look-up: JsonArrayCount when true, JsonStr otherwise. The expected
  // messages separate a path that leads nowhere from one that ends at a value of the wrong kind.
  // Stepping into a text, as in "status.x", counts as not found and not as a failed conversion.
  struct Bad {
    std::string path;
    bool array;
    std::string message;
  } bad[] = {
      {"missing", false, "Value 'missing' not found"},
      {"authorizations[2]", false, "Value 'authorizations[2]' not found"},
      {"challenges[0].token", false, "Value 'challenges[0].token' not found"},
      {"status.x", false, "Value 'status.x' not found"},
      {"o", false, "Conversion from object to string is not supported"},
      {"authorizations", false, "Conversion from array to string is not supported"},
      {"status", true, "Conversion from string to array is not supported"},
      {"nothing", true, "Value 'nothing' not found"},
  };
  for (const auto& b : bad) {
    try {
      if (b.array)
        doc.JsonArrayCount(b.path);
      else
        doc.JsonStr(b.path);
      // ADD_FAILURE does not leave the test, so the remaining paths are still tried.
      ADD_FAILURE() << b.path << " did not raise";
    } catch (const kv::EJSONException& e) {
      EXPECT_EQ(e.Message(), b.message);
    }
  }
}

TEST(LEJson, BodyThatIsNoJsonFailsAsMissing) {
  for (const char* body : {"", "<html>", "{\"a\":"}) {
    // Parse stands outside the try block: it must accept empty, foreign and cut-off text without
    // raising. The error comes with the first look-up, worded as for a missing value.
    const auto doc = kv::TKVJsonDoc::Parse(body);
    try {
      doc.JsonStr("status");
      ADD_FAILURE() << body;
    } catch (const kv::EJSONException& e) {
      EXPECT_EQ(e.Message(), "Value 'status' not found");
    }
  }
}

class LEConfig : public ::testing::Test {
 protected:
  // mTemp must be declared before mWork, as members are initialised in the order of declaration
  // and mWork takes its path. The fixture does not create the folder "w/" itself.
  TempFolder mTemp;
  std::string mWork = mTemp.Path() + "w/";
};

TEST_F(LEConfig, SavesTheWholeFileOnEachChangeAndOnlyThen) {
  TKVLetsEncrypt le;
  le.SetAcmeURL("https://ca.example/acme/");
  le.SetWorkingDir(mWork);
  EXPECT_FALSE(FileExists(mWork + "LE_Config.ini"));  // folders alone write nothing
  le.SetDomain("Example.test");
  const std::string text = ReadFileText(mWork + "LE_Config.ini");
  // The exact comparison fixes the order of the sections and keys, the blank line between sections
  // and that empty values keep their key. The key type is written as rsa4096 although nothing has
  // set it.
  EXPECT_EQ(text,
            "[LE]\nurl=https://ca.example/acme/\nIndyServer=0\nacct_email=\nacct_id=\n"
            "acct_Thumbprint=\nkey_type=rsa4096\n\n[ORDER]\nstatus=\nDomain=Example.test\nwww="
            "0\nfinalize=\n"
            "certificate=\n");
  // With the file deleted, its return is the sign that a setter has saved.
  fs::remove(mWork + "LE_Config.ini");
  le.SetDomain("EXAMPLE.TEST");  // the same name in other letter case: no change, no save
  EXPECT_EQ(le.Domain(), "Example.test");
  EXPECT_FALSE(FileExists(mWork + "LE_Config.ini"));
  // The value is false already (www=0 above), so setting it again must not save.
  le.SetIncludeWWW(false);
  EXPECT_FALSE(FileExists(mWork + "LE_Config.ini"));
  le.SetIncludeWWW(true);
  auto ini = ParseIni(ReadFileText(mWork + "LE_Config.ini"));
  EXPECT_EQ(ini["ORDER"]["www"], "1");
  le.SetAcctEmail("a@example.test");
  ini = ParseIni(ReadFileText(mWork + "LE_Config.ini"));
  EXPECT_EQ(ini["LE"]["acct_email"], "a@example.test");
  EXPECT_EQ(ini.count("AUTHZ"), 0u);
  EXPECT_EQ(ini.count("CHALL"), 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(ListFolder(mWork), std::vector<std::string>{"LE_Config.ini"});
}

TEST_F(LEConfig, SaveDropsStalePairSectionsAndKeepsOtherContent) {
  fs::create_directories(mWork);
  WriteFileText(mWork + "LE_Config.ini",
                "[LE]\nurl=x\n[AUTHZ]\ncount=1\n0-dns=a\n0-url=b\n[CHALL]\ncount=1\n"
                "0-token=t\n0-url=u\n[Custom]\nkeep=me\n");
  TKVLetsEncrypt le;
  // Setting the folder does not load the file found there. The URL in `le` is therefore still
  // empty, and the save caused by SetDomain replaces url=x with it, while the unknown section
  // [Custom] is carried over.
  le.SetWorkingDir(mWork);
  le.SetDomain("d.test");
  auto ini = ParseIni(ReadFileText(mWork + "LE_Config.ini"));
  EXPECT_EQ(ini.count("AUTHZ"), 0u);
  EXPECT_EQ(ini.count("CHALL"), 0u);
  EXPECT_EQ(ini["Custom"]["keep"], "me");
  EXPECT_EQ(ini["LE"]["url"], "");
  EXPECT_EQ(ini["ORDER"]["Domain"], "d.test");
}

TEST_F(LEConfig, LoadConfig) {
  fs::create_directories(mWork);
  // Section and key names are in another letter case than the saved ones, and must still be found.
  // IndyServer=7 shows that a nonzero number other than 1 reads as true.
  WriteFileText(mWork + "LE_Config.ini",
                "[le]\nURL=https://x.test/acme/\nIndyServer=7\nacct_email=e@x\nacct_id=42\n"
                "acct_Thumbprint=th\n[order]\nstatus=ready\ndomain=x.test\nwww=abc\n"
                "finalize=F\ncertificate=C\n[CHALL]\ncount=2\n0-token=t0\n0-url=u0\n1-url=u1\n");
  TKVLetsEncrypt le;
  le.SetWorkingDir(mWork);
  le.LoadConfig(false);
  EXPECT_EQ(le.AcmeURL(), "https://x.test/acme/");
  EXPECT_TRUE(le.IndyServer());
  EXPECT_EQ(le.AcctEmail(), "e@x");
  EXPECT_EQ(le.AcctId(), "42");
  EXPECT_EQ(le.AcctThumb(), "th");
  EXPECT_EQ(le.Domain(), "");  // order values untouched
  EXPECT_EQ(le.Status(), "");
  EXPECT_EQ(le.ResponseChallenges().Count(), 0u);

  le.LoadConfig(true);
  EXPECT_EQ(le.Status(), "ready");
  EXPECT_TRUE(le.IsReady());
  EXPECT_EQ(le.Domain(), "x.test");
  EXPECT_FALSE(le.IncludeWWW());  // not an integer: the default
  EXPECT_EQ(le.Finalize(), "F");
  EXPECT_EQ(le.Certificate(), "C");
  // A missing AUTHZ count reads as one empty pair.
  ASSERT_EQ(le.ResponseAuthz().Count(), 1u);
  EXPECT_EQ(le.ResponseAuthz()[0], "=");
  ASSERT_EQ(le.ResponseChallenges().Count(), 2u);
  // A pair is stored as "token=url". Entry 1 has no token in the file, which leaves the part
  // before "=" empty: "=u1".
  EXPECT_EQ(le.ResponseChallenges()[0], "t0=u0");
  EXPECT_EQ(le.ResponseChallenges()[1], "=u1");
}

TEST_F(LEConfig, ReadUIConfig) {
  std::string url, email, domain;
  // Both flags start as true so that the false results below prove that they are written even when
  // there is no file.
  bool indy = true, www = true;
  TKVLetsEncrypt::ReadUIConfig(mWork, url, email, domain, indy, www);
  EXPECT_EQ(url, kv::kLEDefaultURL);
  EXPECT_EQ(url, "https://acme-staging-v02.api.letsencrypt.org/acme/");
  EXPECT_EQ(email, "");
  EXPECT_EQ(domain, "");
  EXPECT_FALSE(indy);
  EXPECT_FALSE(www);
  EXPECT_FALSE(FileExists(mWork));  // nothing created

  fs::create_directories(mWork);
  WriteFileText(mWork + "LE_Config.ini",
                "[LE]\nurl=https://acme-v02.api.letsencrypt.org/acme/\nIndyServer=1\n"
                "acct_email=me@x.test\n[ORDER]\nDomain=x.test\nwww=1\n");
  TKVLetsEncrypt::ReadUIConfig(mWork, url, email, domain, indy, www);
  EXPECT_EQ(url, kv::kLEProductionURL);
  EXPECT_EQ(email, "me@x.test");
  EXPECT_EQ(domain, "x.test");
  EXPECT_TRUE(indy);
  EXPECT_TRUE(www);
}

TEST_F(LEConfig, FolderSetters) {
  TKVLetsEncrypt le;
  // Surrounding blanks are trimmed, the closing slash is added and the missing parent folders are
  // created as well.
  le.SetWorkingDir("  " + mTemp.Path() + "a/b/c \t");
  EXPECT_EQ(le.WorkingDir(), mTemp.Path() + "a/b/c/");
  EXPECT_TRUE(fs::is_directory(le.WorkingDir()));
  le.SetChallengeDir(mTemp.Path() + "ch/");
  EXPECT_EQ(le.ChallengeDir(), mTemp.Path() + "ch/");
  EXPECT_TRUE(fs::is_directory(le.ChallengeDir()));

  // Nothing is left after trimming, which selects the default folder below the application's path.
  le.SetWorkingDir("   ");
  EXPECT_EQ(le.WorkingDir(), kv::TKVAppInfo::GetAppPath() + "acme-config/");
  EXPECT_TRUE(fs::is_directory(le.WorkingDir()));

  // A folder below a plain file cannot be created.
  WriteFileText(mTemp.Path() + "file", "x");
  const std::string bad = mTemp.Path() + "file/sub";
  try {
    le.SetWorkingDir(bad);
    FAIL();
  } catch (const kv::EKVLEException& e) {
    EXPECT_EQ(e.Message(),
              "TKVLetsEncrypt.SetWorkingDir: Could not create working directory \"" + bad + "/\"");
  }
  // The setter stores the new path before it tries to create the folder, so after the exception
  // the property names the folder that failed and not the previous one.
  EXPECT_EQ(le.WorkingDir(), bad + "/");
  try {
    le.SetChallengeDir(bad);
    FAIL();
  } catch (const kv::EKVLEException& e) {
    EXPECT_EQ(
        e.Message(),
        "TKVLetsEncrypt.SetChallengeDir: Could not create challenge directory \"" + bad + "/\"");
  }
}

TEST_F(LEConfig, ResetAndStatusProperties) {
  TKVLetsEncrypt le;
  EXPECT_EQ(le.SleepTime(), 5000);
  EXPECT_EQ(le.MaxRetries(), 18);
  le.SetAcmeURL("https://x/");
  le.SetAcctId("1");
  le.SetSleepTime(1);
  le.SetIndyServer(true);
  le.Reset();
  EXPECT_EQ(le.AcmeURL(), "");
  EXPECT_EQ(le.AcctId(), "");
  // Reset brings back the default of 5000 and not the 1 set above.
  EXPECT_EQ(le.SleepTime(), 5000);
  EXPECT_TRUE(le.IndyServer());  // flags stay
  bool stop = false;
  EXPECT_FALSE(le.Aborted());
  // The callback is asked at each call of Aborted(), so a change of `stop` after its registration
  // is seen. Without a callback the answer is false.
  le.SetOnCheckAborted([&] { return stop; });
  stop = true;
  EXPECT_TRUE(le.Aborted());
  EXPECT_FALSE(le.IsDirectoryMode());
  le.SetAcmeURL("https://x/dir");
  EXPECT_TRUE(le.IsDirectoryMode());
}
