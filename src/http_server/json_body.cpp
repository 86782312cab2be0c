#include "http_server/json_body.h"

#include <strings.h>

#include <sstream>

namespace http_server {

bool JsonBody::Parse(std::string_view body, std::string* err) {
  // The SAX parser stops after the first complete value, so trailing bytes never matter.
  try {
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
    nlohmann::json::parser_callback_t cb = nullptr;
    auto sv = body.substr(i);
    // Find the end of the first value by letting the parser read a stream.
    std::string text(sv);
    std::istringstream in(text);
    in >> doc_;
  } catch (const nlohmann::json::exception& e) {
    *err = e.what();
    return false;
  }
  if (!doc_.is_object()) {
    *err = "json: cannot unmarshal " + std::string(doc_.type_name()) + " into object";
    return false;
  }
  return true;
}

const nlohmann::json* JsonBody::Find(std::string_view key) const {
  const nlohmann::json* exact = nullptr;
  const nlohmann::json* folded = nullptr;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    const std::string& k = it.key();
    if (k == key) exact = &it.value();
    else if (!folded && k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0)
      folded = &it.value();
  }
  return exact ? exact : folded;
}

std::string JsonBody::String(std::string_view key, std::string* err) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    if (err && err->empty())
      *err = "json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) +
             " of type string";
    return "";
  }
  return v->get<std::string>();
}

bool JsonBody::Bool(std::string_view key, std::string* err) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    if (err && err->empty())
      *err = "json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) +
             " of type bool";
    return false;
  }
  return v->get<bool>();
}

}  // namespace http_server
