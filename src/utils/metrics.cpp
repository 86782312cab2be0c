/*
 * Keeps the process's running counters in one shared snapshot behind a single mutex and turns a
 * copy of it into Prometheus text. The recording functions read the clock first where they need a
 * time, then take the lock, update a few fields and leave. A reader calls Take for a copy and
 * hands that to RenderPrometheus, which needs no lock, so building the text never holds up a
 * recording thread. Maps keyed by outside names stop growing at a fixed size and count the rest
 * under a shared key.
 */
#include "utils/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace utils::metrics {

namespace {

// Bounds on names from outside; an AMI server knows a few hundred event kinds at most.
constexpr std::size_t kMaxEventNames = 512;
// Bounds the (route, method) pairs, not the routes: one route asked for with three methods uses
// three of the 64 places.
constexpr std::size_t kMaxRoutes = 64;
constexpr std::size_t kMaxHotels = 256;
// In bytes, not characters, so a longer reason may end in the middle of a UTF-8 sequence.
constexpr std::size_t kMaxReason = 200;
constexpr const char* kOther = "other";

// Hold mu for any access to s; its maps may be reshaped by an insert from another thread.
struct State {
  std::mutex mu;
  Snapshot s;
  State() { s.started = std::chrono::system_clock::now(); }
};

// Never deleted, so a thread still recording while static objects are destroyed finds a live mutex
// and maps. The static's initialisation is thread-safe, so the first call may come from any
// thread.
State& St() {
  static State* state = new State;  // used until the very end of the process
  return *state;
}

// Returns the counter to raise for this name. The caller must hold the lock for as long as it uses
// the reference. Names already in the map keep their own counter after the bound is reached.
std::uint64_t& Bounded(std::map<std::string, std::uint64_t>& m, std::string_view name, std::size_t max) {
  auto it = m.find(std::string(name));
  if (it != m.end()) return it->second;
  // The shared entry comes on top of the bound: with max 512, the 513th distinct name creates
  // "other" and the map stays at 513 entries, unless "other" was itself among the first 512.
  if (m.size() >= max) return m[kOther];
  return m[std::string(name)];
}

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string Label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Infinities and NaN are spelled out because fmt would write "inf" and "nan", not the format's
// usual spelling.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// The help text goes in unescaped, so it must hold no backslash or line feed.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP velmora_{} {}\n# TYPE velmora_{} {}\n", name, help, name, type);
}

}  // namespace

void AmiEvent(std::string_view name) {
  auto& st = St();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(st.mu);
  ++Bounded(st.s.ami_events, name.empty() ? "(none)" : name, kMaxEventNames);
  st.s.ami_last_event = now;
}

void AmiConnected() {
  auto& st = St();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(st.mu);
  st.s.ami_connected = true;
  st.s.ami_connected_since = now;
  ++st.s.ami_logins;
}

// Leaves ami_connected_since alone: it tells when the last login happened, and means "connected
// since" only while ami_connected is true.
void AmiDisconnected() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  st.s.ami_connected = false;
}

void CrmSucceeded() {
  auto& st = St();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(st.mu);
  ++st.s.crm_ok;
  st.s.crm_last_success = now;
}

void CrmFailed(std::string_view reason) {
  auto& st = St();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(st.mu);
  ++st.s.crm_failed;
  st.s.crm_last_failure = now;
  st.s.crm_last_failure_reason = std::string(reason.substr(0, kMaxReason));
}

void CrmDropped() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  ++st.s.crm_dropped;
}

// The totals add up while the hotel's entry is replaced: collections of 10 and then 3 records
// raise smdr_records by 13 but leave 3 in the entry. Hotels past the bound overwrite one another
// under "other".
void SmdrCollected(std::string_view hotel, std::size_t records) {
  auto& st = St();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(st.mu);
  st.s.smdr_records += records;
  ++st.s.smdr_collections;
  auto& hotels = st.s.collections;
  std::string key(hotel);
  if (!hotels.count(key) && hotels.size() >= kMaxHotels) key = kOther;
  hotels[key] = Collection{now, records};
}

void HttpRequest(std::string_view route, std::string_view method, unsigned status, double seconds) {
  auto& st = St();
  std::lock_guard lock(st.mu);
  auto& http = st.s.http;
  // A request no route matched names its path and method itself: whatever a stranger sends
  // is one "unmatched" series per standard method, never a label of its own.
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  std::string_view known = kOther;
  for (auto m : kMethods)
    if (m == method) known = m;
  std::pair<std::string, std::string> key{route.empty() ? "unmatched" : std::string(route), std::string(known)};
  // Both halves are replaced, so the overflow is one further series and not one per method.
  if (!http.count(key) && http.size() >= kMaxRoutes) key = {kOther, kOther};
  HttpSeries& series = http[key];
  ++series.by_status[status];
  ++series.count;
  series.sum += seconds;
  // Raises every bucket whose bound is not below the time, which makes the counts cumulative
  // already: 0.03 s raises the eight from 0.05 to 10. A request over 10 s raises none and shows
  // only in count.
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    if (seconds <= kLatencyBuckets[i]) ++series.buckets[i];
  }
}

void SocketIoJoined() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  ++st.s.socketio_clients;
}

void SocketIoLeft(bool dropped) {
  auto& st = St();
  std::lock_guard lock(st.mu);
  // Keeps the gauge from going negative, for example when a client that joined before a Reset
  // leaves after it.
  if (st.s.socketio_clients > 0) --st.s.socketio_clients;
  if (dropped) ++st.s.socketio_dropped;
}

Snapshot Take() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  return st.s;
}

void Reset() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  st.s = Snapshot{};
  // The fresh Snapshot has a zero start time, which would make the uptime count from the epoch.
  st.s.started = std::chrono::system_clock::now();
}

double EpochSeconds(TimePoint t) {
  if (t == TimePoint{}) return 0;
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Works from its arguments alone. Doubled braces in the format strings are fmt's escape for the
// literal braces around labels.
std::string RenderPrometheus(const Snapshot& s, const Probes& p, TimePoint now) {
  std::string out;
  Header(out, "build_info", "gauge", "The running version, as a label; always 1.");
  out += fmt::format("velmora_build_info{{version=\"{}\"}} 1\n", Label(p.version));
  Header(out, "start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
  out += fmt::format("velmora_start_time_seconds {}\n", Number(EpochSeconds(s.started)));
  Header(out, "uptime_seconds", "gauge", "Seconds since the process started.");
  // The system clock can be set back, so now may lie before the start; the uptime is then 0.
  out += fmt::format("velmora_uptime_seconds {}\n",
                     Number(std::max(0.0, std::chrono::duration<double>(now - s.started).count())));

  Header(out, "database_up", "gauge", "1 when the database answered a ping at this scrape.");
  out += fmt::format("velmora_database_up {}\n", p.database_up ? 1 : 0);
  Header(out, "redis_up", "gauge", "1 when Redis answered a ping at this scrape.");
  out += fmt::format("velmora_redis_up {}\n", p.redis_up ? 1 : 0);

  Header(out, "ami_connected", "gauge", "1 while the AMI session is logged in.");
  out += fmt::format("velmora_ami_connected {}\n", s.ami_connected ? 1 : 0);
  Header(out, "ami_logins_total", "counter", "AMI logins accepted; every one after the first is a reconnection.");
  out += fmt::format("velmora_ami_logins_total {}\n", s.ami_logins);
  Header(out, "ami_reconnects_total", "counter", "AMI logins after the first.");
  // The counter is unsigned: without the test, no logins would give 0 - 1, a huge number.
  out += fmt::format("velmora_ami_reconnects_total {}\n", s.ami_logins > 0 ? s.ami_logins - 1 : 0);
  Header(out, "ami_last_event_timestamp_seconds", "gauge", "When the last AMI event arrived (0: none yet).");
  out += fmt::format("velmora_ami_last_event_timestamp_seconds {}\n", Number(EpochSeconds(s.ami_last_event)));
  Header(out, "ami_events_total", "counter", "AMI events received, by event name.");
  for (const auto& [name, n] : s.ami_events) {
    out += fmt::format("velmora_ami_events_total{{event=\"{}\"}} {}\n", Label(name), n);
  }

  Header(out, "crm_requests_total", "counter", "CRM call-event requests by outcome.");
  out += fmt::format("velmora_crm_requests_total{{outcome=\"ok\"}} {}\n", s.crm_ok);
  out += fmt::format("velmora_crm_requests_total{{outcome=\"failed\"}} {}\n", s.crm_failed);
  out += fmt::format("velmora_crm_requests_total{{outcome=\"dropped\"}} {}\n", s.crm_dropped);
  Header(out, "crm_last_success_timestamp_seconds", "gauge", "When a CRM request last succeeded (0: never).");
  out += fmt::format("velmora_crm_last_success_timestamp_seconds {}\n", Number(EpochSeconds(s.crm_last_success)));
  Header(out, "crm_last_failure_timestamp_seconds", "gauge", "When a CRM request last failed (0: never).");
  out += fmt::format("velmora_crm_last_failure_timestamp_seconds {}\n", Number(EpochSeconds(s.crm_last_failure)));

  Header(out, "smdr_records_delivered_total", "counter", "Call records handed to the PMS.");
  out += fmt::format("velmora_smdr_records_delivered_total {}\n", s.smdr_records);
  Header(out, "smdr_collections_total", "counter", "Collections of call records by the PMS.");
  out += fmt::format("velmora_smdr_collections_total {}\n", s.smdr_collections);

  Header(out, "http_requests_total", "counter", "HTTP requests by route, method and status.");
  for (const auto& [key, series] : s.http) {
    for (const auto& [status, n] : series.by_status) {
      out += fmt::format("velmora_http_requests_total{{route=\"{}\",method=\"{}\",status=\"{}\"}} {}\n",
                         Label(key.first), Label(key.second), status, n);
    }
  }
  // A second pass over the same map, because the lines of one metric must stay together under
  // their header.
  Header(out, "http_request_duration_seconds", "histogram", "Time to answer an HTTP request, by route and method.");
  for (const auto& [key, series] : s.http) {
    std::string labels = fmt::format("route=\"{}\",method=\"{}\"", Label(key.first), Label(key.second));
    // The stored counts are already cumulative; adding them up here would count requests twice.
    for (std::size_t i = 0; i < kBucketCount; ++i) {
      out += fmt::format("velmora_http_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n", labels,
                         Number(kLatencyBuckets[i]), series.buckets[i]);
    }
    // The +Inf bucket must equal the series count, so it is printed from count and has no slot in
    // buckets.
    out += fmt::format("velmora_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels, series.count);
    out += fmt::format("velmora_http_request_duration_seconds_sum{{{}}} {}\n", labels, Number(series.sum));
    out += fmt::format("velmora_http_request_duration_seconds_count{{{}}} {}\n", labels, series.count);
  }

  Header(out, "socketio_clients", "gauge", "Socket.IO clients connected now.");
  out += fmt::format("velmora_socketio_clients {}\n", s.socketio_clients);
  Header(out, "socketio_clients_dropped_total", "counter", "Socket.IO clients disconnected for not keeping up.");
  out += fmt::format("velmora_socketio_clients_dropped_total {}\n", s.socketio_dropped);
  return out;
}

}  // namespace utils::metrics
