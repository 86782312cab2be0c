// Reading request bodies the way the PMS and the CRMs send them: only the first JSON value
// of the body counts (trailing bytes are ignored), keys match without regard to letter
// case, unknown keys are ignored, an absent key or JSON null leaves the field empty/false,
// and a value of the wrong JSON type is an error whose text the error answer carries.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace http_server {

class JsonBody {
 public:
  // Parses the first JSON value of `body`; false with *err set when it is not an object
  // (a literal null reads as an empty object). Whatever follows the first value is ignored.
  bool Parse(std::string_view body, std::string* err);

  // Each reads the member named `key` (any letter case; of several matching members the
  // last one counts). A wrong type sets *err (when it is still empty) and yields the empty
  // value.
  std::string String(std::string_view key, std::string* err) const;
  // Whether a member named `key` (any letter case) is there, null or not.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  bool Bool(std::string_view key, std::string* err) const;

 private:
  const nlohmann::ordered_json* Find(std::string_view key) const;
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
};

}  // namespace http_server
