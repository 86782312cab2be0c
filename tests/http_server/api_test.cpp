// The response envelope, the accounts loaders and the "/pbx" group over a real server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ami/ami.h"
#include "api/admin/admin.h"
#include "api/admin/auth/auth.h"
#include "api/admin/clicktodial/clicktodial.h"
#include "api/response.h"
#include "http_server/basic_auth.h"
#include "http_server/gzip.h"
#include "http_server/recovery.h"
#include "httpclient/httpclient.h"
#include "test_client.h"

namespace {

using namespace testing_http;
namespace fs = std::filesystem;

// Builds a bare HTTP/1.1 POST (11 is Beast's number for 1.1). Each caller keeps it in a local
// declared before the Context, so the request outlives the Context made from it.
http_server::HttpRequest Request() {
  http_server::HttpRequest req{http::verb::post, "/pbx/x", 11};
  return req;
}

TEST(Envelope, SuccessKeyOrderDefaultDataAndEscaping) {
  struct Case {
    nlohmann::ordered_json data;
    // False picks the Success overload without data. The data member then stays a null json and is
    // not used, so the expected "data":{} has to come from the overload itself.
    bool given;
    std::string body;
  };
  // ordered_json keeps insertion order. Since zeta goes in before alpha, an envelope that sorted
  // its keys would not match the expected string.
  nlohmann::ordered_json ordered;
  ordered["zeta"] = "1";
  ordered["alpha"] = "2";
  const Case cases[] = {
      {{}, false, R"({"code":0,"message":"OK","data":{}})"},
      {ordered, true, R"({"code":0,"message":"OK","data":{"zeta":"1","alpha":"2"}})"},
      {{{"description", "success"}}, true, R"({"code":0,"message":"OK","data":{"description":"success"}})"},
      {{{"name", "<b>Tom & \"Jerry\"</b>"}}, true,
       R"({"code":0,"message":"OK","data":{"name":"\u003cb\u003eTom \u0026 \"Jerry\"\u003c/b\u003e"}})"},
      {{{"s", "a\xe2\x80\xa8z"}}, true, R"({"code":0,"message":"OK","data":{"s":"a\u2028z"}})"},
      {{{"s", "bad \xff byte"}}, true, "{\"code\":0,\"message\":\"OK\",\"data\":{\"s\":\"bad \xef\xbf\xbd byte\"}}"},
      {nlohmann::ordered_json::array({1, "x"}), true, R"({"code":0,"message":"OK","data":[1,"x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = Request();
    http_server::Context ctx(req);
    if (c.given) api::kResponse.Success(ctx, c.data);
    else api::kResponse.Success(ctx);
    EXPECT_EQ(ctx.response.result_int(), 200);
    EXPECT_EQ(ctx.response[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(ctx.response.body(), c.body);
  }
}

// A named function because the test below looks for "Fail" and "api_test.cpp:" in the log as the
// place of the call. Renaming it or moving it to another file breaks those checks.
void Fail(http_server::Context& ctx) { api::kResponse.Error(ctx, 1, "room <101> & co"); }

TEST(Envelope, ErrorCarriesCodeMessageNullDataAndLogsTheCaller) {
  auto req = Request();
  http_server::Context ctx(req);
  // Both streams are captured and joined, so the test does not depend on which one the logger
  // writes to. GoogleTest allows one capture per stream at a time, so each must be collected
  // before another starts.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Fail(ctx);
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.response.result_int(), 200);
  EXPECT_EQ(ctx.response[http::field::content_type], "application/json; charset=utf-8");
  // A failure still answers HTTP 200: the code field tells it apart, and data is null rather than
  // {}. The body has the message escaped, while the log must have it as it was passed.
  EXPECT_EQ(ctx.response.body(), R"({"code":1,"message":"room \u003c101\u003e \u0026 co","data":null})");
  EXPECT_NE(log.find("room <101> & co"), std::string::npos) << log;
  EXPECT_NE(log.find("Fail"), std::string::npos) << log;
  EXPECT_NE(log.find("api_test.cpp:"), std::string::npos) << log;
}

// A private PBX root with the integration settings file, and the accounts loaded from it.
class Accounts : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, and TearDown deletes the tree so that no settings file is left for
    // the next test.
    root_ = fs::temp_directory_path() / ("velmora-http-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "etc/asterisk");
    setenv("VELMORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Opening the stream truncates the file, so each call replaces the earlier settings. The stream
  // is a temporary that closes at the end of the statement, so the text is on disk before a
  // following LoadAll reads it.
  void Settings(const std::string& general) {
    std::ofstream(root_ / "etc/asterisk/corvana.conf") << "[general]\n" << general;
  }
  // Loads accounts_ afresh (the three loaders); returns what they logged.
  std::string LoadAll() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Assigning a new table drops what an earlier case loaded, and also any account a test put in
    // with Add.
    accounts_ = auth::Accounts::Load();
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }
  fs::path root_;
  auth::Accounts accounts_;
};

TEST_F(Accounts, LoadersFillTheTable) {
  struct Case {
    std::string settings;
    std::map<std::string, std::string> accounts;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::string kNoUser = "not set username or password";
  const std::string kNoVtiger = "not set vtigerBasicAuth or vtigerApiKey";
  const std::string kNoZoho = "not set zohoBasicAuthUser or zohoBasicAuthPWD";
  // In the last case each loader finds only half a pair: pms has an empty password, vt has no
  // password, and the Zoho password has no user. An empty value counts as not set, so the table
  // stays empty and all three messages appear.
  const Case cases[] = {
      {"username=pms\npassword=p1\nvtigerBasicAuthUser=vt\nvtigerBasicAuthPWD=p2\n"
       "vtigerApiKey=k\nvtigerApiKeyValue=v\nzohoBasicAuthUser=zo\nzohoBasicAuthPWD=p3\n",
       {{"pms", "p1"}, {"vt", "p2"}, {"k", "v"}, {"zo", "p3"}},
       {},
       {kNoUser, kNoVtiger, kNoZoho}},
      // The same name twice: the later loader's password replaces the earlier one.
      {"username=same\npassword=first\nvtigerApiKey=k\nvtigerApiKeyValue=v\n"
       "zohoBasicAuthUser=same\nzohoBasicAuthPWD=second\n",
       {{"same", "second"}, {"k", "v"}},
       {},
       {kNoUser, kNoVtiger, kNoZoho}},
      // The API key pair alone is enough for vtiger; no account with an empty name.
      {"username=pms\npassword=p1\nvtigerBasicAuthPWD=orphan\nvtigerApiKey=k\nvtigerApiKeyValue=v\n",
       {{"pms", "p1"}, {"k", "v"}},
       {kNoZoho},
       {kNoUser, kNoVtiger}},
      {"username=pms\npassword=\nvtigerBasicAuthUser=vt\nzohoBasicAuthPWD=p\n", {}, {kNoUser, kNoVtiger, kNoZoho}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Settings(c.settings);
    std::string log = LoadAll();
    // Compares the whole map, so an unexpected extra account fails the case as much as a missing
    // one.
    EXPECT_EQ(accounts_.Passwords(), c.accounts);
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << log;
    for (const auto& line : c.not_logged) EXPECT_EQ(log.find(line), std::string::npos) << log;
  }
}

// Settings is not called, so there is no file to read. The log must name the file, and must not
// give the "not set" messages, which are for a file that was read but lacks the values.
TEST_F(Accounts, MissingFileAddsNothing) {
  std::string log = LoadAll();
  EXPECT_TRUE(accounts_.Empty());
  EXPECT_NE(log.find("corvana.conf"), std::string::npos) << log;
  EXPECT_EQ(log.find("not set"), std::string::npos) << log;
}

// The "/pbx" group as the server builds it, with a probe route added to the group. The
// stores are never reached: the probe route reads neither.
struct PbxServer {
  mysql::Engine db{mysql::DataSource{}};
  // Members are initialized in the order they are declared. This string must exist before Open
  // gets its address, and both db and redis must exist before wakeup_results is built from them.
  // The engine comes after everything its routes are given, so it is destroyed before those
  // objects.
  std::string redis_err;
  redis::ClientPtr redis = redis::Open("127.0.0.1", "1", "", &redis_err);
  charpmslink::WakeupResults wakeup_results{db, *redis};
  http_server::SignInGuard guard;
  // What the application hands the routes: no AMI session, an idle relay engine.
  ami::ActionLink ami;
  httpclient::Engine requests{httpclient::Engine::Options{}};
  charpmslink::LinkState pms_link;
  clicktodial::Limits call_limits;
  http_server::Engine engine;
  // Atomic because the handler runs on the engine's threads while the test thread reads the count.
  std::atomic<int> probe_calls{0};
  explicit PbxServer(const auth::Accounts& accounts) {
    engine.Use(http_server::Gzip());
    engine.Use(http_server::Recovery());
    auto& group =
        admin::AddRouter(engine, {db, wakeup_results, pms_link, accounts, guard, false, ami, requests, call_limits});
    // The route is added to the group that AddRouter returns, so requests for it pass the same
    // account check as the real routes. The handler captures this, so the object must stay where
    // it was built.
    group.GET("/probe", [this](http_server::Context& c) {
      ++probe_calls;
      api::kResponse.Success(c);
    });
    // Listen returns an error value, so false means success. Port 0 lets the system pick a free
    // port, which the tests then read from Port().
    EXPECT_FALSE(engine.Listen("127.0.0.1:0"));
    engine.Start();
  }
};

// The scheme is sent exactly as given, so that a case can try "basic" in lower case. The caller
// joins name and password with a colon; ":" alone is sent as "Og==".
std::map<std::string, std::string> BasicHeader(const std::string& scheme, const std::string& user_pass) {
  return {{"Authorization", scheme + " " + http_server::Base64Encode(user_pass)}};
}

TEST_F(Accounts, PbxGroupChecksTheAccounts) {
  // The Zoho pair uses the name pms again, so its password replaces pw. The table ends up with pms
  // and zohopw, plus apikey and apivalue, and pms counts as a Zoho account in the cases below.
  Settings(
      "username=pms\npassword=pw\nvtigerApiKey=apikey\nvtigerApiKeyValue=apivalue\n"
      "zohoBasicAuthUser=pms\nzohoBasicAuthPWD=zohopw\n");
  LoadAll();
  accounts_.Add("api", "apipw");  // an API account, which opens every route
  PbxServer s(accounts_);
  auto port = s.engine.Port();
  struct Case {
    http::verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  // The check-in row with the lower-case scheme carries a correct name and password, yet expects
  // 401. The same pair sent with "Basic" to the probe is recognized and gets 403.
  const Case cases[] = {
      {http::verb::post, "/pbx/zoho/gettoken", {}, 401},
      {http::verb::post, "/pbx/char-pmslink/checkin", BasicHeader("basic", "pms:zohopw"), 401},
      {http::verb::get, "/pbx/vtiger/lookup", BasicHeader("Basic", "pms:pw"), 401},  // replaced by Zoho's
      {http::verb::get, "/pbx/probe", BasicHeader("Basic", "pms:pw"), 401},
      // The Zoho and vtiger accounts open their own routes only.
      {http::verb::get, "/pbx/probe", BasicHeader("Basic", "pms:zohopw"), 403},
      {http::verb::get, "/pbx/probe", BasicHeader("Basic", "apikey:apivalue"), 403},
      {http::verb::get, "/pbx/probe", BasicHeader("Basic", "api:apipw"), 200},
      {http::verb::get, "/pbx/char-pmslink/checkin", {}, 404},  // GET on a POST route, no auth asked
      {http::verb::get, "/pbx/unknown", {}, 404},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Fetch(port, c.method, c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(res[http::field::www_authenticate], "Basic realm=\"Authorization Required\"");
      EXPECT_EQ(res.body(), "");
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body(), "404 page not found");
    }
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "403 this account does not open this route");
    }
    if (c.status == 200) {
      ++admitted;
      EXPECT_EQ(res.body(), R"({"code":0,"message":"OK","data":{}})");
    }
  }
  // Only admitted requests may have run the handler. A refusal sent after the handler had already
  // run would pass the status checks but fail here.
  EXPECT_EQ(s.probe_calls, admitted);
}

TEST_F(Accounts, NoAccountStartsAnywayAndRefusesEverything) {
  // The file exists but holds none of the account keys, so the loaders add nothing.
  Settings("enable=1\n");
  LoadAll();
  // LoadAll has already ended its own capture, so this one holds just what is logged while the
  // server is being built.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PbxServer s(accounts_);
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("no API account is configured"), std::string::npos) << log;
  // The second header decodes to an empty name and an empty password. It must be refused like a
  // request with no header, not matched against the empty table.
  for (const auto& headers : {std::map<std::string, std::string>{}, BasicHeader("Basic", ":")}) {
    EXPECT_EQ(Fetch(s.engine.Port(), http::verb::get, "/pbx/probe", headers).result_int(), 401);
  }
  EXPECT_EQ(s.probe_calls, 0);
}

}  // namespace
