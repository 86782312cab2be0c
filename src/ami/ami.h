// The AMI session: one Asterisk Manager Interface connection whose events are handed, in a
// fixed order and one at a time, to the consumer chain (ami/chain.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

// Runs on the client's login thread after each accepted login, with the client itself to
// send the actions it needs (events keep flowing on the message thread meanwhile).
using OnConnect = std::function<void(ActionSender& actions)>;

// The AMI session as the parts that are not its listeners reach it (click-to-dial): the
// client attached by its owner, or, before one is attached, after it is detached and where
// no session is configured, the answer a client gives while logged out (kNotConnected).
class ActionLink final : public ActionSender {
 public:
  ActionResult Send(const Headers& headers) override;
  void Attach(std::shared_ptr<Client> client);
  // The client attached so far, handed back so that its owner decides where it is dropped.
  std::shared_ptr<Client> Detach();

 private:
  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

// A client for the settings whose events go through `chain` (its session starts too) and
// whose "Connect OK" runs `on_connect` (see OnConnect), told to connect.
std::shared_ptr<Client> StartClient(const ClientSettings& settings, const ClientOptions& options,
                                    OnConnect on_connect, std::shared_ptr<Chain> chain);

// The client settings of the server configuration.
ClientSettings SettingsFromConfig();

// StartClient with the product's chain for `api_type` over `bridges`, followed by
// `extra_handlers` on the message thread (they must not wait), for tests and benchmarks.
// The CRM feed of `api_type` sends through `crm_engine` (none without one), the extension
// state goes to `mirror`; both must outlive the client.
std::shared_ptr<Client> StartAMIWith(const ClientSettings& settings, const ClientOptions& options,
                                     ExtensionMirror& mirror, OnConnect on_connect,
                                     std::vector<EventHandler> extra_handlers, const std::string& api_type,
                                     std::shared_ptr<Bridges> bridges, httpclient::Engine* crm_engine = nullptr);

}  // namespace ami
