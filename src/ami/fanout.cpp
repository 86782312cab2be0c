/*
 * Turns a normalised AMI event into the name and JSON text pushed to clients. FanoutRecord looks
 * the "Event" header up in a constant table of handlers; a handler decodes the headers into a
 * record, may derive a field or decline the event, and encodes the result. The fanoutEvent
 * overloads normalise first, because both the lookup and the DND step test the names that
 * normalisation settles. handleSocketIO adds the DND write and the broadcast.
 */
#include "ami/fanout.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "ami/consumers.h"
#include "ami/extension_state.h"
#include "ami/model/events.h"
#include "logging/logging.h"
#include "ami/chain.h"

namespace ami {
namespace {

using Handler = std::optional<Push> (*)(const Event&);

// The pieces are views into `s`, so the string behind it must outlive them. Empty pieces are kept:
// n separators give n + 1 pieces, and an empty string gives one empty piece. Callers rely on this
// when they test the count, as "a@b@c" yields three pieces and fails a test for two.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    pieces.push_back(s.substr(start, pos - start));
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

// The push name is read from the event, not from the record, so one record type can serve several
// events.
template <class R>
Push Encode(const Event& event, const R& record) {
  return Push{std::string(event.Get("Event")), model::EncodeJson(record)};
}

// Each instantiation has the Handler signature, which lets the catalogue point at it directly.
template <class R>
std::optional<Push> Plain(const Event& event) {
  return Encode(event, model::Decode<R>(event));
}

std::optional<Push> OnContactStatus(const Event& event) {
  auto record = model::Decode<model::ContactStatus>(event);
  if (auto pieces = Split(record.URI, '@'); pieces.size() == 2) {
    record.Address = std::string(pieces[1].substr(0, pieces[1].find(':')));
  }
  return Encode(event, record);
}

std::optional<Push> OnExtensionStatus(const Event& event) {
  logging::NewLogger().Trace(fmt::format("ExtensionStatus {}", model::FormatEvent(event)));
  return Plain<model::ExtensionStatus>(event);
}

// Mailbox "201@default" gives Extension "201", replacing any value decoded from the headers. With
// another shape the decoded value stands, and if that is empty the event is logged and not pushed,
// as it would name no extension.
std::optional<Push> OnMessageWaiting(const Event& event) {
  auto record = model::Decode<model::MessageWaiting>(event);
  if (auto pieces = Split(record.Mailbox, '@'); pieces.size() == 2) {
    record.Extension = std::string(pieces[0]);
  }
  if (record.Extension.empty()) {
    logging::NewLogger().Warning(fmt::format("MessageWaiting error {}", model::FormatEvent(event)));
    return std::nullopt;
  }
  return Encode(event, record);
}

std::optional<Push> OnSuccessfulAuth(const Event& event) {
  auto record = model::Decode<model::SuccessfulAuth>(event);
  // RemoteAddress reads "IPV4/UDP/192.0.2.7/5060"; anything else is passed on whole.
  auto pieces = Split(record.RemoteAddress, '/');
  record.Address = pieces.size() == 4 ? std::string(pieces[2]) : record.RemoteAddress;
  return Encode(event, record);
}

std::optional<Push> OnQueueCallerJoin(const Event& event) {
  logging::NewLogger().Info(fmt::format("status {}", model::FormatEvent(event)));
  return Plain<model::QueueCallerJoin>(event);
}

std::optional<Push> OnQueueMemberStatus(const Event& event) {
  logging::NewLogger().Trace(fmt::format("QueueMemberStatus {}", model::FormatEvent(event)));
  return Plain<model::QueueMember>(event);
}

// Presentity "CustomPresence:201" gives Extension "201"; a value without exactly one ":" leaves
// the decoded Extension alone.
std::optional<Push> OnPresenceStateChange(const Event& event) {
  auto record = model::Decode<model::PresenceStateChange>(event);
  if (!record.Presentity.empty()) {
    if (auto pieces = Split(record.Presentity, ':'); pieces.size() == 2) {
      record.Extension = std::string(pieces[1]);
    }
  }
  // Set on every event, so clients get "yes" or an empty string, never "no". The comparison is
  // case-sensitive.
  record.DndStatus = record.Status == "dnd" ? "yes" : "";
  return Encode(event, record);
}

// After normalisation a "SetDND" or "WakeUpStatus" user event arrives under its kind; an
// event that merely carries that name without being such a user event is not pushed.
std::optional<Push> OnSetDND(const Event& event) {
  if (event.Get("UserEvent") != "SetDND") return std::nullopt;
  return Plain<model::SetDND>(event);
}

std::optional<Push> OnWakeUpStatus(const Event& event) {
  if (event.Get("UserEvent") != "WakeUpStatus") return std::nullopt;
  return Plain<model::WakeUpStatus>(event);
}

// User events have no fixed set of fields, so all headers are encoded instead of a record.
std::optional<Push> OnUserEvent(const Event& event) {
  return Push{std::string(event.Get("Event")), model::EncodeMap(event)};
}

// Built on the first call and only read afterwards. The string_view keys are sound because they
// point at string literals, which live as long as the program; a key built at run time would
// dangle. Lookup is by exact, case-sensitive name.
const std::unordered_map<std::string_view, Handler>& Catalogue() {
  static const std::unordered_map<std::string_view, Handler> catalogue{
      {"Hangup", &Plain<model::Hangup>},
      {"DialBegin", &Plain<model::Dial>},
      {"DialState", &Plain<model::Dial>},
      {"DialEnd", &Plain<model::Dial>},
      {"Newstate", &Plain<model::Newstate>},
      {"MeetmeJoin", &Plain<model::Meetme>},
      {"MeetmeLeave", &Plain<model::Meetme>},
      {"MeetmeMute", &Plain<model::Meetme>},
      {"MeetmeTalking", &Plain<model::Meetme>},
      {"MeetmeTalkRequest", &Plain<model::Meetme>},
      {"MeetmeEnd", &Plain<model::MeetmeEnd>},
      {"ParkedCall", &Plain<model::ParkedCall>},
      {"UnParkedCall", &Plain<model::UnParkedCall>},
      {"ParkedCallGiveUp", &Plain<model::ParkedCallGiveUp>},
      {"ParkedCallTimeOut", &Plain<model::ParkedCallTimeOut>},
      {"ContactStatus", &OnContactStatus},
      {"ExtensionStatus", &OnExtensionStatus},
      {"MessageWaiting", &OnMessageWaiting},
      {"SuccessfulAuth", &OnSuccessfulAuth},
      {"QueueCallerJoin", &OnQueueCallerJoin},
      {"QueueCallerLeave", &Plain<model::QueueCallerLeave>},
      {"QueueCallerAbandon", &Plain<model::QueueCallerAbandon>},
      {"QueueMemberStatus", &OnQueueMemberStatus},
      {"PresenceStateChange", &OnPresenceStateChange},
      {"UserEvent", &OnUserEvent},
      {"SetDND", &OnSetDND},
      {"WakeUpStatus", &OnWakeUpStatus},
  };
  return catalogue;
}

}  // namespace

std::optional<Push> FanoutRecord(const Event& event) {
  const auto& catalogue = Catalogue();
  auto it = catalogue.find(std::string_view(event.Get("Event")));
  if (it == catalogue.end()) return std::nullopt;
  return it->second(event);
}

std::optional<Push> fanoutEvent(Event& event) {
  NormaliseEvent(event);
  return FanoutRecord(event);
}

// The write runs here, on the calling thread, before the record is built, so the key is handled
// before any client can hear of the change. ForDnd gives an empty function for other events, hence
// the test.
std::optional<Push> fanoutEvent(Event& event, ExtensionMirror& mirror) {
  NormaliseEvent(event);
  if (auto write = mirror.ForDnd(event)) write();
  return FanoutRecord(event);
}

// The event is normalised and the DND key written even when `broadcast` is empty; only the push is
// skipped.
void handleSocketIO(Event& event, const BroadcastFn& broadcast, ExtensionMirror& mirror) {
  if (auto push = fanoutEvent(event, mirror); push && broadcast) broadcast(push->event, push->json);
}

}  // namespace ami
