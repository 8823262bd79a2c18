// The anti-replay nonces of an ACME request (RFC 8555 section 6.5): every answer of the CA
// carries a fresh one in "Replay-Nonce", and the next signed request uses it; a nonce is
// fetched from the CA only when none is held.
#pragma once

#include <string>

namespace kv {

class TKVNonceSource {
 public:
  // Keeps the nonce of an answer (the empty text keeps nothing). A newer one replaces an older.
  void Offer(const std::string& ANonce) {
    if (!ANonce.empty()) FHeld = ANonce;
  }
  // Hands out the held nonce once; false when none is held.
  bool Take(std::string& ANonce) {
    if (FHeld.empty()) return false;
    ANonce.swap(FHeld);
    FHeld.clear();
    return true;
  }
  void Clear() { FHeld.clear(); }
  // Nonces fetched from the CA because none was held.
  int Fetched() const { return FFetched; }
  void CountFetch() { ++FFetched; }

 private:
  std::string FHeld;
  int FFetched = 0;
};

}  // namespace kv
