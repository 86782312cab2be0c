// The process's counters for /pbx/status and /metrics: the AMI link and its events, the CRM
// feed requests, the SMDR collections, the HTTP requests and the Socket.IO clients.
//
// Every recording function is safe from any thread and cheap (an atomic or one short lock,
// no I/O), so the AMI message thread and the I/O threads may call them on every event. Names
// that come from outside (AMI event names, HTTP routes, hotel ids) are bounded in number:
// past the bound they are counted under "other", so a peer cannot grow memory or the
// /metrics answer without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace utils::metrics {

using TimePoint = std::chrono::system_clock::time_point;

// --- recording ----------------------------------------------------------------------------
void AmiEvent(std::string_view name);
void AmiConnected();     // a login was accepted
void AmiDisconnected();  // the session ended or could not be set up
void CrmSucceeded();
void CrmFailed(std::string_view reason);
void CrmDropped();
void SmdrCollected(std::string_view hotel, std::size_t records);
// `route` is the matched route's path, or "" for a request no route matched.
void HttpRequest(std::string_view route, std::string_view method, unsigned status, double seconds);
void SocketIoJoined();
void SocketIoLeft(bool dropped);  // dropped: disconnected by the server for not keeping up

// --- reading ------------------------------------------------------------------------------
inline constexpr double kLatencyBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::size_t kBucketCount = std::size(kLatencyBuckets);

struct HttpSeries {
  std::map<unsigned, std::uint64_t> by_status;
  std::uint64_t buckets[kBucketCount] = {};  // cumulative counts per upper bound
  std::uint64_t count = 0;
  double sum = 0;
};

struct Collection {
  TimePoint at{};
  std::size_t records = 0;
};

struct Snapshot {
  TimePoint started{};
  bool ami_connected = false;
  TimePoint ami_connected_since{};  // zero when never connected
  TimePoint ami_last_event{};       // zero when none yet
  std::uint64_t ami_logins = 0;
  std::map<std::string, std::uint64_t> ami_events;
  std::uint64_t crm_ok = 0, crm_failed = 0, crm_dropped = 0;
  TimePoint crm_last_success{}, crm_last_failure{};
  std::string crm_last_failure_reason;
  std::uint64_t smdr_records = 0, smdr_collections = 0;
  std::map<std::string, Collection> collections;  // by hotel id
  std::map<std::pair<std::string, std::string>, HttpSeries> http;  // (route, method)
  std::int64_t socketio_clients = 0;
  std::uint64_t socketio_dropped = 0;
};

Snapshot Take();

// What is probed at the moment of a scrape rather than counted.
struct Probes {
  std::string version;
  bool database_up = false;
  bool redis_up = false;
};

// The Prometheus text exposition format (version 0.0.4), every name prefixed "velmora_".
std::string RenderPrometheus(const Snapshot& s, const Probes& p, TimePoint now);

// Seconds since the epoch, 0 for a zero time point.
double EpochSeconds(TimePoint t);

// Forgets everything recorded (tests) and restarts the uptime.
void Reset();

}  // namespace utils::metrics
