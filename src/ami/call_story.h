// One call as a CRM files it, told from the AMI events of all its channels.
//
// Asterisk reports a call channel by channel: the caller's channel, the callee's, Local
// channel halves, a trunk leg whose number headers read "s" inside Gosub contexts, a queue
// member, the phone that picks up a parked call. A CRM wants one story per call, keyed by
// its Linkedid: who called whom, whether it left over a trunk, when it was initiated,
// connected, moved to another party and ended, each once. `CallBook` keeps that story and
// tells a feed which steps an event makes; the feeds only turn steps into their requests.
//
// A call lives as long as its channels: from its first channel until the Hangup of the last
// channel that carries its Linkedid. Channels are followed by Uniqueid: when an event shows
// a known channel under another Linkedid (a pickup, a parked call retrieved, an attended
// transfer), the channel has moved to that call, and a call left without channels is over.
//
// Steps, per call:
//   initiated    the first of: a DialBegin; a forwarding; the caller reaching a queue, a
//                parking lot, a conference or voicemail; a BridgeEnter of a call not yet
//                announced (then connected follows at once); the end of a call that reached
//                an extension's dialplan without dialling (refused by do-not-disturb)
//   connected    a channel other than the caller's enters a real (not holding) bridge of
//                the call, or the caller's channel joins one that holds another party, or a
//                conference; it names the party that answered
//   transferred  a forwarding (FORWARD_DEST in an AGI Command, a 302's Forward on a
//                DialEnd) to a new number, once per number; a connected call sent on (a
//                BlindTransfer by either party, an AMI Redirect): at its next DialBegin or
//                its reaching a queue, lot, conference or voicemail, named as the transfer
//                named it, once per move (not again for each phone the move rings); not
//                for a channel made while the call talked (a consultation); a channel
//                moved in from another call, or made while the call talked, entering the
//                caller's bridge (attended transfer)
//   ended        the Hangup of the call's last channel; earlier, a HangupRequest that
//                leaves no doubt (the caller's channel before an answer, or a bridged party
//                of a connected call of two parties, a Local channel's halves counting as
//                one; never the transferer of a completed transfer); a lost AMI session
//                (SessionRestart); 12 hours without an event
// System calls (the wake-up dialplan "wakeup-dial") give no step at all.
//
// Runs on the AMI message thread only; no lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

  // One step of one call, with what the request for it carries.
  struct Told {
    std::string id;  // the call id (Linkedid)
    Step step;
    std::string from;  // the pair of the step: the start's, or after the connect the connect's
    std::string to;
    bool outbound = false;
    bool answered = false;  // the call was connected (for the ended step)
    std::string moved_to;   // the transferred step's number
    std::string stamp;      // the Asterisk Timestamp the step happened at
    std::string cause;      // the ended step: the most telling hang-up cause seen
  };
  using Outcome = std::vector<Told>;

  explicit CallBook(Clock clock = [] { return std::chrono::system_clock::now(); }) : clock_(std::move(clock)) {}

  // Notes what `event` tells of its calls and returns the steps it makes, in order.
  Outcome Observe(const Event& event);

  // A new AMI session began after a lost one: what happened meanwhile is unknown, so every
  // call announced and not ended is ended now (stamped with the last Timestamp seen before
  // the loss); later events of those calls are absorbed without a step.
  Outcome SessionRestart();

  // True when a CRM should hear nothing of this event's call (a wake-up call).
  static bool IsSystemEvent(const Event& event);

  // Calls announced and not yet ended.
  std::size_t Open() const;
  // Every call and channel the book still holds (announced or not, ended or not).
  std::size_t Held() const { return calls_.size() + channels_.size(); }

 private:
  struct Call {
    std::string from;  // calling party's number ("" when none could be found)
    std::string to;    // the pair now: the start's, after the connect the connect's
    bool outbound = false;
    bool system = false;
    bool initiated = false;
    bool connected = false;
    bool ended = false;
    bool born = false;     // the caller's Newchannel was seen (not a call begun before the session)
    bool reached = false;  // the caller got into an extension's or a trunk's dialplan
    bool trunk = false;    // ... a trunk's
    std::string dialled;   // what the caller dialled (its Newchannel's Exten), when a number
    std::string caller_num;  // the caller channel's own number
    std::string party;     // whom the call is with now: `to`, or where it moved to
    std::string moved_to;  // the number of the last transferred step
    std::string stamp;     // the last Timestamp seen of the call
    std::string cause;
    // A transfer of the connected call: the channel that made it (its hang-up request ends
    // nothing: the call goes on with the party it handed on), and the number a blind
    // transfer sent the call to, until the call reaches it (a dial, a queue, a lot).
    std::string transferer;
    std::string blind_to;
    // The call was moved on (a transfer, a redirect) and is reaching its new party: the
    // further legs of that move (a ring group's phones, a queue's members, a parked call
    // ringing back) move it nowhere new, until a bridge joins it to someone again.
    bool rerouting = false;
    bool originated = false;  // begun by an Originate (its first channel was rung first)
    // The phone that answered at the far end of a Local channel (a follow-me step, a queue
    // member reached through one), until that answer reaches the caller.
    std::string far_answerer;
    int channels = 0;
    int ones = 0, twos = 0;  // of them, halves ;1 and ;2 of Local channels
    // The parties on the call: a Local channel's two halves count as one.
    int Parties() const { return channels - std::min(ones, twos); }
    std::chrono::system_clock::time_point touched{};
  };
  struct Channel {
    std::string call;
    std::string number;
    std::string bridge;  // the real bridge it is in, "" for none
    bool moved = false;  // came from another call and has not entered a bridge since
    bool late = false;   // made while its call was connected (a consultation, a transfer's new leg)
    int half = 0;        // 1 or 2 for the halves of a Local channel ("Local/...;1"), else 0
    std::string pair;    // a Local half's name without its ";1" / ";2"
    bool far = false;    // rung by a Local channel's ;2 half (the far side of that channel)
  };
  struct Bridge {
    std::vector<std::string> members;  // Uniqueids
    bool holding = false;
    bool mixing = false;
  };

  Call* Find(const std::string& id);
  Call& Open(const std::string& id, std::chrono::system_clock::time_point now);
  void Expire(std::chrono::system_clock::time_point now, Outcome* out);
  void Track(const Event& event, std::string_view prefix, std::chrono::system_clock::time_point now, Outcome* out);
  void Leave(const std::string& uid, Outcome* out);
  // Adds n (1 or -1) channels to the call; returns how many it has then.
  static int Count(Call& c, const Channel& ch, int n);
  void Gone(const std::string& id, Outcome* out);
  void Announce(const std::string& id, Call& c, std::string from, std::string to, Outcome* out);
  void MarkSystem(Call& c);
  void Emit(const std::string& id, const Call& c, Step step, Outcome* out, std::string moved = {});
  void End(const std::string& id, Call& c, Outcome* out, std::string_view stamp);
  void Dial(const Event& event, const std::string& id, Outcome* out);
  void BridgeEnter(const Event& event, const std::string& id, Outcome* out);
  // True when `two`, a Local channel's ;2 half on call `id`, is that channel's far side: its
  // ;1 half is not the call's first channel and has not yet brought it to the caller.
  bool FarSide(const Channel& two, const std::string& id) const;
  void Forward(const Event& event, const std::string& id, const std::string& dest, Outcome* out);
  void AppReached(const Event& event, const std::string& id, std::string_view exten, Outcome* out);
  void HangupRequest(const Event& event, const std::string& id, Outcome* out);
  void Transfer(const Event& event, const std::string& id, Outcome* out);
  // A connected call moved on to `number` (a blind transfer, a redirect, a forwarding):
  // one transferred step, unless it is where the call already is.
  void MovedOn(const std::string& id, Call& c, std::string number, Outcome* out);

  Clock clock_;
  std::map<std::string, Call, std::less<>> calls_;
  std::unordered_map<std::string, Channel> channels_;
  std::unordered_map<std::string, Bridge> bridges_;
  // The latest ids of a kind, so many of them kept.
  class Recent {
   public:
    static constexpr std::size_t kKept = 512;
    void Add(const std::string& id);
    bool Has(const std::string& id) const { return !ids_.empty() && ids_.count(id); }

   private:
    std::unordered_set<std::string> ids_;
    std::deque<std::string> order_;
  };
  // Channels that have hung up: events of other channels can still name one after its
  // Hangup (a DialEnd, a queue's AgentComplete naming a member's Local channel optimised
  // away), which must not bring it back into its call.
  Recent hung_up_;
  // Calls whose story has ended and whose channels are all gone as far as this session saw:
  // a channel the session never saw (its first events were lost, or velmora started while
  // the call was up) can still be heard of, and must not begin the story again.
  Recent finished_;
  Call* hot_ = nullptr;  // the call Find found last, under hot_id_
  std::string hot_id_;
  std::string last_stamp_;
  std::string_view event_stamp_;  // the Timestamp of the event being observed
  std::chrono::system_clock::time_point last_sweep_{};
};

}  // namespace ami
