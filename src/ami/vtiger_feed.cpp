// vtiger call feed.
//
// Stateless: every event is judged on its own. The first matching row decides:
//   DialBegin      -> call_initiated (with `to` when the channel names a destination)
//   BridgeEnter    -> call_connected
//   Cdr            -> call_recording, only when UserField holds an http(s) address
//   Command has FORWARD_DEST -> call_transfer, only when a number follows it
//   HangupRequest  -> call_hangup
// The settings file is read once per event here, and once more per callback on the feed
// engine's thread when the api key is attached.
#include "ami/vtiger_feed.h"

#include <fmt/format.h>

#include <cstdio>

#include "ami/consumers.h"
#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "utils/trace.h"

namespace ami {

namespace {

constexpr std::string_view kCallbackPath = "/modules/PhoneCalls/callbacks/Generic.php?";

std::string q(std::string_view v) { return httpclient::QueryEscape(v); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The recording address of a Cdr event: its UserField, when that is a web address.
std::string recordingUrl(const Event& event) {
  const std::string& v = event.Get("UserField");
  if (startsWithNoCase(v, "http://") || startsWithNoCase(v, "https://")) return v;
  return "";
}

// callDest without a copy: a view into `channel`.
std::string_view destinationOf(std::string_view channel) {
  auto slash = channel.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view second = channel.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  return second.substr(0, second.find('-'));
}

}  // namespace

std::string callDest(std::string_view channel) { return std::string(destinationOf(channel)); }

void feedEventTrace(const Event& event, std::string* out) {
  // Built for every event on the message thread: into the caller's buffer, which keeps its
  // capacity from event to event, with plain appends.
  const std::string& channel = event.Get("Channel");
  std::string& o = *out;
  o += "=========================================== \n";
  o += "event[] = map[";
  bool first = true;
  for (const auto& [name, value] : event.Headers()) {
    if (!first) o += ' ';
    first = false;
    o += name;
    o += ':';
    o += value;
  }
  o += "]\nevent = ";
  o += event.Get("Event");
  o += "\nAMIPushUrl = ";
  o += configs::Push().allEventPushUrl;
  o += "\nChannel = ";
  o += channel;
  o += '\n';
  if (!channel.empty()) {
    o += "callDest = ";
    o += destinationOf(channel);
    o += '\n';
  }
}

std::string feedCallId(const Event& event) {
  for (std::string_view name : {"Linkedid", "UniqueID", "Uniqueid"}) {
    const std::string& v = event.Get(name);
    if (!v.empty()) return v;
  }
  return "";
}

std::string forwardDestination(std::string_view command) {
  constexpr std::string_view kMark = "FORWARD_DEST";
  auto at = command.find(kMark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = command.substr(at + kMark.size());
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '=' || rest[i] == ':' || rest[i] == ' ' || rest[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < rest.size() && std::string_view(" \t\r\n,;)\"'").find(rest[j]) == std::string_view::npos) ++j;
  return std::string(rest.substr(i, j - i));
}

std::string vtigerCallbackUrl(const Event& event, const std::string& vtigerUrl) {
  const std::string& name = event.Get("Event");
  const std::string& command = event.Get("Command");
  // Most events send nothing: they are told apart before any address is built.
  const bool forward = command.find("FORWARD_DEST") != std::string::npos;
  if (!forward && name != "DialBegin" && name != "BridgeEnter" && name != "Cdr" && name != "HangupRequest") return "";
  const std::string base = vtigerUrl + std::string(kCallbackPath);
  const std::string id = q(feedCallId(event));
  const std::string& from = event.Get("CallerIDNum");
  const std::string dest = callDest(event.Get("Channel"));
  if (name == "DialBegin") {
    std::string url = base + "from=" + q(from);
    if (!dest.empty()) url += "&to=" + q(dest);
    return url + "&event=call_initiated&call_id=" + id + "&direction=inbound";
  }
  if (name == "BridgeEnter") {
    std::string params;
    if (!from.empty()) params += "from=" + q(from) + "&";
    if (!dest.empty()) params += "to=" + q(dest) + "&";
    return base + params + "event=call_connected&call_id=" + id;
  }
  if (name == "Cdr") {
    std::string rec = recordingUrl(event);
    if (rec.empty()) return "";
    return base + "call_id=" + id + "&event=call_recording&recordingurl=" + q(rec);
  }
  if (forward) {
    std::string to = forwardDestination(command);
    if (to.empty()) return "";
    return base + "call_id=" + id + "&event=call_transfer&transferred_number=" + q(to);
  }
  if (name == "HangupRequest") return base + "call_id=" + id + "&event=call_hangup";
  return "";
}

void phoneCalls(Event& event) {
  // Reused from event to event, so that the trace costs no allocation once it has grown.
  thread_local std::string trace;
  trace.clear();
  feedEventTrace(event, &trace);
  trace += "Exten = ";
  trace += event.Get("Exten");
  trace += '\n';

  // The event's trace goes out in one piece: before the error line when the settings fail
  // (so that a shared log shows them in order), otherwise with its getURL line.
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    utils::TraceOut(trace);
    logging::NewLogger().Error(err);
    return;
  }
  const std::string& vtigerUrl = ini->Get("general", "vtigerUrl");
  if (vtigerUrl.empty()) {
    utils::TraceOut(trace);
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set vtigerUrl");
    return;
  }
  std::string url = vtigerCallbackUrl(event, vtigerUrl);
  trace += "getURL = ";
  trace += url;
  trace += '\n';
  if (!url.empty()) httpclient::ApiKeyGet(std::move(url));
  utils::TraceOutSoon(trace);
}

}  // namespace ami
