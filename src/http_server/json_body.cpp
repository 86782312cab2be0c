#include "http_server/json_body.h"

#include <strings.h>

#include <istream>
#include <streambuf>

namespace http_server {

namespace {
struct ViewBuf : std::streambuf {
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// Type names as the PMS and CRM clients know them from their own JSON libraries.
std::string TypeName(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

// Deeper than any real request; the JSON library recurses per level, so an unbounded
// depth would let a small body exhaust the stack.
constexpr int kMaxDepth = 1000;

// False when the first value of `body` nests deeper than kMaxDepth.
bool DepthWithinLimit(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return true;
    }
  }
  return true;
}

void SetTypeError(std::string* err, const nlohmann::ordered_json& v, std::string_view key, const char* want) {
  if (err && err->empty())
    *err = "json: cannot unmarshal " + TypeName(v) + " into field " + std::string(key) + " of type " + want;
}
}  // namespace

bool JsonBody::Parse(std::string_view body, std::string* err) {
  doc_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json doc;
  if (!DepthWithinLimit(body)) {
    if (err) *err = "json: exceeded max depth";
    return false;
  }
  try {
    // The stream reader is the one that is not strict: it stops after the first complete
    // value, so whatever follows it (a second object, a newline, junk) is ignored.
    ViewBuf buf(body);
    std::istream in(&buf);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  // A literal null fills nothing, like an empty object.
  if (doc.is_null()) return true;
  if (!doc.is_object()) {
    if (err) *err = "json: cannot unmarshal " + TypeName(doc) + " into object";
    return false;
  }
  doc_ = std::move(doc);
  return true;
}

const nlohmann::ordered_json* JsonBody::Find(std::string_view key) const {
  // Every key that matches without regard to case is applied in document order, so the
  // last one wins.
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0) found = &it.value();
  }
  return found;
}

std::string JsonBody::String(std::string_view key, std::string* err) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    SetTypeError(err, *v, key, "string");
    return "";
  }
  return v->get<std::string>();
}

bool JsonBody::Bool(std::string_view key, std::string* err) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    SetTypeError(err, *v, key, "bool");
    return false;
  }
  return v->get<bool>();
}

}  // namespace http_server
