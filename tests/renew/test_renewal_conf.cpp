// The renewal marks: one checked INI file per request under <machine data>/renewal/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KVLERenewalConf.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Reads the bytes unchanged, so two readings can be compared exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content and bypasses the checks of SaveRenewalConf, which is how the tests
// get a bad file in place. The stream closes on return, so the text can be read back at once.
void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets an empty folder as machine data root; the renewal folder below it does not exist
// until something is saved.
class RenewalConf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-renewconf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // A mark that passes all checks, and the base that the other tests alter. The capital letter in
  // the domain, the challenge folder without a final slash and the three endpoints are relied on
  // by checks further down.
  static TKVRenewalConf Sample() {
    TKVRenewalConf c;
    c.Domain = "Example.com shop.example.com";
    c.IncludeWWW = true;
    c.AcmeURL = "https://127.0.0.1:14000/dir";
    c.Email = "admin@example.com";
    c.WorkingDir = "/srv/acme/example/";
    c.ChallengeDir = "/var/www/html/.well-known/acme-challenge";
    c.KeyType = "ecdsa-p256";
    c.IndyServer = true;
    c.Thumbprint = "0123456789abcdef0123456789abcdef01234567";
    c.Endpoints = {{"sni", "example.com:443"}, {"ip", "127.0.0.1:8443"}, {"ip", "[::1]:443"}};
    return c;
  }

  // The file is named after the first name of the domain list in lower case, not after the text as
  // typed.
  std::string File() const { return root + "/renewal/example.com.conf"; }

  std::string root;
};

}  // namespace

TEST_F(RenewalConf, WritesAnOwnerOnlyFileNamedAfterTheFirstNameAndReadsItBack) {
  SaveRenewalConf(root, Sample());
  ASSERT_TRUE(fs::is_regular_file(File()));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const TKVRenewalConf c = LoadRenewalConf(File());
  TKVRenewalConf expected = Sample();
  expected.ChallengeDir += "/";  // folders always end with "/"
  // The domain text keeps its spelling, "Example.com" included, while PrimaryName() and Names()
  // below give lower case.
  EXPECT_EQ(c.Domain, expected.Domain);
  EXPECT_TRUE(c.IncludeWWW);
  EXPECT_EQ(c.AcmeURL, expected.AcmeURL);
  EXPECT_EQ(c.Email, expected.Email);
  EXPECT_EQ(c.WorkingDir, expected.WorkingDir);
  EXPECT_EQ(c.ChallengeDir, expected.ChallengeDir);
  EXPECT_EQ(c.KeyType, "ecdsa-p256");
  EXPECT_TRUE(c.IndyServer);
  EXPECT_EQ(c.Thumbprint, expected.Thumbprint);
  EXPECT_EQ(c.Endpoints, expected.Endpoints);
  EXPECT_EQ(c.PrimaryName(), "example.com");
  EXPECT_EQ(c.Names(),
            (std::vector<std::string>{"example.com", "shop.example.com", "www.example.com"}));
  EXPECT_EQ(RenewalConfFiles(root), std::vector<std::string>{File()});
}

// A relative folder is resolved against the current directory on saving. It has to be, since
// loading refuses a path that is not absolute.
TEST_F(RenewalConf, RelativeFoldersAreWrittenAbsolute) {
  TKVRenewalConf c = Sample();
  c.WorkingDir = "acme-config";
  SaveRenewalConf(root, c);
  EXPECT_EQ(LoadRenewalConf(File()).WorkingDir, (fs::current_path() / "acme-config/").string());
}

// Every value that fails its check is refused on writing, names itself, and changes nothing.
TEST_F(RenewalConf, RefusesValuesThatFailTheirCheck) {
  // A good mark is saved first, so that a refused save has something it could damage; its bytes
  // are compared after each case.
  SaveRenewalConf(root, Sample());
  const std::string before = ReadText(File());
  // Each case spoils one field of a fresh sample and names a part of the message expected. A plain
  // function pointer is enough because the lambdas capture nothing.
  struct Case {
    const char* what;
    void (*spoil)(TKVRenewalConf&);
    const char* message;
  };
  // The line break case would otherwise write a second section into the INI file, and the path
  // case would lead out of the renewal folder. A label may have 63 characters, so 64 is the first
  // length refused. The equal folders differ only by the final slash, so they must be compared
  // after it has been added.
  const Case cases[] = {
      {"domain with a line break",
       [](TKVRenewalConf& c) { c.Domain = "example.com\n[renewal]\ndomain=evil"; },
       "control character"},
      {"domain with a path", [](TKVRenewalConf& c) { c.Domain = "example.com/../../etc"; },
       "is not a host name"},
      {"empty label", [](TKVRenewalConf& c) { c.Domain = "example..com"; }, "is not a host name"},
      {"label starting with -", [](TKVRenewalConf& c) { c.Domain = "-x.example.com"; },
       "is not a host name"},
      {"wildcard", [](TKVRenewalConf& c) { c.Domain = "example.com *.example.com"; },
       "is not a host name"},
      {"label of 64", [](TKVRenewalConf& c) { c.Domain = std::string(64, 'a') + ".com"; },
       "is not a host name"},
      {"no domain", [](TKVRenewalConf& c) { c.Domain = " , "; }, "domain"},
      {"e-mail with a tab", [](TKVRenewalConf& c) { c.Email = "a@b\tc"; }, "control character"},
      {"no e-mail", [](TKVRenewalConf& c) { c.Email.clear(); }, "e-mail address is empty"},
      {"address not https", [](TKVRenewalConf& c) { c.AcmeURL = "file:///etc/passwd"; },
       "is not an http or https address"},
      {"address with DEL", [](TKVRenewalConf& c) { c.AcmeURL = "https://a\x7f"; },
       "control character"},
      {"same folders",
       [](TKVRenewalConf& c) { c.ChallengeDir = c.WorkingDir.substr(0, c.WorkingDir.size() - 1); },
       "are the same"},
      {"folder with CR", [](TKVRenewalConf& c) { c.WorkingDir = "/srv/a\rb/"; },
       "control character"},
      {"key type", [](TKVRenewalConf& c) { c.KeyType = "dsa"; }, "is not known"},
      {"upper-case hex is folded, short is not", [](TKVRenewalConf& c) { c.Thumbprint = "ABC"; },
       "40 lower-case"},
      {"endpoint kind",
       [](TKVRenewalConf& c) {
         // The address and port are well formed here, so only the unknown kind can cause the
         // refusal.
         c.Endpoints = {{"tcp", "1.2.3.4:1"}};
       },
       "neither"},
      {"ip endpoint without port",
       [](TKVRenewalConf& c) {
         c.Endpoints = {{"ip", "1.2.3.4"}};
       },
       "not an IP address"},
      {"ip endpoint port 0",
       [](TKVRenewalConf& c) {
         c.Endpoints = {{"ip", "1.2.3.4:0"}};
       },
       "not an IP address"},
      {"ip endpoint octet",
       [](TKVRenewalConf& c) {
         // 256 is one past the largest value of an octet.
         c.Endpoints = {{"ip", "1.2.3.256:443"}};
       },
       "not an IP address"},
      {"sni endpoint host",
       [](TKVRenewalConf& c) {
         // An underscore is not accepted in a host name, though the port is fine.
         c.Endpoints = {{"sni", "a_b.com:443"}};
       },
       "not a host name and port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TKVRenewalConf c = Sample();
    k.spoil(c);
    try {
      SaveRenewalConf(root, c);
      ADD_FAILURE() << "accepted";
    } catch (const EKVRenewalException& e) {
      // Only EKVRenewalException is caught; another type would leave the loop and fail the test.
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadText(File()), before);
  }
  // Nothing but the one mark (no file named by a refused domain, no temporary).
  EXPECT_EQ(RenewalConfFiles(root), std::vector<std::string>{File()});
  // Counts all entries of the folder, because RenewalConfFiles() lists only marks and would not
  // show a temporary file left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root + "/renewal")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A file changed by hand is checked as strictly as one written here.
TEST_F(RenewalConf, RefusesFilesThatFailTheirCheckOnReading) {
  SaveRenewalConf(root, Sample());
  const std::string good = ReadText(File());
  // Returns a copy of the good text with the first match replaced, so each case differs from a
  // valid file in one place. If the text is not found, the replace throws and ends the test.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // With count=4 the file still holds three endpoints, so the fourth reads as empty. The other
  // domain is valid in itself but does not fit the file name example.com.conf.
  const Case cases[] = {
      {with("working_dir=/srv/acme/example/", "working_dir=srv/acme/"), "not an absolute path"},
      {with("www=1", "www=yes"), "\"www\" is neither 0 nor 1"},
      {with("count=3", "count=-1"), "\"count\" of the endpoints"},
      {with("count=3", "count=4"), "endpoint is empty"},
      {with("domain=Example.com shop.example.com", "domain=other.example"),
       "not named after its domain"},
      {"[renewal]\n", "domain is empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    WriteText(File(), k.text);
    try {
      LoadRenewalConf(File());
      ADD_FAILURE() << "accepted";
    } catch (const EKVRenewalException& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
      // Searching backwards from position 0 can match only at the start: the message has to begin
      // with the path of the file.
      EXPECT_EQ(std::string(e.what()).rfind(File(), 0), 0u) << e.what();
    }
  }
  // A missing file is an error of the same type, not an empty mark.
  EXPECT_THROW(LoadRenewalConf(root + "/renewal/missing.conf"), EKVRenewalException);
}

// The page and the install-and-bind step both mark a request; whichever comes second keeps what
// the first wrote of endpoints and thumbprint.
TEST_F(RenewalConf, MarkingAgainMergesEndpointsAndKeepsTheThumbprint) {
  TKVRenewalConf bound = Sample();
  bound.Endpoints = {{"sni", "example.com:443"}};
  MarkForRenewal(root, bound);

  TKVRenewalConf page = Sample();
  // An empty thumbprint and an empty endpoint list mean that the caller knows of none; the stored
  // values stay.
  page.Thumbprint.clear();
  page.Endpoints.clear();
  page.Email = "other@example.com";
  MarkForRenewal(root, page);
  TKVRenewalConf c = LoadRenewalConf(File());
  // Fields that the new mark does fill, such as the e-mail address, replace the old ones.
  EXPECT_EQ(c.Email, "other@example.com");
  EXPECT_EQ(c.Thumbprint, Sample().Thumbprint);
  EXPECT_EQ(c.Endpoints, bound.Endpoints);

  TKVRenewalConf more = page;
  // The first endpoint is already stored. The merged list must hold two entries, not three, so
  // equal endpoints are kept once.
  more.Endpoints = {{"sni", "example.com:443"}, {"sni", "www.example.com:443"}};
  more.Thumbprint = "ffffffffffffffffffffffffffffffffffffffff";
  MarkForRenewal(root, more);
  c = LoadRenewalConf(File());
  EXPECT_EQ(c.Thumbprint, more.Thumbprint);
  EXPECT_EQ(c.Endpoints, more.Endpoints);

  EXPECT_TRUE(UnmarkForRenewal(root, "example.com"));
  EXPECT_FALSE(fs::exists(File()));
  // Removing a mark that is already gone is no error; the result only tells whether there was one.
  EXPECT_FALSE(UnmarkForRenewal(root, "example.com"));
}

TEST_F(RenewalConf, ListsOnlyTheConfFilesInNameOrder) {
  EXPECT_TRUE(RenewalConfFiles(root).empty());  // no folder yet
  TKVRenewalConf b = Sample();
  b.Domain = "b.example";
  TKVRenewalConf a = Sample();
  a.Domain = "a.example";
  // Saved in reverse order, so a list in order of creation would fail the check.
  SaveRenewalConf(root, b);
  SaveRenewalConf(root, a);
  WriteText(root + "/renewal/notes.txt", "x");
  // It ends with .conf, but a leading dot keeps it out of the list.
  WriteText(root + "/renewal/.hidden.conf", "x");
  EXPECT_EQ(RenewalConfFiles(root), (std::vector<std::string>{root + "/renewal/a.example.conf",
                                                              root + "/renewal/b.example.conf"}));
}
