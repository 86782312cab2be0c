/*
 * Stores a message's headers as a flat table of offsets and lets them be looked up, changed,
 * copied and listed. The parser fills the buffer and the table, then Seal strips hyphens and folds
 * repeats together, after which an exact name has one entry. Offsets, unlike pointers, stay right
 * when the buffer is copied or moved, so no entry has to be rewritten then. Places below 40 are in
 * inline_, later ones in spill_.
 */
#include "ami/event.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace ami {

namespace {

inline char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// Sorts positions instead of entries, so a const event can be listed by name. Unsorted, order_
// stays empty and At uses the position itself.
Event::HeaderList::HeaderList(const Event* event, bool sorted) : event_(event), size_(event->count_) {
  if (!sorted) return;
  order_.resize(size_);
  for (std::uint32_t i = 0; i < size_; ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [event](std::uint32_t a, std::uint32_t b) { return event->Name(a) < event->Name(b); });
}

Event::Header Event::HeaderList::At(std::size_t i) const {
  std::size_t k = order_.empty() ? i : order_[i];
  return {event_->Name(k), event_->Value(k)};
}

// Copies the live entries alone, because the rest of inline_ was never set. Entries in spill_ are
// left to the caller to copy or move.
void Event::CopyTable(const Event& o) {
  count_ = o.count_;
  std::memcpy(inline_, o.inline_, sizeof(Entry) * std::min<std::size_t>(count_, kInline));
  hyphens_ = o.hyphens_;
}

// Side strings are cloned in the same order, because an entry refers to one by its index in side_.
Event::Event(const Event& o) : buf_(o.buf_), spill_(o.spill_) {
  CopyTable(o);
  side_.reserve(o.side_.size());
  for (const auto& s : o.side_) side_.push_back(std::make_unique<std::string>(*s));
}

Event::Event(Event&& o) noexcept { *this = std::move(o); }

Event& Event::operator=(const Event& o) {
  if (this != &o) *this = Event(o);
  return *this;
}

Event& Event::operator=(Event&& o) noexcept {
  if (this == &o) return *this;
  buf_ = std::move(o.buf_);
  spill_ = std::move(o.spill_);
  side_ = std::move(o.side_);
  CopyTable(o);
  // The parser keeps filling the event it moved out.
  o.buf_.clear();
  o.spill_.clear();
  o.side_.clear();
  o.count_ = 0;
  o.hyphens_ = false;
  return *this;
}

// A match that differs in case is just a fallback, and the scan goes on because an exact one may
// follow: with "Uri" stored before "URI", asking for "URI" gives the second.
std::size_t Event::Index(std::string_view name) const {
  std::size_t folded = kNone;
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& e = At(i);
    if (e.name_len != name.size()) continue;
    std::string_view n = Name(i);
    if (std::memcmp(n.data(), name.data(), n.size()) == 0) return i;
    if (EqualFold(n, name) && (folded == kNone || n < Name(folded))) folded = i;
  }
  return folded;
}

std::size_t Event::IndexExact(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (Name(i) == name) return i;
  }
  return kNone;
}

void Event::Erase(std::size_t i) {
  for (std::size_t k = i; k + 1 < count_; ++k) At(k) = At(k + 1);
  --count_;
  // Going from 41 headers to 40, the last one was in spill_ and is dropped; from 40 to 39, spill_
  // is already empty.
  if (count_ >= kInline) spill_.pop_back();
}

// The strings sit behind pointers, so growth of side_ leaves views of them valid. A replaced value
// stays here until the event is destroyed or assigned over.
std::uint32_t Event::NewSide(std::string_view text) {
  side_.push_back(std::make_unique<std::string>(text));
  return kSide | static_cast<std::uint32_t>(side_.size() - 1);
}

// A value already in a side string grows in place, which can invalidate earlier views of it; one
// still in buf_ is copied out first. "a" joined with "b" has length 3.
void Event::Join(std::size_t i, std::string_view value) {
  Entry& e = At(i);
  if (e.val_off & kSide) {
    std::string& s = *side_[e.val_off & ~kSide];
    s.push_back('\n');
    s.append(value);
    e.val_len = static_cast<std::uint32_t>(s.size());
    return;
  }
  std::string joined;
  std::string_view old = Value(i);
  joined.reserve(old.size() + 1 + value.size());
  joined.append(old);
  joined.push_back('\n');
  joined.append(value);
  std::uint32_t off = NewSide(joined);
  At(i).val_off = off;
  At(i).val_len = static_cast<std::uint32_t>(joined.size());
}

void Event::Set(std::string_view name, std::string_view value) {
  // A new side string even for an existing header: views of its old value stay valid.
  std::uint32_t val = NewSide(value);
  if (std::size_t i = IndexExact(name); i != kNone) {
    At(i).val_off = val;
    At(i).val_len = static_cast<std::uint32_t>(value.size());
    return;
  }
  Push(Entry{NewSide(name), static_cast<std::uint32_t>(name.size()), val, static_cast<std::uint32_t>(value.size())});
}

void Event::Add(std::string_view name, std::string_view value) {
  if (std::size_t i = IndexExact(name); i != kNone) return Join(i, value);
  std::uint32_t val = NewSide(value);
  Push(Entry{NewSide(name), static_cast<std::uint32_t>(name.size()), val, static_cast<std::uint32_t>(value.size())});
}

// Hyphens go before the merge, so that "Foo-Bar" and "FooBar" count as one header.
void Event::Seal() {
  if (hyphens_) {
    hyphens_ = false;
    for (std::size_t i = 0; i < count_; ++i) {
      Entry& e = At(i);
      if (e.name_off & kSide) continue;
      char* p = buf_.data() + e.name_off;
      char* end = p + e.name_len;
      char* w = static_cast<char*>(std::memchr(p, '-', e.name_len));
      if (!w) continue;
      // Closes the gaps within the name's own bytes, so no other offset changes: "Cause-txt"
      // shrinks from 9 to 8. A name of hyphens alone ends up empty.
      for (char* r = w; r != end; ++r) {
        if (*r != '-') *w++ = *r;
      }
      e.name_len = static_cast<std::uint32_t>(w - p);
    }
  }
  // Merge repeated headers into the first one's place. Messages have few headers, so a
  // pairwise scan is cheapest; a message stuffed with thousands gets a hash table instead
  // of quadratic time.
  if (count_ <= 64) {
    // A name can only repeat one whose (length, first, last byte) hashes to a bit already
    // set: most headers skip the scan.
    auto bit = [](std::string_view n) {
      if (n.empty()) return std::uint64_t{1};
      // Different names may share a bit, which costs a scan but no wrong merge. "Event" gives 35 +
      // 207 + 116 = 358, so bit 38.
      return std::uint64_t{1} << ((n.size() * 7 + static_cast<unsigned char>(n.front()) * 3 +
                                   static_cast<unsigned char>(n.back())) & 63);
    };
    std::uint64_t seen = count_ ? bit(Name(0)) : 0;
    for (std::size_t j = 1; j < count_;) {
      std::string_view name = Name(j);
      std::uint64_t b = bit(name);
      std::size_t first = kNone;
      if (seen & b) {
        for (std::size_t i = 0; i < j; ++i) {
          if (At(i).name_len == name.size() && Name(i) == name) {
            first = i;
            break;
          }
        }
      }
      seen |= b;
      if (first == kNone) {
        ++j;
        continue;
      }
      Join(first, Value(j));
      // The next header moves into place j, so j is not advanced.
      Erase(j);
    }
    return;
  }
  // The keys view the name's text, not its table entry, so they survive the compaction below.
  std::unordered_map<std::string_view, std::uint32_t> seen;
  std::size_t w = 0;
  for (std::size_t j = 0; j < count_; ++j) {
    std::string_view name = Name(j);
    auto [it, inserted] = seen.try_emplace(name, static_cast<std::uint32_t>(w));
    if (inserted) {
      At(w++) = At(j);
    } else {
      Join(it->second, Value(j));
    }
  }
  count_ = static_cast<std::uint32_t>(w);
  if (count_ > kInline) {
    spill_.resize(count_ - kInline);
  } else {
    spill_.clear();
  }
}

}  // namespace ami
