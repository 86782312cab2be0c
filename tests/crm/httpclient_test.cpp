// Outgoing HTTP: the pure helpers, the blocking Perform, the feed engine (concurrency, cap,
// time limit) and the two feed requests against the fake CRM.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "cpu_time.h"
#include "crm_test_support.h"
#include "fake_crm_process.h"
#include "httpclient/httpclient.h"

namespace {

using crmtest::FakeCrm;
using crmtest::PbxRoot;
using crmtest::Slot;
using namespace std::chrono_literals;

TEST(HttpClientText, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-api-key", "X-Api-Key"}, {"X-API-KEY", "X-Api-Key"}, {"apikey", "Apikey"},
      {"accept-encoding", "Accept-Encoding"}, {"-x--y", "-X--Y"}, {"x_api_key", "X_api_key"},
      {"bad name", "bad name"},  // not a header token: left as written
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(httpclient::CanonicalHeaderKey(in), want) << in;
}

TEST(HttpClientText, QueryEscapeKeepsOnlyUnreserved) {
  const std::pair<const char*, const char*> cases[] = {
      {"+4930 123", "%2B4930%20123"},
      {"A&B=C#D", "A%26B%3DC%23D"},
      {"2026-01-02 03:04:05", "2026-01-02%2003%3A04%3A05"},
      {"Müller", "M%C3%BCller"},
      {"a.b_c~d-e", "a.b_c~d-e"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(httpclient::QueryEscape(in), want) << in;
}

TEST(HttpClientText, ToValidUtf8ReplacesBrokenSequences) {
  EXPECT_EQ(httpclient::ToValidUtf8("plain {\"a\":1}"), "plain {\"a\":1}");
  EXPECT_EQ(httpclient::ToValidUtf8("M\xC3\xBCller \xF0\x9F\x98\x80"), "M\xC3\xBCller \xF0\x9F\x98\x80");
  EXPECT_EQ(httpclient::ToValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(httpclient::ToValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  EXPECT_EQ(httpclient::ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(httpclient::ToValidUtf8("end\xE2\x82"), "end\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST(HttpClientText, RedactAndValidUrl) {
  EXPECT_EQ(httpclient::Redact("x secret y secret", {"secret", ""}), "x *** y ***");
  EXPECT_TRUE(httpclient::ValidUrl("http://127.0.0.1:1/a?b=c"));
  EXPECT_TRUE(httpclient::ValidUrl("https://crm.example.com/x"));
  EXPECT_FALSE(httpclient::ValidUrl("ftp://crm.example.com/x"));
  EXPECT_FALSE(httpclient::ValidUrl("file:///etc/passwd"));
  EXPECT_FALSE(httpclient::ValidUrl("not a url"));
  EXPECT_FALSE(httpclient::ValidUrl(""));
}

class HttpClientFake : public ::testing::Test {
 protected:
  FakeCrm crm;
  httpclient::Engine engine{httpclient::Engine::Options{}};
};

TEST_F(HttpClientFake, PerformReportsStatusLineBodyAndHeaders) {
  crm.Configure({{"status", 401}, {"reason", "Unauthorized"}, {"body", "denied"}});
  httpclient::Request req;
  req.url = crm.Url() + "/p?x=1";
  req.basic_auth = true;
  req.user = "u";
  req.password = "p:w";
  auto r = httpclient::Perform(engine, req);
  EXPECT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.status, "401 Unauthorized");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, "denied");
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(FakeCrm::Header(got[0], "Authorization"), "Basic dTpwOnc=");  // base64("u:p:w")
}

TEST_F(HttpClientFake, PerformFailsOnRefusedConnectionAndRejectsHeaderInjection) {
  httpclient::Request req;
  req.url = "http://127.0.0.1:1/";
  auto r = httpclient::Perform(engine, req);
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.got_status);

  req.url = crm.Url() + "/x";
  req.headers = {{"X-Key", "v\r\nX-Injected: 1"}};
  r = httpclient::Perform(engine, req);
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.got_status);
  EXPECT_EQ(crm.Requests().size(), 0u);
}

TEST_F(HttpClientFake, EngineRunsManyInFlightCapsAndTimesOut) {
  // A black-holed CRM: every request hangs until the engine's total limit ends it.
  crm.Configure({{"mode", "never"}});
  httpclient::Engine engine({.max_pending = 5, .timeout_ms = 1500});
  std::atomic<int> finished{0}, timed_out{0};
  for (int i = 0; i < 5; ++i) {
    bool queued = engine.Submit(
        [&, i]() -> std::optional<httpclient::Request> {
          httpclient::Request req;
          req.url = crm.Url() + "/hold?i=" + std::to_string(i);
          return req;
        },
        [&](httpclient::Result r) {
          if (!r.got_status && !r.Ok()) ++timed_out;
          ++finished;
        });
    EXPECT_TRUE(queued);
  }
  // All five reach the CRM at once: none waits for another to end.
  EXPECT_EQ(crm.Wait(5, 10).size(), 5u);
  // The sixth is beyond the cap and dropped.
  EXPECT_FALSE(engine.Submit([] { return std::optional<httpclient::Request>(); }, [](httpclient::Result) {}));
  for (int i = 0; i < 100 && finished < 5; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(timed_out.load(), 5);
  EXPECT_EQ(engine.Pending(), 0u);
  // Room again once they have ended.
  Slot<bool> done;
  EXPECT_TRUE(engine.Submit([] { return std::optional<httpclient::Request>(); }, [](httpclient::Result) {}));
}

TEST_F(HttpClientFake, EngineSlotsQueueTheRestWithinTheirTimeLimit) {
  // Two slots, four requests to a black-holed CRM: two go out at once, the other two wait
  // for a slot and run out of time there, counted from their submit, not from a free slot.
  crm.Configure({{"mode", "never"}});
  httpclient::Engine engine({.max_pending = 10, .timeout_ms = 1500, .max_in_flight = 2});
  std::atomic<int> finished{0};
  std::vector<std::string> errors(4);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(engine.Submit(
        [&, i]() -> std::optional<httpclient::Request> {
          httpclient::Request req;
          req.url = crm.Url() + "/hold?i=" + std::to_string(i);
          return req;
        },
        [&, i](httpclient::Result r) {
          errors[i] = r.got_status ? "answered" : r.error;
          ++finished;
        }));
  }
  EXPECT_EQ(crm.Wait(2, 10).size(), 2u);
  for (int i = 0; i < 100 && finished < 4; ++i) std::this_thread::sleep_for(100ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(finished.load(), 4);
  EXPECT_LT(took, 2900ms) << "the waiting requests got a fresh time limit when a slot freed";
  EXPECT_EQ(crm.Requests().size(), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(errors[i].find("timed out"), std::string::npos) << i << ": " << errors[i];
  EXPECT_EQ(engine.Pending(), 0u);
}

TEST_F(HttpClientFake, EngineRecoversFromConnectionsTheServerDrops) {
  // The CRM closes every connection right after its answer, unannounced: each kept-alive
  // connection dies while idle, and new ones reuse the descriptor numbers of the dead. The
  // engine must neither wait on a stale registration nor spin on the closed sockets.
  crm.Configure({{"drop", true}});
  httpclient::Engine engine({.max_pending = 100, .timeout_ms = 4000, .max_in_flight = 4});
  std::atomic<int> finished{0}, ok{0};
  auto submit = [&](int i) {
    return engine.Submit(
        [&, i]() -> std::optional<httpclient::Request> {
          httpclient::Request req;
          req.url = crm.Url() + "/drop?i=" + std::to_string(i);
          return req;
        },
        [&](httpclient::Result r) {
          if (r.Ok() && r.status == "200 OK") ++ok;
          ++finished;
        });
  };
  // One at a time, so that every request finds the last one's connection closed, then
  // bursts that share a few connections.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(submit(i));
    for (int w = 0; w < 1000 && finished <= i; ++w) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);  // the close reaches the idle connection
  }
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(submit(100 + round * 12 + i));
    for (int w = 0; w < 1000 && finished < 20 + (round + 1) * 12; ++w) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(finished.load(), 80);
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "a request waited for its time limit";
  EXPECT_EQ(engine.Pending(), 0u);
  // Idle now, with closed connections behind it: the engine sleeps instead of being woken
  // again and again by sockets it no longer watches.
  double cpu0 = cputime::Threads("velmora-crm");
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cputime::Threads("velmora-crm") - cpu0, 0.2) << "the engine spins while idle";
}

TEST_F(HttpClientFake, EngineRunsOneKeysRequestsInTurnAndKeysSideBySide) {
  // Every answer takes 100 ms. Four requests each of three calls, submitted round-robin:
  // the first of every call goes out at once, each next one only after its call's previous
  // one was answered. A call whose first request fails outright still sends the next.
  crm.Configure({{"delay", 0.1}});
  httpclient::Engine engine({.max_pending = 100, .timeout_ms = 5000});
  auto submit = [&](const std::string& url, const std::string& key) {
    return engine.Submit(
        [url]() -> std::optional<httpclient::Request> {
          httpclient::Request req;
          req.url = url;
          return req;
        },
        [](httpclient::Result) {}, key);
  };
  ASSERT_TRUE(submit("http://127.0.0.1:1/refused", "d"));
  ASSERT_TRUE(submit(crm.Url() + "/k?call=d&n=1", "d"));
  for (int n = 0; n < 4; ++n) {
    for (const char* call : {"a", "b", "c"}) {
      ASSERT_TRUE(submit(crm.Url() + "/k?call=" + call + "&n=" + std::to_string(n), call));
    }
  }
  auto got = crm.Wait(13, 10);
  ASSERT_EQ(got.size(), 13u);
  std::map<std::string, std::string> order;  // call -> its n values in arrival order
  std::set<std::string> first_three;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto params = FakeCrm::Params(got[i]);
    order[params[0].second] += params[1].second;
    if (i < 4 && params[0].second != "d") first_three.insert(params[0].second + params[1].second);
  }
  EXPECT_EQ(order, (std::map<std::string, std::string>{{"a", "0123"}, {"b", "0123"}, {"c", "0123"}, {"d", "1"}}));
  EXPECT_EQ(first_three, (std::set<std::string>{"a0", "b0", "c0"})) << "calls wait for each other";
  for (int i = 0; i < 100 && engine.Pending() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine.Pending(), 0u);
}

TEST_F(HttpClientFake, EngineGivesAHeldRequestItsWholeTimeLimit) {
  // Answers take 200 ms, the limit is 350 ms: the third request of a call waits 400 ms
  // behind the other two, yet its limit only starts when its turn comes.
  crm.Configure({{"delay", 0.2}});
  httpclient::Engine engine({.max_pending = 10, .timeout_ms = 350});
  std::atomic<int> ok{0}, finished{0};
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(engine.Submit(
        [&, n]() -> std::optional<httpclient::Request> {
          httpclient::Request req;
          req.url = crm.Url() + "/held?n=" + std::to_string(n);
          return req;
        },
        [&](httpclient::Result r) {
          if (r.Ok() && r.status == "200 OK") ++ok;
          ++finished;
        },
        "one-call"));
  }
  for (int i = 0; i < 200 && finished < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ok.load(), 3);
}

TEST_F(HttpClientFake, EngineReportsEveryDroppedRequest) {
  // One slot held by a black-holed CRM, then a burst the cap refuses: the first drop is
  // reported at once, the rest of the burst when the second is over, with its count.
  crm.Configure({{"mode", "never"}});
  httpclient::Engine engine({.max_pending = 1, .timeout_ms = 3000});
  auto hold = [&]() -> std::optional<httpclient::Request> {
    httpclient::Request req;
    req.url = crm.Url() + "/hold";
    return req;
  };
  ASSERT_TRUE(engine.Submit(hold, [](httpclient::Result) {}));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(engine.Submit(hold, [](httpclient::Result) {}));
  std::this_thread::sleep_for(1300ms);
  std::string log = testing::internal::GetCapturedStderr();
  std::regex count(R"(\((\d+) dropped since the last report\))");
  int reported = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it) reported += std::stoi((*it)[1]);
  EXPECT_EQ(reported, 50) << log;
  EXPECT_EQ(engine.Dropped(), 50u);
}

class FeedRequests : public ::testing::Test {
 protected:
  PbxRoot root;
  FakeCrm crm;
  httpclient::Engine engine{httpclient::Engine::Options{}};

  std::optional<std::optional<httpclient::Response>> Run(void (*send)(std::string, httpclient::Done, httpclient::Engine*),
                                                          const std::string& url) {
    Slot<std::optional<httpclient::Response>> slot;
    send(url, [&](std::optional<httpclient::Response> r) { slot.Put(std::move(r)); }, &engine);
    return slot.Take(15s);
  }
};

TEST_F(FeedRequests, ApiKeyGetSendsCanonicalHeaderReadAtSendTime) {
  root.WriteSettings({{"vtigerApiKey", "x-vtiger-api-key"}, {"vtigerApiKeyValue", "k3y"}});
  auto r = Run(&httpclient::ApiKeyGet, crm.Url() + "/cb?event=call_hangup");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body, "ok");
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["target"], "/cb?event=call_hangup");
  EXPECT_EQ(FakeCrm::Header(got[0], "X-Vtiger-Api-Key"), "k3y");
}

TEST_F(FeedRequests, ZohoGetPostsEmptyBodyWithBearerToken) {
  root.WriteSettings({{"zohoAccessToken", "1000.abc"}});
  auto r = Run(&httpclient::ZohoGet, crm.Url() + "/phonebridge/v3/callnotify?type=received");
  ASSERT_TRUE(r && *r);
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["body"], "");
  EXPECT_EQ(FakeCrm::Header(got[0], "Authorization"), "Bearer 1000.abc");
  EXPECT_EQ(FakeCrm::Header(got[0], "Content-Type"), "<absent>");
}

TEST_F(FeedRequests, MissingSecretOrSettingsSendsNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool file;
    void (*send)(std::string, httpclient::Done, httpclient::Engine*);
    const char* log;
  };
  const Case cases[] = {
      {"no api key value", {{"vtigerApiKey", "k"}}, true, &httpclient::ApiKeyGet, "not set ApiKey or ApiKeyValue"},
      {"no api key", {{"vtigerApiKeyValue", "v"}}, true, &httpclient::ApiKeyGet, "not set ApiKey or ApiKeyValue"},
      {"no token", {{"zohoUrl", "x"}}, true, &httpclient::ZohoGet, "not set zohoAccessToken"},
      {"no file", {}, false, &httpclient::ZohoGet, "corvana.conf"},
  };
  for (const auto& c : cases) {
    if (c.file) root.WriteSettings(c.settings);
    else root.RemoveSettings();
    testing::internal::CaptureStderr();
    auto r = Run(c.send, crm.Url() + "/x");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
  }
  EXPECT_EQ(crm.Requests().size(), 0u);
  testing::internal::CaptureStderr();
  auto r = Run(&httpclient::ApiKeyGet, "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("http get url is empty"), std::string::npos);
}

TEST_F(FeedRequests, OnlyTheExactStatusLine200OkCountsAsSuccess) {
  root.WriteSettings({{"zohoAccessToken", "t"}});
  const std::tuple<int, const char*, bool> cases[] = {
      {200, "OK", false}, {200, "Success", true}, {404, "Not Found", true}, {401, "Unauthorized", true}};
  for (const auto& [status, reason, logged] : cases) {
    crm.Configure({{"status", status}, {"reason", reason}, {"body", "answer"}});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto r = Run(&httpclient::ZohoGet, crm.Url() + "/n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = testing::internal::GetCapturedStderr();
    std::string line = std::string("non 200 status from - ") + std::to_string(status) + " " + reason;
    EXPECT_EQ(log.find(line) != std::string::npos, logged) << line << " in " << log;
    // The body is read and shown whatever the status.
    ASSERT_TRUE(r && *r);
    EXPECT_NE(out.find("data = answer"), std::string::npos) << out;
  }
}

TEST_F(FeedRequests, UnreachableCrmIsLoggedAndLost) {
  root.WriteSettings({{"zohoAccessToken", "t"}});
  testing::internal::CaptureStderr();
  auto r = Run(&httpclient::ZohoGet, "http://127.0.0.1:1/n");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_NE(log.find("Error: unable to connect to - "), std::string::npos) << log;
}

// The real limit of the feed engine: a CRM that never answers is given up after 10 s.
TEST_F(FeedRequests, BlackHoledCrmIsGivenUpAfterTenSeconds) {
  root.WriteSettings({{"vtigerApiKey", "k"}, {"vtigerApiKeyValue", "v"}});
  crm.Configure({{"mode", "never"}});
  Slot<std::optional<httpclient::Response>> slot;
  auto start = std::chrono::steady_clock::now();
  httpclient::ApiKeyGet(crm.Url() + "/never", [&](std::optional<httpclient::Response> r) { slot.Put(std::move(r)); },
                        &engine);
  auto r = slot.Take(20s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << "never given up";
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(waited, 9s);
}

}  // namespace
