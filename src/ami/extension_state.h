// The extension mirror in Redis, which other programs on the PBX read: registration
// contacts ("extension-contact-uri-", "-roundtripusec-", "-addr_delay-<exten>"), device
// states ("extension-status-<exten>") and DND flags ("extension-dnd-<exten>"). This object
// is the one writer of those keys and the one reader of them inside the process: AMI events
// (the chain's extension-state step, the fan-out's DND step) and the start-up sync write
// through it, the panel reads through it. It holds the Redis client it is given, which
// must outlive it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ami/event.h"
#include "storage/redis/redis.h"

namespace ami {

class ExtensionMirror {
 public:
  explicit ExtensionMirror(redis::Client& redis) : redis_(redis) {}

  // The write one event calls for ("ContactStatus", "ExtensionStatus", a normalised
  // "SetDND"), built from the event's values at once; an empty function for any other
  // event. The write may run on any thread, while this mirror lives.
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

 private:
  std::function<void()> ContactWrite(const Event& event);

  redis::Client& redis_;
};

}  // namespace ami
