// Secrets in memory: a text that wipes itself, and a process that keeps them out of core dumps.
#pragma once

#include <string>

namespace kv {

// Overwrites every byte the string's buffer holds (its whole capacity, so also a short text kept
// inside the object) in a way the compiler cannot drop, then empties it.
void WipeString(std::string& AText) noexcept;

// A secret text (an HMAC key, a password) whose every copy wipes its memory when it changes or
// goes. Taking a text over wipes what the move leaves behind in the source.
class TKVSecret {
 public:
  TKVSecret() = default;
  explicit TKVSecret(std::string&& AText) noexcept;
  TKVSecret(const TKVSecret& AOther);
  TKVSecret(TKVSecret&& AOther) noexcept;
  TKVSecret& operator=(const TKVSecret& AOther);
  TKVSecret& operator=(TKVSecret&& AOther) noexcept;
  TKVSecret& operator=(std::string&& AText) noexcept;
  TKVSecret& operator=(const std::string& AText);
  ~TKVSecret() { WipeString(FText); }

  const std::string& Text() const noexcept { return FText; }
  bool empty() const noexcept { return FText.empty(); }
  void Clear() noexcept { WipeString(FText); }

 private:
  void Take(std::string& AText) noexcept;
  std::string FText;
};

// Makes the process non-dumpable for the rest of its life: no core file, and no other process
// of the same user may attach to it or read its memory. For programs that hold secrets.
void KeepSecretsOutOfDumps() noexcept;

}  // namespace kv
