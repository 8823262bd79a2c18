/*
 * Gives the ACME tests their file helpers, text parsers and a fixture with live servers. For each
 * test the fixture makes a temporary folder, starts a web server on the challenge folder and a
 * test CA that validates against it, and makes the client trust the CA's root. Tests then create
 * clients through the fixture and examine the files, the log and the CA's list of violations.
 * Registering the environment at load time makes the toolkit initialise before the first test
 * runs.
 */
#include "AcmeTestSupport.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "KV.HTTP.Client.h"
#include "KV.OpenSSL.h"

namespace fs = std::filesystem;

namespace kvtest {

namespace {

// The toolkit installs its memory functions into the crypto library, which accepts them only
// before its first allocation: the toolkit is initialised before the test CA or any test uses
// the library directly, as the program initialises it before its first HTTPS request.
class ToolkitFirst : public ::testing::Environment {
 public:
  void SetUp() override { kv::InitOpenSSL(); }
};
// The test framework takes ownership of the environment, so it is not deleted here. The variable
// exists only to run the registration before main.
[[maybe_unused]] ::testing::Environment* const gToolkitFirst =
    ::testing::AddGlobalTestEnvironment(new ToolkitFirst);

}  // namespace

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Only the nine permission bits are returned, for example 0600 for a private key; 0 also stands
// for a file that cannot be examined.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void PlaceAccountKey(const std::string& workingDir) {
  fs::create_directories(workingDir);
  const std::string key = workingDir + "LE_Account_Cert_4096.pem";
  fs::copy_file(KV_ACME_TEST_FIXTURES "/account-key-4096.pem", key,
                fs::copy_options::overwrite_existing);
  // The copy would otherwise take the fixture's permissions; the key ends up readable and writable
  // by its owner only.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
}

// Keys before the first section header go under the empty section name. A repeated key keeps its
// last value, and lines without '=' are dropped.
std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Indexing creates the section, so one without keys still appears in the result.
      out[section];
      continue;
    }
    const size_t eq = line.find('=');
    // Only the first '=' splits, so "url=a?b=c" gives the key "url" and the value "a?b=c".
    if (eq != std::string::npos) out[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> LogEntries(const std::string& logText) {
  static const std::regex start(R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
  std::vector<std::string> entries;
  auto begin = std::sregex_iterator(logText.begin(), logText.end(), start);
  std::vector<size_t> positions;
  for (auto it = begin; it != std::sregex_iterator(); ++it)
    positions.push_back(static_cast<size_t>(it->position()));
  // An entry runs from behind its time stamp to the next stamp, so line breaks inside a message
  // stay in it. Text before the first stamp belongs to no entry.
  for (size_t i = 0; i < positions.size(); ++i) {
    const size_t from = positions[i] + 26;  // "[dd/mm/yyyy hh:nn:ss.zzz] "
    const size_t to = i + 1 < positions.size() ? positions[i + 1] : logText.size();
    std::string e = logText.substr(from, to - from);
    if (e.size() >= 2 && e.compare(e.size() - 2, 2, "\r\n") == 0) e.resize(e.size() - 2);
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> PemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  const std::string end = "-----END CERTIFICATE-----\n";
  while (true) {
    const size_t b = text.find("-----BEGIN CERTIFICATE-----", pos);
    if (b == std::string::npos) break;
    const size_t e = text.find(end, b);
    // A block without its END line and line feed is left out, and the search stops there.
    if (e == std::string::npos) break;
    blocks.push_back(text.substr(b, e + end.size() - b));
    pos = e + end.size();
  }
  return blocks;
}

TempFolder::TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "kv-acme-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, which is why the template is a
  // modifiable string.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = std::string(made) + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may have taken rights away from the folder; without them its content could not be
  // removed. Errors are ignored because a destructor must not throw.
  fs::permissions(mPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(mPath, ec);
}

// The web server starts first because its port is known only then, and the CA needs that port for
// its validations. The challenge folder is created here, while the working folder is only named.
void AcmeFixture::SetUp() {
  mTemp = std::make_unique<TempFolder>();
  mWork = mTemp->Path() + "work/";
  mChallenge = mTemp->Path() + "challenge/";
  fs::create_directories(mChallenge);
  mCA = MakeTestAcmeServer(mTemp->Path());
  mWeb = MakeTestChallengeWebServer(mChallenge);
  mWeb->Start();
  mCA->SetHttp01Port(mWeb->Port());
  mCA->Start();
  kv::TKVHTTPClient::SetDefaultCAFile(mCA->CAFile());
}

void AcmeFixture::TearDown() {
  // The default CA file is reset before the folder that holds it is deleted, so later clients do
  // not refer to a missing file.
  kv::TKVHTTPClient::SetDefaultCAFile("");
  mCA->Stop();
  mWeb->Stop();
  mTemp.reset();
}

std::unique_ptr<kv::TKVLetsEncrypt> AcmeFixture::NewClient(const std::string& url,
                                                           const std::string& domain, bool www,
                                                           bool indyServer, bool debugLog) {
  auto le = std::make_unique<kv::TKVLetsEncrypt>();
  le->SetSleepTime(20);
  le->SetMaxRetries(5);
  le->SetAcmeURL(url);
  le->SetWorkingDir(mWork);
  le->SetChallengeDir(mChallenge);
  le->SetDomain(domain);
  le->SetIncludeWWW(www);
  le->SetAcctEmail(mEmail);
  le->SetIndyServer(indyServer);
  le->SetDebugLogEnabled(debugLog);
  // P-256 certificate keys are made in microseconds; the tests of the RSA 4096 path ask for it.
  le->SetKeyType(kv::TKVCertKeyType::ECDSAP256);
  return le;
}

void AcmeFixture::RunRequest(kv::TKVLetsEncrypt& le) {
  le.New_acct();
  le.New_order();
}

std::string AcmeFixture::Violations() const {
  std::string out;
  for (const auto& v : mCA->Violations()) out += v + "\n";
  return out;
}

}  // namespace kvtest
