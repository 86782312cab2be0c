// The Socket.IO fan-out: known AMI events become records of fixed fields pushed to every
// client of the root namespace, under the AMI event's name. Runs on the AMI message
// thread; its only wait is the one Redis command of a do-not-disturb change.
#pragma once

#include <optional>
#include <string>

#include "ami/event.h"

namespace ami {

// One Socket.IO event: its name and its one argument as encoded JSON.
struct Push {
  std::string event;
  std::string json;
};

// Everything handleSocketIO does for one event except the broadcast: picks the record,
// copies the headers, derives fields, writes the log lines and the do-not-disturb key,
// rewrites the event's "Event" entry for SetDND and WakeUpStatus. Returns what to push,
// or nothing for an event that is not in the catalogue or that must not be pushed.
std::optional<Push> fanoutEvent(Event& event);

}  // namespace ami
