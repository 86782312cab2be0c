/*
 * Keeps one Asterisk manager session going in a loop on the login thread: dial, greeting, Login,
 * pings, close, wait, dial again. Batches parsed on the io thread are queued for the message
 * thread, which gives a message to the action waiting on its ActionID or, if it is an unclaimed
 * event, to the event listeners. A sender registers a pending entry, writes its bytes and sleeps
 * until the message thread completes the entry or the time-out passes. Sessions are numbered by
 * generation, so the end of one fails only its own actions.
 */
#include "ami/client.h"

#include <pthread.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <exception>
#include <random>

#include "configs/config.h"
#include "logging/logging.h"

namespace ami {

// One action's state between SendOn, which waits on it, and the message thread, which fills it in;
// guarded by pending_mu_.
struct Client::Pending {
  std::uint64_t generation = 0;
  bool have_response = false;
  bool done = false;
  bool login = false;
  ActionResult result;
};

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A header line must stay one line: a value holding CR or LF would let it inject headers
// or whole actions.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  for (std::string_view part : {name, std::string_view(": "), value}) {
    for (char c : part) {
      if (c != '\r' && c != '\n') out.push_back(c);
    }
  }
  out += "\r\n";
}

template <typename F, typename... Args>
void CallGuarded(const char* what, F& f, Args&&... args) {
  // A listener that throws a std::exception must neither end the calling thread nor keep the
  // listeners after it from running.
  try {
    f(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    logging::NewLogger().Error(fmt::format("ami {} listener failed: {}", what, e.what()));
  }
}

}  // namespace

std::string DescribeSettings(const ClientSettings& s) {
  return fmt::format("{{Host:{} Port:{} Username:{}}}", s.Host, s.Port, s.Username);
}

Client::Client(ClientSettings settings, ClientOptions options)
    : settings_(std::move(settings)), options_(options) {
  // The random prefix, eight hex digits, keeps our ActionIDs apart from those of other clients,
  // whose events can reach this connection too.
  std::random_device rd;
  action_prefix_ = fmt::format("velmora-{:08x}-", rd());
}

// The login thread is joined first: while winding down it still needs the io thread to report a
// start and the message thread to complete its action. Close only posts, so calling it under
// session_mu_ cannot run the close callback, which takes that lock. The message thread empties its
// queue before leaving, and io_.stop() is needed because the work guard keeps run() going.
Client::~Client() {
  stopping_ = true;
  {
    std::lock_guard lock(session_mu_);
    if (conn_) conn_->Close();
  }
  session_cv_.notify_all();
  if (login_thread_.joinable()) login_thread_.join();
  queue_cv_.notify_all();
  if (message_thread_.joinable()) message_thread_.join();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

// No lock guards the listener lists: the message and login threads read them freely once Connect
// has run, which is why additions must come before it.
void Client::OnEvent(std::function<void(Event&)> listener) { event_listeners_.push_back(std::move(listener)); }

void Client::OnStatus(std::function<void(const std::string&)> listener) {
  status_listeners_.push_back(std::move(listener));
}

void Client::OnSessionStart(std::function<void()> listener) {
  session_start_listeners_.push_back(std::move(listener));
}

void Client::Connect() {
  // Named for top -H and perf on the appliance.
  io_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "velmora-ami-io");
    // Without the guard run() would return as soon as no socket work is pending, as in the wait
    // between two sessions, and later dials would never proceed.
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });
  message_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "velmora-ami-msg");
    MessageLoop();
  });
  login_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "velmora-login");
    LoginLoop();
  });
}

// ---- actions ---------------------------------------------------------------------------

ActionResult Client::Send(const Headers& headers) {
  std::shared_ptr<AmiConnection> conn;
  std::uint64_t generation = 0;
  {
    // Connection and generation are taken together, so the action fails with the very session it
    // was sent on. The lock is released before SendOn waits, or the session state could not change
    // meanwhile.
    std::lock_guard lock(session_mu_);
    if (logged_in_) {
      conn = conn_;
      generation = generation_;
    }
  }
  if (!conn) return ActionResult{{}, {}, kNotConnected};
  return SendOn(conn, generation, headers);
}

ActionResult Client::SendOn(const std::shared_ptr<AmiConnection>& conn, std::uint64_t generation,
                            const Headers& headers, bool login) {
  if (conn->GetState() != AmiConnection::State::kOpen) return ActionResult{{}, {}, kNotConnected};
  std::string id = action_prefix_ + std::to_string(++action_seq_);
  std::string bytes;
  for (const auto& [name, value] : headers) {
    // A caller's own ActionID is left out, since the answer is matched by the generated one alone.
    if (name != "ActionID") AppendHeader(bytes, name, value);
  }
  AppendHeader(bytes, "ActionID", id);
  bytes += "\r\n";

  auto pending = std::make_shared<Pending>();
  pending->generation = generation;
  pending->login = login;
  // Held from registration until wait_for releases it, so the answer cannot be routed before the
  // entry exists and the wait has begun.
  std::unique_lock lock(pending_mu_);
  pending_[id] = pending;
  conn->Write(std::move(bytes));
  bool finished = pending_cv_.wait_for(lock, options_.action_timeout, [&] { return pending->done; });
  pending_.erase(id);
  ActionResult result = std::move(pending->result);
  // A list cut short by the time-out returns its response and the events gathered so far without
  // an error text; the error is set only when no response came.
  if (!finished && !pending->have_response) result.error = kWaitFailure + id;
  return result;
}

// Runs when the close marker leaves the queue, so answers received before the close have already
// been routed. By then the next session may have its Login waiting, which the generation check
// spares.
void Client::FailPending(std::uint64_t generation) {
  std::lock_guard lock(pending_mu_);
  for (auto& [id, p] : pending_) {
    if (p->generation != generation || p->done) continue;
    p->done = true;
    if (!p->have_response) p->result.error = kNotConnected;
  }
  pending_cv_.notify_all();
}

// ---- message thread --------------------------------------------------------------------

bool Client::OnMessages(const std::weak_ptr<AmiConnection>& conn, std::vector<Message>&& messages) {
  std::lock_guard lock(queue_mu_);
  queued_messages_ += messages.size();
  queue_.push_back(QueueItem{std::move(messages), 0});
  queue_cv_.notify_one();
  // The limit counts messages, not batches. The batch that reaches it is already queued, so
  // returning false pauses reading without losing anything.
  if (queued_messages_ < options_.max_queued) return true;
  // Recorded under the same lock the message thread checks, so its resume cannot miss it.
  reading_paused_ = true;
  paused_conn_ = conn;
  return false;
}

void Client::MessageLoop() {
  for (;;) {
    QueueItem item;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Generations start at 1, so 0 means an ordinary batch. A close marker carries no messages, so
    // it can skip the count below.
    if (item.closed_generation != 0) {
      FailPending(item.closed_generation);
      continue;
    }
    {
      // Opened after the batch was read: its events see the settings of then, or newer.
      configs::IntegrationSettingsBatch settings;
      for (auto& m : item.messages) Route(m);
    }
    std::shared_ptr<AmiConnection> resume;
    {
      std::lock_guard lock(queue_mu_);
      // Routing may move headers out but leaves the vector's size alone, so exactly what was added
      // is subtracted. Reading resumes at half the limit, 10000 for the default 20000, so that it
      // does not flip on and off around a single value.
      queued_messages_ -= item.messages.size();
      if (reading_paused_ && queued_messages_ <= options_.max_queued / 2) {
        reading_paused_ = false;
        resume = paused_conn_.lock();
      }
    }
    if (resume) resume->Resume();
  }
}

void Client::Route(Message& message) {
  Event& ev = message.headers;
  if (ev.Has("ActionID")) {
    bool session_started = false;
    bool claimed = false;
    {
      std::lock_guard lock(pending_mu_);
      claimed = RouteToPending(message, &session_started);
    }
    if (session_started) {
      for (auto& listener : session_start_listeners_) CallGuarded("session", listener);
    }
    // An ActionID none of our actions waits for is another client's (a UserEvent raised
    // through its action carries it on every connection), or one of ours given up: the
    // event is as real as any other.
    if (claimed) return;
  }
  if (message.kind != Message::Kind::kEvent) return;
  for (auto& listener : event_listeners_) CallGuarded("event", listener, ev);
}

bool Client::RouteToPending(Message& message, bool* session_started) {
  Event& ev = message.headers;
  auto it = pending_.find(ev.Get("ActionID"));
  // An action that is done takes nothing more, so an event that carries its ActionID later, such
  // as the OriginateResponse of an asynchronous Originate, goes to the event listeners.
  if (it == pending_.end() || it->second->done) return false;  // nobody waits for it any more
  Pending& p = *it->second;
  bool& accepted = *session_started;
  if (message.kind == Message::Kind::kEvent) {
    // Worked out before the push below moves the headers away.
    bool complete = Contains(ev.Get("Event"), "Complete") || Contains(ev.Get("Event"), "DBGetResponse") ||
                    Contains(ev.Get("EventList"), "Complete");
    p.result.events.push_back(std::move(ev));
    if (complete) p.done = true;
  } else {
    std::string_view msg = ev.Get("Message");
    // A response such as "Peer status list will follow" only announces events, so the action stays
    // open until one like PeerlistComplete. "Command output follows" also contains "follow" but no
    // completion event comes after it, and treating it as a list would hold the sender until the
    // time-out.
    bool list = (Contains(msg, "follow") || Contains(msg, "Follow")) && !Contains(msg, "Command output follows");
    accepted = p.login && (ev.Get("Response") == "Success" || msg == "Authentication accepted");
    p.result.response = std::move(ev);
    p.have_response = true;
    if (!list) p.done = true;
  }
  if (p.done) pending_cv_.notify_all();
  return true;
}

// ---- login thread ----------------------------------------------------------------------

void Client::Notify(const std::string& status) {
  for (auto& listener : status_listeners_) CallGuarded("status", listener, status);
}

bool Client::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(session_mu_);
  session_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
  return !stopping_;
}

void Client::LoginLoop() {
  while (!stopping_) {
    auto delay = RunSession();
    if (!SleepFor(delay)) return;
  }
}

std::chrono::milliseconds Client::RunSession() {
  std::uint64_t generation;
  bool start_done = false;
  AmiConnection::Outcome outcome{};
  {
    std::lock_guard lock(session_mu_);
    generation = ++generation_;
    session_closed_ = false;
  }
  AmiConnection::Callbacks callbacks;
  callbacks.on_start = [this, &start_done, &outcome](AmiConnection::Outcome o, const std::string&) {
    std::lock_guard lock(session_mu_);
    outcome = o;
    start_done = true;
    session_cv_.notify_all();
  };
  auto conn = std::make_shared<AmiConnection>(io_, options_.max_message, std::move(callbacks));
  // The connection stores the handler that captures this pointer; a shared_ptr there would make
  // the connection own itself and never be freed.
  std::weak_ptr<AmiConnection> weak = conn;
  // The callbacks outlive this frame only as long as the connection; on_start is the last
  // use of the frame's variables and happens before we leave the wait below.
  conn->SetHandlers(
      [this, weak](std::vector<Message>&& m) { return OnMessages(weak, std::move(m)); },
      [this, generation] {
        {
          std::lock_guard lock(queue_mu_);
          queue_.push_back(QueueItem{{}, generation});
          queue_cv_.notify_one();
        }
        std::lock_guard lock(session_mu_);
        if (generation == generation_) session_closed_ = true;
        session_cv_.notify_all();
      });
  conn->Start(settings_.Host, settings_.Port, options_.connect_timeout);
  {
    std::unique_lock lock(session_mu_);
    session_cv_.wait(lock, [&] { return start_done || stopping_; });
    // Stopping before the start is known: on_start still refers to this frame, so Close forces a
    // report and the frame waits for it before returning.
    if (!start_done) {
      lock.unlock();
      conn->Close();
      lock.lock();
      session_cv_.wait(lock, [&] { return start_done; });
      return options_.reconnect_delay;
    }
  }
  if (outcome == AmiConnection::Outcome::kConnectFailed) {
    Notify(kNetworkError);
    return options_.reconnect_delay;
  }
  if (outcome == AmiConnection::Outcome::kGreetingFailed) {
    Notify(kNetworkDisconnectError);
    return options_.reconnect_delay;
  }

  auto delay = options_.reconnect_delay;
  ActionResult login = SendOn(conn, generation,
                              {{"Action", "Login"}, {"Username", settings_.Username}, {"Secret", settings_.Secret}}, true);
  bool accepted = login.error.empty() && (login.response.Get("Response") == "Success" ||
                                          login.response.Get("Message") == "Authentication accepted");
  if (accepted) {
    refusals_ = 0;
    {
      std::lock_guard lock(session_mu_);
      conn_ = conn;
      logged_in_ = true;
    }
    Notify(kConnectOK);
    KeepAlive(conn, generation);
  } else if (login.error.empty()) {
    // Asterisk closes the session after a refusal. Retrying at once would hammer it with a
    // wrong secret, never retrying would silence the integration after one bad moment.
    logging::NewLogger().Error(
        fmt::format("ami login refused: {}", login.response.Get("Message")));
    // With the default options successive refusals wait 5, 10, 20 and 40 seconds, then 60, because
    // 5000 << 4 = 80000 ms exceeds the maximum. The shift stops at 16 so that a long run of
    // refusals cannot overflow. An accepted login resets the count; a Login without an answer
    // leaves it alone and waits the plain reconnect delay.
    delay = std::min(options_.max_login_backoff, std::chrono::milliseconds(options_.reconnect_delay.count() << std::min(refusals_, 16)));
    ++refusals_;
  }
  conn->Close();
  {
    std::unique_lock lock(session_mu_);
    // Close is only posted, so this waits for the close callback, which queues the marker that
    // fails the session's remaining actions before it sets session_closed_.
    session_cv_.wait(lock, [&] { return session_closed_ || stopping_; });
    logged_in_ = false;
    conn_.reset();
  }
  Notify(kNetworkDisconnectError);
  return delay;
}

void Client::KeepAlive(const std::shared_ptr<AmiConnection>& conn, std::uint64_t generation) {
  for (;;) {
    {
      std::unique_lock lock(session_mu_);
      if (session_cv_.wait_for(lock, options_.ping_interval, [&] { return session_closed_ || stopping_.load(); })) {
        return;
      }
    }
    // A peer that vanished without closing the socket shows up only here: with the defaults, up to
    // 60 seconds until the ping plus 10 for its answer. Returning makes RunSession close the
    // connection.
    ActionResult pong = SendOn(conn, generation, {{"Action", "Ping"}});
    if (!pong.error.empty()) {
      logging::NewLogger().Error(fmt::format("ami ping failure: {}", pong.error));
      return;
    }
  }
}

}  // namespace ami
