/*
 * Runs one long scenario through the metrics functions, then checks the counters twice: as a
 * snapshot and as the Prometheus text rendered from it. The recording calls share state that
 * outlives a test, so Reset must come first and Take after the last event. Rendering gets its time
 * as an argument, which makes the uptime exact.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/metrics.h"

namespace {

namespace metrics = utils::metrics;

// The search resumes one character after each hit, so overlapping matches count too.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Names from outside are escaped as label values and bounded in number; the histogram's
// buckets are cumulative and end with +Inf equal to the count.
TEST(Metrics, LabelsEscapedNamesBoundedHistogramCumulative) {
  metrics::Reset();
  metrics::AmiEvent("Quote\"Back\\slash\nLine");
  for (int i = 0; i < 2000; ++i) metrics::AmiEvent("Event" + std::to_string(i));
  metrics::AmiEvent("Event0");
  metrics::HttpRequest("/pbx/status", "GET", 200, 0.003);
  metrics::HttpRequest("/pbx/status", "GET", 401, 0.2);
  metrics::HttpRequest("/pbx/status", "GET", 200, 60);
  metrics::HttpRequest("", "GET", 404, 0.001);
  // Strangers' methods on paths that do not exist: one series, whatever they send.
  for (int i = 0; i < 200; ++i) metrics::HttpRequest("", "FOO" + std::to_string(i), 404, 0.001);
  metrics::HttpRequest("/pbx/char-pmslink/checkin", "POST", 401, 0.001);  // a real route still has its own
  metrics::CrmFailed(std::string(1000, 'x'));
  metrics::SocketIoJoined();
  metrics::SocketIoLeft(true);
  metrics::SocketIoLeft(false);  // never below zero

  auto snap = metrics::Take();
  // 2001 different names went in, so the surplus is gathered under "other". Event0 came early
  // enough to keep its own series, and its later repeat makes two.
  EXPECT_LE(snap.ami_events.size(), 513u);
  EXPECT_EQ(snap.ami_events["Event0"], 2u);
  EXPECT_GT(snap.ami_events["other"], 0u);
  EXPECT_EQ(snap.crm_last_failure_reason.size(), 200u);
  EXPECT_EQ(snap.socketio_clients, 0);
  EXPECT_EQ(snap.socketio_dropped, 1u);
  // The status is not part of the key: /pbx/status with GET is one series for both 200 and 401.
  // The others are unmatched GET, unmatched "other" and the check-in POST.
  EXPECT_EQ(snap.http.size(), 4u);
  EXPECT_EQ((snap.http[{"unmatched", "other"}].count), 200u);
  EXPECT_EQ((snap.http[{"/pbx/char-pmslink/checkin", "POST"}].count), 1u);

  metrics::Probes probes{"v\"1", true, false};
  std::string text = metrics::RenderPrometheus(snap, probes, snap.started + std::chrono::seconds(5));
  EXPECT_NE(text.find("velmora_ami_events_total{event=\"Quote\\\"Back\\\\slash\\nLine\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("velmora_build_info{version=\"v\\\"1\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("velmora_uptime_seconds 5\n"), std::string::npos);
  EXPECT_NE(text.find("velmora_redis_up 0\n"), std::string::npos);
  const std::string series = "velmora_http_request_duration_seconds_bucket{route=\"/pbx/status\",method=\"GET\",le=";
  // The three requests took 0.003, 0.2 and 60 seconds. The first fits under 0.005, two fit under
  // 0.25 and still two under 10, and the third shows only in +Inf.
  EXPECT_NE(text.find(series + "\"0.005\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(series + "\"0.25\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find(series + "\"10\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find(series + "\"+Inf\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("velmora_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(Count(text, "# TYPE velmora_http_request_duration_seconds histogram\n"), 1u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
