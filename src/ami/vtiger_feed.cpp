// vtiger call feed.
//
// Each call's story comes from the feed's CallBook (call_story.h); its steps become:
//   initiated     -> call_initiated from/to, direction outbound when it leaves over a trunk
//   connected     -> call_connected from/to (the same pair)
//   transferred   -> call_transfer with the number the call moved to
//   ended         -> call_hangup
// and, apart from the story, Cdr -> call_recording when UserField holds an http(s) address.
// Wake-up calls give nothing. Every request carries the call's Linkedid and is queued on
// the feed engine under it, so that one call's requests reach vtiger in order.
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
  std::string_view v = event.Get("UserField");
  if (startsWithNoCase(v, "http://") || startsWithNoCase(v, "https://")) return std::string(v);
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
  std::string_view channel = event.Get("Channel");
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
    std::string_view v = event.Get(name);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::vector<std::string> vtigerStepCallbacks(const CallBook::Outcome& steps, const std::string& vtigerUrl,
                                             std::vector<std::string>* keys) {
  std::vector<std::string> urls;
  const std::string base = vtigerUrl + std::string(kCallbackPath);
  for (const CallBook::Told& t : steps) {
    const std::string id = q(t.id);
    // A party no number could be found for is left out rather than sent empty.
    std::string parties;
    if (!t.from.empty()) parties += "from=" + q(t.from) + "&";
    if (!t.to.empty()) parties += "to=" + q(t.to) + "&";
    switch (t.step) {
      case CallBook::Step::kInitiated:
        urls.push_back(base + parties + "event=call_initiated&call_id=" + id +
                       (t.outbound ? "&direction=outbound" : "&direction=inbound"));
        break;
      case CallBook::Step::kConnected:
        urls.push_back(base + parties + "event=call_connected&call_id=" + id);
        break;
      case CallBook::Step::kTransferred:
        urls.push_back(base + "call_id=" + id + "&event=call_transfer&transferred_number=" + q(t.moved_to));
        break;
      case CallBook::Step::kEnded:
        urls.push_back(base + "call_id=" + id + "&event=call_hangup");
        break;
    }
    if (keys) keys->push_back(t.id);
  }
  return urls;
}

std::vector<std::string> vtigerCallbacks(const Event& event, const std::string& vtigerUrl, CallBook& calls,
                                         std::vector<std::string>* keys) {
  std::string_view name = event.Get("Event");
  if (name == "Cdr") {
    std::vector<std::string> urls;
    std::string rec = recordingUrl(event);
    // A recording of no call the CRM could file it under is not sent.
    std::string id = feedCallId(event);
    if (rec.empty() || id.empty() || CallBook::IsSystemEvent(event)) return urls;
    if (keys) keys->push_back(id);
    urls.push_back(vtigerUrl + std::string(kCallbackPath) + "call_id=" + q(id) + "&event=call_recording&recordingurl=" +
                   q(rec));
    return urls;
  }
  return vtigerStepCallbacks(calls.Observe(event), vtigerUrl, keys);
}

void phoneCalls(Event& event, CallBook& calls, httpclient::Engine& engine) {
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
  std::vector<std::string> keys;
  std::vector<std::string> urls = vtigerCallbacks(event, vtigerUrl, calls, &keys);
  if (urls.empty()) trace += "getURL = \n";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    trace += "getURL = ";
    trace += urls[i];
    trace += '\n';
    httpclient::ApiKeyGet(std::move(urls[i]), {}, &engine, keys[i]);
  }
  utils::TraceOutSoon(trace);
}

void vtigerSessionStart(CallBook& calls, httpclient::Engine& engine) {
  CallBook::Outcome steps = calls.SessionRestart();
  if (steps.empty()) return;
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  const std::string vtigerUrl = ini ? ini->Get("general", "vtigerUrl") : std::string();
  if (vtigerUrl.empty()) {
    logging::NewLogger().Error(ini ? "/etc/asterisk/corvana.conf not set vtigerUrl" : err);
    return;
  }
  std::vector<std::string> keys;
  std::vector<std::string> urls = vtigerStepCallbacks(steps, vtigerUrl, &keys);
  std::string trace = fmt::format("AMI session restarted: {} call(s) cut by the lost session end\n", urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    trace += "getURL = " + urls[i] + "\n";
    httpclient::ApiKeyGet(std::move(urls[i]), {}, &engine, keys[i]);
  }
  utils::TraceOutSoon(trace);
}

}  // namespace ami
