// One call as a CRM files it, told from the AMI events of all its channels.
//
// Asterisk reports a call leg by leg: the caller's channel, the callee's, Local channel
// halves, a trunk leg whose number headers read "s" inside Gosub contexts. A CRM wants one
// story per call, keyed by its Linkedid: who called whom (one from/to pair), whether it
// left over a trunk, when it was initiated, connected, moved to another party and ended,
// each once. `CallBook` keeps that story for the calls in progress and tells a feed which
// step an event is; the feeds only turn steps into their requests.
//
// Steps, per call:
//   initiated    the first DialBegin of the call (an Originate's DialBegin without
//                Channel included), or a forwarding seen before any DialBegin
//   connected    the first BridgeEnter of an initiated call; a BridgeEnter of a call never
//                seen (one that began before the AMI session) announces it as connected
//   transferred  a forwarding (FORWARD_DEST in an AGI Command) to a new number, once per
//                number; or a DialBegin of a connected call to another party (blind transfer)
//   ended        the first HangupRequest of an announced call
// System calls (the wake-up dialplan "wakeup-dial") give no step at all.
//
// Runs on the AMI message thread only; no lock. Calls idle for 12 hours are forgotten.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ami/event.h"

namespace ami {

// True when `v` is a dialable number: digits, optionally "+" first, "*" and "#".
bool IsPhoneNumber(std::string_view v);

// The number a channel name stands for: "PJSIP/1001-0000002a" gives "1001",
// "Local/1001@from-internal-00000000;1" gives "1001"; "" when that part is not a number
// (a trunk's endpoint name, say).
std::string ChannelNumber(std::string_view channel);

// The number of a Dial string: "5551234@trunk" and "PJSIP/5551234@trunk" give "5551234",
// "1002" gives "1002"; "" when it names no number.
std::string DialStringNumber(std::string_view dial);

// The value set for FORWARD_DEST in an AGI or dialplan Command text, quotes removed
// (`SET VARIABLE FORWARD_DEST "1002"` gives 1002); "" when it names none.
std::string forwardDestination(std::string_view command);

class CallBook {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::hours kExpiry{12};

  enum class Step { kInitiated, kConnected, kTransferred, kEnded };

  struct Call {
    std::string from;  // calling party's number ("" when none could be found)
    std::string to;    // called party's number
    bool outbound = false;
    bool system = false;
    bool initiated = false;
    bool connected = false;
    bool ended = false;
    std::string dialled;   // the number the first channel dialled (Newchannel's Exten)
    std::string party;     // whom the call is with now: `to`, or where it moved to
    std::string moved_to;  // the number of the last transferred step
    std::chrono::system_clock::time_point touched{};
  };

  struct Outcome {
    std::string id;  // the call id (Linkedid)
    std::vector<Step> steps;
    const Call* call = nullptr;  // valid until the next Observe
  };

  explicit CallBook(Clock clock = [] { return std::chrono::system_clock::now(); }) : clock_(std::move(clock)) {}

  // Notes what `event` tells of its call and returns the steps it makes, in order.
  Outcome Observe(const Event& event);

  // True when a CRM should hear nothing of this event's call (a wake-up call).
  static bool IsSystemEvent(const Event& event);

  // Calls announced and not yet ended.
  std::size_t Open() const;

 private:
  Call* Find(const std::string& id);
  void Expire(std::chrono::system_clock::time_point now);
  void Dial(const Event& event, const std::string& id, Outcome* out);
  void Bridge(const Event& event, const std::string& id, Outcome* out);
  void Forward(const Event& event, const std::string& id, const std::string& dest, Outcome* out);
  void Hangup(const Event& event, const std::string& id, Outcome* out);

  Clock clock_;
  std::map<std::string, Call, std::less<>> calls_;
  std::chrono::system_clock::time_point last_sweep_{};
};

}  // namespace ami
