/*
 * Loads a TSIG key from a key file or from text in named.conf syntax. LoadFromFile opens the file,
 * tests it through the open descriptor, reads it and passes the text to Parse. Parse cuts the text
 * into tokens, walks the key statements and returns the first one that matches, or raises with the
 * reason. The text and its tokens hold the secret, so small local guards wipe them on return and
 * on a throw alike.
 */
#include "KVDnsTsigKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "KVDnsChallenge.h"

namespace kv {
namespace {

// The tokens of a named.conf fragment: words, quoted strings, "{", "}", ";". Comments ("#",
// "//" to the end of the line, "/* */") are skipped.
std::vector<std::string> Tokens(const std::string& AText) {
  // A quoted string keeps its opening quote and loses the closing one, so a quoted brace is never
  // taken for a real one; Unquoted removes the mark later.
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = AText.size();
  while (i < n) {
    const char c = AText[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < n && AText[i + 1] == '/')) {
      while (i < n && AText[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && AText[i + 1] == '*') {
      const size_t end = AText.find("*/", i + 2);
      // A block comment without an end swallows the rest of the text.
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '{' || c == '}' || c == ';') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      const size_t end = AText.find('"', i + 1);
      if (end == std::string::npos) {
        tokens.push_back("\"");  // unterminated: never a valid value
        break;
      }
      tokens.push_back("\"" + AText.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t j = i;
      // A '#' or '/' inside a word does not end it, so an unquoted base64 secret with slashes in
      // its middle stays whole.
      while (j < n && !std::isspace(static_cast<unsigned char>(AText[j])) && AText[j] != '{' &&
             AText[j] != '}' && AText[j] != ';' && AText[j] != '"')
        ++j;
      tokens.push_back(AText.substr(i, j - i));
      i = j;
    }
  }
  return tokens;
}

std::string Unquoted(const std::string& AToken) {
  return !AToken.empty() && AToken[0] == '"' ? AToken.substr(1) : AToken;
}

// Tests the shape without decoding: the length is a multiple of four, and at most two '=' stand at
// the very end. "YWJj" and "YQ==" pass, "YWJ" fails by its length and "YQ=a" by the letter after
// the padding.
bool IsBase64(const std::string& AText) {
  if (AText.empty() || AText.size() % 4 != 0) return false;
  size_t pad = 0;
  for (char c : AText) {
    if (c == '=') {
      ++pad;
    } else if (pad > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
  }
  return pad <= 2;
}

void Wipe(std::string& AText) {
  // OPENSSL_cleanse is used because a compiler may drop a plain overwrite of memory that is not
  // read again. It must run before clear(), which sets the size to 0.
  if (!AText.empty()) OPENSSL_cleanse(AText.data(), AText.size());
  AText.clear();
}

}  // namespace

TKVTsigKey::~TKVTsigKey() {
  Wipe(FSecret);
}

TKVTsigKey TKVTsigKey::Parse(const std::string& AText, const std::string& AKeyName,
                             const std::string& AOrigin) {
  std::vector<std::string> tokens = Tokens(AText);
  // Declared after the vector it refers to, so it is destroyed first, while the tokens still
  // exist.
  struct TWipeTokens {
    std::vector<std::string>& T;
    ~TWipeTokens() {
      for (auto& t : T) Wipe(t);
    }
  } wipeTokens{tokens};
  const std::string wanted = CanonicalDnsName(AKeyName);
  bool anyKey = false;
  // A statement opens with three tokens: the word key, a name and "{".
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i] != "key" || tokens[i + 2] != "{") continue;
    anyKey = true;
    const std::string name = CanonicalDnsName(Unquoted(tokens[i + 1]));
    TKVTsigKey key;
    key.FName = name;
    size_t j = i + 3;
    int depth = 1;
    // Reads pairs of word and value up to the closing brace. With the statement at token 0,
    // "algorithm" is token 3 and its value 4, then ";" is 5, "secret" 6 and its value 7. Words in
    // nested braces are passed over, and a repeated word overwrites the earlier value.
    for (; j < tokens.size() && depth > 0; ++j) {
      if (tokens[j] == "{") ++depth;
      if (tokens[j] == "}") --depth;
      if (depth != 1 || j + 1 >= tokens.size()) continue;
      if (tokens[j] == "algorithm") key.FAlgorithm = CanonicalDnsName(Unquoted(tokens[j + 1]));
      if (tokens[j] == "secret") key.FSecret = Unquoted(tokens[j + 1]);
    }
    // Skipped before the checks below, so a key with an unsupported algorithm does not stop the
    // search for another one.
    if (!wanted.empty() && name != wanted) continue;
    if (!IsDnsRecordName(name))
      throw EKVDnsException("The key file " + AOrigin + " names a key that is no DNS name");
    if (key.FAlgorithm != "hmac-sha256" && key.FAlgorithm != "hmac-sha384" &&
        key.FAlgorithm != "hmac-sha512")
      throw EKVDnsException("The key \"" + name + "\" of " + AOrigin + " uses the algorithm \"" +
                            key.FAlgorithm +
                            "\"; hmac-sha256, hmac-sha384 or hmac-sha512 is needed");
    if (!IsBase64(key.FSecret))
      throw EKVDnsException("The key \"" + name + "\" of " + AOrigin + " has no secret in base64");
    return key;
  }
  if (!wanted.empty())
    throw EKVDnsException("The key file " + AOrigin + " holds no key named \"" + wanted + "\"");
  throw EKVDnsException("The key file " + AOrigin +
                        (anyKey ? " holds no readable key" : " holds no key statement") +
                        " (expected what tsig-keygen writes: key \"name\" { algorithm "
                        "hmac-sha256; secret \"...\"; };)");
}

TKVTsigKey TKVTsigKey::LoadFromFile(const std::string& AFileName, const std::string& AKeyName) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type test can refuse it, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    throw EKVDnsException("The key file " + AFileName +
                          " cannot be opened: " + std::strerror(errno));
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  // Asking the descriptor rather than the name means that the file tested is the file read, even
  // if the name is pointed elsewhere in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EKVDnsException("The key file " + AFileName + " is not a regular file");
  // The mask covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw EKVDnsException("The key file " + AFileName +
                          " may be read or written by others than "
                          "its owner (mode " +
                          mode + "); make it owner-only: chmod 600 " + AFileName);
  }
  // Tested before the buffer is allocated; exactly 65536 bytes are still accepted.
  if (st.st_size > 64 * 1024)
    throw EKVDnsException("The key file " + AFileName + " is too large for a key file");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    // A read interrupted by a signal is repeated; end of file or another error ends the loop, and
    // the text is cut to what arrived.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  struct TWipeText {
    std::string& T;
    ~TWipeText() { Wipe(T); }
  } wipeText{text};
  return Parse(text, AKeyName, AFileName);
}

}  // namespace kv
