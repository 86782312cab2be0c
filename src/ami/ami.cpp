// The AMI session: a client wired to the consumer chain.
//
// The chain runs on the client's message thread, one event at a time, each consumer to
// completion; its session-start step (the bridge table emptied) runs there as soon as a
// login is accepted, before any event of the new session. The status listener runs on the
// client's login thread: on "Connect OK" it runs the connect callback (the state sync),
// whose actions are answered by the message thread meanwhile.
#include "ami/ami.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/metrics.h"

namespace ami {

namespace {

void OnStatus(const std::string& status, Client& client, const OnConnect& on_connect) {
  if (status == kConnectOK) {
    // The bridge table was already emptied on the message thread (the chain's session
    // start), where no event of the new session can slip in before it.
    logging::NewLogger().Info("ami connect ok");
    utils::metrics::AmiConnected();
    if (on_connect) on_connect(client);
    return;
  }
  utils::metrics::AmiDisconnected();
  logging::NewLogger().Error(fmt::format("ami connect failure [{}]", status));
}

}  // namespace

ActionResult ActionLink::Send(const Headers& headers) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  // A client logged out answers the same.
  if (!client) return ActionResult{{}, {}, kNotConnected};
  return client->Send(headers);
}

void ActionLink::Attach(std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<Client> ActionLink::Detach() {
  std::lock_guard lock(mu_);
  return std::exchange(client_, nullptr);
}

std::shared_ptr<Client> StartClient(const ClientSettings& settings, const ClientOptions& options,
                                    OnConnect on_connect, std::shared_ptr<Chain> chain) {
  logging::NewLogger().Info("Start AMI");
  logging::NewLogger().Info(fmt::format("ami setting: {}", DescribeSettings(settings)));
  auto client = std::make_shared<Client>(settings, options);
  client->OnEvent([chain](Event& event) { chain->Dispatch(event); });
  client->OnSessionStart([chain] { chain->SessionStart(); });
  // The client owns its listeners, so the one below never outlives it.
  client->OnStatus([raw = client.get(), on_connect = std::move(on_connect)](const std::string& status) {
    OnStatus(status, *raw, on_connect);
  });
  client->Connect();
  return client;
}

ClientSettings SettingsFromConfig() {
  const auto& conf = configs::Conf();
  return ClientSettings{conf.asteriskAMIHost, conf.asteriskAMIPort, conf.asteriskAMIUser, conf.asteriskAMISecret};
}

std::shared_ptr<Client> StartAMIWith(const ClientSettings& settings, const ClientOptions& options,
                                     ExtensionMirror& mirror, OnConnect on_connect,
                                     std::vector<EventHandler> extra_handlers, const std::string& api_type,
                                     std::shared_ptr<Bridges> bridges, httpclient::Engine* crm_engine) {
  ChainConfig config;
  config.api_type = api_type;
  config.crm_engine = crm_engine;
  config.bridges = std::move(bridges);
  for (std::size_t i = 0; i < extra_handlers.size(); ++i)
    config.tail.push_back(MakeConsumer(fmt::format("extra {}", i), std::move(extra_handlers[i])));
  auto chain = BuildChain(std::move(config), mirror, std::make_shared<OrderedQueue>("ami redis writes", 10000));
  return StartClient(settings, options, std::move(on_connect), std::move(chain));
}

}  // namespace ami
