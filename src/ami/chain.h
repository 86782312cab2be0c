// The consumers of AMI events, as one list built once at start from the configuration and
// run in its order on the AMI client's message thread, each event to completion before the
// next. A consumer never waits there on Redis, the database or the network: what must wait
// is handed to a bounded queue with a worker of its own, which keeps the order of events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ami/consumers.h"
#include "ami/event.h"
#include "utils/worker_pool.h"

namespace ami {

class Bridges;
class ExtensionMirror;

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual std::string_view Name() const = 0;
  // On the message thread, once per event, in chain order.
  virtual void Consume(Event& event) = 0;
  // On the message thread when Asterisk accepts a login, before any event of that session.
  virtual void OnSessionStart() {}
  // At stop, in reverse chain order: lets queued work finish.
  virtual void Drain() {}
};

// A consumer made of one function that runs on the message thread and does not wait.
std::unique_ptr<Consumer> MakeConsumer(std::string name, std::function<void(Event&)> consume,
                                       std::function<void()> on_session_start = nullptr);

// A single-threaded queue for work that waits (a Redis command, a statement): jobs run one
// at a time in the order they were posted. Full, a job is dropped with a logged count,
// never waited for: the message thread must not stall behind a slow Redis.
class OrderedQueue {
 public:
  OrderedQueue(std::string name, std::size_t max_queued);
  ~OrderedQueue();
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  void Post(std::function<void()> job);
  // Runs everything posted before the call, then returns (also used by tests to wait).
  void Drain();

 private:
  std::string name_;
  utils::WorkerPool pool_;
  std::size_t dropped_ = 0;  // message thread only
};

// The list itself. Dispatch is the client's event listener, SessionStart its session-start
// listener.
class Chain {
 public:
  void Add(std::unique_ptr<Consumer> consumer);
  void Dispatch(Event& event);
  void SessionStart();
  void Drain();
  // Names in order, for the start-up log and the tests.
  std::vector<std::string> Names() const;

 private:
  std::vector<std::unique_ptr<Consumer>> consumers_;
};

// What the chain is built from.
struct ChainConfig {
  std::string api_type;  // "CRM_vtiger", "CRM_zoho" or anything else (no CRM feed)
  // The engine the CRM feed sends through; it must outlive the chain. Without one, no feed.
  httpclient::Engine* crm_engine = nullptr;
  // The Socket.IO server's broadcast, used by bridge tracking and the fan-out (empty: none).
  BroadcastFn broadcast;
  // The bridge table the bridge step keeps (ami/bridge.h), shared with the Socket.IO
  // welcome; required.
  std::shared_ptr<Bridges> bridges;
  // Consumers that follow the CRM feed, in this order (wake-up results, panel state).
  std::vector<std::unique_ptr<Consumer>> tail;
};

// The product's chain: event counter and normalisation, bridge tracking, extension state,
// the Socket.IO fan-out, the configured CRM feed, then the tail. Redis writes of the
// extension state go to `mirror` through `redis_queue`; both must outlive the chain.
std::shared_ptr<Chain> BuildChain(ChainConfig config, ExtensionMirror& mirror, std::shared_ptr<OrderedQueue> redis_queue);

// The rename the CRM feeds and the fan-out rely on: a "UserEvent" of kind "SetDND" or
// "WakeUpStatus" goes on under that kind as its "Event".
void NormaliseEvent(Event& event);

}  // namespace ami
