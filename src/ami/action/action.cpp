/*
 * Wraps AMI actions for the state sync. A wrapper clears *err, sends one action, puts a failed
 * send's text in *err, and then picks the events it needs from the answer by their Event header.
 * Callers must pass a non-null err and test it, because an empty result alone can also mean that
 * nothing was found.
 */
#include "ami/action/action.h"

#include <nlohmann/json.hpp>
#include <string_view>


namespace action {

namespace {

// Asterisk spells some headers differently between versions ("Uri"/"URI"); Get finds them
// whatever their letter case.
std::string GetNoCase(const ami::Event& event, std::string_view name) { return std::string(event.Get(name)); }

}  // namespace

std::string ToString(const ContactList& c) {
  nlohmann::ordered_json j;
  j["Event"] = c.Event;
  j["ObjectName"] = c.ObjectName;
  j["ViaAddr"] = c.ViaAddr;
  j["Uri"] = c.Uri;
  j["RoundtripUsec"] = c.RoundtripUsec;
  // Bytes that are not valid UTF-8 become the replacement character; the library's default handler
  // would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DBGet(ami::ActionSender& actions, const std::string& family, const std::string& key, std::string* err) {
  err->clear();
  auto r = actions.Send({{"Action", "DBGet"}, {"Family", family}, {"Key", key}});
  if (!r.error.empty()) {
    *err = r.error;
    return "";
  }
  if (r.response.Get("Response") != "Success") {
    *err = r.response.Get("Message");
    // An error value with empty text still counts as an error.
    if (err->empty()) *err = "DBGet failed";
    return "";
  }
  for (const auto& ev : r.events) {
    if (ev.Get("Event") == "DBGetResponse") return std::string(ev.Get("Val"));
  }
  return "";
}

std::vector<redis::ExtensionStatus> ExtensionStateList(ami::ActionSender& actions, std::string* err) {
  err->clear();
  std::vector<redis::ExtensionStatus> out;
  auto r = actions.Send({{"Action", "ExtensionStateList"}});
  if (!r.error.empty()) {
    *err = r.error;
    return out;
  }
  if (r.response.Get("Response") != "Success") {
    *err = r.response.Get("Message");
    if (err->empty()) *err = "ExtensionStateList failed";
    return out;
  }
  for (const auto& ev : r.events) {
    if (ev.Get("Event") != "ExtensionStatus") continue;
    std::string_view hint = ev.Get("Hint");
    auto comma = hint.find(',');
    // Only the part before the comma is read as devices, so a hint with no comma, or with fewer
    // than two characters before it, is skipped.
    if (comma == std::string::npos || comma < 2) continue;
    std::string_view devices(hint.data(), comma);
    // Walks the pieces between "&" signs: "PJSIP/1001&PJSIP/1002,CustomPresence:1001" has its
    // comma at 21 and gives records for 1001 and 1002, both with the whole hint and the event's
    // one status. A trailing "&" leaves an empty last piece, which the size test drops.
    for (;;) {
      auto amp = devices.find('&');
      std::string_view piece = devices.substr(0, amp);
      // "PJSIP" + one separator + the extension; a bare "PJSIP" or "PJSIP/" names nobody.
      if (piece.starts_with("PJSIP") && piece.size() > 6) {
        out.push_back({std::string(ev.Get("Event")), std::string(piece.substr(6)), std::string(ev.Get("Context")),
                       std::string(hint), std::string(ev.Get("Status")), std::string(ev.Get("StatusText"))});
      }
      if (amp == std::string_view::npos) break;
      devices.remove_prefix(amp + 1);
    }
  }
  return out;
}

std::vector<ContactList> PJSIPShowContacts(ami::ActionSender& actions, std::string* err) {
  err->clear();
  std::vector<ContactList> out;
  auto r = actions.Send({{"Action", "PJSIPShowContacts"}});
  if (!r.error.empty()) {
    *err = r.error;
    return out;
  }
  // Failure is judged by the send alone here: the Response header is not read, and the result is
  // whatever ContactList events came with the answer.
  for (const auto& ev : r.events) {
    if (ev.Get("Event") != "ContactList") continue;
    out.push_back({std::string(ev.Get("Event")), GetNoCase(ev, "ObjectName"), GetNoCase(ev, "ViaAddr"), GetNoCase(ev, "Uri"),
                   GetNoCase(ev, "RoundtripUsec")});
  }
  return out;
}

}  // namespace action
