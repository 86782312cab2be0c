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

std::string ZohoCalls::notify(const std::string& state, const CallBook::Told& step, const std::string& base) const {
  // PhoneBridge wants both numbers: a party no number could be found for reads "unknown".
  static const std::string kUnknown = "unknown";
  const std::string& from = step.from.empty() ? kUnknown : step.from;
  const std::string& to = step.to.empty() ? kUnknown : step.to;
  std::string url;
  url.reserve(base.size() + 64 + step.id.size() + from.size() + to.size());
  url += base;
  url += step.outbound ? "type=dialed&state=" : "type=received&state=";
  url += state;
  url += "&id=";
  url += q(step.id);
  url += "&from=";
  url += q(from);
  url += "&to=";
  url += q(to);
  return url;
}

std::string ZohoCalls::finish(const CallBook::Told& step, const std::string& base, std::string* trace) {
  auto it = calls_.find(step.id);
  const bool answered = it != calls_.end() && it->second.answered;
  const auto start = answered ? it->second.start : std::chrono::system_clock::time_point{};
  if (it != calls_.end()) calls_.erase(it);
  if (answered) {
    std::int64_t duration = getDuration(step.id, step.stamp, trace);
    startTimeStamps_.erase(step.id);
    std::string text = zohoTimeText(start);
    *trace += fmt::format("startTime: {}\n", text);
    return fmt::format("{}&start_time={}&duration={}", notify("ended", step, base), q(text), duration);
  }
  if (!step.outbound) return notify("missed", step, base);
  return fmt::format("{}&status={}", notify("unattended", step, base), zohoHangupStatus(step.cause));
}

void ZohoCalls::tell(const CallBook::Outcome& steps, const std::string& zohoUrl, std::string* trace,
                     std::vector<Sent>* out) {
  if (steps.empty()) return;
  const std::string base = zohoUrl + std::string(kNotifyPath);
  const auto now = clock_();
  for (const CallBook::Told& step : steps) {
    // PhoneBridge has no transfer notification: a call that moves keeps its story.
    switch (step.step) {
      case CallBook::Step::kInitiated:
        out->push_back({step.id, notify("ringing", step, base)});
        break;
      case CallBook::Step::kConnected: {
        Call& answer = calls_[step.id];
        answer.answered = true;
        answer.start = now;
        answer.touched = now;
        startTimeStamps_[step.id] = step.stamp;
        out->push_back({step.id, notify("answered", step, base)});
        break;
      }
      case CallBook::Step::kTransferred:
        break;
      case CallBook::Step::kEnded:
        out->push_back({step.id, finish(step, base, trace)});
        break;
    }
  }
}

std::vector<ZohoCalls::Sent> ZohoCalls::Handle(const Event& event, const std::string& zohoUrl, std::string* trace) {
  std::vector<Sent> out;
  CallBook::Outcome steps = book_.Observe(event);
  if (steps.empty() && event.Get("Event") == "HangupRequest") {
    *trace += fmt::format("no notification: call {} not announced or already ended\n", event.Get("Linkedid"));
  }
  tell(steps, zohoUrl, trace, &out);
  return out;
}

std::vector<ZohoCalls::Sent> ZohoCalls::SessionRestart(const std::string& zohoUrl, std::string* trace) {
  std::vector<Sent> out;
  tell(book_.SessionRestart(), zohoUrl, trace, &out);
  return out;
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

void callNotify(Event& event, ZohoCalls& calls, httpclient::Engine& engine) {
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
  for (auto& sent : calls.Handle(event, zohoUrl, &trace)) {
    trace += "getURL = ";
    trace += sent.url;
    trace += '\n';
    httpclient::ZohoGet(std::move(sent.url), {}, &engine, std::move(sent.id));
  }
  calls.traceStamps(&trace);
  utils::TraceOutSoon(trace);
}

void zohoSessionStart(ZohoCalls& calls, httpclient::Engine& engine) {
  std::string trace;
  // Nothing to end (the first login, or a vtiger feed): the settings are not even read.
  if (calls.Size() == 0) {
    calls.SessionRestart("", &trace);  // forgets what was not announced
    return;
  }
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  const std::string zohoUrl = ini ? ini->Get("general", "zohoUrl") : std::string();
  std::vector<ZohoCalls::Sent> sent = calls.SessionRestart(zohoUrl, &trace);
  if (zohoUrl.empty()) {
    logging::NewLogger().Error(ini ? "/etc/asterisk/corvana.conf not set zohoUrl" : err);
    return;
  }
  trace = fmt::format("AMI session restarted: {} call(s) cut by the lost session end\n", sent.size()) + trace;
  for (auto& s : sent) {
    trace += "getURL = " + s.url + "\n";
    httpclient::ZohoGet(std::move(s.url), {}, &engine, std::move(s.id));
  }
  utils::TraceOutSoon(trace);
}

}  // namespace ami
