// Outgoing HTTP towards the CRMs.
//
// One HTTP/1.1 client of our own (Asio, Beast's parser, OpenSSL), with a 10-second total
// limit per request (connect, send, wait and read together), http and https only
// (certificates verified against the system's trust store, by chain and by name), redirects
// followed (at most 10), HTTP proxies taken from the environment. Two ways in:
//
//  - Perform (and PerformAsync): one request whose caller waits for its answer (or is
//    called back with it). The CRM endpoints of the HTTP API use them through an engine
//    their owner hands them, apart from the feeds' engine, so that a CRM that holds the
//    feeds' requests cannot make the API's requests wait for a slot behind them.
//  - Engine: fire-and-forget requests of the AMI feeds. One thread runs many requests at
//    once over kept-alive connections (up to max_in_flight; the others wait for a slot, and
//    the time limit counts from the submit) and the AMI message thread only queues. Requests in flight plus queued are capped; beyond the cap a request is
//    dropped and logged (one error line a second at most, counting the drops). A request's
//    headers and settings are resolved on the engine thread (the `build` step, in submit
//    order), so the message thread never reads files or logs for it. A redirect to another
//    origin carries none of the request's own headers or credentials.
//
// ApiKeyGet (vtiger) and ZohoGet (Zoho PhoneBridge) are the two feed requests: they read
// their secret from the integration settings at the moment of sending, never log it, and
// report the outcome in the log and on standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient {

inline constexpr long kTimeoutMs = 10'000;
inline constexpr std::size_t kMaxPending = 1000;
// Transfers (and so connections) open at once; the other pending requests wait their turn
// within their time limit. Enough for a CRM that takes a second per answer at a hundred
// requests a second, far beyond a PBX's call rate; it bounds what a CRM slower than the
// offered load is handed: hundreds of parallel connections cost both sides far more than
// they gain (set-up, a TLS handshake, a server thread or process each).
inline constexpr std::size_t kMaxInFlight = 128;

struct Address;

struct Request {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;
  std::string body;  // sent by a POST; the CRM requests send none
  std::vector<std::pair<std::string, std::string>> headers;
  bool basic_auth = false;
  std::string user;
  std::string password;
  // `url` already taken apart by the caller (the feeds check it before anything else);
  // otherwise the engine does it.
  std::shared_ptr<Address> address;
  // The request's own time limit; 0 for the engine's.
  long timeout_ms = 0;
};

struct Result {
  // Empty when the whole answer arrived. Otherwise the transport error: before the status
  // line when `got_status` is false (no connection, time-out before any answer), while the
  // body was read when it is true.
  std::string error;
  bool got_status = false;
  long code = 0;
  std::string status;  // the status line after the protocol version: "200 OK"
  std::string body;

  bool Ok() const { return error.empty(); }
};

// The answer handed to the feeds' completion callbacks when the body could be read.
struct Response {
  std::string status;
  long code = 0;
  std::string body;
};
using Done = std::function<void(std::optional<Response>)>;

class Engine;

// One blocking request through `engine`; `timeout_ms` bounds it as a whole (the request's
// own limit is replaced by it).
Result Perform(Engine& engine, const Request& request, long timeout_ms = kTimeoutMs);

// The same request without a waiting thread: `done` runs on `engine`'s thread when it ends
// (or at once, refused, when too many are under way). For the HTTP API's CRM endpoints, so
// that a slow CRM holds no worker of the API.
void PerformAsync(Engine& engine, const Request& request, std::function<void(Result)> done,
                  long timeout_ms = kTimeoutMs);

// True when `url` parses as an absolute http or https address.
bool ValidUrl(const std::string& url);

class Engine {
 public:
  struct Options {
    std::size_t max_pending = kMaxPending;
    long timeout_ms = kTimeoutMs;
    std::size_t max_in_flight = kMaxInFlight;
  };
  // Resolves the request on the engine thread; nullopt drops it (the step logs why).
  using Build = std::function<std::optional<Request>()>;
  using Finish = std::function<void(Result)>;

  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues one request. False when the cap is reached: the request is dropped, `finish`
  // is never called, and an error line is logged (at most one a second, with the count;
  // drops within that second are reported when it is over). Otherwise `finish` runs on the
  // engine thread once the request ends, unless `build` dropped it. A request with a
  // non-empty `key` starts only after every earlier request of the same key has ended; its
  // time limit then counts from that moment.
  bool Submit(Build build, Finish finish, std::string key = {});
  // Requests queued or in flight.
  std::size_t Pending() const;
  // Requests refused by the cap since the engine started.
  std::size_t Dropped() const;
  // Stops the engine thread; requests queued or in flight are abandoned and later submits
  // refused. Its owner's last step before dropping it (the destructor does it too).
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends one vtiger callback (GET, api key header) through `engine`, its owner's CRM request
// engine (without one, nothing is sent). Returns at once; `done` (optional) runs on the
// engine thread with the answer, or nullopt when none was read. Callbacks
// with the same non-empty `order_key` (a call's id) reach the CRM one after another, in
// the order they were sent.
void ApiKeyGet(std::string url, Done done, Engine* engine);
void ApiKeyGet(std::string url, Done done, Engine* engine, std::string order_key);
// Sends one Zoho PhoneBridge notification (POST, bearer token). As ApiKeyGet.
void ZohoGet(std::string url, Done done, Engine* engine);
void ZohoGet(std::string url, Done done, Engine* engine, std::string order_key);

// An HTTP header name in canonical form: the first letter and every letter after a hyphen
// in upper case, the rest in lower case. A name holding a character that is not allowed in
// a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A query value percent-encoded: everything outside the unreserved set.
std::string QueryEscape(std::string_view value);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, so that an answer
// relayed as a JSON string can always be encoded.
std::string ToValidUtf8(std::string_view text);

// `text` with every non-empty secret replaced by "***", for error texts that reach a caller.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace httpclient
