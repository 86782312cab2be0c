// The AMI client against the fake Asterisk: login, actions, list gathering, routing by
// ActionID, time-outs, keep-alive, reconnection and refused logins. Timings are shrunk
// through ClientOptions; every wait is bounded.
#include "ami/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_ami.h"

namespace {

using namespace std::chrono_literals;
using testing_fake::FakeAmi;

// The tests rely on these values: the 60 s ping interval keeps keep-alive pings out of the action
// lists they count, and the 1500 ms action limit is what TimeOuts measures against. Tests that
// need other values change a copy.
ami::ClientOptions FastOptions() {
  ami::ClientOptions o;
  o.connect_timeout = 1000ms;
  o.reconnect_delay = 50ms;
  o.max_login_backoff = 400ms;
  o.action_timeout = 1500ms;
  o.ping_interval = 60s;
  return o;
}

// Records what the client's listeners see.
struct Recorder {
  // Guards the vectors below, which the client's threads fill while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  std::vector<std::chrono::steady_clock::time_point> status_times;
  std::vector<ami::Event> events;
  std::vector<std::thread::id> event_threads;

  // Must run before Connect, or the first status and events could be missed. The listeners capture
  // this recorder, so it has to outlive the client.
  void Attach(ami::Client& c) {
    c.OnStatus([this](const std::string& s) {
      std::lock_guard l(mu);
      statuses.push_back(s);
      status_times.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
    });
    c.OnEvent([this](ami::Event& e) {
      std::lock_guard l(mu);
      // A copy is kept, since the listener only gets a reference to the client's event.
      events.push_back(e);
      event_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  std::size_t Count(const std::string& status) {
    std::size_t n = 0;
    for (const auto& s : statuses) n += s == status;
    return n;
  }
  // Waits for a total since the recorder was created, not for n new reports: the login after a
  // first reconnection is awaited with n = 2. False means the limit passed first.
  bool WaitStatus(const std::string& status, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return Count(status) >= n; });
  }
  bool WaitEvents(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return events.size() >= n; });
  }
  // Copies the names under the lock, so the caller can inspect them while events still arrive. It
  // must not be called with mu held, as a std::mutex cannot be locked twice by one thread.
  std::vector<std::string> EventNames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.Get("Event"));
    return out;
  }
};

class AmiClientTest : public ::testing::Test {
 protected:
  // Attaches the recorder before connecting and returns without waiting for the login, so that
  // tests of refused or broken sessions can use it too.
  void Start(ami::ClientOptions options = FastOptions(), const std::string& secret = "secret") {
    client_ = std::make_unique<ami::Client>(ami::ClientSettings{"127.0.0.1", fake_.PortText(), "admin", secret},
                                            options);
    rec_.Attach(*client_);
    client_->Connect();
  }
  // Waits for the login status only; events of the session may still be on their way, so tests
  // that need them call WaitEvents as well.
  void StartLoggedIn() {
    Start();
    ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1));
  }
  FakeAmi fake_;
  Recorder rec_;
  // Declared last and therefore destroyed first: its listeners point into rec_ and its connection
  // leads to fake_, so both must still exist while it shuts down.
  std::unique_ptr<ami::Client> client_;
};

// Connect is never called here. The 100 ms bound lies far below the 1500 ms action limit, which
// shows that Send refused at once instead of waiting for an answer.
TEST_F(AmiClientTest, NotConnectedFailsAtOnce) {
  ami::Client idle({"127.0.0.1", fake_.PortText(), "admin", "secret"}, FastOptions());
  auto start = std::chrono::steady_clock::now();
  auto r = idle.Send({{"Action", "Ping"}});
  EXPECT_EQ(r.error, "not connected to asterisk");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(AmiClientTest, LoginThenEventsReachListenerInOrder) {
  StartLoggedIn();
  // FullyBooted came in the same write as the login answer and must not be lost.
  ASSERT_TRUE(rec_.WaitEvents(1));
  EXPECT_EQ(rec_.EventNames().front(), "FullyBooted");

  // An ActionID no action of ours waits for (another client's, say) does not hide an event.
  ASSERT_TRUE(fake_.Event({{"Event", "UserEvent"}, {"UserEvent", "SetDND"}, {"ActionID", "13-002"}, {"Exten", "1002"}}));
  testing_fake::Json many = testing_fake::Json::array();
  for (int i = 0; i < 300; ++i) many.push_back({{"Event", "Newstate"}, {"Seq", std::to_string(i)}});
  // The 300 events go out through one command, so they reach the client as a burst rather than one
  // by one.
  ASSERT_TRUE(fake_.Ok({{"cmd", "events"}, {"events", many}}));
  ASSERT_TRUE(fake_.Event({{"Event", "Hangup"}, {"Cause-txt", "Normal Clearing"}}));
  // 303 is FullyBooted, the UserEvent, 300 Newstate events and the Hangup.
  ASSERT_TRUE(rec_.WaitEvents(303)) << rec_.EventNames().size() << " " << rec_.EventNames().back();

  std::lock_guard l(rec_.mu);
  ASSERT_EQ(rec_.events.size(), 303u);
  EXPECT_EQ(rec_.events[1].Get("UserEvent"), "SetDND");
  EXPECT_EQ(rec_.events[1].Get("ActionID"), "13-002");
  // Index 0 is FullyBooted and index 1 the UserEvent, so Seq 0 is expected at index 2 and Seq 299
  // at index 301.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(rec_.events[2 + i].Get("Seq"), std::to_string(i));
  // Sent as "Cause-txt" and read as "Causetxt": header names are looked up without the hyphen.
  EXPECT_EQ(rec_.events.back().Get("Causetxt"), "Normal Clearing");
  // One thread must deliver all the events, and it must not be the test's own; listeners depend on
  // this to handle events one after another.
  for (const auto& t : rec_.event_threads) EXPECT_EQ(t, rec_.event_threads.front());
  EXPECT_NE(rec_.event_threads.front(), std::this_thread::get_id());
}

TEST_F(AmiClientTest, ActionsGatherListsAndCarryUniqueIds) {
  ASSERT_TRUE(fake_.Ok({{"cmd", "contacts"},
                        {"list",
                         {{{"ObjectName", "1001;@a"}, {"Uri", "sip:1001@192.0.2.7:5060"}},
                          {{"ObjectName", "1002;@b"}, {"Uri", "sip:1002@192.0.2.8:5060"}}}}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "db"}, {"family", "DND"}, {"key", "1001"}, {"value", "yes"}}));
  StartLoggedIn();

  auto contacts = client_->Send({{"Action", "PJSIPShowContacts"}});
  ASSERT_EQ(contacts.error, "");
  EXPECT_EQ(contacts.response.Get("Response"), "Success");
  ASSERT_EQ(contacts.events.size(), 3u);  // two items and the completion event
  EXPECT_EQ(contacts.events[1].Get("ObjectName"), "1002;@b");
  EXPECT_EQ(contacts.events[2].Get("Event"), "ContactListComplete");

  // A DBGet list ends at its DBGetResponse; the DBGetComplete after it is dropped.
  auto dnd = client_->Send({{"Action", "DBGet"}, {"Family", "DND"}, {"Key", "1001"}});
  ASSERT_EQ(dnd.error, "");
  ASSERT_EQ(dnd.events.size(), 1u);
  EXPECT_EQ(dnd.events[0].Get("Val"), "yes");

  // A refusal by Asterisk is a valid answer: Send's error stays empty, and the caller has to look
  // at Response to see the failure. Only transport and time-out problems set error.
  auto missing = client_->Send({{"Action", "DBGet"}, {"Family", "DND"}, {"Key", "1002"}});
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.response.Get("Response"), "Error");
  EXPECT_EQ(missing.response.Get("Message"), "Database entry not found");

  // "Command output follows" answers at once, it is no list.
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"},
                        {"action", "Command"},
                        {"response", {{"Response", "Success"}, {"Message", "Command output follows"},
                                      {"Output", "line"}}}}));
  auto cmd = client_->Send({{"Action", "Command"}, {"Command", "core show uptime"}});
  EXPECT_EQ(cmd.error, "");
  EXPECT_TRUE(cmd.events.empty());

  auto actions = fake_.Cmd({{"cmd", "actions"}})["actions"];
  std::set<std::string> ids;
  // An action without an ActionID yields "" here. Equal sizes then prove that no two IDs are the
  // same, and the count of "" that none is absent.
  for (const auto& a : actions) ids.insert(a.value("ActionID", ""));
  EXPECT_EQ(ids.size(), actions.size());
  EXPECT_EQ(ids.count(""), 0u);
}

TEST_F(AmiClientTest, HeaderValuesCannotInjectLines) {
  StartLoggedIn();
  // A blank line ends an AMI message, so these line breaks, if sent as they are, would turn the
  // rest of the key into a second action.
  client_->Send({{"Action", "DBGet"}, {"Family", "DND"}, {"Key", "1001\r\n\r\nAction: Logoff"}});
  auto actions = fake_.Cmd({{"cmd", "actions"}})["actions"];
  ASSERT_EQ(actions.size(), 2u);  // Login, DBGet: no Logoff smuggled in
  // Only the line breaks are removed; the remaining text stays part of the value.
  EXPECT_EQ(actions[1]["Key"], "1001Action: Logoff");
  EXPECT_TRUE(client_->LoggedIn());
}

TEST_F(AmiClientTest, TimeOuts) {
  StartLoggedIn();
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "Ping"}, {"silent", true}}));
  auto start = std::chrono::steady_clock::now();
  auto r = client_->Send({{"Action", "Ping"}});
  auto took = std::chrono::steady_clock::now() - start;
  // rfind with position 0 tests for a prefix; the size check after it requires an ActionID to
  // follow the fixed text.
  EXPECT_EQ(r.error.rfind("wait complete response failure, actionID: ", 0), 0u) << r.error;
  EXPECT_GT(r.error.size(), std::string("wait complete response failure, actionID: ").size());
  // Slightly below the 1500 ms limit to allow for timer tolerance; the upper bound is wide so that
  // a loaded machine does not fail the test.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);

  // A list whose completion never comes returns what arrived, without error.
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"},
                        {"action", "ExtensionStateList"},
                        {"response", {{"Response", "Success"}, {"Message", "Extension Statuses will follow"}}},
                        {"events", {{{"Event", "ExtensionStatus"}, {"Exten", "1001"}}}}}));
  auto partial = client_->Send({{"Action", "ExtensionStateList"}});
  EXPECT_EQ(partial.error, "");
  ASSERT_EQ(partial.events.size(), 1u);
  EXPECT_EQ(partial.events[0].Get("Exten"), "1001");

  // A slow answer inside the limit is waited for.
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "Ping"}, {"delay", 0.5},
                        {"response", {{"Response", "Success"}, {"Ping", "Pong"}}}}));
  // Half a second is within the 1500 ms limit. The answer also shows that this rule has replaced
  // the silent one set for Ping above.
  EXPECT_EQ(client_->Send({{"Action", "Ping"}}).error, "");
}

TEST_F(AmiClientTest, ReconnectsAfterDropAndRefusedDial) {
  StartLoggedIn();
  ASSERT_TRUE(fake_.Ok({{"cmd", "drop"}}));
  ASSERT_TRUE(rec_.WaitStatus(ami::kNetworkDisconnectError, 1));
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 2));

  // Nothing listens: dials are refused and retried.
  ASSERT_TRUE(fake_.Ok({{"cmd", "listen"}, {"on", false}}));
  // The listener is closed before the drop; the other way round, the client could reconnect after
  // its 50 ms delay and never meet a refused dial.
  ASSERT_TRUE(fake_.Ok({{"cmd", "drop"}}));
  // Two reports are needed to show that a refused dial is tried again, since one would also come
  // from a client that gives up.
  ASSERT_TRUE(rec_.WaitStatus(ami::kNetworkError, 2));
  EXPECT_EQ(client_->Send({{"Action", "Ping"}}).error, "not connected to asterisk");
  ASSERT_TRUE(fake_.Ok({{"cmd", "listen"}, {"on", true}}));
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 3));
  EXPECT_EQ(client_->Send({{"Action", "Ping"}}).error, "");
  // The first login, the one after the drop and the one after listening resumed; refused dials
  // never get as far as a login.
  EXPECT_EQ(fake_.Stats()["logins"], 3);
}

// Per-session state (the bridge table) is reset by the session-start listener; it must run
// on the message thread ahead of every event of the new session, FullyBooted included,
// which Asterisk sends in the same write as the login answer.
TEST_F(AmiClientTest, SessionStartRunsBeforeTheNewSessionsEvents) {
  // Built by hand because Start connects at once, and the session-start listener has to be
  // registered before that.
  client_ = std::make_unique<ami::Client>(ami::ClientSettings{"127.0.0.1", fake_.PortText(), "admin", "secret"},
                                          FastOptions());
  client_->OnSessionStart([this] {
    std::lock_guard l(rec_.mu);
    ami::Event marker;
    marker.Set("Event", "SessionStart");
    // The marker goes into the same list as the real events, so their relative order can be
    // compared directly. It needs no notify: the FullyBooted that follows wakes the waiter.
    rec_.events.push_back(marker);
    rec_.event_threads.push_back(std::this_thread::get_id());
  });
  rec_.Attach(*client_);
  client_->Connect();
  ASSERT_TRUE(rec_.WaitEvents(2));
  ASSERT_TRUE(fake_.Ok({{"cmd", "drop"}}));
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 2));
  // Each session adds two entries, the marker and FullyBooted, so two sessions make four.
  ASSERT_TRUE(rec_.WaitEvents(4));
  std::lock_guard l(rec_.mu);
  std::vector<std::string> names;
  // Gathered here instead of through EventNames, which would try to lock mu again.
  for (const auto& e : rec_.events) names.emplace_back(e.Get("Event"));
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStart", "FullyBooted", "SessionStart", "FullyBooted"}));
  for (const auto& t : rec_.event_threads) EXPECT_EQ(t, rec_.event_threads.front());
}

TEST_F(AmiClientTest, MissingGreetingCountsAsDisconnect) {
  for (const char* mode : {"close", "hang"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fake_.Ok({{"cmd", "accept_mode"}, {"mode", mode}}));
    // One client lives through both modes and the return to normal, so the test also covers
    // recovery without a restart.
    if (!client_) Start();
    std::size_t before = rec_.Count(ami::kNetworkDisconnectError);
    // Two more reports are awaited because the first may stem from an attempt that began under the
    // previous mode.
    ASSERT_TRUE(rec_.WaitStatus(ami::kNetworkDisconnectError, before + 2, 10s));
    EXPECT_EQ(rec_.Count(ami::kConnectOK), 0u);
  }
  ASSERT_TRUE(fake_.Ok({{"cmd", "accept_mode"}, {"mode", "normal"}}));
  EXPECT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1, 10s));
}

TEST_F(AmiClientTest, RefusedLoginIsRetriedWithBackOff) {
  ASSERT_TRUE(fake_.Ok({{"cmd", "login"}, {"accept", false}}));
  Start();
  // Counted at the fake, so five logins have really been refused before it is told to accept.
  ASSERT_TRUE(fake_.Wait("login_failures", 5, 20));
  ASSERT_TRUE(fake_.Ok({{"cmd", "login"}, {"accept", true}}));
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1, 10s));

  std::lock_guard l(rec_.mu);
  std::vector<std::chrono::milliseconds> gaps;
  // The first five statuses give four gaps; the bound on i leaves out later ones, whose spacing is
  // not checked.
  for (std::size_t i = 1; i < rec_.status_times.size() && i < 5; ++i) {
    // Statuses at 0, 50, 150, 350 and 750 ms, for example, give gaps of 50, 100, 200 and 400 ms.
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(rec_.status_times[i] -
                                                                         rec_.status_times[i - 1]));
  }
  ASSERT_GE(gaps.size(), 4u);
  // 50, 100, 200, then capped at 400 ms (plus the time of each attempt).
  EXPECT_GE(gaps[1], 90ms);
  // Each lower bound is 10 ms under the nominal delay, as the status times are taken in the
  // listener and can shift a little.
  EXPECT_GE(gaps[2], 190ms);
  EXPECT_GE(gaps[3], 390ms);
  EXPECT_LT(gaps[3], 2000ms);
}

TEST_F(AmiClientTest, FailedPingDropsTheSession) {
  auto o = FastOptions();
  // Replaces the 60 s interval, so that several pings fit into the test; the shorter action limit
  // makes an unanswered one fail soon.
  o.ping_interval = 200ms;
  o.action_timeout = 300ms;
  Start(o);
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1));
  ASSERT_TRUE(fake_.Wait("actions", 2, 10, "Ping"));  // pings flow and are answered
  EXPECT_EQ(rec_.Count(ami::kNetworkDisconnectError), 0u);
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "Ping"}, {"silent", true}}));
  ASSERT_TRUE(rec_.WaitStatus(ami::kNetworkDisconnectError, 1));
  // The total still holds if the pings, which remain unanswered, end this second session too.
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 2));
}

TEST_F(AmiClientTest, JunkOverTheCapDropsTheSession) {
  auto o = FastOptions();
  o.max_message = 4096;
  Start(o);
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1));
  testing::internal::CaptureStderr();
  // The data has no blank line at its end, so the message never completes and only the 4096-byte
  // cap can stop it from growing.
  ASSERT_TRUE(fake_.Ok({{"cmd", "raw"}, {"data", "Event: Huge\r\nData: " + std::string(10000, 'j')}}));
  // The capture ends right after this wait, so the client has to log the reason before it reports
  // the disconnect.
  ASSERT_TRUE(rec_.WaitStatus(ami::kNetworkDisconnectError, 1));
  // Said as what it is, not only as the disconnect that follows.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ami: dropped a message (Event: Huge) larger than the 4096-byte limit"), std::string::npos) << log;
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 2));
  ASSERT_TRUE(fake_.Event({{"Event", "AfterJunk"}}));
  ASSERT_TRUE(rec_.WaitEvents(1));
  auto names = rec_.EventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "FullyBooted"), names.end());
}

TEST_F(AmiClientTest, SlowConsumerPausesReadingButLosesNothing) {
  auto o = FastOptions();
  // The 5000 events sent below are a hundred times this queue limit, so the client has to stop
  // reading from the socket while the listener lags.
  o.max_queued = 50;
  client_ = std::make_unique<ami::Client>(ami::ClientSettings{"127.0.0.1", fake_.PortText(), "admin", "secret"}, o);
  std::atomic<int> seen{0};
  std::atomic<bool> in_order{true};
  client_->OnEvent([&](ami::Event& e) {
    if (e.Get("Event") != "Tick") return;
    // The number of ticks seen so far is the Seq expected next; a lost, repeated or swapped event
    // breaks the match.
    if (e.Get("Seq") != std::to_string(seen.load())) in_order = false;
    // Sleeps at 0, 500, 1000 and so on up to 4500, ten short pauses that let the queue fill up.
    if (seen % 500 == 0) std::this_thread::sleep_for(1ms);
    ++seen;
  });
  client_->OnStatus([](const std::string&) {});
  client_->Connect();
  ASSERT_TRUE(fake_.Wait("ready", 1));
  testing_fake::Json many = testing_fake::Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back({{"Event", "Tick"}, {"Seq", std::to_string(i)}});
  ASSERT_TRUE(fake_.Ok({{"cmd", "events"}, {"events", many}}));
  // Polls for about 10 s at most (1000 rounds of 10 ms) and stops early once all the ticks have
  // been seen.
  for (int i = 0; i < 1000 && seen < 5000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), 5000);
  EXPECT_TRUE(in_order.load());
  // Actions still get through once the backlog is gone.
  EXPECT_EQ(client_->Send({{"Action", "Ping"}}).error, "");
}

TEST_F(AmiClientTest, ListenerExceptionDoesNotStopDelivery) {
  client_ = std::make_unique<ami::Client>(ami::ClientSettings{"127.0.0.1", fake_.PortText(), "admin", "secret"},
                                          FastOptions());
  client_->OnEvent([](ami::Event& e) {
    if (e.Get("Event") == "Bad") throw std::runtime_error("consumer bug");
  });
  rec_.Attach(*client_);
  client_->Connect();
  ASSERT_TRUE(rec_.WaitStatus(ami::kConnectOK, 1));
  ASSERT_TRUE(fake_.Event({{"Event", "Bad"}}));
  ASSERT_TRUE(fake_.Event({{"Event", "Good"}}));
  // The three are FullyBooted, Bad and Good: the recorder must receive Bad as well, although the
  // listener registered before it throws on that event.
  ASSERT_TRUE(rec_.WaitEvents(3));
  EXPECT_EQ(rec_.EventNames().back(), "Good");
}

}  // namespace
