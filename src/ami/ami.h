// The AMI session: one Asterisk Manager Interface connection whose events are handed, in a
// fixed order and one at a time, to the consumers of the extension cache, the bridge
// table, the Socket.IO fan-out and the CRM feed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ami/client.h"
#include "ami/event.h"

namespace ami {

using EventHandler = std::function<void(Event&)>;

// Builds the process-wide client from the server configuration, subscribes the event and
// connection listeners and starts connecting; returns at once. `on_connect` runs on the
// client's login thread after every accepted login (events keep flowing meanwhile).
void StartAMI(std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
              const std::string& api_type);

// StartAMI with explicit settings and timings, for tests. Replaces any earlier client.
void StartAMIWith(const ClientSettings& settings, const ClientOptions& options,
                  std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
                  const std::string& api_type);

// Sends an action through the process-wide client (see Client::Send); without a client, or
// while it is not logged in, fails at once with "not connected to asterisk".
ActionResult SendAction(const Headers& headers);

// Installs (or, with nullptr, removes and stops) the process-wide client. For tests.
void SetClient(std::shared_ptr<Client> client);

}  // namespace ami
