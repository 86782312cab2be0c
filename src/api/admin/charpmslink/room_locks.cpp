/*
 * Locks sets of string keys as a unit: a caller sleeps until its whole normalised set is free, and
 * the returned Guard gives the keys back when released or destroyed. The mutex covers only the
 * bookkeeping in held_, not the holder's work.
 */
#include "api/admin/charpmslink/room_locks.h"

#include <algorithm>
#include <cctype>

namespace charpmslink {

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The old keys must be unlocked before owner_ and keys_ are overwritten.
    Release();
    owner_ = other.owner_;
    keys_ = std::move(other.keys_);
    other.owner_ = nullptr;
  }
  return *this;
}

void KeyedLocks::Guard::Release() {
  if (owner_) owner_->Unlock(keys_);
  owner_ = nullptr;
  keys_.clear();
}

std::string KeyedLocks::Normalise(std::string_view key) {
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

KeyedLocks::Guard KeyedLocks::Lock(const std::vector<std::string>& keys) {
  std::vector<std::string> norm;
  for (const auto& k : keys) norm.push_back(Normalise(k));
  std::sort(norm.begin(), norm.end());
  norm.erase(std::unique(norm.begin(), norm.end()), norm.end());
  std::unique_lock lock(mu_);
  // A thread asking for a key its own Guard still holds would block itself here.
  cv_.wait(lock, [&] {
    return std::none_of(norm.begin(), norm.end(), [&](const std::string& k) { return held_.count(k) > 0; });
  });
  held_.insert(norm.begin(), norm.end());
  return Guard(this, std::move(norm));
}

void KeyedLocks::Unlock(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keys) held_.erase(k);
  }
  // Waiters want different keys, so all must recheck.
  cv_.notify_all();
}

KeyedLocks& RoomLocks() {
  static KeyedLocks locks;
  return locks;
}

}  // namespace charpmslink
