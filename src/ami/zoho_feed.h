// The Zoho PhoneBridge feed (api type "CRM_zoho"). `callNotify` runs on the AMI message
// thread; it follows each call, keyed by its Linkedid, through PhoneBridge's states and
// queues one POST notification per state change on the feed engine, under the call's id so
// that one call's notifications reach Zoho in order.
//
// The call's story (parties, direction, steps) comes from a CallBook (call_story.h): its
// initiated step rings, its connected step answers, its ended step sends the one final
// notification, each with the pair of its step (call_story.h): the start's, and from the
// connect on the connect's. The kind is "dialed" for a call that
// leaves over a trunk, "received" otherwise. The final notification is "ended" with
// start_time (UTC) and duration when the call was answered, otherwise "missed" (received)
// or "unattended" with a status from the hang-up cause (dialed). Wake-up calls, hang-ups
// of calls never announced and every later hang-up of the same call send nothing. Calls
// idle for 12 hours, and calls cut by a lost AMI session, are ended with their final
// notification. The state lives only on the message thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ami/call_story.h"
#include "ami/event.h"

namespace httpclient {
class Engine;
}

namespace ami {

class ZohoCalls {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::hours kExpiry{12};

  explicit ZohoCalls(Clock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(clock), book_(clock) {}

  // One notification: its address and the call id it is ordered under.
  struct Sent {
    std::string id;
    std::string url;
  };

  // Handles one event under the PhoneBridge base address; returns the notifications it
  // gives, in order (usually none or one; a channel moving to another call can also end
  // the call it left), and appends their trace lines to *trace.
  std::vector<Sent> Handle(const Event& event, const std::string& zohoUrl, std::string* trace);

  // A new AMI session began after a lost one: the final notification of every call the
  // lost session cut (CallBook::SessionRestart).
  std::vector<Sent> SessionRestart(const std::string& zohoUrl, std::string* trace);

  // The call's duration in whole seconds (cut towards zero) from its recorded answer stamp
  // to `end`; 9999 when either is missing or not a number. Forgets the stamp when it
  // computed one.
  std::int64_t getDuration(const std::string& linkedid, const std::string& end, std::string* trace);

  // One "===Linkedid:%s   Timestamp:%s===" line per answered call still open.
  void traceStamps(std::string* trace) const;

  // Calls announced and not yet ended.
  std::size_t Size() const { return book_.Open(); }

 private:
  struct Call {
    bool answered = false;
    std::chrono::system_clock::time_point start{};    // when the answer was handled
    std::chrono::system_clock::time_point touched{};  // last event of the call
  };

  std::string notify(const std::string& state, const CallBook::Told& step, const std::string& base) const;
  std::string finish(const CallBook::Told& step, const std::string& base, std::string* trace);
  void tell(const CallBook::Outcome& steps, const std::string& zohoUrl, std::string* trace, std::vector<Sent>* out);

  Clock clock_;
  CallBook book_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> startTimeStamps_;  // Linkedid -> answering Timestamp
};

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string zohoTimeText(std::chrono::system_clock::time_point t);

// PhoneBridge's status of an unanswered dialed call from the hang-up cause.
std::string_view zohoHangupStatus(std::string_view cause);

// A new AMI session began (message thread, before its first event): the feed ends the
// calls the lost session cut, each with its one final notification. `calls` is the feed's
// state, the one its callNotify keeps.
void zohoSessionStart(ZohoCalls& calls, httpclient::Engine& engine);

}  // namespace ami
