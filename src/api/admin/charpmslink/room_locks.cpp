/*
 * Keeps one table of exclusively held keys and one of shared keys, both guarded by a single mutex.
 * The locking calls normalise their keys, record them and hand back a guard, whose release removes
 * the same keys and wakes the waiters. A guard points back to its table, so the table must outlive
 * it. Locks are not recursive: a thread that locks a key it already holds waits for itself.
 */
#include "api/admin/charpmslink/room_locks.h"

#include <algorithm>
#include <cctype>

namespace charpmslink {

namespace {
// The keys as they are locked: normalised (two spellings of one room are one lock), each
// once, so that a guard releases exactly what it took.
std::vector<std::string> Distinct(const std::vector<std::string>& keys) {
  std::vector<std::string> norm;
  for (const auto& k : keys) norm.push_back(KeyedLocks::Normalise(k));
  std::sort(norm.begin(), norm.end());
  norm.erase(std::unique(norm.begin(), norm.end()), norm.end());
  return norm;
}
}  // namespace

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The old keys are given up only here, after the right-hand side was evaluated, so assigning a
    // new Lock() on the same key to a live guard would wait forever.
    Release();
    owner_ = other.owner_;
    keys_ = std::move(other.keys_);
    shared_ = other.shared_;
    other.owner_ = nullptr;
  }
  return *this;
}

void KeyedLocks::Guard::Release() {
  if (owner_) owner_->Unlock(keys_, shared_);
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
  std::vector<std::string> norm = Distinct(keys);
  std::unique_lock lock(mu_);
  // The wait frees the mutex while asleep and has it again when the test passes, so no other
  // caller can take a key before the insert below.
  cv_.wait(lock, [&] {
    return std::none_of(norm.begin(), norm.end(),
                        [&](const std::string& k) { return held_.count(k) > 0 || shared_.count(k) > 0; });
  });
  held_.insert(norm.begin(), norm.end());
  return Guard(this, std::move(norm));
}

KeyedLocks::Guard KeyedLocks::ShareFree(const std::vector<std::string>& keys, std::set<std::string>* busy) {
  std::vector<std::string> free;
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    std::string n = Normalise(k);
    // Only exclusive holders make a key busy; a key that others share is shared once more.
    if (held_.count(n)) {
      busy->insert(std::move(n));
    } else if (std::find(free.begin(), free.end(), n) == free.end()) {
      free.push_back(std::move(n));
    }
  }
  shared_.insert(free.begin(), free.end());
  return Guard(this, std::move(free), true);
}

KeyedLocks::Guard KeyedLocks::Share(const std::vector<std::string>& keys) {
  std::vector<std::string> norm = Distinct(keys);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return std::none_of(norm.begin(), norm.end(), [&](const std::string& k) { return held_.count(k) > 0; });
  });
  shared_.insert(norm.begin(), norm.end());
  return Guard(this, std::move(norm), true);
}

bool KeyedLocks::Holds(const Guard& guard, std::string_view key) {
  return std::find(guard.keys_.begin(), guard.keys_.end(), Normalise(key)) != guard.keys_.end();
}

void KeyedLocks::Unlock(const std::vector<std::string>& keys, bool shared) {
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keys) {
      if (!shared) {
        held_.erase(k);
      } else if (auto it = shared_.find(k); it != shared_.end()) {
        // Erasing by iterator removes one sharer's entry; erasing by key would drop those of the
        // other sharers too.
        shared_.erase(it);
      }
    }
  }
  // Waiters may want different keys, so all of them wake and test again.
  cv_.notify_all();
}

}  // namespace charpmslink
