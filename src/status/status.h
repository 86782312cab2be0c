// The start-up state sync: rebuilds the extension state cache from what Asterisk knows now.
// Runs on the AMI client's login thread after an accepted login, while the message thread
// goes on delivering events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ami/extension_state.h"
#include "storage/mysql/mysql.h"

namespace ami {
class ActionSender;
}

namespace status {

// Checks the database, empties the cache, then writes contacts, DND flags and device
// states as Asterisk reports them (asking through `actions`) into `mirror`. Each action
// waits at most the action time-out.
void InitAsterisk(ami::ActionSender& actions, mysql::Engine& db, ami::ExtensionMirror& mirror);

// The extension a PJSIPShowContacts ObjectName names: the part before the first "/" or ";".
std::string ContactExtension(std::string_view object_name);

// For each extension (duplicates included), the DND value Asterisk's database holds.
void initDNDStatus(ami::ActionSender& actions, ami::ExtensionMirror& mirror, const std::vector<std::string>& extensions);
// Device states of every hint's PJSIP devices.
void initExtensionStatus(ami::ActionSender& actions, ami::ExtensionMirror& mirror);

}  // namespace status
