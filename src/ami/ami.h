// The AMI session: one Asterisk Manager Interface connection whose events are handed, in a
// fixed order and one at a time, to the consumer chain (ami/chain.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ami/chain.h"
#include "ami/client.h"
#include "ami/event.h"

namespace httpclient {
class Engine;
}

namespace ami {

using EventHandler = std::function<void(Event&)>;

// A client for the settings whose events go through `chain` (its session starts too) and
// whose "Connect OK" runs `on_connect` on the client's login thread (events keep flowing
// meanwhile). Installed as the client SendAction uses, then told to connect; the caller
// owns it and removes it with SetClient(nullptr) before dropping it.
std::shared_ptr<Client> StartClient(const ClientSettings& settings, const ClientOptions& options,
                                    std::function<void()> on_connect, std::shared_ptr<Chain> chain);

// The client settings of the server configuration.
ClientSettings SettingsFromConfig();

// StartClient with the product's chain for `api_type`, followed by `extra_handlers` on the
// message thread (they must not wait), for tests. Replaces any earlier client. The CRM
// feed of `api_type` sends through `crm_engine` (none without one), the extension state goes
// to `mirror`; both must outlive it.
void StartAMIWith(const ClientSettings& settings, const ClientOptions& options, ExtensionMirror& mirror,
                  std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
                  const std::string& api_type, httpclient::Engine* crm_engine = nullptr);

// Sends an action through the installed client (see Client::Send); without a client, or
// while it is not logged in, fails at once with "not connected to asterisk".
ActionResult SendAction(const Headers& headers);

// Installs (or, with nullptr, removes) the client SendAction uses; a client dropped here
// by its last owner stops.
void SetClient(std::shared_ptr<Client> client);

}  // namespace ami
