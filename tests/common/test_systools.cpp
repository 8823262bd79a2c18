/*
 * Exercises file copying and atomic replacement on real files in a temporary folder made for each
 * test. A test sets up files and modes, runs one operation, then checks the content, the mode and
 * the full folder listing. The listing is what reveals a leftover temporary file. Failed copies
 * are compared by their complete message, including the system text that ends some of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "KV.Common.RTL.h"
#include "KV.Common.SysTools.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

class CopyFileToTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv_copy_XXXXXX").string();
    // mkdtemp writes the real name over the XXXXXX in this buffer, so root can be set only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The owner's rights on the folder come back first, since removal needs them. The error_code
    // forms keep the cleanup from throwing.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  std::string P(const std::string& rel) const { return (root / rel).string(); }

  static void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a test reads it or changes its mode.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The message of the exception CopyFileTo raises, or "" when it returns.
  static std::string CopyError(const std::string& src, const std::string& dest, bool overwrite) {
    try {
      CopyFileTo(src, dest, overwrite);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  }
  // Names in the folder, sorted: a failed copy leaves no temporary file behind.
  std::vector<std::string> ListFolder(const std::string& rel = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / rel)) names.push_back(e.path().filename());
    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root;
};

}  // namespace

TEST_F(CopyFileToTest, BareFileNameIsRejectedBeforeAnyFileIsTouched) {
  Write(P("src"), "data");
  const fs::path saved = fs::current_path();
  // With the test folder as working directory, a file wrongly created under the bare name would
  // show up in the listing below.
  fs::current_path(root);
  for (bool overwrite : {false, true}) {
    EXPECT_EQ(CopyError(P("src"), "dest.pem", overwrite),
              "File copy failed. Destination path cannot be empty.");
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(saved);
  EXPECT_EQ(ListFolder(), (Names{"src"}));
}

TEST_F(CopyFileToTest, CreatesMissingFoldersAndCopiesBytesAndMode) {
  std::string data(700 * 1024, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, zero and line ends included,
  // starting 7, 38, 69. A copy that treats the data as text would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  Write(P("key.pem"), data);
  ::chmod(P("key.pem").c_str(), 0600);
  CopyFileTo(P("key.pem"), P("a/b/c/key.pem"), false);
  EXPECT_EQ(Read(P("a/b/c/key.pem")), data);
  struct stat st {};
  ASSERT_EQ(::stat(P("a/b/c/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListFolder("a/b/c"), (Names{"key.pem"}));
}

TEST_F(CopyFileToTest, ExistingDestinationWithoutOverwriteIsKept) {
  Write(P("src"), "new");
  Write(P("dest.crt"), "old");
  EXPECT_EQ(CopyError(P("src"), P("dest.crt"), false),
            "File copy failed. The file \"dest.crt\" already exists in destination folder.");
  EXPECT_EQ(Read(P("src")), "new");
  EXPECT_EQ(Read(P("dest.crt")), "old");
  // The check follows links: a link to an existing file counts as existing.
  fs::create_symlink(P("dest.crt"), P("link.crt"));
  // The link's own name is free of any regular file, yet the copy must refuse it and leave the
  // file it points to unchanged.
  EXPECT_NE(CopyError(P("src"), P("link.crt"), false), "");
  EXPECT_EQ(Read(P("dest.crt")), "old");
}

TEST_F(CopyFileToTest, OverwriteReplacesContentAndKeepsTheOldMode) {
  Write(P("src"), "new content");
  ::chmod(P("src").c_str(), 0644);
  Write(P("cert.pem"), "old");
  ::chmod(P("cert.pem").c_str(), 0600);
  CopyFileTo(P("src"), P("cert.pem"), true);
  EXPECT_EQ(Read(P("cert.pem")), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(P("cert.pem").c_str(), &st), 0);
  // The source has 0644 and the old destination 0600. The result stays 0600, so replacing a
  // private file does not open it to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListFolder(), (Names{"cert.pem", "src"}));
  // A file copied onto itself keeps its content.
  CopyFileTo(P("cert.pem"), P("cert.pem"), true);
  EXPECT_EQ(Read(P("cert.pem")), "new content");
}

TEST_F(CopyFileToTest, FailedCopyKeepsTheOldDestination) {
  Write(P("key.pem"), "old key");
  fs::create_directory(P("adir"));
  const struct {
    const char* what;
    std::string source;
    uint32_t code;
  } cases[] = {
      {"missing source", P("missing"), err::kFileNotFound},
      {"source is a folder", P("adir"), err::kAccessDenied},
  };
  for (const auto& c : cases) {
    // With overwrite the target is the existing key.pem, without it the absent new.pem. Either way
    // the folder must list just adir and key.pem afterwards: the old file is kept, and no new or
    // temporary one appears.
    for (bool overwrite : {true, false}) {
      const std::string dest = overwrite ? P("key.pem") : P("new.pem");
      const std::string name = overwrite ? "key.pem" : "new.pem";
      EXPECT_EQ(CopyError(c.source, dest, overwrite), "File copy Failed. The file \"" + name +
                                                          "\" could not be created.\r\n" +
                                                          SystemErrorText(c.code))
          << c.what;
      EXPECT_EQ(Read(P("key.pem")), "old key") << c.what;
      EXPECT_EQ(ListFolder(), (Names{"adir", "key.pem"})) << c.what;
    }
  }
  // A folder in the way of the destination file.
  Write(P("src"), "x");
  EXPECT_EQ(CopyError(P("src"), P("adir"), true),
            "File copy Failed. The file \"adir\" could not be created.\r\n" +
                SystemErrorText(err::kAccessDenied));
  EXPECT_TRUE(fs::is_directory(P("adir")));
}

TEST_F(CopyFileToTest, FolderThatCannotBeCreated) {
  Write(P("src"), "x");
  Write(P("plain"), "a file where a folder should be");
  // "plain" is a regular file, so no folder can be made below it. The message then ends with the
  // path-not-found text.
  const std::string message = CopyError(P("src"), P("plain/sub/dest"), true);
  const std::string head =
      "File copy failed. The specified destination folder does not exist and could not be "
      "created.\r\n";
  // The rest of the message is worth comparing only when the head matches, hence the assertion
  // that stops the test.
  ASSERT_EQ(message.substr(0, head.size()), head);
  EXPECT_EQ(message.substr(head.size()), SystemErrorText(err::kPathNotFound));
  EXPECT_EQ(Read(P("plain")), "a file where a folder should be");
}

namespace {

// Adds nothing to the fixture; it gives the atomic file tests a suite name of their own with the
// same folder and helpers.
class AtomicFileTest : public CopyFileToTest {};

}  // namespace

// The temporary file is never readable wider than the mode asked, from its creation on, and the
// target ends with that mode.
TEST_F(AtomicFileTest, TemporaryIsNeverWiderThanTheModeAsked) {
  // LessUmask takes the umask bits away: 0666 under 022 gives 0644, and under 077 gives 0600.
  // Exact ignores the umask, so 0644 under 077 stays 0644.
  const struct {
    mode_t mode;
    TNewFileMode rule;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {0600, TNewFileMode::LessUmask, 022, 0600}, {0666, TNewFileMode::LessUmask, 022, 0644},
      {0666, TNewFileMode::LessUmask, 077, 0600}, {0644, TNewFileMode::Exact, 077, 0644},
      {0400, TNewFileMode::Exact, 022, 0400},  // written through its descriptor all the same
  };
  // The umask is shared by the whole process, so the earlier value is kept and set again after the
  // loop.
  const mode_t saved = ::umask(022);
  // The old target is made 0666, so the first case, which must end at 0600, shows that the mode
  // comes from the request and not from the replaced file.
  Write(P("out"), "old");
  ::chmod(P("out").c_str(), 0666);
  for (const auto& c : cases) {
    ::umask(c.umask);
    TAtomicFile file(P("out"), c.mode, c.rule);
    ASSERT_EQ(file.Error(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(file.Fd(), &st), 0);
    // Keeps just the bits beyond the expected mode. A temporary at 0600 passes for 0644, since
    // nothing is left, but 0644 for 0600 would leave 044 and fail.
    EXPECT_EQ(st.st_mode & 07777 & ~c.expected, 0u) << std::oct << c.mode << " " << c.umask;
    ASSERT_EQ(file.Write("secret", 6), 0);
    ASSERT_EQ(file.Commit(), 0);
    ASSERT_EQ(::stat(P("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode << " " << c.umask;
    EXPECT_EQ(Read(P("out")), "secret");
    EXPECT_EQ(ListFolder(), (Names{"out"}));
  }
  ::umask(saved);
}

// A replacement that fails or is dropped leaves the target as it was and removes its temporary
// file at once.
TEST_F(AtomicFileTest, FailedOrDroppedReplacementLeavesTheTargetAndNoTemporary) {
  Write(P("kept.pem"), "old");
  fs::create_directory(P("folder"));
  Write(P("folder/inner"), "x");
  const Names all{"folder", "kept.pem"};
  // When commit is false, the object goes out of scope without a commit and the error column is
  // not used.
  const struct {
    const char* what;
    std::string target;
    bool commit;
    bool replace;
    int error;
  } cases[] = {
      {"existing target, no replace", P("kept.pem"), true, false, EEXIST},
      {"a folder in the way", P("folder"), true, true, EISDIR},
      {"dropped before commit", P("kept.pem"), false, true, 0},
  };
  for (const auto& c : cases) {
    {
      TAtomicFile file(c.target, 0600, TNewFileMode::LessUmask);
      ASSERT_EQ(file.Write("new", 3), 0) << c.what;
      // The temporary lies in the same folder as the target, so the listing grows by exactly one
      // entry while the replacement is pending.
      ASSERT_EQ(ListFolder().size(), all.size() + 1) << c.what;
      if (c.commit) {
        EXPECT_EQ(file.Commit(c.replace), c.error) << c.what;
        EXPECT_STREQ(file.FailedCall(), "rename") << c.what;
        // The object still lives here, so this shows that the failed commit itself removed the
        // temporary, not the destructor.
        EXPECT_EQ(ListFolder(), all) << c.what;
        EXPECT_EQ(file.Commit(c.replace), c.error) << "a second commit reports the same failure";
      }
    }
    // Checked after the scope has closed, which for the dropped case is the moment the destructor
    // must have cleaned up.
    EXPECT_EQ(ListFolder(), all) << c.what;
    EXPECT_EQ(Read(P("kept.pem")), "old") << c.what;
    EXPECT_EQ(ListFolder("folder"), (Names{"inner"})) << c.what;
  }
}
