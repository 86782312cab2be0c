// The CRM endpoints of the HTTP API, called with a request context: what reaches the fake
// CRM, what the caller gets back, and that no secret leaks to the trace or the log.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "api/admin/vtiger/vtiger.h"
#include "api/admin/zoho/zoho.h"
#include "crm_test_support.h"
#include "fake_crm_process.h"
#include "httpclient/httpclient.h"

namespace {

using crmtest::FakeCrm;
using crmtest::PbxRoot;
using Params = std::vector<std::pair<std::string, std::string>>;

// What one call to an endpoint left behind: the parsed body, and whatever was written to stdout
// and stderr between the start of the handler and its answer.
struct Answer {
  nlohmann::json envelope;  // null when the body is empty
  std::string out, log;
};

// Runs one handler on a hand-made context and returns once it has answered, at once or later from
// another thread. HTTP status 200 is expected even for failures, since the endpoints report those
// through the envelope's code. A body that is not JSON makes the parse throw, which fails the
// test.
Answer Call(void (*handler)(httpclient::Engine&, http_server::Context&), const std::string& target, const char* method = "GET") {
  http_server::HttpRequest req;
  req.method_string(method);
  req.target(target);
  http_server::Context ctx(req);
  // The endpoints answer later, from the request engine's thread.
  auto later = std::make_shared<std::promise<http_server::HttpResponse>>();
  // The shared pointer keeps the promise alive for as long as a copy of the reply may still set
  // it. A promise takes one value, so a second answer would throw.
  ctx.make_reply = [later] {
    return http_server::Reply([later](http_server::HttpResponse&& res) { later->set_value(std::move(res)); });
  };
  // The relay's engine, as the application hands one to the routes; it outlives the answer.
  httpclient::Engine requests(httpclient::Engine::Options{});
  // gtest allows one capture per stream at a time, so both must be ended below before the next
  // Call. That is why nothing between here and there returns early.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  handler(requests, ctx);
  // A handler that answered directly has already filled ctx.response. Otherwise the promise holds
  // the answer, even if it arrived before get_future was called.
  if (ctx.Deferred()) {
    auto answer = later->get_future();
    if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      ctx.response = answer.get();
    } else {
      // Not fatal, so that the captures are still ended and their text still reaches the caller.
      ADD_FAILURE() << "no deferred answer within 20 s";
    }
  }
  Answer a;
  a.out = testing::internal::GetCapturedStdout();
  a.log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.response.result_int(), 200u);
  if (!ctx.response.body().empty()) a.envelope = nlohmann::json::parse(ctx.response.body());
  return a;
}

// Each test gets its own root and its own fake CRM. SetUp needs both, because the settings must
// name the address the fake is listening on.
class VtigerLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The /vt prefix lets the tests see that a path in vtigerUrl is kept in front of the lookup
    // path.
    root.WriteSettings({{"vtigerUrl", crm.Url() + "/vt"}, {"vtigerBasicAuthUser", "admin"},
                        {"vtigerBasicAuthPWD", "pa55"}});
  }
  PbxRoot root;
  FakeCrm crm;
};

TEST_F(VtigerLookup, RelaysThePhoneNumberAndTheAnswerText) {
  // The number is decoded from the caller's query and must be encoded again for the CRM's. In the
  // third case a%26value%3Dx becomes a&value=x, which pasted in raw would split into value=a and a
  // second value=x. A missing number is still looked up, as an empty value.
  const std::pair<const char*, const char*> cases[] = {
      {"/pbx/vtiger/lookup?id=7&phone_number=4930", "4930"},
      {"/pbx/vtiger/lookup?phone_number=%2B4930%20123", "+4930 123"},
      {"/pbx/vtiger/lookup?phone_number=a%26value%3Dx", "a&value=x"},
      {"/pbx/vtiger/lookup", ""},
  };
  crm.Configure({{"body", "{\"success\":true,\"result\":[{\"id\":\"12x1\"}]}"}});
  // The fake's record grows over the whole loop, so call n waits for n requests and checks the
  // last one.
  std::size_t n = 0;
  for (const auto& [target, phone] : cases) {
    Answer a = Call(&vtiger::contactsInfo, target);
    auto got = crm.Wait(++n);
    ASSERT_EQ(got.size(), n) << target;
    EXPECT_EQ(got.back()["method"], "GET");
    EXPECT_EQ(got.back()["path"], "/vt/restapi/v1/vtiger/default/lookup");
    EXPECT_EQ(FakeCrm::Params(got.back()), (Params{{"type", "phone"}, {"value", phone}})) << target;
    EXPECT_EQ(FakeCrm::Header(got.back(), "Authorization"), "Basic YWRtaW46cGE1NQ==");  // admin:pa55
    // The CRM's answer is relayed as a string, not as nested JSON. Comparing the whole object also
    // rules out additional keys.
    EXPECT_EQ(a.envelope, (nlohmann::json{{"code", 0},
                                          {"message", "OK"},
                                          {"data", "{\"success\":true,\"result\":[{\"id\":\"12x1\"}]}"}}))
        << target;
    EXPECT_NE(a.out.find(std::string("contactsInfo ............\nphone_number = ") + phone + "\ngetURL = "),
              std::string::npos) << a.out;
    EXPECT_NE(a.out.find("data = {\"success\":true"), std::string::npos);
    EXPECT_EQ(a.out.find("pa55"), std::string::npos);
  }
}

// An error status from the CRM is still an answer: code stays 0, and a body that is not JSON
// passes through unchanged.
TEST_F(VtigerLookup, CrmErrorAnswersAreRelayedAsData) {
  crm.Configure({{"status", 401}, {"reason", "Unauthorized"}, {"body", "bad credentials"}});
  Answer a = Call(&vtiger::contactsInfo, "/pbx/vtiger/lookup?phone_number=1");
  EXPECT_EQ(a.envelope["code"], 0);
  EXPECT_EQ(a.envelope["data"], "bad credentials");
}

TEST_F(VtigerLookup, FailuresAnswerTheErrorEnvelope) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;  // empty: no settings file
    std::string target;
    const char* message;  // part of the envelope's message
  };
  // The first two cases have a reachable CRM address but must fail before using it. The message
  // for a missing setting names all three keys, whichever one is absent. Port 1 on the loopback
  // address stands for a server that refuses the connection.
  const Case cases[] = {
      {"id not a number", {{"vtigerUrl", crm.Url()}, {"vtigerBasicAuthUser", "u"}, {"vtigerBasicAuthPWD", "pa55"}},
       "/pbx/vtiger/lookup?id=abc&phone_number=1", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"password not set", {{"vtigerUrl", crm.Url()}, {"vtigerBasicAuthUser", "u"}}, "/pbx/vtiger/lookup?phone_number=1",
       "/etc/asterisk/corvana.conf not set vtigerUrl or vtigerBasicAuthUser or vtigerBasicAuthPWD"},
      {"no settings file", {}, "/pbx/vtiger/lookup?phone_number=1", "/etc/asterisk/corvana.conf"},
      {"vtiger unreachable",
       {{"vtigerUrl", "http://127.0.0.1:1"}, {"vtigerBasicAuthUser", "u"}, {"vtigerBasicAuthPWD", "pa55"}},
       "/pbx/vtiger/lookup?phone_number=1", "vtiger lookup: request failed"},
      {"malformed vtigerUrl",
       {{"vtigerUrl", "not a url"}, {"vtigerBasicAuthUser", "u"}, {"vtigerBasicAuthPWD", "pa55"}},
       "/pbx/vtiger/lookup?phone_number=1", "cannot build the request"},
  };
  for (const auto& c : cases) {
    // SetUp has already written a file, so this case has to delete it. The next case's
    // WriteSettings creates it again.
    if (c.settings.empty()) root.RemoveSettings();
    else root.WriteSettings(c.settings);
    Answer a = Call(&vtiger::contactsInfo, c.target);
    // Fatal, because reading the message of a null envelope as a string below would throw.
    ASSERT_FALSE(a.envelope.is_null()) << c.name;
    EXPECT_EQ(a.envelope["code"], 400) << c.name;
    EXPECT_NE(a.envelope["message"].get<std::string>().find(c.message), std::string::npos)
        << c.name << ": " << a.envelope;
    EXPECT_TRUE(a.envelope["data"].is_null()) << c.name;
    EXPECT_EQ(a.envelope.dump().find("pa55"), std::string::npos) << c.name;
    EXPECT_EQ((a.out + a.log).find("pa55"), std::string::npos) << c.name;
  }
  EXPECT_EQ(crm.Requests().size(), 0u);
}

// The client secret contains +, / and =, which need encoding in a query. The fake gives both token
// endpoints the same answer, whose tokens count as secrets too.
class ZohoTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteSettings({{"zohoAuthUrl", crm.Url() + "/accounts"}, {"zohoCode", "DEV-CODE-1"}, {"zohoClientId", "CID"},
                        {"zohoClientSecret", "S3CRET+/="}, {"zohoRefreshToken", "1000.REFRESH"}});
    crm.Configure({{"body", "{\"access_token\":\"1000.ACCESS\",\"refresh_token\":\"1000.NEWREFRESH\"}"}});
  }
  // Nothing of the secrets or of Zoho's answer may appear outside the envelope's data.
  void ExpectNoSecrets(const Answer& a, const std::string& where) {
    // S3CRET is searched without its +/= ending, so a percent-encoded copy is found as well.
    // NEWREFRESH needs its own entry, since 1000.REFRESH is not part of 1000.NEWREFRESH.
    for (const char* s : {"DEV-CODE-1", "S3CRET", "1000.REFRESH", "1000.ACCESS", "NEWREFRESH"}) {
      EXPECT_EQ(a.out.find(s), std::string::npos) << where << " stdout shows " << s;
      EXPECT_EQ(a.log.find(s), std::string::npos) << where << " log shows " << s;
    }
  }
  PbxRoot root;
  FakeCrm crm;
};

TEST_F(ZohoTokens, TokenRequestsRelayZohoAnswer) {
  struct Case {
    void (*handler)(httpclient::Engine&, http_server::Context&);
    const char* label;
    const char* path;
    Params params;
  };
  const Case cases[] = {
      {&zoho::getToken, "getToken", "/accounts/oauth/v3/device/token",
       {{"code", "DEV-CODE-1"}, {"client_id", "CID"}, {"client_secret", "S3CRET+/="}, {"grant_type", "device_token"}}},
      {&zoho::refreshToken, "refreshToken", "/accounts/oauth/v2/token",
       {{"refresh_token", "1000.REFRESH"}, {"client_id", "CID"}, {"client_secret", "S3CRET+/="},
        {"grant_type", "refresh_token"}}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The target is arbitrary: the handler is called directly, with no router in between.
    Answer a = Call(c.handler, "/pbx/zoho/x", "POST");
    auto got = crm.Wait(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back()["method"], "POST");
    EXPECT_EQ(got.back()["path"], c.path);
    // The parameters travel in the query, so the POST has an empty body. The comparison below also
    // fixes their order.
    EXPECT_EQ(got.back()["body"], "");
    EXPECT_EQ(FakeCrm::Params(got.back()), c.params);
    EXPECT_EQ(a.envelope["code"], 0);
    EXPECT_EQ(a.envelope["data"], "{\"access_token\":\"1000.ACCESS\",\"refresh_token\":\"1000.NEWREFRESH\"}");
    // Exact equality: unlike the vtiger trace, this one shows neither the query nor the answer, as
    // both hold secrets.
    EXPECT_EQ(a.out, std::string(c.label) + " ............\ngetURL = " + crm.Url() + c.path + "\n");
    ExpectNoSecrets(a, c.label);
  }
}

TEST_F(ZohoTokens, FailuresAnswerTheErrorEnvelopeWithoutSecrets) {
  // Zoho unreachable: the transport error must not carry the query's secrets either.
  root.WriteSettings({{"zohoAuthUrl", "http://127.0.0.1:1"}, {"zohoCode", "DEV-CODE-1"}, {"zohoClientId", "CID"},
                      {"zohoClientSecret", "S3CRET+/="}, {"zohoRefreshToken", "1000.REFRESH"}});
  for (auto handler : {&zoho::getToken, &zoho::refreshToken}) {
    Answer a = Call(handler, "/pbx/zoho/x", "POST");
    EXPECT_EQ(a.envelope["code"], 400);
    EXPECT_NE(a.envelope["message"].get<std::string>().find("request failed"), std::string::npos);
    EXPECT_NE(a.out.find("发送请求时发生错误: "), std::string::npos) << a.out;
    // ExpectNoSecrets reads only stdout and the log, so the envelope is checked separately.
    EXPECT_EQ(a.envelope.dump().find("S3CRET"), std::string::npos);
    ExpectNoSecrets(a, "unreachable");
  }
  const std::pair<void (*)(httpclient::Engine&, http_server::Context&), const char*> missing[] = {
      {&zoho::getToken, "/etc/asterisk/corvana.conf not set zohoAuthUrl or zohoCode or zohoClientId or zohoClientSecret"},
      {&zoho::refreshToken,
       "/etc/asterisk/corvana.conf not set zohoAuthUrl or zohoRefreshToken or zohoClientId or zohoClientSecret"},
  };
  // Rewriting the file drops both zohoCode and zohoRefreshToken, so each handler lacks the one it
  // needs. The address is the fake's again, so a request sent despite the gap would be counted at
  // the end.
  root.WriteSettings({{"zohoAuthUrl", crm.Url()}, {"zohoClientId", "CID"}, {"zohoClientSecret", "S3CRET"}});
  for (const auto& [handler, message] : missing) {
    Answer a = Call(handler, "/pbx/zoho/x", "POST");
    EXPECT_EQ(a.envelope["code"], 400);
    EXPECT_EQ(a.envelope["message"], message);
    ExpectNoSecrets(a, "missing");
  }
  EXPECT_EQ(crm.Requests().size(), 0u);
}

// The recorder notes method and path and drops the handlers, so nothing is called. Comparing the
// full list catches a missing, additional or reordered route.
TEST(ZohoRoutes, RegisteredInOrderOnTheGroup) {
  struct Recorder : http_server::RouterGroup {
    std::vector<std::string> routes;
    void GET(const std::string& path, http_server::Handler) override { routes.push_back("GET " + path); }
    void POST(const std::string& path, http_server::Handler) override { routes.push_back("POST " + path); }
  } group;
  httpclient::Engine requests(httpclient::Engine::Options{});
  zoho::AddRouter(group, requests);
  EXPECT_EQ(group.routes, (std::vector<std::string>{"POST /zoho/gettoken", "POST /zoho/refresh-token"}));
}

}  // namespace
