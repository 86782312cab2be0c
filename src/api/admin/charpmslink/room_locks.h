// Serialises the PMS link's work per room. A holder takes all its keys at once (a move takes
// both rooms), so two holders never wait for each other in a circle.
//
// Keys are compared as the database compares the PBX's identifiers: without regard to
// letter case or trailing blanks, so "101" and "101 " are one room, "H1" and "h1" one hotel.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace charpmslink {

class KeyedLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(other.owner_), keys_(std::move(other.keys_)), shared_(other.shared_) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    void Release();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::vector<std::string> keys, bool shared = false)
        : owner_(owner), keys_(std::move(keys)), shared_(shared) {}
    KeyedLocks* owner_ = nullptr;
    std::vector<std::string> keys_;
    bool shared_ = false;
  };

  // Waits until no other holder has any of the keys, then holds them all.
  Guard Lock(const std::vector<std::string>& keys);
  // Shares, without waiting, those of the keys that no Lock() holds (sharers do not exclude
  // each other; a Lock() waits for them); the others, normalised, go to *busy.
  Guard ShareFree(const std::vector<std::string>& keys, std::set<std::string>* busy);
  // Waits until no Lock() holds any of the keys, then shares them all.
  Guard Share(const std::vector<std::string>& keys);
  // Whether a guard holds the key (in any spelling).
  static bool Holds(const Guard& guard, std::string_view key);
  // The form under which a key is held.
  static std::string Normalise(std::string_view key);

 private:
  void Unlock(const std::vector<std::string>& keys, bool shared);
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::multiset<std::string> shared_;
};

}  // namespace charpmslink
