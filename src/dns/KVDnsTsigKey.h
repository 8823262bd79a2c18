// TSIG keys (RFC 8945) as BIND's `tsig-keygen` writes them:
//
//   key "kvtest-key" {
//           algorithm hmac-sha256;
//           secret "base64...";
//   };
//
// The file must be a regular file that nobody but its owner may read or write (0600 or
// 0400): a key file that others can read is refused before it is read. The secret stays in
// this object (wiped when it goes); it is never part of a message, a log or another file.
#pragma once

#include <string>

namespace kv {

class TKVTsigKey {
 public:
  TKVTsigKey() = default;
  ~TKVTsigKey();
  TKVTsigKey(const TKVTsigKey& AOther) = default;
  TKVTsigKey& operator=(const TKVTsigKey& AOther) = default;

  // Reads the key `AKeyName` from the file (the file's first key when `AKeyName` is empty).
  // Raises EKVDnsException naming the file and what is wrong: missing, not a regular file,
  // readable or writable by others (with its mode), no such key, an algorithm other than
  // hmac-sha256, hmac-sha384 or hmac-sha512, a secret that is no base64 text.
  static TKVTsigKey LoadFromFile(const std::string& AFileName, const std::string& AKeyName = {});
  // The same from text already read (for keys handed over by other means).
  static TKVTsigKey Parse(const std::string& AText, const std::string& AKeyName,
                          const std::string& AOrigin);

  const std::string& Name() const { return FName; }            // "kvtest-key", no trailing dot
  const std::string& Algorithm() const { return FAlgorithm; }  // "hmac-sha256"
  // The secret in base64, as the file holds it.
  const std::string& Secret() const { return FSecret; }

 private:
  std::string FName;
  std::string FAlgorithm;
  std::string FSecret;
};

}  // namespace kv
