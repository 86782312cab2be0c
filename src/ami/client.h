// Our AMI client: keeps one session with Asterisk alive and hands out its traffic.
//
// Threads:
//   io thread       - all socket work of the current AmiConnection (one io_context).
//   login thread    - the session policy: dial, greeting, Login, status listeners (so the
//                     connect callback and the state sync it runs happen here), then a Ping
//                     every ping interval; when the session ends, wait and dial again with a
//                     fresh AmiConnection. Never reconnects from inside an I/O handler.
//   message thread  - every incoming message, strictly in order: a message with an ActionID
//                     goes to the action waiting for it; every other event (one with an
//                     ActionID no action of ours waits for included) goes to the event
//                     listeners. Consumers run here one at a time.
// Actions may be sent from any thread except the message thread (their answer is processed
// there, so waiting on it from there can only time out).
//
// Session states as the listeners see them: "Network Error" (dial refused or timed out),
// "Network Disconnect Error" (greeting missing, or an established session ended),
// "Connect OK" (login accepted). A refused login is logged and retried after a delay that
// doubles from the reconnect delay up to the maximum while refusals continue.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ami/connection.h"
#include "ami/event.h"
#include "ami/parser.h"

namespace ami {

struct ClientSettings {
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Secret;
};

// Timings and limits, all injectable so tests run in milliseconds.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds max_login_backoff{60000};
  std::chrono::milliseconds action_timeout{10000};
  std::chrono::milliseconds ping_interval{60000};
  std::size_t max_message = Parser::kDefaultMaxMessage;
  // Messages parsed but not yet consumed before reading from the socket pauses.
  std::size_t max_queued = 20000;
};

// An action's outcome: the response's headers, the events that carried its ActionID, and an
// error text (empty on success).
struct ActionResult {
  Event response;
  std::vector<Event> events;
  std::string error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What sends AMI actions: the client itself, or a stand-in for a session that may not
// exist yet (ami/ami.h). Send may be called from any thread but the client's message
// thread, and answers kNotConnected when no session is logged in.
class ActionSender {
 public:
  virtual ~ActionSender() = default;
  virtual ActionResult Send(const Headers& headers) = 0;
};

inline constexpr const char* kConnectOK = "Connect OK";
inline constexpr const char* kNetworkError = "Network Error";
inline constexpr const char* kNetworkDisconnectError = "Network Disconnect Error";
inline constexpr const char* kNotConnected = "not connected to asterisk";
inline constexpr const char* kWaitFailure = "wait complete response failure, actionID: ";

class Client final : public ActionSender {
 public:
  Client(ClientSettings settings, ClientOptions options = {});
  // Stops every thread; not from one of the client's own threads (its listeners).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Listeners must be added before Connect.
  void OnEvent(std::function<void(Event&)> listener);
  void OnStatus(std::function<void(const std::string&)> listener);
  // Called on the message thread when Asterisk accepts a login, before any message that
  // follows the login answer is routed: per-session state reset here is never raced by an
  // event of the new session.
  void OnSessionStart(std::function<void()> listener);

  // Starts the login thread and returns at once.
  void Connect();

  // Sends an action (an ActionID is added) and waits for its answer, gathering the events of
  // a list action until its completion event, for at most the action time-out.
  ActionResult Send(const Headers& headers) override;

  bool LoggedIn() const { return logged_in_.load(); }

 private:
  struct Pending;
  struct QueueItem {
    std::vector<Message> messages;
    std::uint64_t closed_generation = 0;  // nonzero: that session ended
  };

  void LoginLoop();
  // One session from dial to end; returns the delay before the next dial.
  std::chrono::milliseconds RunSession();
  void KeepAlive(const std::shared_ptr<AmiConnection>& conn, std::uint64_t generation);
  ActionResult SendOn(const std::shared_ptr<AmiConnection>& conn, std::uint64_t generation,
                      const Headers& headers, bool login = false);
  void Notify(const std::string& status);
  // Hands a message with an ActionID to its pending action (pending_mu_ held); true when
  // one took it. *session_started tells whether it was the accepted answer of a Login.
  bool RouteToPending(Message& message, bool* session_started);
  bool SleepFor(std::chrono::milliseconds d);  // false when stopping

  bool OnMessages(const std::weak_ptr<AmiConnection>& conn, std::vector<Message>&& messages);
  void MessageLoop();
  void Route(Message& message);
  void FailPending(std::uint64_t generation);

  ClientSettings settings_;
  ClientOptions options_;
  std::vector<std::function<void(Event&)>> event_listeners_;
  std::vector<std::function<void(const std::string&)>> status_listeners_;
  std::vector<std::function<void()>> session_start_listeners_;

  boost::asio::io_context io_;
  std::thread io_thread_;
  std::thread login_thread_;
  std::thread message_thread_;

  // Session of the login thread, shared with senders.
  std::mutex session_mu_;
  std::condition_variable session_cv_;
  std::shared_ptr<AmiConnection> conn_;
  std::uint64_t generation_ = 0;
  bool session_closed_ = false;
  int refusals_ = 0;  // login thread only
  std::atomic<bool> logged_in_{false};
  std::atomic<bool> stopping_{false};

  // Message queue between the io thread and the message thread.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<QueueItem> queue_;
  std::size_t queued_messages_ = 0;
  bool reading_paused_ = false;
  std::weak_ptr<AmiConnection> paused_conn_;

  // Actions waiting for their answers, by ActionID.
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::condition_variable pending_cv_;
  std::atomic<std::uint64_t> action_seq_{0};
  std::string action_prefix_;
};

// Text form of the settings for the log, the secret left out.
std::string DescribeSettings(const ClientSettings& s);

}  // namespace ami
