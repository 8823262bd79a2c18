/*
 * Reads notify.conf into a TKVNotifyConf and tells whether a URL stays on this machine.
 * LoadNotifyConf starts from the defaults, checks the file's mode and then takes it line by line,
 * with IsMailAddress and UrlHost vetting addresses and webhooks before they are stored. The first
 * bad line raises, so a caller gets either the complete configuration or none.
 */
#include "KVNotifyConf.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "KV.Common.RTL.h"

namespace kv {

namespace {

// The carriage return counts as a blank, so a file with CRLF line ends reads the same.
std::string Trimmed(const std::string& AText) {
  const size_t b = AText.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = AText.find_last_not_of(" \t\r");
  return AText.substr(b, e - b + 1);
}

std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

// A plain address "local@domain": no blanks, no control characters, no leading '-' (it would
// read as an option of sendmail), no characters that end a header or an address list.
bool IsMailAddress(const std::string& AText) {
  if (AText.empty() || AText.size() > 254 || AText.front() == '-') return false;
  // The last '@' divides the address and needs text on both sides: "@b" and "a@" fail.
  const size_t at = AText.rfind('@');
  if (at == 0 || at == std::string::npos || at + 1 == AText.size()) return false;
  // Taking unsigned char keeps bytes from 128 up, as in UTF-8 addresses, from turning negative and
  // failing the c <= 32 test.
  return std::none_of(AText.begin(), AText.end(), [](unsigned char c) {
    return c <= 32 || c == 127 || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' ||
           c == '(' || c == ')' || c == '\\';
  });
}

// The host of an http(s) URL, without brackets; false when the URL has none.
bool UrlHost(const std::string& AUrl, std::string& AScheme, std::string& AHost) {
  const size_t sep = AUrl.find("://");
  if (sep == std::string::npos) return false;
  AScheme = Lower(AUrl.substr(0, sep));
  std::string rest = AUrl.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return false;  // no user info
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    AHost = rest.substr(1, close - 1);
  } else {
    // Cuts off the port: "Relay.example:8080" gives "relay.example".
    AHost = Lower(rest.substr(0, rest.find(':')));
  }
  return !AHost.empty() && std::none_of(AUrl.begin(), AUrl.end(),
                                        [](unsigned char c) { return c <= 32 || c == 127; });
}

}  // namespace

std::string NotifyConfPath(const std::string& AMachineDataDir) {
  return AMachineDataDir + "/notify.conf";
}

std::string NotifyHooksFolder(const std::string& AMachineDataDir) {
  return AMachineDataDir + "/hooks/notify.d";
}

// Names other than localhost are not resolved: they fail both inet_pton calls and return false,
// even if they point to this machine.
bool IsLoopbackUrl(const std::string& AUrl) {
  std::string scheme, host;
  if (!UrlHost(AUrl, scheme, host) || (scheme != "http" && scheme != "https")) return false;
  if (host == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

TKVNotifyConf LoadNotifyConf(const std::string& AMachineDataDir) {
  TKVNotifyConf conf;
  conf.DataDir = AMachineDataDir;
  conf.HooksFolder = NotifyHooksFolder(AMachineDataDir);
  const std::string file = NotifyConfPath(AMachineDataDir);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing file means defaults. Any other error raises, since configured targets would
    // otherwise drop out unnoticed.
    if (errno == ENOENT) return conf;
    throw Exception("Cannot read " + file + ": " + std::strerror(errno));
  }
  // Tests the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0)
    throw Exception(file +
                    " may be read or changed by others than its owner (it names the "
                    "program that sends mail and the webhooks' addresses): chmod 600 it");
  std::ifstream in(file);
  if (!in) throw Exception("Cannot read " + file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string text = Trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    const std::string where = file + ", line " + std::to_string(number) + ": ";
    // The first '=' divides, so a webhook address may contain more of them in its query.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) throw Exception(where + "\"key = value\" expected");
    const std::string key = Lower(Trimmed(text.substr(0, eq)));
    const std::string value = Trimmed(text.substr(eq + 1));
    if (key == "mail_to") {
      size_t start = 0;
      while (start <= value.size()) {
        const size_t comma = value.find(',', start);
        const std::string addr = Trimmed(
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!IsMailAddress(addr)) throw Exception(where + "\"" + addr + "\" is not a mail address");
        conf.MailTo.push_back(addr);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "sendmail") {
      if (value.empty() || value.front() != '/')
        throw Exception(where + "sendmail must be an absolute path");
      // A later line replaces an earlier one, whereas mail_to and webhook lines add up.
      conf.Sendmail = value;
    } else if (key == "webhook") {
      std::string scheme, host;
      if (!UrlHost(value, scheme, host) || (scheme != "https" && scheme != "http"))
        throw Exception(where + "\"" + value + "\" is not an https address");
      if (scheme == "http" && !IsLoopbackUrl(value))
        throw Exception(where +
                        "a webhook over plain http must go to a loopback address; use "
                        "https for \"" +
                        host + "\"");
      conf.Webhooks.push_back(value);
    } else if (key == "webhook_ca_file") {
      if (value.empty() || value.front() != '/')
        throw Exception(where + "webhook_ca_file must be an absolute path");
      conf.WebhookCAFile = value;
    } else {
      throw Exception(where + "unknown key \"" + key +
                      "\" (known: mail_to, sendmail, webhook, webhook_ca_file)");
    }
  }
  return conf;
}

}  // namespace kv
