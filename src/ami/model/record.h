// Event records: plain structs of string fields, each with a table of (header name, JSON
// key, member) that drives both the copy from an AMI event and the JSON encoding. The
// tables are the wire format: their order is the key order of the pushed object.
//
// Header-to-field rule: a field takes the header Event::Get finds for the field name (its
// exact name, else the first in byte order that equals it without regard to ASCII letter
// case); otherwise the field stays empty. Headers without a field are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ami/event.h"

namespace ami::model {

template <class R>
struct Field {
  std::string_view name;  // header name it is filled from
  std::string_view key;   // JSON key it is written under
  std::string R::*member;
};

// The header matching a field name by the rule above, or nothing.
inline std::optional<std::string_view> FindHeader(const Event& event, std::string_view name) {
  return event.Find(name);
}

// Appends `value` as a JSON string literal. Besides what JSON requires, "<", ">" and "&"
// (and U+2028, U+2029) are written as \u escapes, and bytes that are not valid UTF-8
// become U+FFFD, so any header value yields valid JSON that is safe inside HTML.
void AppendJsonString(std::string& out, std::string_view value);

// A JSON object of all the event's headers, keys in byte order.
std::string EncodeMap(const Event& event);

// The map as a log line shows it: "map[Name:value Name:value]", names in byte order.
std::string FormatEvent(const Event& event);

template <class R>
void Decode(const Event& event, R& record) {
  for (const auto& f : R::Fields()) {
    if (auto v = event.Find(f.name)) (record.*f.member).assign(v->data(), v->size());
  }
}

template <class R>
R Decode(const Event& event) {
  R record;
  Decode(event, record);
  return record;
}

template <class R>
void AppendJson(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : R::Fields()) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, f.key);
    out.push_back(':');
    AppendJsonString(out, record.*f.member);
  }
  out.push_back('}');
}

template <class R>
std::string EncodeJson(const R& record) {
  std::size_t size = 2;
  for (const auto& f : R::Fields()) size += f.key.size() + (record.*f.member).size() + 6;
  std::string out;
  out.reserve(size + size / 8);  // room for a few escapes without regrowing
  AppendJson(out, record);
  return out;
}

}  // namespace ami::model
