// Per-call story of the CRM feeds. Which headers name the parties depends on the leg and on
// the dialplan, so each number is taken from the first source that holds a real number:
//
//   DialBegin with Channel     from: CallerIDNum, the channel's number
//                              to:   DestCallerIDNum, the DialString's number, DestExten,
//                                    the destination channel's number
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

namespace ami {

namespace {

constexpr std::string_view kDialedContext = "macro-trunkdial-failover";
constexpr std::string_view kTrunkContext = "from-trunk";
constexpr std::string_view kWakeupContext = "wakeup-dial";

std::string_view NumberOrEmpty(std::string_view v) { return IsPhoneNumber(v) ? v : std::string_view(); }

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
  for (const auto& [id, c] : calls_) n += (c.initiated || c.connected) && !c.ended && !c.system;
  return n;
}

CallBook::Call* CallBook::Find(const std::string& id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : &it->second;
}

void CallBook::Expire(std::chrono::system_clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1) && now >= last_sweep_) return;
  last_sweep_ = now;
  for (auto it = calls_.begin(); it != calls_.end();) {
    // A clock stepped backwards must not keep a call for ever either.
    if (now - it->second.touched > kExpiry || it->second.touched - now > kExpiry) {
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

CallBook::Outcome CallBook::Observe(const Event& event) {
  Outcome out;
  std::string_view name = event.Get("Event");
  const bool dial = name == "DialBegin";
  const bool bridge = name == "BridgeEnter";
  const bool hangup_request = name == "HangupRequest";
  const bool channel_event = name == "Newchannel" || name == "Hangup";
  // As the vtiger callback table has it, a Command only counts on the events that are not
  // themselves call steps of their own.
  std::string forward;
  if (!dial && !bridge && name != "Cdr") {
    std::string_view command = event.Get("Command");
    if (command.find("FORWARD_DEST") != std::string::npos) forward = forwardDestination(command);
  }
  if (!dial && !bridge && !hangup_request && !channel_event && forward.empty()) return out;
  const auto now = clock_();
  Expire(now);
  out.id = event.Get("Linkedid");
  if (out.id.empty() && dial) out.id = event.Get("DestLinkedid");
  if (out.id.empty()) return out;

  if (channel_event) {
    // Only the call's first channel (Uniqueid == Linkedid) opens and closes its record.
    if (event.Get("Uniqueid") != out.id) return out;
    Call* c = Find(out.id);
    if (name == "Newchannel") {
      if (c) return out;
      const bool system = IsSystemEvent(event);
      std::string_view exten = event.Get("Exten");
      if (!system && !IsPhoneNumber(exten)) return out;
      Call& fresh = calls_[out.id];
      fresh.system = system;
      if (!system) fresh.dialled = exten;
      fresh.touched = now;
      return out;
    }
    // A call still open keeps its record: its first channel may be a Local half that left
    // while the call goes on between the others.
    if (c && (c->ended || c->system || !(c->initiated || c->connected))) calls_.erase(out.id);
    return out;
  }
  if (Call* c = Find(out.id)) c->touched = now;
  if (!forward.empty()) {
    Forward(event, out.id, forward, &out);
  } else if (dial) {
    Dial(event, out.id, &out);
  } else if (bridge) {
    Bridge(event, out.id, &out);
  } else {
    Hangup(event, out.id, &out);
  }
  out.call = Find(out.id);
  return out;
}

void CallBook::Dial(const Event& event, const std::string& id, Outcome* out) {
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (IsSystemEvent(event)) {
    Call& sys = calls_[id];
    sys.system = true;
    sys.touched = clock_();
    return;
  }
  std::string from, to;
  std::string_view dial_string = event.Get("DialString");
  std::string_view dest_channel = event.Get("DestChannel");
  if (event.Get("Channel").empty()) {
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
  if (!c || !(c->initiated || c->connected)) {
    if (!c) c = &calls_[id];
    c->from = std::move(from);
    c->to = to;
    c->party = std::move(to);
    // A click-to-call is a call the user places, wherever it goes.
    const bool click_to_call =
        event.Get("Channel").empty() && !dest_channel.empty() && !dest_channel.starts_with("Local/");
    c->outbound = click_to_call || event.Get("Context") == kDialedContext ||
                  event.Get("DestContext") == kTrunkContext ||
                  (dial_string.find('@') != std::string::npos && !dest_channel.starts_with("Local/"));
    c->initiated = true;
    c->touched = clock_();
    out->steps.push_back(Step::kInitiated);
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
  // A connected call dialling someone new has been handed on (a blind transfer).
  if (!to.empty() && to != c->party) {
    c->party = to;
    c->moved_to = std::move(to);
    out->steps.push_back(Step::kTransferred);
  }
}

void CallBook::Bridge(const Event& event, const std::string& id, Outcome* out) {
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (c && (c->initiated || c->connected)) {
    if (c->connected) return;
    c->connected = true;
    out->steps.push_back(Step::kConnected);
    return;
  }
  if (IsSystemEvent(event)) return;
  // A call that began before this session, or without a DialBegin: its parties from the leg.
  const bool answered_leg = event.Get("Exten").empty();
  std::string_view caller_id = event.Get("CallerIDNum");
  std::string_view connected = event.Get("ConnectedLineNum");
  std::string own(NumberOrEmpty(caller_id));
  if (own.empty()) own = ChannelNumber(event.Get("Channel"));
  std::string other(NumberOrEmpty(connected));
  if (!c) c = &calls_[id];
  c->from = answered_leg ? std::move(other) : own;
  c->to = answered_leg ? std::move(own) : std::move(other);
  c->party = c->to;
  c->outbound = event.Get("Context") == kDialedContext;
  c->connected = true;
  c->touched = clock_();
  out->steps.push_back(Step::kConnected);
}

void CallBook::Forward(const Event& event, const std::string& id, const std::string& dest, Outcome* out) {
  if (!IsPhoneNumber(dest)) return;
  Call* c = Find(id);
  if (c && (c->system || c->ended)) return;
  if (!c) c = &calls_[id];
  if (!c->initiated && !c->connected) {
    // The forwarding is decided before anything is dialled: the call is announced with the
    // number the caller dialled, then moved.
    c->from = NumberOrEmpty(event.Get("CallerIDNum"));
    if (c->from.empty()) c->from = ChannelNumber(event.Get("Channel"));
    c->to = !c->dialled.empty() ? c->dialled : NumberOrEmpty(event.Get("Exten"));
    c->party = c->to;
    c->outbound = event.Get("Context") == kDialedContext;
    c->initiated = true;
    c->touched = clock_();
    out->steps.push_back(Step::kInitiated);
  }
  // The Command is on both AGIExecStart and AGIExecEnd: one forwarding, one step.
  if (dest == c->party) return;
  c->party = dest;
  c->moved_to = dest;
  out->steps.push_back(Step::kTransferred);
}

void CallBook::Hangup(const Event&, const std::string& id, Outcome* out) {
  Call* c = Find(id);
  if (!c || c->system || c->ended || !(c->initiated || c->connected)) return;
  c->ended = true;
  out->steps.push_back(Step::kEnded);
}

}  // namespace ami
