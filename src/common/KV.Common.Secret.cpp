#include "KV.Common.Secret.h"

#include <string.h>
#include <sys/prctl.h>

#include <utility>

namespace kv {

void WipeString(std::string& AText) noexcept {
  if (AText.capacity() > 0) explicit_bzero(AText.data(), AText.capacity());
  AText.clear();
}

TKVSecret::TKVSecret(std::string&& AText) noexcept {
  Take(AText);
}

TKVSecret::TKVSecret(const TKVSecret& AOther) {
  FText.reserve(AOther.FText.size());
  FText.assign(AOther.FText);
}

TKVSecret::TKVSecret(TKVSecret&& AOther) noexcept {
  Take(AOther.FText);
}

TKVSecret& TKVSecret::operator=(const TKVSecret& AOther) {
  if (this == &AOther) return *this;
  WipeString(FText);
  // Room first, so that the assignment never leaves a smaller, unwiped buffer behind.
  FText.reserve(AOther.FText.size());
  FText.assign(AOther.FText);
  return *this;
}

TKVSecret& TKVSecret::operator=(TKVSecret&& AOther) noexcept {
  if (this != &AOther) {
    WipeString(FText);
    Take(AOther.FText);
  }
  return *this;
}

TKVSecret& TKVSecret::operator=(std::string&& AText) noexcept {
  WipeString(FText);
  Take(AText);
  return *this;
}

TKVSecret& TKVSecret::operator=(const std::string& AText) {
  WipeString(FText);
  FText.reserve(AText.size());
  FText.assign(AText);
  return *this;
}

void TKVSecret::Take(std::string& AText) noexcept {
  // A long text moves its buffer over; a short one is copied out of the source object, whose
  // bytes are then wiped.
  FText = std::move(AText);
  WipeString(AText);
}

void KeepSecretsOutOfDumps() noexcept {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace kv
