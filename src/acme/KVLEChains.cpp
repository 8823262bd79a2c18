/*
 * Supports picking one of several certificate chains: it finds the alternate chain addresses in
 * the answer headers and tells who issued the last certificate of a downloaded chain. Header
 * parsing is plain text work that skips what it can't read; the issuer comes from OpenSSL.
 * Comparing that issuer with a wanted name decides whether a chain matches.
 */
#include "KVLEChains.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "KV.Common.Strings.h"

namespace kv {

std::vector<std::string> AlternateChainURLs(const std::string& AHeadersText) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start < AHeadersText.size()) {
    size_t end = AHeadersText.find('\n', start);
    if (end == std::string::npos) end = AHeadersText.size();
    std::string line = AHeadersText.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The name may end at ":" or "=". Only the first one splits the line, so the colons and equal
    // signs inside the URLs stay in the rest.
    const size_t colon = line.find_first_of(":=");
    if (colon == std::string::npos || CompareTextNoCase(Trim(line.substr(0, colon)), "link") != 0)
      continue;
    // One header may hold several links: <url>; rel="alternate", <url2>; rel="up"
    std::string rest = line.substr(colon + 1);
    size_t pos = 0;
    while ((pos = rest.find('<', pos)) != std::string::npos) {
      const size_t close = rest.find('>', pos);
      if (close == std::string::npos) break;
      const std::string url = rest.substr(pos + 1, close - pos - 1);
      // A link's parameters run from its ">" to the next "<" or the line's end, so one link's rel
      // can't count for its neighbour.
      const size_t next = rest.find('<', close);
      std::string params =
          rest.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
      // Only the parameters are lowered; the URL was copied before and keeps its letter case.
      for (char& c : params) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (params.find("rel=\"alternate\"") != std::string::npos ||
          params.find("rel=alternate") != std::string::npos)
        urls.push_back(url);
      pos = close + 1;
    }
  }
  return urls;
}

std::string ChainTopIssuer(const std::string& APemChain) {
  // The BIO reads the string's own memory without copying it, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(APemChain.data(), static_cast<int>(APemChain.size())), BIO_free);
  std::string issuer;
  while (bio) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // Null means the end of the text or a block that can't be read; either way the issuer of the
    // last certificate read stands.
    if (!cert) break;
    char name[256] = "";
    const int len = X509_NAME_get_text_by_NID(X509_get_issuer_name(cert.get()), NID_commonName,
                                              name, sizeof name);
    // Overwritten for each certificate, so the last wins. One whose issuer has no common name sets
    // it empty rather than keeping the previous name.
    issuer = len > 0 ? std::string(name, static_cast<size_t>(len)) : std::string();
  }
  // The read that ends the loop leaves an error in OpenSSL's queue, where a later call could take
  // it for its own.
  ERR_clear_error();
  return issuer;
}

bool ChainIssuedBy(const std::string& APemChain, const std::string& AIssuerName) {
  const std::string top = ChainTopIssuer(APemChain);
  return !top.empty() && CompareTextNoCase(top, Trim(AIssuerName)) == 0;
}

}  // namespace kv
