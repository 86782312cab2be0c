// The extension mirror in Redis, which other programs on the PBX read: registration
// contacts ("extension-contact-uri-", "-roundtripusec-", "-addr_delay-<exten>"), device
// states ("extension-status-<exten>") and DND flags ("extension-dnd-<exten>"). This module
// is the one writer of those keys and the one reader of them inside the process: AMI events
// and the start-up sync write through it, the panel reads through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ami/event.h"
#include "storage/redis/redis.h"

namespace ami::extension_state {

// The write one event calls for ("ContactStatus", "ExtensionStatus", a normalised "SetDND"),
// built from the event's values at once; an empty function for any other event.
std::function<void()> ForEvent(const Event& event);
// The DND write of a normalised "SetDND" user event alone.
std::function<void()> ForDnd(const Event& event);

// The start-up sync's writes: every key of the mirror removed, then what Asterisk reports.
void Clear();
void SetContact(const std::string& exten, const std::string& uri, const std::string& addr,
                const std::string& roundtrip);
void SetDnd(const std::string& exten, const std::string& value);
void SetStatus(const redis::ExtensionStatus& status);

// What the mirror says of each extension, in one round trip: the stored device-state JSON
// ("" when none) and whether DND is on. Returns the error text, empty on success.
struct Room {
  std::string status_json;
  bool dnd = false;
};
std::string Read(const std::vector<std::string>& extensions, std::vector<Room>* out);

}  // namespace ami::extension_state
