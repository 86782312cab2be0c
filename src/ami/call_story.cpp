// Per-call story of the CRM feeds. Which headers name the parties depends on the leg and on
// the dialplan, so each number is taken from the first source that holds a real number:
//
//   DialBegin with Channel     from: CallerIDNum, the channel's number
//                              to:   inside the PBX, the number the caller dialled (the
//                                    Exten of its channel's Newchannel); otherwise, and
//                                    for a call out over a trunk, DestCallerIDNum, the
//                                    DialString's number, DestExten, the destination
//                                    channel's number
//   a queue, parking lot, conference or voicemail reached: the caller's number, and the
//                              number it dialled
//   connected                  to: the number of the channel that answered, where it
//                              differs and no forwarding or transfer named it already
//   DialBegin without Channel  (an Originate: the originated channel is rung first)
//                              of a phone (click-to-call):
//                              from: the phone's number (DestChannel, DialString)
//                              to:   DestConnectedLineNum, DestCallerIDNum (the caller id
//                                    the originator gave: the number to be called)
//                              of a Local channel (Local/<number>@<context>): the same
//                              two, turned round
//   BridgeEnter of a call never seen: the leg's CallerIDNum and ConnectedLineNum, turned
//                              round for the answered leg (the one with an empty Exten)
//   forwarding before any DialBegin: CallerIDNum, and the number the caller dialled
//
// Inside Gosub contexts Exten and the trunk leg's number headers read "s"; a caller name is
// no number either: such values are never taken.
#include "ami/call_story.h"

#include <algorithm>
#include <utility>

namespace ami {

namespace {

constexpr std::string_view kDialedContext = "macro-trunkdial-failover";
constexpr std::string_view kTrunkContext = "from-trunk";
constexpr std::string_view kWakeupContext = "wakeup-dial";
constexpr std::string_view kStdextenContext = "macro-stdexten";

std::string_view NumberOrEmpty(std::string_view v) { return IsPhoneNumber(v) ? v : std::string_view(); }

// 1 or 2 for the halves of a Local channel ("Local/1002@from-queue-00000008;2"), else 0.
int LocalHalf(std::string_view channel) {
  if (!channel.starts_with("Local/") || channel.size() < 2 || channel[channel.size() - 2] != ';') return 0;
  char n = channel.back();
  return n == '1' ? 1 : n == '2' ? 2 : 0;
}

// The number a dial was forwarded to (the Forward of a DialEnd or DialState: "1003" when
// the phone's 302 is followed by its user part, "PJSIP/trunk/sip:5551234@host" by its URI).
std::string ForwardNumber(std::string_view forward) {
  if (auto slash = forward.rfind('/'); slash != std::string_view::npos) forward.remove_prefix(slash + 1);
  for (std::string_view scheme : {"sip:", "sips:"}) {
    if (forward.starts_with(scheme)) forward.remove_prefix(scheme.size());
  }
  return DialStringNumber(forward);
}

bool OnWakeupDialplan(std::string_view context, std::string_view channel) {
  if (context == kWakeupContext) return true;
  auto at = channel.find('@');
  return at != std::string_view::npos && channel.substr(at + 1).starts_with(kWakeupContext);
}

}  // namespace

bool IsPhoneNumber(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
  }
  return true;
}

std::string ChannelNumber(std::string_view channel) {
  auto slash = channel.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = channel.substr(slash + 1);
  // Local/1001@from-internal-00000000;1: the number ends at "@"; PJSIP/1001-0000002a at
  // the "-" of the channel's sequence number.
  auto at = rest.find('@');
  std::string_view number = at != std::string_view::npos ? rest.substr(0, at) : rest.substr(0, rest.rfind('-'));
  return IsPhoneNumber(number) ? std::string(number) : "";
}

std::string DialStringNumber(std::string_view dial) {
  dial = dial.substr(0, dial.find('&'));  // the first of several destinations
  dial = dial.substr(0, dial.find(','));
  if (auto slash = dial.rfind('/'); slash != std::string_view::npos) dial.remove_prefix(slash + 1);
  dial = dial.substr(0, dial.find('@'));
  return IsPhoneNumber(dial) ? std::string(dial) : "";
}

std::string forwardDestination(std::string_view command) {
  constexpr std::string_view kMark = "FORWARD_DEST";
  auto at = command.find(kMark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = command.substr(at + kMark.size());
  // PHP and Perl AGI libraries quote the value: SET VARIABLE FORWARD_DEST "1002".
  constexpr std::string_view kSkip = "=: \t\"'";
  std::size_t i = 0;
  while (i < rest.size() && kSkip.find(rest[i]) != std::string_view::npos) ++i;
  std::size_t j = i;
  while (j < rest.size() && std::string_view(" \t\r\n,;)\"'").find(rest[j]) == std::string_view::npos) ++j;
  return std::string(rest.substr(i, j - i));
}

bool CallBook::IsSystemEvent(const Event& event) {
  return OnWakeupDialplan(event.Get("Context"), event.Get("Channel")) ||
         OnWakeupDialplan(event.Get("DestContext"), event.Get("DestChannel")) ||
         event.Get("DestinationContext") == kWakeupContext;
}

std::size_t CallBook::Open() const {
  std::size_t n = 0;
  for (const auto& [id, c] : calls_) n += c.initiated && !c.ended && !c.system;
  return n;
}

CallBook::Call* CallBook::Find(const std::string& id) {
  // One event looks its call up several times: the last one found is kept at hand.
  if (hot_ && id == hot_id_) return hot_;
  auto it = calls_.find(id);
  if (it == calls_.end()) return nullptr;
  hot_id_ = id;
  hot_ = &it->second;
  return hot_;
}

CallBook::Call& CallBook::Open(const std::string& id, std::chrono::system_clock::time_point now) {
  Call* c = Find(id);
  if (!c) {
    c = &calls_[id];
    hot_id_ = id;
    hot_ = c;
  }
  c->touched = now;
  return *c;
}

void CallBook::MarkSystem(Call& c) {
  // A call the CRM already heard of (its first events were lost with an AMI session) keeps
  // its story to the end: one final, rather than a call left ringing.
  if (!c.initiated) c.system = true;
}

void CallBook::Emit(const std::string& id, const Call& c, Step step, Outcome* out, std::string moved) {
  Told t;
  t.id = id;
  t.step = step;
  t.from = c.from;
  t.to = c.to;
  t.outbound = c.outbound;
  t.answered = c.connected;
  t.moved_to = std::move(moved);
  t.stamp = !event_stamp_.empty() && step != Step::kEnded ? std::string(event_stamp_) : c.stamp;
  t.cause = c.cause;
  out->push_back(std::move(t));
}

void CallBook::Announce(const std::string& id, Call& c, std::string from, std::string to, Outcome* out) {
  c.from = std::move(from);
  c.to = std::move(to);
  c.party = c.to;
  c.initiated = true;
  Emit(id, c, Step::kInitiated, out);
}

void CallBook::End(const std::string& id, Call& c, Outcome* out, std::string_view stamp) {
  // A blind transfer whose destination showed no dial or application of its own (an
  // extension that only plays a message, say) still moved the call there.
  if (!c.blind_to.empty() && c.blind_to != c.party) MovedOn(id, c, std::move(c.blind_to), out);
  c.ended = true;
  if (!stamp.empty()) {
    c.stamp = stamp;
  } else if (!event_stamp_.empty()) {
    c.stamp = event_stamp_;
  }
  Emit(id, c, Step::kEnded, out);
}

void CallBook::Gone(const std::string& id, Outcome* out) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  Call& c = it->second;
  if (!c.system && !c.ended) {
    if (!c.initiated && c.reached && c.born) {
      // It got into an extension's dialplan and was refused there before anything rang
      // (do-not-disturb, a busy check): a call the callee missed.
      c.outbound = c.trunk;
      Announce(id, c, c.caller_num, c.dialled, out);
    }
    if (c.initiated) End(id, c, out, {});
  }
  if (c.initiated || c.system) finished_.Add(id);
  hot_ = nullptr;
  calls_.erase(it);
}

void CallBook::Leave(const std::string& uid, Outcome* out) {
  auto it = channels_.find(uid);
  if (it == channels_.end()) return;
  std::string call = std::move(it->second.call);
  if (!it->second.bridge.empty()) {
    auto b = bridges_.find(it->second.bridge);
    if (b != bridges_.end()) std::erase(b->second.members, uid);
  }
  Call* c = Find(call);
  const int left = c ? Count(*c, it->second, -1) : 1;
  channels_.erase(it);
  hung_up_.Add(uid);
  if (left <= 0) Gone(call, out);
}

int CallBook::Count(Call& c, const Channel& ch, int n) {
  c.ones += ch.half == 1 ? n : 0;
  c.twos += ch.half == 2 ? n : 0;
  return c.channels += n;
}

void CallBook::Recent::Add(const std::string& id) {
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > kKept) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void CallBook::Expire(std::chrono::system_clock::time_point now, Outcome* out) {
  if (now - last_sweep_ < std::chrono::minutes(1) && now >= last_sweep_) return;
  last_sweep_ = now;
  bool erased = false;
  for (auto it = calls_.begin(); it != calls_.end();) {
    Call& c = it->second;
    // A clock stepped backwards must not keep a call for ever either.
    if (now - c.touched > kExpiry || c.touched - now > kExpiry) {
      // Its end was never seen: the CRM still gets the call's one final.
      if (c.initiated && !c.ended && !c.system) End(it->first, c, out, {});
      if (c.initiated || c.system) finished_.Add(it->first);
      hot_ = nullptr;
      it = calls_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  if (!erased) return;
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (calls_.find(it->second.call) == calls_.end()) {
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

CallBook::Outcome CallBook::SessionRestart() {
  Outcome out;
  for (auto it = calls_.begin(); it != calls_.end();) {
    Call& c = it->second;
    if (c.initiated && !c.ended && !c.system) {
      End(it->first, c, &out, last_stamp_);
      ++it;
    } else if (c.ended || c.system) {
      ++it;  // kept, so that the call's later events stay silent
    } else {
      hot_ = nullptr;
      it = calls_.erase(it);
    }
  }
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (calls_.find(it->second.call) == calls_.end()) {
      it = channels_.erase(it);
    } else {
      it->second.bridge.clear();
      ++it;
    }
  }
  bridges_.clear();
  return out;
}

void CallBook::Track(const Event& event, std::string_view prefix, std::chrono::system_clock::time_point now,
                     Outcome* out) {
  // The header names of each channel an event can describe, spelled out once.
  struct Names {
    std::string_view prefix, uniqueid, linkedid, caller_id, channel;
  };
  static constexpr Names kNames[] = {
      {"", "Uniqueid", "Linkedid", "CallerIDNum", "Channel"},
      {"Dest", "DestUniqueid", "DestLinkedid", "DestCallerIDNum", "DestChannel"},
      {"Parkee", "ParkeeUniqueid", "ParkeeLinkedid", "ParkeeCallerIDNum", "ParkeeChannel"},
      {"Retriever", "RetrieverUniqueid", "RetrieverLinkedid", "RetrieverCallerIDNum", "RetrieverChannel"},
  };
  const Names* names = nullptr;
  for (const auto& n : kNames) {
    if (n.prefix == prefix) names = &n;
  }
  if (!names) return;
  std::string_view uid = event.Get(names->uniqueid);
  if (uid.empty()) return;
  std::string_view lid = event.Get(names->linkedid);
  if (lid.empty()) return;
  std::string number(NumberOrEmpty(event.Get(names->caller_id)));
  if (number.empty()) number = ChannelNumber(event.Get(names->channel));
  const std::string id(lid);
  std::string_view name = event.Get("Event");
  auto it = channels_.find(std::string(uid));
  if (it == channels_.end()) {
    // A channel's last word is its Hangup: one never seen before is not taken in for it,
    // nor is one that has hung up taken back in by a later mention.
    if (name == "Hangup" && prefix.empty()) return;
    // Nor is one another channel's event names, except the dial that makes it: a DialEnd or
    // an AgentComplete can come after the named channel's Hangup, and when a lost session
    // took that Hangup with it, the channel taken in would keep its call open for ever.
    if (prefix == "Dest" && name != "DialBegin" && name != "AgentCalled") return;
    if (prefix == "Parkee" && name != "ParkedCall") return;  // a give-up follows the parkee's Hangup
    if (prefix == "Retriever" && name != "UnParkedCall") return;
    std::string key(uid);
    if (hung_up_.Has(key)) return;
    Call& call = Open(id, now);
    const int half = LocalHalf(event.Get(names->channel));
    std::string pair;
    if (half) {
      std::string_view n = event.Get(names->channel);
      pair = n.substr(0, n.size() - 2);
    }
    it = channels_.emplace(std::move(key), Channel{id, number, {}, false, call.connected, half, std::move(pair)})
             .first;
    Count(call, it->second, 1);
  } else if (it->second.call != id && prefix.empty()) {
    // The channel moved to another call (a pickup, a retrieved parked call, a transfer).
    // Its own events say so; another channel's event can name it with an older Linkedid
    // (a DialEnd or a queue's AgentComplete built before the move), which moves nothing.
    std::string old = std::exchange(it->second.call, id);
    it->second.moved = true;
    Count(Open(id, now), it->second, 1);
    Call* o = Find(old);
    if (o && Count(*o, it->second, -1) <= 0) Gone(old, out);
  }
  if (!number.empty()) it->second.number = number;
  if (it->second.call != id) return;
  Call& c = Open(id, now);
  if (uid == lid) {
    // The call's first channel: the caller's.
    if (!number.empty()) c.caller_num = number;
    if (prefix.empty()) {
      std::string_view exten = event.Get("Exten");
      if (name == "Newchannel") {
        c.born = true;
        if (c.dialled.empty() && IsPhoneNumber(exten)) c.dialled = exten;
      }
      std::string_view context = event.Get("Context");
      if (context == kStdextenContext) c.reached = true;
      if (context == kDialedContext) c.reached = c.trunk = true;
    }
  }
}

CallBook::Outcome CallBook::Observe(const Event& event) {
  Outcome out;
  std::string_view name = event.Get("Event");
  const bool dial = name == "DialBegin";
  const bool bridge = name == "BridgeEnter";
  // As the vtiger callback table has it, a Command only counts on the events that are not
  // themselves call steps of their own.
  std::string forward;
  if (!dial && !bridge && name != "Cdr") {
    std::string_view command = event.Get("Command");
    if (command.find("FORWARD_DEST") != std::string::npos) forward = forwardDestination(command);
  }
  // A 302 answer: app_dial ends the rung leg naming where the phone sent the call.
  if (forward.empty() && (name == "DialEnd" || name == "DialState") && event.Has("Forward")) {
    forward = ForwardNumber(event.Get("Forward"));
  }
  std::string id(event.Get("Linkedid"));
  if (id.empty() && dial) id = event.Get("DestLinkedid");
  const bool parked = name == "ParkedCall";
  if (parked) id = event.Get("ParkeeLinkedid");
  // Transfer events name their channels by role only; the call is the transferer's (for an
  // attended transfer, its first call's: the one the transferee is on).
  const bool transfer = name == "BlindTransfer" || name == "AttendedTransfer";
  if (transfer) id = event.Get(name == "BlindTransfer" ? "TransfererLinkedid" : "OrigTransfererLinkedid");
  if (id.empty() && name != "BridgeDestroy") return out;
  if (name == "Cdr") return out;
  if (finished_.Has(id)) return out;
  const auto now = clock_();
  Expire(now, &out);
  std::string_view stamp = event.Get("Timestamp");
  if (!stamp.empty()) last_stamp_ = stamp;
  event_stamp_ = stamp;
  struct Clear {
    std::string_view& v;
    ~Clear() { v = {}; }
  } clear{event_stamp_};

  // A wake-up call shows itself on the events that open or answer one of its legs.
  const bool opening = name == "Newchannel" || dial || bridge;
  if (opening && IsSystemEvent(event)) {
    for (const char* h : {"Linkedid", "DestLinkedid"}) {
      std::string_view l = event.Get(h);
      if (!l.empty()) MarkSystem(Open(std::string(l), now));
    }
  }
  // Every event of a channel may show it under another call; the other channels an event
  // names are looked at only on the events that name them.
  Track(event, "", now, &out);
  if (name.starts_with("Dial") || name.starts_with("Agent")) Track(event, "Dest", now, &out);
  if (name.find("Park") != std::string_view::npos) {
    Track(event, "Parkee", now, &out);
    Track(event, "Retriever", now, &out);
  }
  if (id.empty()) {
    bridges_.erase(std::string(event.Get("BridgeUniqueid")));
    return out;
  }
  if (Call* c = Find(id)) {
    c->touched = now;
    if (!stamp.empty()) c->stamp = stamp;
    if ((name == "HangupRequest" || name == "Hangup") && c->cause.empty()) {
      // The causes that say nothing: none, normal clearing, answered elsewhere.
      std::string_view cause = event.Get("Cause");
      if (!cause.empty() && cause != "0" && cause != "16" && cause != "26") c->cause = cause;
    }
    if (name == "DialEnd" && event.Get("DialStatus") == "BUSY" && c->cause.empty()) c->cause = "17";
  }
  if (!forward.empty()) {
    Forward(event, id, forward, &out);
  } else if (dial) {
    Dial(event, id, &out);
  } else if (bridge) {
    BridgeEnter(event, id, &out);
  } else if (name == "BridgeLeave") {
    std::string uid(event.Get("Uniqueid"));
    auto b = bridges_.find(std::string(event.Get("BridgeUniqueid")));
    if (b != bridges_.end()) std::erase(b->second.members, uid);
    auto ch = channels_.find(uid);
    if (ch != channels_.end()) ch->second.bridge.clear();
  } else if (name == "HangupRequest") {
    HangupRequest(event, id, &out);
  } else if (transfer) {
    Transfer(event, id, &out);
  } else if (name == "Hangup") {
    std::string uid(event.Get("Uniqueid"));
    if (channels_.count(uid)) {
      Leave(uid, &out);
    } else {
      // A channel this session never saw (its first events were lost) is gone as well.
      if (!uid.empty()) hung_up_.Add(uid);
      if (Call* c = Find(id); c && !uid.empty() && c->channels <= 0) Gone(id, &out);
    }
  } else if (name == "QueueCallerJoin" || name == "ConfbridgeJoin" || name == "MeetmeJoin") {
    AppReached(event, id, event.Get("Exten"), &out);
  } else if (parked) {
    AppReached(event, id, event.Get("ParkeeExten"), &out);
  } else if (name == "Newexten" && event.Get("Application") == "VoiceMail" && event.Get("Uniqueid") == id) {
    AppReached(event, id, event.Get("Exten"), &out);
  }
  return out;
}

void CallBook::AppReached(const Event& event, const std::string& id, std::string_view exten, Outcome* out) {
  Call* c = Find(id);
  if (c && c->connected && !c->system && !c->ended && !c->rerouting) {
    // A connected call sent to a queue, a parking lot, a conference or voicemail (a blind
    // transfer, an AMI Redirect): it moved to the number that application answers, not to
    // the member who will take it.
    std::string to = !c->blind_to.empty() ? c->blind_to : std::string(NumberOrEmpty(exten));
    if (!to.empty() && to != c->party) MovedOn(id, *c, std::move(to), out);
    return;
  }
  if (c && (c->system || c->ended || c->initiated)) return;
  if (IsSystemEvent(event)) return;
  if (!c) c = &Open(id, clock_());
  // Taken by a dialplan application (a queue, a parking lot, a conference, voicemail): no
  // phone rings yet, so the call is to the number the caller dialled.
  std::string from = c->caller_num;
  if (from.empty()) from = NumberOrEmpty(event.Get(event.Has("ParkeeCallerIDNum") ? "ParkeeCallerIDNum" : "CallerIDNum"));
  std::string to = c->dialled;
  if (to.empty()) to = NumberOrEmpty(exten);
  c->outbound = c->trunk;
  Announce(id, *c, std::move(from), std::move(to), out);
}

void CallBook::Dial(const Event& event, const std::string& id, Outcome* out) {
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (IsSystemEvent(event)) {
    MarkSystem(Open(id, clock_()));
    return;
  }
  std::string from, to;
  std::string_view dial_string = event.Get("DialString");
  std::string_view dest_channel = event.Get("DestChannel");
  const bool originate = event.Get("Channel").empty();
  if (originate) {
    // An Originate. Of a phone (click-to-call): that phone rings first and places the call
    // to the number the originator gave as caller id. Of a Local channel: the dialplan
    // calls the Local channel's number, from the caller id given.
    const bool through_dialplan = dest_channel.starts_with("Local/");
    std::string& own = through_dialplan ? to : from;
    std::string& other = through_dialplan ? from : to;
    own = ChannelNumber(dest_channel);
    if (own.empty()) own = DialStringNumber(dial_string);
    for (const char* h : {"DestConnectedLineNum", "DestCallerIDNum"}) {
      std::string_view v = event.Get(h);
      if (IsPhoneNumber(v) && v != own) {
        other = v;
        break;
      }
    }
  } else {
    from = NumberOrEmpty(event.Get("CallerIDNum"));
    if (from.empty()) from = ChannelNumber(event.Get("Channel"));
    to = NumberOrEmpty(event.Get("DestCallerIDNum"));
    if (to.empty()) to = DialStringNumber(dial_string);
    if (to.empty()) to = NumberOrEmpty(event.Get("DestExten"));
    if (to.empty()) to = ChannelNumber(dest_channel);
  }
  if (LocalHalf(event.Get("Channel")) == 2) {
    auto two = channels_.find(std::string(event.Get("Uniqueid")));
    auto rung = channels_.find(std::string(event.Get("DestUniqueid")));
    if (two != channels_.end() && rung != channels_.end() && FarSide(two->second, id)) rung->second.far = true;
  }
  if (!c || !c->initiated) {
    if (!c) c = &Open(id, clock_());
    // A click-to-call is a call the user places, wherever it goes.
    const bool click_to_call = originate && !dest_channel.empty() && !dest_channel.starts_with("Local/");
    c->originated = originate;
    c->outbound = click_to_call || event.Get("Context") == kDialedContext ||
                  event.Get("DestContext") == kTrunkContext ||
                  (dial_string.find('@') != std::string::npos && !dest_channel.starts_with("Local/"));
    // Inside the PBX the call is to the number the caller dialled (a ring group, a queue
    // and an extension alike); a call out names the number the trunk was given.
    std::string named = !c->outbound && !originate && !c->dialled.empty() ? c->dialled : to;
    Announce(id, *c, std::move(from), std::move(named), out);
    return;
  }
  if (!c->connected) {
    // Another destination rung before the answer (a ring group, a forwarding): the story
    // keeps its first pair, filling in what the first DialBegin lacked.
    if (c->from.empty()) c->from = std::move(from);
    if (c->to.empty()) c->to = to;
    if (c->party.empty()) c->party = std::move(to);
    return;
  }
  // A connected call dialling someone new has been handed on (a blind transfer), unless the
  // dialling channel was made while the call talked: a consultation (an attended transfer
  // by feature code dials through a Local channel of the same call), which moves the call
  // only if its party joins the conversation.
  std::string uid(event.Get("Uniqueid"));
  auto dialler = channels_.find(uid);
  if (dialler != channels_.end() && dialler->second.late) return;
  // The originated Local channel, answered, now dials the number it was to reach: the
  // second half of the Originate, not a move.
  if (c->originated && uid == id && LocalHalf(event.Get("Channel")) == 1) return;
  // The further legs of a move already told (a ring group's phones, a queue's members, a
  // parked call ringing back its parker).
  if (c->rerouting) return;
  // A blind transfer names the number it sent the call to; a call out over a trunk names
  // the number the trunk was given, as its start would.
  const bool out_over_trunk = event.Get("Context") == kDialedContext || event.Get("DestContext") == kTrunkContext ||
                              (dial_string.find('@') != std::string::npos && !dest_channel.starts_with("Local/"));
  if (!c->blind_to.empty() && !out_over_trunk) to = c->blind_to;
  if (!to.empty() && to != c->party) MovedOn(id, *c, std::move(to), out);
}

void CallBook::MovedOn(const std::string& id, Call& c, std::string number, Outcome* out) {
  c.blind_to.clear();
  c.rerouting = true;
  c.party = number;
  c.moved_to = number;
  Emit(id, c, Step::kTransferred, out, std::move(number));
}

void CallBook::Transfer(const Event& event, const std::string& id, Outcome* out) {
  (void)out;
  Call* c = Find(id);
  if (!c || c->system || c->ended || !c->connected || event.Get("Result") != "Success") return;
  // The transferer hangs up once its transfer is done (a phone's BYE after its REFER): that
  // ends its leg, not the call it handed on.
  c->transferer = event.Get(event.Has("OrigTransfererUniqueid") ? "OrigTransfererUniqueid" : "TransfererUniqueid");
  if (event.Get("Event") == "BlindTransfer") {
    // Told when the call gets there: a dial names a trunk's number, a queue or a parking
    // lot the number dialled.
    c->blind_to = NumberOrEmpty(event.Get("Extension"));
    c->rerouting = false;
  }
}

void CallBook::BridgeEnter(const Event& event, const std::string& id, Outcome* out) {
  std::string bid(event.Get("BridgeUniqueid"));
  std::string uid(event.Get("Uniqueid"));
  std::string_view type = event.Get("BridgeType");
  std::string_view tech = event.Get("BridgeTechnology");
  const bool holding = type == "parking" || type == "holding" || tech == "holding_bridge";
  const bool mixing = tech == "softmix";
  Bridge* b = nullptr;
  if (!bid.empty()) {
    b = &bridges_[bid];
    b->holding = holding;
    b->mixing = mixing;
    if (!uid.empty() && std::find(b->members.begin(), b->members.end(), uid) == b->members.end()) {
      b->members.push_back(uid);
    }
  }
  Channel* ch = nullptr;
  if (auto it = channels_.find(uid); !uid.empty() && it != channels_.end()) {
    ch = &it->second;
    ch->bridge = holding ? std::string() : bid;
  }
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (IsSystemEvent(event) || holding) return;
  const bool tracked = ch != nullptr;
  if (!c || !c->initiated) {
    // A call that began before this session, or in a way no earlier event announced.
    if (!c) c = &Open(id, clock_());
    // Its parties from what the caller's channel said, else from the leg, turned round for
    // the answered leg (an empty Exten).
    const bool answered_leg = event.Get("Exten").empty();
    std::string own(NumberOrEmpty(event.Get("CallerIDNum")));
    if (own.empty()) own = ChannelNumber(event.Get("Channel"));
    std::string other(NumberOrEmpty(event.Get("ConnectedLineNum")));
    std::string from = tracked && !c->caller_num.empty() ? c->caller_num : answered_leg ? other : own;
    std::string to = tracked && !c->dialled.empty() ? c->dialled : answered_leg ? own : other;
    c->outbound = event.Get("Context") == kDialedContext || c->trunk;
    Announce(id, *c, std::move(from), std::move(to), out);
  }
  const bool is_caller = tracked && uid == id;
  if (c->connected) {
    if (c->rerouting) {
      // The party a move reached answers (a queue member, a ring group's phone, the parker
      // called back): the move was told already.
      if (b && !holding && b->members.size() >= 2) c->rerouting = false;
      if (ch) ch->moved = false;
      return;
    }
    // A party moved in from another call, or made while the call talked (a consultation),
    // joins the conversation: the caller's bridge (an attended transfer).
    const bool joins = ch && (ch->moved || (ch->late && b &&
                                            std::find(b->members.begin(), b->members.end(), id) != b->members.end()));
    if (tracked && !is_caller && joins && IsPhoneNumber(ch->number) && ch->number != c->party &&
        ch->number != c->from) {
      ch->moved = false;
      c->party = ch->number;
      c->moved_to = ch->number;
      Emit(id, *c, Step::kTransferred, out, ch->number);
    }
    return;
  }
  std::string answerer;
  if (tracked && !is_caller && (ch->far || FarSide(*ch, id))) {
    // A phone answering a Local channel's far side (a follow-me step whose callee still has
    // to accept at a prompt, a queue member reached through one) has answered the Local
    // channel, not yet the caller: the call is connected when the ;1 half brings it over.
    if (ch->far && IsPhoneNumber(ch->number)) c->far_answerer = ch->number;
    return;
  }
  if (tracked && !is_caller) {
    answerer = ch->half && !c->far_answerer.empty() ? c->far_answerer : ch->number;
  } else if (is_caller && !mixing) {
    // The caller joins a bridge: answered once another party is in it.
    const std::string* other = nullptr;
    if (b) {
      for (const auto& m : b->members) {
        if (m != uid) other = &m;
      }
    }
    if (!other) return;
    auto it = channels_.find(*other);
    if (it != channels_.end()) answerer = it->second.number;
  }
  if (ch) ch->moved = false;
  c->connected = true;
  // The connect names the phone that answered where the call was to a number no phone
  // stands for (a queue, a parking lot, a ring group, a pickup); a forwarding or transfer
  // already told where the call went.
  if (IsPhoneNumber(answerer) && answerer != c->to && answerer != c->from && c->moved_to.empty()) {
    c->to = answerer;
    c->party = answerer;
  }
  Emit(id, *c, Step::kConnected, out);
}

bool CallBook::FarSide(const Channel& two, const std::string& id) const {
  if (two.half != 2) return false;
  for (const auto& [uid, ch] : channels_) {
    if (ch.half == 1 && ch.pair == two.pair) return uid != id && ch.bridge.empty();
  }
  return false;
}

void CallBook::Forward(const Event& event, const std::string& id, const std::string& dest, Outcome* out) {
  if (!IsPhoneNumber(dest)) return;
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (!c) c = &Open(id, clock_());
  if (!c->initiated) {
    // The forwarding is decided before anything is dialled: the call is announced with the
    // number the caller dialled, then moved.
    std::string from(NumberOrEmpty(event.Get("CallerIDNum")));
    if (from.empty()) from = ChannelNumber(event.Get("Channel"));
    std::string to = !c->dialled.empty() ? c->dialled : std::string(NumberOrEmpty(event.Get("Exten")));
    c->outbound = event.Get("Context") == kDialedContext;
    Announce(id, *c, std::move(from), std::move(to), out);
  }
  // The Command is on both AGIExecStart and AGIExecEnd: one forwarding, one step.
  if (dest == c->party) return;
  c->party = dest;
  c->moved_to = dest;
  Emit(id, *c, Step::kTransferred, out, dest);
}

void CallBook::HangupRequest(const Event& event, const std::string& id, Outcome* out) {
  Call* c = Find(id);
  if (!c || c->system || c->ended || !c->initiated) return;
  // A request to hang up one channel ends the call only where nothing can follow: the
  // caller giving up before anyone answered (every leg still ringing goes with it), or one
  // of the only two parties of a connected call while it talks to the other (the halves of
  // a Local channel are one party). A phone of a
  // ring group that refuses, or a busy callee whose call goes on to voicemail, ends nothing
  // yet; nor, in a call of more channels, does a transferer hanging up to complete its
  // transfer, a consultation's Local channel whose target did not answer, or a Local
  // channel optimised away: the call ends with its last channel.
  std::string uid(event.Get("Uniqueid"));
  if (!uid.empty() && uid == c->transferer) return;
  bool conclusive = uid.empty();
  if (!conclusive && !c->connected) {
    conclusive = uid == id;
  } else if (!conclusive && c->Parties() <= 2) {
    auto it = channels_.find(uid);
    if (it == channels_.end()) {
      conclusive = true;  // a channel this session never saw
    } else if (!it->second.bridge.empty()) {
      auto b = bridges_.find(it->second.bridge);
      conclusive = b == bridges_.end() || b->second.members.size() >= 2;
    } else {
      conclusive = uid == id;
    }
  }
  if (!conclusive) return;
  if (c->cause.empty()) c->cause = event.Get("Cause");
  End(id, *c, out, event.Get("Timestamp"));
}

}  // namespace ami
