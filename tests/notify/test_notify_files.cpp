// The renewal record beside each mark and notify.conf: what is written is read back, the files
// are owner-only, and what cannot be read is refused with the file and the value named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "KVLERenewalConf.h"
#include "KVNotifyConf.h"
#include "KVRenewalRecord.h"
#include "platform/KVTestCerts.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Puts renewal records and notification settings into a temporary folder, loads them back, and
// checks both the values and the errors that bad input raises. The record's round trip compares
// whole structs, so a field lost on the way fails the test. Bad input is written by this helper
// with a chosen mode, and a second helper turns the exception into its text, so a search in that
// text shows at once that loading failed and that the message names the cause.
void WriteConf(const std::string& AFile, const std::string& AText, mode_t AMode = 0600) {
  std::ofstream(AFile) << AText;
  ::chmod(AFile.c_str(), AMode);
}

// Returns the exception's text, or a fixed phrase when nothing was thrown. That phrase holds none
// of the texts searched for, so a missing error fails the check and shows in its output.
std::string Raised(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(RenewalRecord, IsWrittenOwnerOnlyBesideTheMarkAndReadBack) {
  kvtest::TempDir tmp;
  const std::string data = tmp.Path();
  EXPECT_EQ(LoadRenewalRecord(data, "a.test"), TKVRenewalRecord{});  // none yet: empty

  TKVRenewalRecord r;
  r.LastAttempt = 1767225600;
  r.Outcome = "failed";
  // Holds a real line break and also a backslash followed by an n. Both must come back as they
  // were, so the file format has to keep the two apart.
  r.Message = "renewal failed: TKVLetsEncrypt.NewOrder: 403\r\nsecond line \\n not a break";
  r.NextAttempt = 1767268800;
  r.Thumbprint = std::string(40, 'a');
  r.NotBefore = 1767000000;
  r.NotAfter = 1774776000;
  r.Endpoints = {"a.test:443", "[::1]:8443"};
  r.Failing = true;
  r.FailureAlerted = 1767225600;
  r.Pending = {{"a.test:443", "update", std::string(40, 'b'), std::string(40, 'a')}};
  // Colons, an equals sign and square brackets also have a meaning in a file of sections and keys;
  // inside a value they must stay plain text.
  r.Probes = {{"[::1]:8443", "other", "serves another certificate (x): = [section]", 1767225601}};
  // Saved as "A.test" and read as "a.test": the case of the name must not matter, and the file
  // name is in lower case.
  SaveRenewalRecord(data, "A.test", r);

  const std::string file = RenewalFolder(data) + "/a.test.record";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadRenewalRecord(data, "a.test"), r);
  // Not a mark: the renew program does not take it for one.
  EXPECT_TRUE(RenewalConfFiles(data).empty());

  EXPECT_TRUE(RemoveRenewalRecord(data, "a.test"));
  // The second removal finds no file and says so by returning false, without an error.
  EXPECT_FALSE(RemoveRenewalRecord(data, "a.test"));
}

TEST(RenewalRecord, ABrokenRecordIsRefusedWithItsFileAndKey) {
  kvtest::TempDir tmp;
  // Nothing has been saved in this test, so the folder has to be made by hand.
  fs::create_directories(RenewalFolder(tmp.Path()));
  const std::string file = RenewalFolder(tmp.Path()) + "/b.test.record";
  WriteConf(file, "[record]\nlast_attempt=yesterday\n");
  const std::string error = Raised([&] { LoadRenewalRecord(tmp.Path(), "b.test"); });
  EXPECT_NE(error.find(file), std::string::npos) << error;
  EXPECT_NE(error.find("\"last_attempt\""), std::string::npos) << error;
  // A name that is no host name never becomes a path.
  EXPECT_NE(Raised([&] { LoadRenewalRecord(tmp.Path(), "../../etc/passwd"); }).find("not a host"),
            std::string::npos);
}

TEST(NotifyConf, ReadsTheTargetsAndRefusesWhatIsNotSafeToUse) {
  kvtest::TempDir tmp;
  const std::string file = NotifyConfPath(tmp.Path());
  // None: no mail, no webhook, the hooks folder.
  TKVNotifyConf none = LoadNotifyConf(tmp.Path());
  EXPECT_TRUE(none.MailTo.empty());
  EXPECT_EQ(none.HooksFolder, tmp.Path() + "/hooks/notify.d");

  // Also covers a comment, an empty line, a key in capitals and a repeated key: the three webhooks
  // add up instead of replacing each other. The two plain http ones are accepted because they are
  // loopback addresses.
  WriteConf(file,
            "# where alerts go\n"
            "mail_to = admin@example.com, ops@example.com\n"
            "\n"
            "sendmail = /usr/local/bin/sendmail\n"
            "webhook = https://chat.example.com/hooks/T0/B0/secret\n"
            "WEBHOOK = http://127.0.0.1:8080/relay\n"
            "webhook = http://[::1]:8080/relay\n"
            "webhook_ca_file = /etc/ssl/relay.pem\n");
  const TKVNotifyConf conf = LoadNotifyConf(tmp.Path());
  EXPECT_EQ(conf.MailTo, (std::vector<std::string>{"admin@example.com", "ops@example.com"}));
  EXPECT_EQ(conf.Sendmail, "/usr/local/bin/sendmail");
  EXPECT_EQ(conf.Webhooks.size(), 3u);
  EXPECT_EQ(conf.WebhookCAFile, "/etc/ssl/relay.pem");

  struct Case {
    const char* text;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"mail_to = admin@example.com\n", 0644, "chmod 600"},
      {"mail_to = -oQ/tmp/x@example.com\n", 0600, "is not a mail address"},
      {"mail_to = a@example.com\r\nBcc: x@example.com\n", 0600, "line 2"},
      {"mail_to = a b@example.com\n", 0600, "is not a mail address"},
      {"sendmail = sendmail\n", 0600, "absolute path"},
      {"webhook = http://chat.example.com/hook\n", 0600, "loopback"},
      {"webhook = http://127.0.0.1@chat.example.com/hook\n", 0600, "is not an https address"},
      {"webhook = ftp://relay.example.com/\n", 0600, "is not an https address"},
      {"mail_too = a@example.com\n", 0600, "unknown key \"mail_too\""},
      {"just text\n", 0600, "line 1: \"key = value\" expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same file is used again for each case. Writing to an existing file keeps its mode, so
    // without the chmod the 0644 of the first case would stay for the rest.
    WriteConf(file, c.text, c.mode);
    const std::string error = Raised([&] { LoadNotifyConf(tmp.Path()); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
  }
}

TEST(NotifyConf, LoopbackAddresses) {
  // The whole 127 block counts as loopback, not just 127.0.0.1. The names under example.com begin
  // like loopback hosts but are not, so comparing only the start of the host would be wrong.
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true}, {"http://127.3.4.5/x", true},
      {"http://[::1]:80/", true},        {"http://localhost/", true},
      {"http://128.0.0.1/", false},      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},          {"http://127.0.0.1.example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << c.url;
}

}  // namespace
