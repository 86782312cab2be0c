// The Socket.IO fan-out: known AMI events become records of fixed fields pushed to every
// client of the root namespace, under the AMI event's name. Runs on the AMI message
// thread and waits on nothing.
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

// The fan-out's own step for one normalised event (see NormaliseEvent): picks the record,
// copies the headers, derives fields and writes the log lines. Returns what to push, or
// nothing for an event that is not in the catalogue or that must not be pushed.
std::optional<Push> FanoutRecord(const Event& event);

class ExtensionMirror;

// One event taken alone through the steps that touch it on its way to the clients:
// normalisation, the do-not-disturb key in `mirror` (written before returning) and
// FanoutRecord. The chain runs those steps as consumers of their own; this is their sum,
// for callers that hold a single event. Without a mirror, the key is left alone.
std::optional<Push> fanoutEvent(Event& event, ExtensionMirror& mirror);
std::optional<Push> fanoutEvent(Event& event);

}  // namespace ami
