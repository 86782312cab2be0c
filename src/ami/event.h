// One AMI event as every consumer sees it: header name (trimmed, hyphens removed) to value
// (trimmed). A repeated header keeps all its values joined by "\n"; a missing header reads
// as "". The same object is handed to each consumer in turn, so a change made by one is
// seen by those after it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ami {

class Event {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  const std::string& Get(std::string_view name) const {
    static const std::string kEmpty;
    auto it = headers_.find(name);
    return it == headers_.end() ? kEmpty : it->second;
  }
  bool Has(std::string_view name) const { return headers_.find(name) != headers_.end(); }
  void Set(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }
  // Adds a header value, joining a repeated header's values with "\n".
  void Add(std::string name, std::string value) {
    auto [it, inserted] = headers_.try_emplace(std::move(name), std::move(value));
    if (!inserted) {
      it->second.push_back('\n');
      it->second += value;
    }
  }
  // Headers in byte order of their names.
  const Map& Headers() const { return headers_; }
  bool Empty() const { return headers_.empty(); }

 private:
  Map headers_;
};

}  // namespace ami
