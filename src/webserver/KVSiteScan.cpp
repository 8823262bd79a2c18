// Reading the web servers' configuration: files, declared names, listens, the worker user and
// its rights on the live files.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "KV.Common.Strings.h"
#include "KVWebServerInternal.h"

namespace kv::web_detail {

namespace {

// Reads configuration text without running the servers. Small tokenizers turn nginx and Apache
// files into words, and the queries built on them pick out server names, default listens and
// listen addresses. Names are lowered and addresses brought to one key form, so that callers can
// compare plain strings. The last part finds the user the workers run as and replays the
// permission checks for that user, to explain when a private key is out of its reach.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// nginx's statements: tokens split at blanks, with ';', '{', '}' tokens of their own; comments
// and quotes dropped.
std::vector<std::string> NginxTokens(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  auto flush = [&] {
    // Empty tokens are dropped, so `server_name "";` becomes a statement of one word and declares
    // no name.
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // Only the same quote character ends the quoting; until then blanks, ';' and braces are
      // ordinary text, and "a;b" stays one token.
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      flush();
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == ';' || c == '{' || c == '}') {
      flush();
      out.push_back(std::string(1, c));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

// The statements of nginx text, with the brace depth each starts at.
struct TStatement {
  int Depth = 0;
  std::vector<std::string> Words;
};
std::vector<TStatement> NginxStatements(const std::string& text) {
  std::vector<TStatement> out;
  TStatement cur;
  int depth = 0;
  for (const auto& t : NginxTokens(text)) {
    if (t == ";" || t == "{" || t == "}") {
      // No statement without words gets out, so callers may read the first word unchecked. In
      // `server { listen 80; }` the word "server" is stored at depth 0, then the brace raises the
      // depth and "listen 80" is stored at depth 1.
      if (!cur.Words.empty()) out.push_back(cur);
      cur = {};
      if (t == "{") ++depth;
      if (t == "}" && depth > 0) --depth;
      cur.Depth = depth;
      continue;
    }
    if (cur.Words.empty()) cur.Depth = depth;
    cur.Words.push_back(t);
  }
  return out;
}

// Apache's lines as words, comments dropped, the first word in lower case.
std::vector<std::vector<std::string>> ApacheLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    std::istringstream ws(line);
    std::string w;
    while (ws >> w) {
      if (words.empty() && w[0] == '#') break;
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
      words.push_back(w);
    }
    // Blank and comment lines are skipped, which lets callers use the first word without a test.
    if (words.empty()) continue;
    words[0] = Lower(words[0]);
    out.push_back(std::move(words));
  }
  return out;
}

// "443" -> "*:443", "[::]:443" -> "*:443", "0.0.0.0:443" -> "*:443".
std::string ListenKeyOf(const std::string& listen) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:443" splits into "[::1]" and ":443" and, not being a wildcard, is returned as it is.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.back() == ']') return "*:" + listen;
  const std::string address = listen.substr(0, colon);
  if (address == "[::]" || address == "0.0.0.0" || address == "*")
    return "*" + listen.substr(colon);
  return listen;
}

}  // namespace

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  text = ss.str();
  return true;
}

// The sorting makes results independent of the directory's own order, which matters where the
// first site found becomes a default. lstat does not follow links, so a dangling link is listed
// too. A folder that cannot be opened gives an empty list.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The names come back in lower case, the form NameCovers expects for its first argument; wildcards
// and leading dots stay as written.
std::vector<std::string> DeclaredServerNames(TWebServerKind kind, const std::string& text) {
  std::vector<std::string> names;
  if (kind == TWebServerKind::Nginx) {
    for (const auto& s : NginxStatements(text))
      if (s.Words.front() == "server_name")
        for (size_t i = 1; i < s.Words.size(); ++i) names.push_back(Lower(s.Words[i]));
    return names;
  }
  for (const auto& w : ApacheLines(text)) {
    if (w[0] != "servername" && w[0] != "serveralias") continue;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string n = Lower(w[i]);
      if (n.find("://") != std::string::npos) n = n.substr(n.find("://") + 3);
      const size_t colon = n.rfind(':');
      if (colon != std::string::npos && n.find(']') == std::string::npos) n = n.substr(0, colon);
      names.push_back(n);
    }
  }
  return names;
}

bool NameCovers(const std::string& declared, const std::string& host) {
  const std::string h = Lower(host);
  if (declared == h) return true;
  if (declared.size() > 2 && declared.compare(0, 2, "*.") == 0) {
    // The dot stays in the suffix, so "a.example.com" is covered while "example.com" and
    // "badexample.com" are not.
    const std::string suffix = declared.substr(1);  // ".example.com"
    return h.size() > suffix.size() &&
           h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  // nginx's short form: ".example.com" stands for "example.com" itself and for the names below it.
  if (declared.size() > 1 && declared[0] == '.') {
    const std::string bare = declared.substr(1);
    return h == bare || (h.size() > declared.size() &&
                         h.compare(h.size() - declared.size(), declared.size(), declared) == 0);
  }
  return false;
}

std::vector<std::string> NginxDefaultListens(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& s : NginxStatements(text)) {
    if (s.Words.front() != "listen" || s.Words.size() < 2) continue;
    if (std::find(s.Words.begin(), s.Words.end(), "default_server") == s.Words.end() &&
        std::find(s.Words.begin(), s.Words.end(), "default") == s.Words.end())
      continue;
    out.push_back(ListenKeyOf(s.Words[1]));
  }
  return out;
}

std::vector<std::string> ApacheListens(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : ApacheLines(text))
    if (w[0] == "listen" && w.size() >= 2) out.push_back(ListenKeyOf(w[1]));
  return out;
}

// Starts from defaults and lets the configuration file override them, so an unreadable file still
// gives an answer. `Where` is the file that RightsAdvice names as the place to make the change.
TWorker WorkerOf(const TWebServerSettings& settings) {
  TWorker w;
  std::string text;
  if (settings.Kind == TWebServerKind::Nginx) {
    w.Where = settings.Root + "/nginx.conf";
    w.User = "nobody";  // nginx's own default
    if (ReadText(w.Where, text))
      for (const auto& s : NginxStatements(text))
        if (s.Depth == 0 && s.Words.front() == "user" && s.Words.size() >= 2) {
          // With one argument nginx uses the user's name for the group as well: "user www-data;"
          // gives www-data for both.
          w.User = s.Words[1];
          w.Group = s.Words.size() >= 3 ? s.Words[2] : s.Words[1];
        }
    if (w.Group.empty()) w.Group = "nogroup";
    return w;
  }
  w.Where = settings.Root + "/envvars";
  w.User = w.Group = "www-data";
  if (ReadText(w.Where, text)) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
      auto take = [&](const char* key, std::string& out) {
        const std::string k = std::string(key) + "=";
        // The '=' is part of the compared key, so a longer variable name with the same beginning
        // is not taken.
        if (line.rfind(k, 0) != 0) return;
        std::string v = line.substr(k.size());
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        out = v;
      };
      take("APACHE_RUN_USER", w.User);
      take("APACHE_RUN_GROUP", w.Group);
    }
  }
  return w;
}

// Judges by owner, group and mode bits alone. An unknown user or a path that cannot be examined
// counts as not readable.
bool WorkerCanRead(const TWorker& worker, const std::string& path) {
  const passwd* pw = ::getpwnam(worker.User.c_str());
  if (!pw) return false;
  // Copied out at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = pw->pw_uid;
  if (uid == 0) return true;
  gid_t group = pw->pw_gid;
  if (const struct group* g = ::getgrnam(worker.Group.c_str())) group = g->gr_gid;
  std::vector<gid_t> gids(256);
  int n = static_cast<int>(gids.size());
  // A negative result means the array was too small; `n` then holds the count needed, and the
  // second call gets an array of that size.
  if (::getgrouplist(worker.User.c_str(), group, gids.data(), &n) < 0) {
    gids.resize(static_cast<size_t>(n));
    ::getgrouplist(worker.User.c_str(), group, gids.data(), &n);
  }
  gids.resize(static_cast<size_t>(std::max(n, 0)));
  gids.push_back(group);
  auto allowed = [&](const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) {
    // The first class that matches decides alone, as in the kernel: an owner without the read bit
    // is refused even when the group or others have it.
    if (st.st_uid == uid) return (st.st_mode & ownerBit) != 0;
    if (std::find(gids.begin(), gids.end(), st.st_gid) != gids.end())
      return (st.st_mode & groupBit) != 0;
    return (st.st_mode & otherBit) != 0;
  };
  // Every folder above the file must be searchable, the file readable.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // The search begins past the leading slash, so "/a/b/key.pem" checks "/a" and then "/a/b".
    // stat follows links, so the rights of the real folders count.
    struct stat st;
    if (::stat(path.substr(0, slash).c_str(), &st) != 0) return false;
    if (!allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return allowed(st, S_IRUSR, S_IRGRP, S_IROTH);
}

// An empty result means there is nothing to advise: the worker can read the file, its user is
// unknown or the file cannot be examined. Otherwise the remedy depends first on whether the group
// ssl-cert exists, then on the server.
std::string RightsAdvice(const TWebServerSettings& settings, const std::string& path) {
  const TWorker w = WorkerOf(settings);
  if (!::getpwnam(w.User.c_str())) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (WorkerCanRead(w, path)) return {};
  const bool haveSslCert = ::getgrnam("ssl-cert") != nullptr;
  std::string advice = WebServerName(settings.Kind) + "'s worker processes (user " + w.User +
                       ", group " + w.Group + ", from " + w.Where + ") cannot read " + path +
                       ". The master process reads it as root when it loads the site, so the " +
                       "site works; a configuration that opens it at each handshake does not. ";
  if (!haveSslCert)
    return advice + "Install the package ssl-cert, then bind again: the key is " +
           "then given to the group ssl-cert.";
  if (settings.Kind == TWebServerKind::Nginx)
    return advice + "Change the line in " + w.Where + " to \"user " + w.User +
           " ssl-cert;\", or run \"adduser " + w.User + " ssl-cert\"; then reload nginx.";
  return advice + "Run \"adduser " + w.User + " ssl-cert\", or set APACHE_RUN_GROUP=ssl-cert in " +
         w.Where + "; then restart Apache.";
}

}  // namespace kv::web_detail
