// The engine over real loopback sockets: routing, gzip, recovery, limits, time-outs,
// keep-alive, workers, mounts, basic authentication and the start-up path.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "configs/config.h"
#include "http_server/basic_auth.h"
#include "http_server/engine.h"
#include "http_server/gzip.h"
#include "http_server/http_server.h"
#include "http_server/recovery.h"
#include "test_client.h"

namespace {

using namespace testing_http;
using http_server::Context;
using http_server::Engine;
using http_server::ServerOptions;

// The text comes to 6690 bytes and repeats itself, so gzip can shrink it well below the half that
// the Gzip test demands.
const std::string kBig = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + " of a compressible answer\n";
  return s;
}();

// An engine set up the way http_server::Server sets it up (gzip, then recovery), serving a few
// routes on 127.0.0.1 and an ephemeral port.
struct Server {
  Engine engine;
  // Set by the "/block" handler once it occupies a worker. A promise can be set only once, so a
  // test may request "/block" once per Server.
  std::promise<void> block_entered;
  // The "/block" handler waits on this. It becomes ready when release_promise is set, by a test or
  // by the destructor, and stays ready.
  std::shared_future<void> release;
  std::promise<void> release_promise;
  // Counts the requests that got past the gate of "/a"; atomic because handlers and the test run
  // on different threads.
  std::atomic<int> auth_probe_calls{0};

  // Without middleware neither gzip nor recovery is installed, which lets the Recovery test see
  // what the engine itself does with a throwing handler.
  explicit Server(ServerOptions opt = {}, bool middleware = true) : engine(opt) {
    release = release_promise.get_future().share();
    if (middleware) {
      engine.Use(http_server::Gzip());
      engine.Use(http_server::Recovery());
    }
    auto& r = engine.NewGroup("/r");
    r.GET("/get", [](Context& c) { c.Write(200, "text/plain", "get:" + c.Query("q")); });
    r.POST("/post", [](Context& c) { c.Write(200, "text/plain", c.Body()); });
    r.GET("/big", [](Context& c) { c.Write(200, "text/plain", kBig); });
    r.GET("/img.png", [](Context& c) { c.Write(200, "image/png", kBig); });
    r.GET("/img.jpg", [](Context& c) { c.Write(200, "image/jpeg", kBig); });
    // Writes nothing at all; the client still gets a 200 with an empty body, as the Gzip table
    // checks.
    r.GET("/empty", [](Context&) {});
    // Throws after writing a complete 200 answer. The tests expect a 500 with an empty body, so
    // what was already written has to be discarded.
    r.GET("/throw", [](Context& c) {
      c.Write(200, "text/plain", "half written");
      throw std::runtime_error("boom in handler");
    });
    // Reports that it has a worker before it starts to wait. A test can then be sure that this
    // worker is taken, without guessing at a delay.
    r.GET("/block", [this](Context& c) {
      block_entered.set_value();
      release.wait();
      c.Write(200, "text/plain", "released");
    });
    // Behind a gate, as the API's groups are; "/none" has no account at all.
    auto& a = engine.NewGroup("/a", http_server::BasicAuthGate({{"alice", "s3cret"}, {"key", "val:ue"}}));
    a.GET("/probe", [this](Context& c) {
      ++auth_probe_calls;
      c.Write(200, "text/plain", "in");
    });
    auto& none = engine.NewGroup("/none", http_server::BasicAuthGate({}));
    none.GET("/probe", [](Context& c) { c.Write(200, "text/plain", "in"); });
    EXPECT_FALSE(engine.Listen("127.0.0.1:0"));
    engine.Start();
  }
  // The body runs before the members are destroyed, so a handler still waiting in "/block" is let
  // go before the engine is torn down. If a test has set the promise already, the second set_value
  // throws future_error; it is caught because an exception leaving a destructor would end the
  // process.
  ~Server() {
    try {
      release_promise.set_value();
    } catch (const std::future_error&) {
    }
  }
  unsigned short Port() const { return engine.Port(); }
};

// Beast gives an empty string for an absent field, so "" in the tables below means that the header
// is not there.
std::string Header(const Response& r, http::field f) { return std::string(r[f]); }

// Uses a new connection per case and checks status, Location and body together, so a redirect is
// also checked for keeping its query and having an empty body.
TEST(Routing, MethodPathRedirectAndNotFound) {
  Server s;
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string location;
    std::string body;
  };
  // Paths and queries are decoded: "ge%74" finds "/get", and "a+b%21" becomes "a b!". A surplus
  // slash redirects only if the method has a route at the shorter path, so POST "/r/get/" is a
  // 404. GET is answered with 301 and POST with 307, which tells the client to repeat the method
  // and body.
  const Case cases[] = {
      {http::verb::get, "/r/get?q=a+b%21", 200, "", "get:a b!"},
      {http::verb::get, "/r/ge%74", 200, "", "get:"},
      {http::verb::post, "/r/post", 200, "", "payload"},
      {http::verb::get, "/r/post", 404, "", "404 page not found"},  // a GET on a POST route
      {http::verb::put, "/r/post", 404, "", "404 page not found"},
      {http::verb::head, "/r/get", 404, "", ""},
      {http::verb::get, "/nowhere", 404, "", "404 page not found"},
      {http::verb::get, "/r/get/", 301, "/r/get", ""},
      {http::verb::get, "/r/get/?q=1", 301, "/r/get?q=1", ""},
      {http::verb::post, "/r/post/", 307, "/r/post", ""},
      {http::verb::post, "/r/get/", 404, "", "404 page not found"},
      {http::verb::get, "/a/probe/", 301, "/a/probe", ""},  // redirected before authentication
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Client client(s.Port());
    auto res = client.Send(c.method, c.target, {}, c.method == http::verb::post ? "payload" : "");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(Header(res, http::field::location), c.location);
    // A response to HEAD carries no body, so there is nothing to compare.
    if (c.method != http::verb::head) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
  // The redirect for "/a/probe/" has to come from the router alone, without running the handler
  // behind the gate.
  EXPECT_EQ(s.auth_probe_calls, 0);
}

// Each case gives the decoded body it expects, so compressed and plain answers are held to the
// same text.
TEST(Gzip, CompressesOnlyWhenTheRequestAllowsIt) {
  Server s;
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    bool compressed;
    unsigned status;
    std::string body;
  };
  // Besides requests that do not accept gzip, these stay plain: connection upgrades, event
  // streams, images (also with a query behind the name) and empty bodies. The short 404 text is
  // compressed, so a small answer alone is no reason to skip it.
  const Case cases[] = {
      {"/r/big", {{"Accept-Encoding", "gzip, deflate"}}, true, 200, kBig},
      {"/r/big", {{"Accept-Encoding", "deflate, br"}}, false, 200, kBig},
      {"/r/big", {}, false, 200, kBig},
      {"/r/big", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false, 200, kBig},
      {"/r/big", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}, false, 200, kBig},
      {"/r/img.png", {{"Accept-Encoding", "gzip"}}, false, 200, kBig},
      {"/r/img.jpg?x=1", {{"Accept-Encoding", "gzip"}}, false, 200, kBig},
      {"/nowhere", {{"Accept-Encoding", "gzip"}}, true, 404, "404 page not found"},
      {"/r/empty", {{"Accept-Encoding", "gzip"}}, false, 200, ""},
      {"/r/throw", {{"Accept-Encoding", "gzip"}}, false, 500, ""},
      {"/a/probe", {{"Accept-Encoding", "gzip"}}, false, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
    // The "/r/throw" case prints a report on stderr; capturing it keeps the test output readable.
    // The text itself is checked in the Recovery test.
    testing::internal::CaptureStderr();
    auto res = Fetch(s.Port(), http::verb::get, c.target, c.headers);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.compressed) {
      EXPECT_EQ(Header(res, http::field::content_encoding), "gzip");
      // Tells caches that the answer depends on this request header, so a gzip body is not
      // replayed to a client that cannot read it.
      EXPECT_EQ(Header(res, http::field::vary), "Accept-Encoding");
      EXPECT_EQ(Gunzip(res.body()), c.body);
      // Only the large body has to shrink, from 6690 bytes to under 3345. The 404 text is 18
      // bytes, as much as a gzip header and trailer take by themselves.
      if (c.body.size() > 1000) {
        EXPECT_LT(res.body().size(), c.body.size() / 2);
      }
    } else {
      EXPECT_EQ(res.count(http::field::content_encoding), 0u);
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

// Runs with and without the middleware, and expects the same 500 and the same report both times:
// the engine has to contain the exception even if no recovery was installed.
TEST(Recovery, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  for (bool middleware : {true, false}) {
    SCOPED_TRACE(middleware ? "recovery middleware" : "no middleware at all");
    Server s({}, middleware);
    Client client(s.Port());
    testing::internal::CaptureStderr();
    auto failed = client.Send(http::verb::get, "/r/throw");
    // Taken as soon as the answer has arrived, so the report has to be written before the response
    // is sent.
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_EQ(failed.body(), "");
    EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
    EXPECT_NE(report.find("GET /r/throw"), std::string::npos) << report;
    EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
    // The same keep-alive connection, and a fresh one, are still served.
    EXPECT_EQ(client.Send(http::verb::get, "/r/get?q=again").body(), "get:again");
    EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/r/get").result_int(), 200);
  }
}

// Goes through the limits with one server under default options; its last request shows that none
// of the refusals stopped it from serving.
TEST(Limits, BodyHeaderAndSyntax) {
  Server s;
  // 1 << 20 is 1048576 bytes, exactly the largest body accepted here. The next block adds a single
  // byte and expects 413.
  std::string mib(1 << 20, 'x');
  {
    auto res = Fetch(s.Port(), http::verb::post, "/r/post", {}, mib);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body().size(), mib.size());
  }
  {
    Client client(s.Port());
    // The client is kept in a variable, unlike with Fetch, so that the test can also see the
    // connection being closed after the refusal.
    auto res = client.Send(http::verb::post, "/r/post", {}, mib + "y");
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
  }
  {
    // No length announced: the limit still holds while the chunks arrive.
    Client client(s.Port());
    client.WriteRaw("POST /r/post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk holds 65536 bytes, announced in hexadecimal as "10000". Sixteen of them reach the
    // 1 MiB limit exactly and the seventeenth exceeds it, so twenty are enough.
    std::string chunk(64 << 10, 'z');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // The server may refuse and stop reading while the client is still sending. A failed write
    // then ends the loop instead of throwing, and the answer is read afterwards.
    beast::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i)
      net::write(client.Stream().socket(), net::buffer(std::string(size_line) + chunk + "\r\n"), ec);
    EXPECT_EQ(client.Read().result_int(), 413);
  }
  {
    auto res = Fetch(s.Port(), http::verb::get, "/r/get", {{"X-Padding", std::string(10 << 10, 'p')}});
    EXPECT_EQ(res.result_int(), 431);
  }
  for (const std::string& line : std::vector<std::string>{"a:b\r\n", "a:\r\n", "a: \r\n", "X-A: b\r\n c\r\n", "X-A: " + std::string(100, 'b') + "\r\n"}) {
    // Many short lines count against the header limit as much as one long one.
    SCOPED_TRACE(line.size());
    std::string head = "GET /r/get HTTP/1.1\r\nHost: x\r\n";
    // Adds at least 204800 bytes of header lines whatever their length; with the five bytes of
    // "a:b" and its line end that makes 40960 lines.
    for (std::size_t n = 0; n < (200u << 10); n += line.size()) head += line;
    Client client(s.Port());
    client.WriteRaw(head + "\r\n");
    EXPECT_EQ(client.Read().result_int(), 431);
  }
  {
    Client client(s.Port());
    client.WriteRaw("NOT AN HTTP REQUEST\r\n\r\n");
    EXPECT_EQ(client.Read().result_int(), 400);
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
  }
  // After all the refused requests a normal one on a new connection must still succeed.
  EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/r/get").result_int(), 200);
}

// The three numbered requests share one connection, and each answer must echo its own number.
// After that, "Connection: close" must still be answered before the connection ends.
TEST(Connections, KeepAliveCloseAndContinue) {
  Server s;
  Client client(s.Port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Send(http::verb::get, "/r/get?q=" + std::to_string(i)).body(),
                                        "get:" + std::to_string(i));
  auto last = client.Send(http::verb::get, "/r/get", {{"Connection", "close"}});
  EXPECT_EQ(last.result_int(), 200);
  EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));

  // A client that waits for "100 Continue" before it sends its body.
  Client waiting(s.Port());
  // Only the head is sent. The interim 100 is read as a response of its own, and the final 200
  // follows once the five bytes of the body have gone out.
  waiting.WriteRaw("POST /r/post HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(waiting.Read().result_int(), 100);
  waiting.WriteRaw("hello");
  auto res = waiting.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello");
}

// Four clients stall at different points: before the first byte, inside the head, inside the body,
// and between two requests. All are connected before the first check, so their time-outs run side
// by side.
TEST(Connections, SlowAndIdleClientsAreCutOff) {
  ServerOptions opt;
  // Short enough to keep the test quick, and far below the five seconds that each check allows for
  // the close.
  opt.read_timeout = std::chrono::milliseconds(300);
  opt.idle_timeout = std::chrono::milliseconds(300);
  Server s(opt);
  Client silent(s.Port());  // connects and never sends a byte
  Client trickle(s.Port());
  trickle.WriteRaw("GET /r/get HTTP/1.1\r\nHost: x\r\n");  // never finishes the head
  Client slow_body(s.Port());
  slow_body.WriteRaw("POST /r/post HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  Client idle(s.Port());
  EXPECT_EQ(idle.Send(http::verb::get, "/r/get").result_int(), 200);

  EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(trickle.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(slow_body.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(5)));
  EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/r/get").result_int(), 200);
}

// With one I/O thread, one worker and one place in the queue, each state can be reached on
// purpose: worker busy, queue full, request refused.
TEST(Workers, BlockedHandlersNeverStallTheIoThread) {
  ServerOptions opt;
  opt.io_threads = 1;
  opt.worker_threads = 1;
  opt.max_queued = 1;
  Server s(opt);
  // Fetch blocks until its answer arrives, so this request needs a thread of its own;
  // launch::async makes sure that it starts now and not at get().
  auto blocked = std::async(std::launch::async, [&] { return Fetch(s.Port(), http::verb::get, "/r/block"); });
  // Without this wait the next request could get the worker first, and the queue would not fill as
  // the test needs.
  s.block_entered.get_future().wait();
  // The only worker is held: a second routed request waits in the queue ...
  auto queued = std::async(std::launch::async, [&] { return Fetch(s.Port(), http::verb::get, "/r/get?q=q"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Nothing signals that a request was queued, so the count is polled; the deadline keeps a
  // failure from hanging the test.
  while (s.engine.QueuedWork() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The steps below mean nothing unless the queue is full, so the test stops here if it is not.
  ASSERT_EQ(s.engine.QueuedWork(), 1u);
  // ... a third finds the queue full, and the single I/O thread still answers at once.
  EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/r/get").result_int(), 503);
  // An unknown path is answered even with the worker and the queue both taken: a 404 may not
  // depend on a free worker.
  EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/nowhere").result_int(), 404);
  // A request its group's gate refuses needs no worker at all.
  EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/a/probe").result_int(), 401);
  // The worker now finishes "/block" and can take the queued request, which must have kept its
  // place and gets its normal answer.
  s.release_promise.set_value();
  EXPECT_EQ(blocked.get().body(), "released");
  EXPECT_EQ(queued.get().body(), "get:q");
}

// The refused headers are mostly near misses of a valid one, so a check that compares only a part
// of it would let them in.
TEST(BasicAuth, WholeHeaderMustMatchAnAccount) {
  Server s;
  using http_server::Base64Encode;
  struct Case {
    std::string authorization;  // "" : no header
    unsigned status;
  };
  // "alice:s3cre" is a mere beginning of the right password, and "key:val" is what would be left
  // of "key:val:ue" if it were cut at the second colon. The scheme must be "Basic" in exactly this
  // case, followed by one space.
  const Case cases[] = {
      {"", 401},
      {"Basic " + Base64Encode("alice:s3cret"), 200},
      {"Basic " + Base64Encode("key:val:ue"), 200},  // a password may hold a colon
      {"basic " + Base64Encode("alice:s3cret"), 401},
      {"Basic  " + Base64Encode("alice:s3cret"), 401},
      {"Basic " + Base64Encode("alice:wrong"), 401},
      {"Basic " + Base64Encode("alice:s3cre"), 401},
      {"Basic " + Base64Encode("key:val"), 401},
      {"Basic " + Base64Encode(":"), 401},
      {"Bearer " + Base64Encode("alice:s3cret"), 401},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    std::map<std::string, std::string> headers;
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    auto res = Fetch(s.Port(), http::verb::get, "/a/probe", headers);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(Header(res, http::field::www_authenticate), "Basic realm=\"Authorization Required\"");
      EXPECT_EQ(res.body(), "");
    } else {
      ++admitted;
      EXPECT_EQ(res.body(), "in");
    }
  }
  // Two cases are admitted, and the handler must have run just as often: refused requests never
  // get to it.
  EXPECT_EQ(s.auth_probe_calls, admitted);

  // No account at all: nobody is admitted, not even with empty credentials.
  for (const std::string& cred : {std::string(), "Basic " + Base64Encode(":")}) {
    std::map<std::string, std::string> headers;
    if (!cred.empty()) headers["Authorization"] = cred;
    EXPECT_EQ(Fetch(s.Port(), http::verb::get, "/none/probe", headers).result_int(), 401);
  }
}

// Covers what a mount can do: take requests ahead of the routes, answer them later from another
// thread, and take over a connection on upgrade.
TEST(Mounts, PrefixBeforeRoutesAsyncReplyAndUpgrade) {
  Engine engine;
  // A route for the very path that the mount also covers. Had the route won, the client would read
  // "route" instead of "from mount".
  engine.NewGroup("/mnt").GET("/x", [](Context& c) { c.Write(200, "text/plain", "route"); });
  engine.NewGroup("/r").GET("/get", [](Context& c) { c.Write(200, "text/plain", "get"); });
  // These carry the reply object and the upgrade target from the engine's thread to the test
  // thread, and their futures make the test wait for each callback.
  std::promise<http_server::Reply> got_reply;
  std::promise<std::string> got_upgrade;
  std::shared_ptr<beast::tcp_stream> upgraded;
  http_server::Mount mount;
  mount.prefix = "/mnt/";
  // Returns without answering; the reply is moved out and called later. The promise can be set
  // once, so only one plain request may reach this mount.
  mount.on_request = [&](http_server::HttpRequest&& req, http_server::Reply reply) {
    EXPECT_EQ(req.target(), "/mnt/x");
    got_reply.set_value(std::move(reply));
  };
  // The callback receives the stream itself and moves it into a pointer outside the lambda. If it
  // stayed a local, the socket would close when the callback returns, and the client could not go
  // on using it.
  mount.on_upgrade = [&](beast::tcp_stream&& stream, http_server::HttpRequest&& req, http_server::ConnectionTicket) {
    upgraded = std::make_shared<beast::tcp_stream>(std::move(stream));
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The mount writes the 101 itself here, straight to the socket, before it reports the upgrade
    // to the test.
    net::write(upgraded->socket(), net::buffer(answer));
    got_upgrade.set_value(std::string(req.target()));
  };
  engine.AddMount(mount);
  ASSERT_FALSE(engine.Listen("127.0.0.1:0"));
  engine.Start();

  // Two pipelined requests: the second is read only after the mount has answered the first.
  Client client(engine.Port());
  client.WriteRaw("GET /mnt/x HTTP/1.1\r\nHost: x\r\n\r\nGET /r/get HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = got_reply.get_future().get();
  // The reply is called on a thread unrelated to the engine, through a copy. The join makes both
  // calls happen before the test reads anything.
  std::thread([reply] {
    http_server::HttpResponse res;
    res.result(200);
    res.body() = "from mount";
    reply(std::move(res));
    reply(http_server::HttpResponse{});  // a second call is ignored
  }).join();
  EXPECT_EQ(client.Read().body(), "from mount");
  // If the second call of the reply had sent its empty response, it would be read here in place of
  // "get".
  EXPECT_EQ(client.Read().body(), "get");

  Client ws(engine.Port());
  ws.WriteRaw(
      "GET /mnt/ws?EIO=4 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(got_upgrade.get_future().get(), "/mnt/ws?EIO=4");
  EXPECT_EQ(ws.Read().result_int(), 101);
  // The callbacks refer to locals declared after the engine, which are destroyed before it, so the
  // engine is stopped while they still exist.
  engine.Stop();
}

TEST(DebugLog, OneLinePerRequestOnlyInDebugMode) {
  for (bool debug : {true, false}) {
    ServerOptions opt;
    opt.debug_log = debug;
    Server s(opt);
    // The capture starts after the server is up, so start-up output is left out and the quiet mode
    // can be held to an empty string.
    testing::internal::CaptureStdout();
    Fetch(s.Port(), http::verb::get, "/r/get?q=1");
    Fetch(s.Port(), http::verb::post, "/nowhere");
    std::string out = testing::internal::GetCapturedStdout();
    if (debug) {
      EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
      // The method is padded to eight columns: GET gets five spaces and POST four. The target is
      // logged with its query, in quotes.
      EXPECT_NE(out.find("GET     \"/r/get?q=1\""), std::string::npos) << out;
      EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
      EXPECT_NE(out.find("POST    \"/nowhere\""), std::string::npos) << out;
      EXPECT_NE(out.find("ms |"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// Listen returns an error instead of throwing, so a true value means that the address could not be
// used.
TEST(Listen, Addresses) {
  Engine a;
  // Binding is enough to hold the port; the engine need not be started for b to fail on it.
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  Engine b;
  EXPECT_TRUE(b.Listen(taken));
  // One address for each way to fail: no port at all, a port above 65535, a service name where a
  // number is needed, and a host that cannot be resolved, since the "invalid" domain is reserved
  // for that.
  for (const char* bad : {"nonsense", "127.0.0.1:99999", "127.0.0.1:http", "no.such.host.invalid:0"}) {
    Engine c;
    EXPECT_TRUE(c.Listen(bad)) << bad;
  }
  // An empty host serves every interface, loopback included.
  Engine any;
  // An empty group prefix puts the route at "/ping" itself.
  any.NewGroup("").GET("/ping", [](Context& c) { c.Write(200, "text/plain", "pong"); });
  ASSERT_FALSE(any.Listen(":0"));
  any.Start();
  EXPECT_EQ(Fetch(any.Port(), http::verb::get, "/ping").body(), "pong");
}

// A global because a signal handler is a plain function and its lambda may capture nothing, so it
// cannot reach the test's locals.
std::atomic<int> g_sigint{0};

TEST(Server, ListenFailureIsLoggedAndRaisesSigint) {
  Engine holder;
  ASSERT_FALSE(holder.Listen("127.0.0.1:0"));
  auto old = std::signal(SIGINT, [](int) { ++g_sigint; });
  configs::Conf().webhost = "127.0.0.1";
  configs::Conf().webport = holder.Port();
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "debug");
    g_sigint = 0;
    bool listened = false;
    http_server::Server::Options options;
    options.release = release;
    options.on_listening = [&](Engine&) { listened = true; };
    http_server::Server server(std::move(options));
    server.Routes().NewGroup("/t").POST("/route", [](Context&) {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.Start());  // the port is taken
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = out + testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_sigint, 1);
    EXPECT_FALSE(listened);
    EXPECT_NE(log.find("http addr: 127.0.0.1:" + std::to_string(holder.Port())), std::string::npos) << log;
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
    EXPECT_EQ(out.find("POST    /t/route") != std::string::npos, !release) << out;
    server.Stop();  // a server that never served stops as well
  }
  std::signal(SIGINT, old);
}

}  // namespace
