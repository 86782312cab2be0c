// One AMI event as every consumer sees it: header name (trimmed, hyphens removed) to value
// (trimmed). A repeated header keeps all its values joined by "\n"; a missing header reads
// as "". The same object is handed to each consumer in turn, so a change made by one is
// seen by those after it.
//
// Storage: the parser copies a message's bytes once into the event's own buffer and the
// headers are (offset, length) pairs into it, kept in a flat table with room for the usual
// number of headers inline; only values made later (a repeated header's joined value, Set,
// Add) live apart, each in a string of its own. Reading a header copies nothing.
//
// Lookup: a header whose name matches exactly, else one whose name matches without regard
// to ASCII letter case (Asterisk is not consistent about the case of a few names across
// versions and modules: CallerIDNum vs CallerIdNum, URI vs Uri). Among several of those,
// the first in byte order of the names. Set and Add address a header by its exact name.
//
// A view returned by Get stays valid while the event lives unmoved and that header is not
// Added to; Set leaves earlier views intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ami {

class Parser;

class Event {
 public:
  using Header = std::pair<std::string_view, std::string_view>;
  // Room in the event itself for this many headers; Asterisk 22's largest events (Cdr,
  // CoreShowChannel) carry about 40.
  static constexpr std::size_t kInline = 40;

  // A snapshot of the headers in a given order, for code that needs all of them. Valid
  // while the event is unchanged.
  class HeaderList {
   public:
    class iterator {
     public:
      using value_type = Header;
      using difference_type = std::ptrdiff_t;
      iterator(const HeaderList* list, std::size_t i) : list_(list), i_(i) {}
      Header operator*() const { return list_->At(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }

     private:
      const HeaderList* list_;
      std::size_t i_;
    };
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }
    Header At(std::size_t i) const;

   private:
    friend class Event;
    HeaderList(const Event* event, bool sorted);
    const Event* event_;
    std::size_t size_;
    std::vector<std::uint32_t> order_;  // empty: arrival order
  };

  Event() {}  // NOLINT: user-provided so that the inline table is not zeroed
  Event(const Event& o);
  Event(Event&& o) noexcept;
  Event& operator=(const Event& o);
  Event& operator=(Event&& o) noexcept;
  ~Event() = default;

  std::string_view Get(std::string_view name) const {
    std::size_t i = Index(name);
    return i == kNone ? std::string_view() : Value(i);
  }
  // The header's value, or nothing when the event has no such header.
  std::optional<std::string_view> Find(std::string_view name) const {
    std::size_t i = Index(name);
    if (i == kNone) return std::nullopt;
    return Value(i);
  }
  bool Has(std::string_view name) const { return Index(name) != kNone; }
  // Replaces the value of the header named exactly `name`, or adds that header.
  void Set(std::string_view name, std::string_view value);
  // Adds a header value, joining a repeated header's values with "\n".
  void Add(std::string_view name, std::string_view value);

  // Headers in byte order of their names (the order of the JSON pushes and the log lines).
  HeaderList Headers() const { return HeaderList(this, true); }
  // Headers in the order they arrived: a repeated header at its first place, headers
  // added after parsing at the end.
  HeaderList Received() const { return HeaderList(this, false); }
  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

 private:
  friend class Parser;
  // A location is an offset into buf_, or (with kSide set) the index of a side string,
  // whose whole text it then is.
  struct Entry {
    std::uint32_t name_off, name_len, val_off, val_len;
  };
  static constexpr std::uint32_t kSide = 1u << 31;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Entry& At(std::size_t i) { return i < kInline ? inline_[i] : spill_[i - kInline]; }
  const Entry& At(std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
  std::string_view Text(std::uint32_t off, std::uint32_t len) const {
    if (off & kSide) return *side_[off & ~kSide];
    return std::string_view(buf_.data() + off, len);
  }
  std::string_view Name(std::size_t i) const { return Text(At(i).name_off, At(i).name_len); }
  std::string_view Value(std::size_t i) const { return Text(At(i).val_off, At(i).val_len); }
  std::size_t Index(std::string_view name) const;
  std::size_t IndexExact(std::string_view name) const;
  void Push(const Entry& e) {
    if (count_ < kInline) {
      inline_[count_] = e;
    } else {
      spill_.push_back(e);
    }
    ++count_;
  }
  void Erase(std::size_t i);
  std::uint32_t NewSide(std::string_view text);
  // Appends "\n" + value to header i's value.
  void Join(std::size_t i, std::string_view value);
  // After the parser has filled buf_ and the table: drops the hyphens of the names (in
  // place) and merges repeated headers.
  void Seal();
  void CopyTable(const Event& o);

  std::string buf_;
  Entry inline_[kInline];
  std::vector<Entry> spill_;
  std::vector<std::unique_ptr<std::string>> side_;
  std::uint32_t count_ = 0;
  bool hyphens_ = false;  // some name in buf_ still holds a hyphen
};

}  // namespace ami
