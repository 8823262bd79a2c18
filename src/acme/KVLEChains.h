// The choice among the certificate chains a CA offers (RFC 8555 section 7.4.2: the download
// answer names alternate chains in Link headers with rel="alternate"): the chain whose topmost
// certificate is issued by the preferred name is taken, as certbot and lego do; without a
// match, the CA's default chain.
#pragma once

#include <string>
#include <vector>

namespace kv {

// The URLs of the Link headers with rel="alternate" in a block of answer headers
// ("Name: value" lines), in order.
std::vector<std::string> AlternateChainURLs(const std::string& AHeadersText);

// The common name of the issuer of the last certificate of a PEM chain; empty when the text
// holds no certificate.
std::string ChainTopIssuer(const std::string& APemChain);

// True when the chain's topmost certificate is issued by `AIssuerName` (common name, letter
// case ignored).
bool ChainIssuedBy(const std::string& APemChain, const std::string& AIssuerName);

}  // namespace kv
