// Zoho PhoneBridge feed: per-call state and the notification it sends.
//
// Everything here runs on the AMI message thread, so the maps need no lock. The call's story
// is the book's; this feed adds the answer: `calls_` and `startTimeStamps_` gain the call
// when it is connected and lose it at its ended step, which sends the call's one final
// notification.
#include "ami/zoho_feed.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "ami/consumers.h"
#include "ami/vtiger_feed.h"
#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "utils/trace.h"

namespace ami {

namespace {

constexpr std::string_view kNotifyPath = "/phonebridge/v3/callnotify?";
constexpr std::int64_t kNoDuration = 9999;

std::string q(std::string_view v) { return httpclient::QueryEscape(v); }

// Parses an AMI Timestamp the way a strict float reader does: the whole text must be a
// finite number. Returns the error text on failure.
std::optional<double> parseStamp(const std::string& text, std::string* err) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? 0 : std::strtod(begin, &end);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || end != begin + text.size()) {
    *err = fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text);
    return std::nullopt;
  }
  if (errno == ERANGE || !std::isfinite(v)) {
    *err = fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text);
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::string zohoTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view zohoHangupStatus(std::string_view cause) {
  if (cause == "17") return "busy";
  if (cause == "21") return "rejected";
  if (cause == "1" || cause == "28") return "invalid";
  return "noanswer";
}

std::int64_t ZohoCalls::getDuration(const std::string& linkedid, const std::string& end, std::string* trace) {
  auto it = startTimeStamps_.find(linkedid);
  const std::string start = it == startTimeStamps_.end() ? std::string() : it->second;
  *trace += fmt::format("startTimeStamp Str: {}\n", start);
  if (start.empty() || end.empty()) {
    *trace += "linkedid 或 timeStamp 为空\n";
    return kNoDuration;
  }
  std::string err;
  auto s = parseStamp(start, &err);
  if (!s) {
    *trace += fmt::format("startTimeStamp转换出错: {}\n", err);
    return kNoDuration;
  }
  *trace += fmt::format("startTimeStamp={:.6f}\n", *s);
  auto e = parseStamp(end, &err);
  if (!e) {
    *trace += fmt::format("endTimeStamp转换出错: {}\n", err);
    return kNoDuration;
  }
  *trace += fmt::format("endTimeStamp={:.6f}\n", *e);
  double diff = std::trunc(*e - *s);
  // Stamps far apart would overflow the integer; no real call lasts that long.
  if (!(std::fabs(diff) < 1e15)) {
    *trace += "durationTime out of range\n";
    return kNoDuration;
  }
  auto duration = static_cast<std::int64_t>(diff);
  *trace += fmt::format("durationTime={}\n", duration);
  startTimeStamps_.erase(linkedid);
  return duration;
}

void ZohoCalls::expire(std::chrono::system_clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1) && now >= last_sweep_) return;
  last_sweep_ = now;
  for (auto it = calls_.begin(); it != calls_.end();) {
    // A clock stepped backwards must not keep a call for ever either.
    if (now - it->second.touched > kExpiry || it->second.touched - now > kExpiry) {
      startTimeStamps_.erase(it->first);
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ZohoCalls::notify(const std::string& state, const std::string& id, const CallBook::Call& call,
                              const std::string& base) const {
  // PhoneBridge wants both numbers: a party no number could be found for reads "unknown".
  static const std::string kUnknown = "unknown";
  const std::string& from = call.from.empty() ? kUnknown : call.from;
  const std::string& to = call.to.empty() ? kUnknown : call.to;
  std::string url;
  url.reserve(base.size() + 64 + id.size() + from.size() + to.size());
  url += base;
  url += call.outbound ? "type=dialed&state=" : "type=received&state=";
  url += state;
  url += "&id=";
  url += q(id);
  url += "&from=";
  url += q(from);
  url += "&to=";
  url += q(to);
  return url;
}

std::string ZohoCalls::finish(const Event& event, const std::string& id, const CallBook::Call& call,
                              const std::string& base, std::string* trace) {
  auto it = calls_.find(id);
  const bool answered = it != calls_.end() && it->second.answered;
  const auto start = answered ? it->second.start : std::chrono::system_clock::time_point{};
  if (it != calls_.end()) calls_.erase(it);
  if (answered) {
    std::int64_t duration = getDuration(id, std::string(event.Get("Timestamp")), trace);
    startTimeStamps_.erase(id);
    std::string text = zohoTimeText(start);
    *trace += fmt::format("startTime: {}\n", text);
    return fmt::format("{}&start_time={}&duration={}", notify("ended", id, call, base), q(text), duration);
  }
  if (!call.outbound) return notify("missed", id, call, base);
  return fmt::format("{}&status={}", notify("unattended", id, call, base), zohoHangupStatus(event.Get("Cause")));
}

std::string ZohoCalls::Handle(const Event& event, const std::string& zohoUrl, std::string* trace) {
  std::string_view name = event.Get("Event");
  // Most events play no part in a call's story: they are told apart before anything is
  // looked up or built for them (the book does the same for the ones it reads).
  if (name != "DialBegin" && name != "BridgeEnter" && name != "HangupRequest" && name != "Newchannel" &&
      name != "Hangup" && event.Get("Command").empty()) {
    return "";
  }
  const auto now = clock_();
  expire(now);
  CallBook::Outcome story = book_.Observe(event);
  if (story.steps.empty()) {
    if (name == "HangupRequest") {
      *trace += fmt::format("no notification: call {} not announced or already ended\n", event.Get("Linkedid"));
    }
    return "";
  }
  const std::string base = zohoUrl + std::string(kNotifyPath);
  const CallBook::Call& call = *story.call;
  // PhoneBridge has no transfer notification: a call that moves keeps its story.
  switch (story.steps.front()) {
    case CallBook::Step::kInitiated:
      return notify("ringing", story.id, call, base);
    case CallBook::Step::kConnected: {
      Call& answer = calls_[story.id];
      answer.answered = true;
      answer.start = now;
      answer.touched = now;
      startTimeStamps_[story.id] = event.Get("Timestamp");
      return notify("answered", story.id, call, base);
    }
    case CallBook::Step::kTransferred:
      return "";
    case CallBook::Step::kEnded:
      return finish(event, story.id, call, base, trace);
  }
  return "";
}

void ZohoCalls::traceStamps(std::string* trace) const {
  for (const auto& [linkedid, stamp] : startTimeStamps_) {
    *trace += "===Linkedid:";
    *trace += linkedid;
    *trace += "   Timestamp:";
    *trace += stamp;
    *trace += "===\n";
  }
}

ZohoCalls& zohoCalls() {
  static ZohoCalls calls;
  return calls;
}

void callNotify(Event& event) {
  // Reused from event to event, so that the trace costs no allocation once it has grown.
  thread_local std::string trace;
  trace.clear();
  feedEventTrace(event, &trace);
  // The event's trace goes out in one piece: at once before an error line (so that a
  // shared log shows them in order), otherwise through the trace buffer.
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    utils::TraceOut(trace);
    logging::NewLogger().Error(err);
    return;
  }
  const std::string& zohoUrl = ini->Get("general", "zohoUrl");
  if (zohoUrl.empty()) {
    utils::TraceOut(trace);
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set zohoUrl");
    return;
  }
  trace += "Context = ";
  trace += event.Get("Context");
  trace += '\n';
  std::string url = zohoCalls().Handle(event, zohoUrl, &trace);
  if (!url.empty()) {
    trace += "getURL = ";
    trace += url;
    trace += '\n';
    std::string_view id = event.Get("Linkedid");
    httpclient::ZohoGet(std::move(url), {}, nullptr, std::string(id.empty() ? event.Get("DestLinkedid") : id));
  }
  zohoCalls().traceStamps(&trace);
  utils::TraceOutSoon(trace);
}

}  // namespace ami
