#include "ami/chain.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "ami/bridge.h"
#include "ami/consumers.h"
#include "ami/extension_state.h"
#include "ami/fanout.h"
#include "ami/vtiger_feed.h"
#include "ami/zoho_feed.h"
#include "logging/logging.h"
#include "utils/metrics.h"

namespace ami {

namespace {

class FunctionConsumer final : public Consumer {
 public:
  FunctionConsumer(std::string name, std::function<void(Event&)> consume, std::function<void()> on_session_start)
      : name_(std::move(name)), consume_(std::move(consume)), on_session_start_(std::move(on_session_start)) {}
  std::string_view Name() const override { return name_; }
  void Consume(Event& event) override { consume_(event); }
  void OnSessionStart() override {
    if (on_session_start_) on_session_start_();
  }

 private:
  std::string name_;
  std::function<void(Event&)> consume_;
  std::function<void()> on_session_start_;
};

// Counted under the name Asterisk gave, then renamed for everything after it.
class Intake final : public Consumer {
 public:
  std::string_view Name() const override { return "intake"; }
  void Consume(Event& event) override {
    utils::metrics::AmiEvent(event.Get("Event"));
    NormaliseEvent(event);
  }
};

// The extension keys' writes, in event order, off the message thread.
class ExtensionState final : public Consumer {
 public:
  ExtensionState(ExtensionMirror& mirror, std::shared_ptr<OrderedQueue> queue)
      : mirror_(mirror), queue_(std::move(queue)) {}
  std::string_view Name() const override { return "extension state"; }
  void Consume(Event& event) override {
    if (auto write = mirror_.ForEvent(event)) queue_->Post(std::move(write));
  }
  void Drain() override { queue_->Drain(); }

 private:
  ExtensionMirror& mirror_;
  std::shared_ptr<OrderedQueue> queue_;
};

}  // namespace

std::unique_ptr<Consumer> MakeConsumer(std::string name, std::function<void(Event&)> consume,
                                       std::function<void()> on_session_start) {
  return std::make_unique<FunctionConsumer>(std::move(name), std::move(consume), std::move(on_session_start));
}

OrderedQueue::OrderedQueue(std::string name, std::size_t max_queued)
    : name_(std::move(name)), pool_(1, max_queued, 1) {}

OrderedQueue::~OrderedQueue() = default;

void OrderedQueue::Post(std::function<void()> job) {
  if (pool_.Post(std::move(job))) return;
  // Said once per thousand, so that a stalled Redis does not also flood the log.
  if (dropped_++ % 1000 == 0)
    logging::NewLogger().Error(fmt::format("{}: queue full, {} jobs dropped so far", name_, dropped_));
}

void OrderedQueue::Drain() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool posted = pool_.Post([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

void Chain::Add(std::unique_ptr<Consumer> consumer) { consumers_.push_back(std::move(consumer)); }

void Chain::Dispatch(Event& event) {
  for (auto& consumer : consumers_) consumer->Consume(event);
}

void Chain::SessionStart() {
  for (auto& consumer : consumers_) consumer->OnSessionStart();
}

void Chain::Drain() {
  for (auto it = consumers_.rbegin(); it != consumers_.rend(); ++it) (*it)->Drain();
}

std::vector<std::string> Chain::Names() const {
  std::vector<std::string> names;
  for (const auto& consumer : consumers_) names.emplace_back(consumer->Name());
  return names;
}

void NormaliseEvent(Event& event) {
  if (event.Get("Event") != "UserEvent") return;
  std::string_view kind = event.Get("UserEvent");
  if (kind == "SetDND" || kind == "WakeUpStatus") event.Set("Event", std::string(kind));
}

std::shared_ptr<Chain> BuildChain(ChainConfig config, ExtensionMirror& mirror, std::shared_ptr<OrderedQueue> redis_queue) {
  auto chain = std::make_shared<Chain>();
  chain->Add(std::make_unique<Intake>());
  BroadcastFn broadcast = std::move(config.broadcast);
  if (!config.bridges) throw std::invalid_argument("BuildChain: no bridge table");
  chain->Add(MakeConsumer(
      "bridge", [bridges = config.bridges, broadcast](Event& event) { bridges->Handle(event, broadcast); },
      [bridges = config.bridges] { bridges->Clear(); }));
  chain->Add(std::make_unique<ExtensionState>(mirror, redis_queue));
  chain->Add(MakeConsumer("socket.io", [broadcast](Event& event) {
    if (auto push = FanoutRecord(event); push && broadcast) broadcast(push->event, push->json);
  }));
  if (auto* crm = config.crm_engine; crm && config.api_type == "CRM_vtiger") {
    auto calls = std::make_shared<CallBook>();
    chain->Add(MakeConsumer("vtiger", [crm, calls](Event& event) { phoneCalls(event, *calls, *crm); },
                            [crm, calls] { vtigerSessionStart(*calls, *crm); }));
  } else if (crm && config.api_type == "CRM_zoho") {
    auto calls = std::make_shared<ZohoCalls>();
    chain->Add(MakeConsumer("zoho", [crm, calls](Event& event) { callNotify(event, *calls, *crm); },
                            [crm, calls] { zohoSessionStart(*calls, *crm); }));
  }
  for (auto& consumer : config.tail) chain->Add(std::move(consumer));
  return chain;
}

}  // namespace ami
