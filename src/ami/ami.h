// The AMI session: one Asterisk Manager Interface connection whose events are handed, in a
// fixed order and one at a time, to the consumers of the extension cache, the bridge
// table, the Socket.IO fan-out and the CRM feed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ami/event.h"

namespace ami {

using EventHandler = std::function<void(Event&)>;

void StartAMI(std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
              const std::string& api_type);

}  // namespace ami
