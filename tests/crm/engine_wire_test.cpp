// The feed engine's HTTP/1.1 client on the wire, against the fake CRM: redirects and what
// crosses to another origin, answers of every shape (chunked, framed by the close, without a
// reason phrase, oversized, not HTTP at all), kept-alive connections, TLS verification and
// basic credentials.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_crm_process.h"
#include "httpclient/httpclient.h"

namespace {

using crmtest::FakeCrm;
using httpclient::Engine;
using httpclient::Request;
using httpclient::Result;
using nlohmann::json;

const FakeCrm::Tls kServerCert{VELMORA_TEST_TLS_DIR "/server.pem", VELMORA_TEST_TLS_DIR "/server.key"};
constexpr const char* kCaFile = VELMORA_TEST_TLS_DIR "/ca.pem";
constexpr std::size_t kMiB = 1u << 20;

// Sets (or, with nullopt, unsets) an environment variable for the life of the object. The
// engine reads SSL_CERT_FILE when it is constructed, so the guard must outlive that moment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One request through `engine`, waited for (bounded: the engine's own limit is 10 s).
Result Fetch(Engine& engine, Request request) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  bool queued = engine.Submit([request] { return std::optional<Request>(request); },
                              [promise](Result r) { promise->set_value(std::move(r)); });
  Result failed;
  if (!queued) {
    failed.error = "test: not queued";
    return failed;
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    failed.error = "test: no finish within 30 s";
    return failed;
  }
  return future.get();
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

std::string Header(const json& request, const std::string& name) { return FakeCrm::Header(request, name); }

// ---------------------------------------------------------------------------------------
// Redirects within one origin: method and body by status, relative addresses, the hop
// limit, addresses that are not http. Every case sends a secret header and basic
// credentials, which must stay with every hop since the origin never changes, as does the
// kept-alive connection.

struct Hop {
  std::string method;
  std::string target;
  std::string body;
};

struct RedirectCase {
  std::string name;
  std::string method;
  std::string path;  // of the first request
  json redirects;
  std::vector<Hop> hops;  // as recorded, in order
  std::string status;     // of the result; empty when it fails
  std::string error;      // a part of the error text; empty for success
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class EngineRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(EngineRedirect, FollowsWithinTheOrigin) {
  const RedirectCase& c = GetParam();
  FakeCrm crm;
  crm.Configure({{"redirects", c.redirects}, {"body", "final"}});
  Engine engine(Engine::Options{});
  Request req = Get(crm.Url() + c.path);
  req.method = c.method;
  if (c.method == "POST") req.body = "payload=1";
  req.headers = {{"X-Api-Key", "k-secret"}};
  req.basic_auth = true;
  req.user = "crm";
  req.password = "pw";

  Result r = Fetch(engine, req);
  if (c.error.empty()) {
    EXPECT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    // A 3xx that is the answer brings the fake's own redirect body.
    EXPECT_EQ(r.body, c.status.starts_with("3") ? "see \n" : "final");
  } else {
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(r.got_status);
  }
  json got = crm.Requests();
  ASSERT_EQ(got.size(), c.hops.size()) << got.dump(1);
  for (std::size_t i = 0; i < c.hops.size(); ++i) {
    SCOPED_TRACE("hop " + std::to_string(i));
    EXPECT_EQ(got[i]["method"], c.hops[i].method);
    EXPECT_EQ(got[i]["target"], c.hops[i].target);
    EXPECT_EQ(got[i]["body"], c.hops[i].body);
    EXPECT_EQ(Header(got[i], "X-Api-Key"), "k-secret");
    EXPECT_EQ(Header(got[i], "Authorization"), "Basic Y3JtOnB3");  // crm:pw
    EXPECT_EQ(got[i]["peer_port"], got[0]["peer_port"]) << "a hop within the origin took a new connection";
  }
}

std::vector<Hop> Loop(int n) { return std::vector<Hop>(n, Hop{"GET", "/loop", ""}); }

INSTANTIATE_TEST_SUITE_P(
    Wire, EngineRedirect,
    ::testing::Values(
        RedirectCase{"Post301BecomesGet", "POST", "/a", {{"/a", {301, "/b"}}},
                     {{"POST", "/a", "payload=1"}, {"GET", "/b", ""}}, "200 OK", ""},
        RedirectCase{"Post302BecomesGet", "POST", "/a", {{"/a", {302, "/b"}}},
                     {{"POST", "/a", "payload=1"}, {"GET", "/b", ""}}, "200 OK", ""},
        RedirectCase{"Post303BecomesGet", "POST", "/a", {{"/a", {303, "/b"}}},
                     {{"POST", "/a", "payload=1"}, {"GET", "/b", ""}}, "200 OK", ""},
        RedirectCase{"Post307StaysPost", "POST", "/a", {{"/a", {307, "/b"}}},
                     {{"POST", "/a", "payload=1"}, {"POST", "/b", "payload=1"}}, "200 OK", ""},
        RedirectCase{"Post308StaysPost", "POST", "/a", {{"/a", {308, "/b"}}},
                     {{"POST", "/a", "payload=1"}, {"POST", "/b", "payload=1"}}, "200 OK", ""},
        RedirectCase{"ChainOfThree", "GET", "/a", {{"/a", {302, "/b"}}, {"/b", {301, "/c"}}, {"/c", {307, "/d"}}},
                     {{"GET", "/a", ""}, {"GET", "/b", ""}, {"GET", "/c", ""}, {"GET", "/d", ""}}, "200 OK", ""},
        RedirectCase{"RelativeDotDot", "GET", "/a/b/c?q=1", {{"/a/b/c", {302, "../x"}}},
                     {{"GET", "/a/b/c?q=1", ""}, {"GET", "/a/x", ""}}, "200 OK", ""},
        RedirectCase{"AbsolutePathWithQuery", "GET", "/a", {{"/a", {302, "/y?z=1"}}},
                     {{"GET", "/a", ""}, {"GET", "/y?z=1", ""}}, "200 OK", ""},
        RedirectCase{"FragmentDropped", "GET", "/a", {{"/a", {302, "/y#frag"}}},
                     {{"GET", "/a", ""}, {"GET", "/y", ""}}, "200 OK", ""},
        // Not a redirect without somewhere to go: the 3xx is the answer.
        RedirectCase{"EmptyLocationIsTheAnswer", "GET", "/a", {{"/a", {302, ""}}},
                     {{"GET", "/a", ""}}, "302 Found", ""},
        // The first request and ten redirects followed, then the eleventh redirect ends it.
        RedirectCase{"LoopStopsAfterTen", "GET", "/loop", {{"/loop", {302, "/loop"}}}, Loop(11), "",
                     "stopped after 10 redirects"},
        RedirectCase{"FtpLocationFails", "GET", "/a", {{"/a", {302, "ftp://127.0.0.1/file"}}},
                     {{"GET", "/a", ""}}, "", "not http or https"},
        RedirectCase{"UnparsableLocationFails", "GET", "/a", {{"/a", {302, "/has space"}}},
                     {{"GET", "/a", ""}}, "", "redirect"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Redirects to another origin carry none of the request's own headers or credentials; the
// first hop had them. `localhost` and `127.0.0.1` name the same server but are different
// origins, as are http and https on the very same host and port.

struct CrossCase {
  std::string name;
  bool userinfo;  // credentials in the address instead of the request's basic auth
  // Where the request goes first, and where the fake's redirect sends it.
  std::string (*from)(const FakeCrm&);
  std::string (*to)(const FakeCrm&);
  bool second_hop_tls;
};

std::string PlainUrl(const FakeCrm& crm) { return crm.Url(); }
std::string LocalhostUrl(const FakeCrm& crm) { return "http://localhost:" + std::to_string(crm.Port()); }
std::string PlainOnTlsPort(const FakeCrm& crm) { return "http://127.0.0.1:" + std::to_string(crm.TlsPort()); }
std::string TlsUrl(const FakeCrm& crm) { return crm.TlsUrl(); }

void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

class EngineCrossOrigin : public ::testing::TestWithParam<CrossCase> {};

TEST_P(EngineCrossOrigin, SecondHopCarriesNoSecrets) {
  const CrossCase& c = GetParam();
  ScopedEnv ca("SSL_CERT_FILE", kCaFile);
  FakeCrm crm(kServerCert);
  crm.Configure({{"redirects", {{"/start", {302, c.to(crm) + "/end?x=1"}}}}, {"body", "final"}});
  Engine engine(Engine::Options{});
  Request req;
  if (c.userinfo) {
    std::string from = c.from(crm);
    req.url = from.insert(from.find("//") + 2, "crm:pw@") + "/start";
  } else {
    req.url = c.from(crm) + "/start";
    req.basic_auth = true;
    req.user = "crm";
    req.password = "pw";
  }
  req.headers = {{"X-Api-Key", "k-secret"}, {"Authorization-Extra", "also-secret"}};

  Result r = Fetch(engine, req);
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "final");
  json got = crm.Requests();
  ASSERT_EQ(got.size(), 2u) << got.dump(1);
  EXPECT_EQ(got[0]["path"], "/start");
  EXPECT_EQ(Header(got[0], "X-Api-Key"), "k-secret");
  EXPECT_EQ(Header(got[0], "Authorization-Extra"), "also-secret");
  EXPECT_EQ(Header(got[0], "Authorization"), "Basic Y3JtOnB3");
  EXPECT_EQ(got[1]["target"], "/end?x=1");
  EXPECT_EQ(got[1]["tls"], c.second_hop_tls);
  EXPECT_EQ(Header(got[1], "X-Api-Key"), "<absent>");
  EXPECT_EQ(Header(got[1], "Authorization-Extra"), "<absent>");
  EXPECT_EQ(Header(got[1], "Authorization"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Wire, EngineCrossOrigin,
                         ::testing::Values(CrossCase{"ToLocalhost", false, PlainUrl, LocalhostUrl, false},
                                           CrossCase{"ToLocalhostFromUserinfo", true, PlainUrl, LocalhostUrl, false},
                                           CrossCase{"ToHttpsSameHostAndPort", false, PlainOnTlsPort, TlsUrl, true},
                                           CrossCase{"ToHttpsFromUserinfo", true, PlainOnTlsPort, TlsUrl, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Answers of every shape, written byte for byte by the fake.

struct ShapeCase {
  std::string name{};
  std::string raw{};
  std::optional<std::pair<std::string, int>> repeat{};  // chunk written count times after `raw`
  bool drop = false;                                    // close after the answer
  std::string error{};                                  // a part of it; empty for success
  bool got_status = true;
  long code = 200;
  std::string status{};
  std::string body{};
  // The next request to the origin may take the same connection: the answer was framed,
  // complete and kept alive, with nothing after it.
  bool reuse = false;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class EngineAnswer : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(EngineAnswer, ReportsWhatCameBack) {
  const ShapeCase& c = GetParam();
  FakeCrm crm;
  json config = {{"raw", c.raw}, {"drop", c.drop}};
  if (c.repeat) config["raw_repeat"] = {c.repeat->first, c.repeat->second};
  crm.Configure(config);
  Engine engine(Engine::Options{});

  Result r = Fetch(engine, Get(crm.Url() + "/shape"));
  if (c.error.empty()) {
    EXPECT_TRUE(r.Ok()) << r.error;
  } else {
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "error: " << r.error;
  }
  EXPECT_EQ(r.got_status, c.got_status);
  if (c.got_status) {
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, c.status);
  }
  if (c.error.empty()) {
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body) << "body differs";
  }
  ASSERT_EQ(crm.Requests().size(), 1u) << "tried again after an answer had begun";

  // Whatever the last answer left behind, the next request gets its own answer.
  crm.Configure({{"raw", nullptr}, {"raw_repeat", nullptr}, {"drop", false}, {"body", "fresh"}});
  Result next = Fetch(engine, Get(crm.Url() + "/next"));
  EXPECT_TRUE(next.Ok()) << next.error;
  EXPECT_EQ(next.status, "200 OK");
  EXPECT_EQ(next.body, "fresh");
  json got = crm.Requests();
  ASSERT_EQ(got.size(), 2u) << got.dump(1);
  EXPECT_EQ(got[1]["peer_port"] == got[0]["peer_port"], c.reuse) << "connection reused: " << !c.reuse;
}

const std::string k64KiBOfX(64 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Wire, EngineAnswer,
    ::testing::Values(
        ShapeCase{.name = "Chunked",
                  .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
                  .status = "200 OK",
                  .body = "hello world",
                  .reuse = true},
        ShapeCase{.name = "FramedByClose",
                  .raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it\r\nuntil the end",
                  .status = "200 OK",
                  .body = "all of it\r\nuntil the end"},
        ShapeCase{.name = "Http10FramedByClose",
                  .raw = "HTTP/1.0 200 OK\r\n\r\nold",
                  .status = "200 OK",
                  .body = "old"},
        // An empty reason phrase is reported as such, not as the standard phrase of the code.
        ShapeCase{.name = "EmptyReasonPhrase",
                  .raw = "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok",
                  .status = "200",
                  .body = "ok",
                  .reuse = true},
        // The space before an empty reason left out, as some servers do.
        ShapeCase{.name = "NoReasonPhrase",
                  .raw = "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
                  .status = "200",
                  .body = "ok",
                  .reuse = true},
        ShapeCase{.name = "ReasonAsWritten",
                  .raw = "HTTP/1.1 200 Ok\r\nContent-Length: 2\r\n\r\nok",
                  .status = "200 Ok",
                  .body = "ok",
                  .reuse = true},
        ShapeCase{.name = "ErrorStatusIsAnAnswer",
                  .raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy",
                  .code = 503,
                  .status = "503 Service Unavailable",
                  .body = "busy",
                  .reuse = true},
        ShapeCase{.name = "EmptyBody",
                  .raw = "HTTP/1.1 204 No Content\r\n\r\n",
                  .code = 204,
                  .status = "204 No Content",
                  .body = ""},
        ShapeCase{.name = "BodyOfExactlyTheLimit",
                  .raw = "HTTP/1.1 200 OK\r\n\r\n",
                  .repeat = std::pair{k64KiBOfX, 128},
                  .status = "200 OK",
                  .body = std::string(8 * kMiB, 'x')},
        ShapeCase{.name = "NotHttp",
                  .raw = "SSH-2.0-OpenSSH_9.2\r\n",
                  .error = "cannot read the answer",
                  .got_status = false},
        ShapeCase{.name = "ConnectionClose",
                  .raw = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                  .status = "200 OK",
                  .body = "ok"},
        // Bytes after the answer, unasked: they must not pass for the next request's answer.
        ShapeCase{.name = "BytesBeyondTheAnswer",
                  .raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale",
                  .status = "200 OK",
                  .body = "ok"},
        ShapeCase{.name = "ClosedBeforeAnswer", .raw = "", .error = "cannot read the answer", .got_status = false},
        ShapeCase{.name = "BodyCutShort",
                  .raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                  .drop = true,
                  .error = "cannot read the answer",
                  .status = "200 OK"},
        ShapeCase{.name = "ChunkedCutShort",
                  .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                  .drop = true,
                  .error = "cannot read the answer",
                  .status = "200 OK"},
        ShapeCase{.name = "BodyCutShortWithoutReason",
                  .raw = "HTTP/1.1 200 \r\nContent-Length: 10\r\n\r\nabc",
                  .drop = true,
                  .error = "cannot read the answer",
                  .status = "200"},
        ShapeCase{.name = "DeclaredBodyOverTheLimit",
                  .raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(9 * kMiB) + "\r\n\r\n",
                  .repeat = std::pair{k64KiBOfX, 144},
                  .drop = true,
                  .error = "larger than",
                  .status = "200 OK"},
        ShapeCase{.name = "ChunkedBodyOverTheLimit",
                  .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                  .repeat = std::pair{"10000\r\n" + k64KiBOfX + "\r\n", 144},
                  .drop = true,
                  .error = "larger than",
                  .status = "200 OK"},
        ShapeCase{.name = "CloseFramedBodyOverTheLimit",
                  .raw = "HTTP/1.1 200 OK\r\n\r\n",
                  .repeat = std::pair{k64KiBOfX, 129},
                  .error = "larger than",
                  .status = "200 OK"},
        ShapeCase{.name = "InvalidContentLength",
                  .raw = "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok",
                  .drop = true,
                  .error = "cannot read the answer",
                  .got_status = false},
        ShapeCase{.name = "HeaderBlockOverTheLimit",
                  .raw = "HTTP/1.1 200 OK\r\n",
                  .repeat = std::pair{"X-Pad: " + std::string(1000, 'a') + "\r\n", 70},
                  .error = "cannot read the answer",
                  .got_status = false},
        // A server may send interim answers before the real one; they are not the answer.
        ShapeCase{.name = "InterimAnswerFirst",
                  .raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  .status = "200 OK",
                  .body = "ok",
                  .reuse = true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Kept-alive connections: sequential requests to one origin share one connection; a server
// that closes each connection after its answer costs a new connection per request, never a
// failed request (nor one sent twice).

struct KeepAliveCase {
  std::string name;
  bool tls;
  bool drop;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class EngineKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(EngineKeepAlive, SequentialRequestsAndConnections) {
  const KeepAliveCase& c = GetParam();
  ScopedEnv ca("SSL_CERT_FILE", kCaFile);
  FakeCrm crm(kServerCert);
  crm.Configure({{"drop", c.drop}});
  Engine engine(Engine::Options{});
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    Result r = Fetch(engine, Get((c.tls ? crm.TlsUrl() : crm.Url()) + "/seq?i=" + std::to_string(i)));
    EXPECT_TRUE(r.Ok()) << i << ": " << r.error;
    EXPECT_EQ(r.status, "200 OK") << i;
  }
  json got = crm.Requests();
  ASSERT_EQ(got.size(), std::size_t{kRequests}) << got.dump(1);
  std::set<int> ports;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(got[i]["target"], "/seq?i=" + std::to_string(i));
    EXPECT_EQ(got[i]["tls"], c.tls);
    ports.insert(got[i]["peer_port"].get<int>());
  }
  EXPECT_EQ(ports.size(), c.drop ? std::size_t{kRequests} : 1u);
}

INSTANTIATE_TEST_SUITE_P(Wire, EngineKeepAlive,
                         ::testing::Values(KeepAliveCase{"PlainReused", false, false},
                                           KeepAliveCase{"PlainDropped", false, true},
                                           KeepAliveCase{"TlsReused", true, false},
                                           KeepAliveCase{"TlsDropped", true, true}),
                         [](const auto& info) { return info.param.name; });

// A burst opens a connection per request; the requests after it take those, never more.
TEST(EngineWire, ConnectionsOfABurstAreKeptForLater) {
  FakeCrm crm;
  // Slow answers, so that no connection of the burst is free again before all have started.
  crm.Configure({{"delay", 1.0}});
  Engine engine(Engine::Options{});
  constexpr int kBurst = 3;
  std::vector<std::future<Result>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto promise = std::make_shared<std::promise<Result>>();
    burst.push_back(promise->get_future());
    ASSERT_TRUE(engine.Submit([url = crm.Url() + "/burst"] { return std::optional<Request>(Get(url)); },
                              [promise](Result r) { promise->set_value(std::move(r)); }));
  }
  for (auto& f : burst) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Result r = f.get();
    EXPECT_TRUE(r.Ok()) << r.error;
  }
  crm.Configure({{"delay", 0}});
  for (int i = 0; i < 4; ++i) {
    Result r = Fetch(engine, Get(crm.Url() + "/after"));
    EXPECT_TRUE(r.Ok()) << r.error;
  }
  json got = crm.Requests();
  ASSERT_EQ(got.size(), std::size_t{kBurst + 4});
  std::set<int> burst_ports, later_ports;
  for (const auto& r : got) (r["path"] == "/burst" ? burst_ports : later_ports).insert(r["peer_port"].get<int>());
  EXPECT_EQ(burst_ports.size(), std::size_t{kBurst});
  for (int port : later_ports) EXPECT_TRUE(burst_ports.count(port)) << "a new connection while " << kBurst << " were idle";
}

// ---------------------------------------------------------------------------------------
// TLS peers are verified by chain (the trust store, here SSL_CERT_FILE) and by the name or
// address in the certificate. A failed verification sends nothing. The server name goes out
// for a name, not for an address.

struct TlsCase {
  std::string name;
  bool trust_ca;
  bool by_name;  // https://localhost:<port>, a name the certificate does not carry
  bool ok;
  json server_names;  // asked for in the handshakes: a name, never an address
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class EngineTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(EngineTls, VerifiesThePeer) {
  const TlsCase& c = GetParam();
  ScopedEnv ca("SSL_CERT_FILE", c.trust_ca ? std::optional<std::string>(kCaFile) : std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", c.trust_ca ? std::nullopt : std::optional<std::string>("/nonexistent"));
  FakeCrm crm(kServerCert);
  Engine engine(Engine::Options{});
  Request req = Get((c.by_name ? "https://localhost:" + std::to_string(crm.TlsPort()) : crm.TlsUrl()) + "/tls");
  req.headers = {{"X-Api-Key", "k-secret"}};

  Result r = Fetch(engine, req);
  json got = crm.Requests();
  EXPECT_EQ(crm.TlsNames(), c.server_names);
  if (c.ok) {
    EXPECT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.body, "ok");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"], true);
    EXPECT_EQ(Header(got[0], "X-Api-Key"), "k-secret");
    EXPECT_EQ(Header(got[0], "Host"), "127.0.0.1:" + std::to_string(crm.TlsPort()));
  } else {
    EXPECT_FALSE(r.Ok());
    EXPECT_NE(r.error.find("TLS handshake"), std::string::npos) << r.error;
    EXPECT_FALSE(r.got_status);
    EXPECT_EQ(got.size(), 0u) << got.dump(1);
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, EngineTls,
                         ::testing::Values(TlsCase{"TrustedAddress", true, false, true, {nullptr}},
                                           TlsCase{"UntrustedChain", false, false, false, {nullptr}},
                                           TlsCase{"NameNotInCertificate", true, true, false, {"localhost"}}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Basic credentials from the address's userinfo (percent-decoded) or from the request, the
// request's own winning; the three lengths modulo 3 cover the encoding's padding.

TEST(EngineWire, BasicCredentials) {
  FakeCrm crm;
  Engine engine(Engine::Options{});
  struct Case {
    std::string userinfo;  // before '@' in the address, or empty
    std::optional<std::pair<std::string, std::string>> basic;
    std::string want;
  };
  const Case cases[] = {
      {"u:p%40ss", std::nullopt, "Basic dTpwQHNz"},                        // u:p@ss
      {"u", std::nullopt, "Basic dTo="},                                   // u:
      {"", std::pair{"ann", "s:cret"}, "Basic YW5uOnM6Y3JldA=="},          // ann:s:cret
      {"u:p%40ss", std::pair{"ann", "s:cret"}, "Basic YW5uOnM6Y3JldA=="},  // the request's own
      {"", std::nullopt, "<absent>"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    Request req = Get("http://" + (c.userinfo.empty() ? "" : c.userinfo + "@") + "127.0.0.1:" +
                      std::to_string(crm.Port()) + "/auth?i=" + std::to_string(i));
    if (c.basic) {
      req.basic_auth = true;
      req.user = c.basic->first;
      req.password = c.basic->second;
    }
    Result r = Fetch(engine, req);
    EXPECT_TRUE(r.Ok()) << r.error;
    json got = crm.Requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(Header(got[i], "Authorization"), c.want);
  }
}

}  // namespace
