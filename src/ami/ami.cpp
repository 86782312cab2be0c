// StartAMI: wires the process-wide AMI client to the event consumers.
//
// The event listener runs on the client's message thread, one event at a time, and calls
// the consumers in their fixed order, each to completion; extra handlers get a copy of the
// event on a thread of their own. The bridge table is emptied on the message thread as soon
// as a login is accepted, before any event of the new session. The connection listener runs
// on the client's login thread: on "Connect OK" it runs the connect callback (the state
// sync), whose actions are answered by the message thread meanwhile.
#include "ami/ami.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "ami/consumers.h"
#include "ami/vtiger_feed.h"
#include "utils/metrics.h"
#include "configs/config.h"
#include "logging/logging.h"

namespace ami {

namespace {

std::mutex client_mu;
std::shared_ptr<Client>& ClientSlot() {
  static std::shared_ptr<Client> client;
  return client;
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard lock(client_mu);
  return ClientSlot();
}

void DispatchEvent(Event& event, const std::vector<EventHandler>& extra, const std::string& api_type) {
  utils::metrics::AmiEvent(event.Get("Event"));
  handleAMIBridge(event);
  handleAMI(event);
  handleSocketIO(event);
  if (api_type == "CRM_vtiger") {
    phoneCalls(event);
  } else if (api_type == "CRM_zoho") {
    callNotify(event);
  }
  for (const auto& handler : extra) {
    std::thread([handler, copy = event]() mutable { handler(copy); }).detach();
  }
}

void OnStatus(const std::string& status, const std::function<void()>& on_connect) {
  if (status == kConnectOK) {
    // The bridge table was already emptied on the message thread (OnSessionStart), where no
    // event of the new session can slip in before it.
    logging::NewLogger().Info("ami connect ok");
    utils::metrics::AmiConnected();
    if (on_connect) on_connect();
    return;
  }
  utils::metrics::AmiDisconnected();
  logging::NewLogger().Error(fmt::format("ami connect failure [{}]", status));
}

}  // namespace

void SetClient(std::shared_ptr<Client> client) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(client_mu);
    old = std::exchange(ClientSlot(), std::move(client));
  }
  // The old client's destructor joins its threads, outside the lock: a listener of it may
  // be sending an action through SendAction right now.
  old.reset();
}

void StartAMIWith(const ClientSettings& settings, const ClientOptions& options,
                  std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
                  const std::string& api_type) {
  logging::NewLogger().Info("Start AMI");
  logging::NewLogger().Info(fmt::format("ami setting: {}", DescribeSettings(settings)));
  auto client = std::make_shared<Client>(settings, options);
  client->OnEvent([extra = std::move(extra_handlers), api_type](Event& event) {
    DispatchEvent(event, extra, api_type);
  });
  client->OnSessionStart([] {
    ClearBridge();
    crmSessionStart();  // the CRM feeds end the calls a lost session cut
  });
  client->OnStatus([on_connect = std::move(on_connect)](const std::string& status) {
    OnStatus(status, on_connect);
  });
  SetClient(client);
  client->Connect();
}

void StartAMI(std::function<void()> on_connect, std::vector<EventHandler> extra_handlers,
              const std::string& api_type) {
  const auto& conf = configs::Conf();
  ClientSettings settings{conf.asteriskAMIHost, conf.asteriskAMIPort, conf.asteriskAMIUser,
                          conf.asteriskAMISecret};
  StartAMIWith(settings, ClientOptions{}, std::move(on_connect), std::move(extra_handlers), api_type);
}

ActionResult SendAction(const Headers& headers) {
  auto client = CurrentClient();
  if (!client) return ActionResult{{}, {}, kNotConnected};
  return client->Send(headers);
}

}  // namespace ami
