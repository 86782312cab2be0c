#include "status/status.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "ami/action/action.h"
#include "ami/extension_state.h"
#include "api/admin/adminModel/tables.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"

namespace status {

namespace {

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

// The address is the host of the contact URI when it has exactly one "@", else what
// Asterisk saw the registration come from.
std::string ContactAddress(const action::ContactList& c) {
  auto at = c.Uri.find('@');
  if (at == std::string::npos || c.Uri.find('@', at + 1) != std::string::npos) return c.ViaAddr;
  std::string host = c.Uri.substr(at + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

std::string ContactExtension(std::string_view object_name) {
  // "1001;@hash" (newer Asterisk) or "1001/sip:1001@192.0.2.7:5060" (older): the AOR comes
  // first either way.
  return TrimBlanks(object_name.substr(0, object_name.find_first_of(";/")));
}

void InitAsterisk(ami::ActionSender& actions, mysql::Engine& db, ami::ExtensionMirror& mirror) {
  // Only whether the database answers counts: a sync against a PBX whose database is down
  // would mirror a half-configured system.
  std::vector<adminModel::GeoipRule> rules;
  std::string err = db.FindAll(&rules);
  if (!err.empty()) {
    logging::NewLogger().Error(fmt::format("db find failure {}", err));
    return;
  }
  mirror.Clear();

  auto contacts = action::PJSIPShowContacts(actions, &err);
  if (!err.empty()) {
    logging::NewLogger().Error(fmt::format("PJSIPShowContacts error {}", err));
    return;
  }
  std::vector<std::string> extensions;
  extensions.reserve(contacts.size());
  for (const auto& c : contacts) {
    std::string exten = ContactExtension(c.ObjectName);
    mirror.SetContact(exten, c.Uri, ContactAddress(c), c.RoundtripUsec);
    extensions.push_back(std::move(exten));
  }
  initDNDStatus(actions, mirror, extensions);
  initExtensionStatus(actions, mirror);
}

void initDNDStatus(ami::ActionSender& actions, ami::ExtensionMirror& mirror, const std::vector<std::string>& extensions) {
  for (const auto& exten : extensions) {
    std::string err;
    std::string value = action::DBGet(actions, "DND", exten, &err);
    if (err.empty() && !value.empty()) mirror.SetDnd(exten, value);
  }
}

void initExtensionStatus(ami::ActionSender& actions, ami::ExtensionMirror& mirror) {
  std::string err;
  auto states = action::ExtensionStateList(actions, &err);
  if (!err.empty()) {
    logging::NewLogger().Error(err);
    return;
  }
  for (const auto& s : states) mirror.SetStatus(s);
}

}  // namespace status
