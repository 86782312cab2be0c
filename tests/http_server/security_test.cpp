// What the server does against hostile clients before any handler: the cross-site marks,
// the request log's redaction, the user name of a Basic header and the per-address limit
// on failed sign-ins (a seeded model test).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "http_server/security.h"

namespace {

using http_server::HttpRequest;

TEST(CrossSite, WhatABrowserMarksAsAnotherSite) {
  struct Case {
    const char* origin;     // nullptr: no header
    const char* fetch_site; // nullptr: no header
    const char* host;
    bool cross;
  };
  const Case cases[] = {
      {nullptr, nullptr, "127.0.0.1:8080", false},  // curl, the PMS, the CRMs
      {"http://127.0.0.1:8080", nullptr, "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false},
      {nullptr, "none", "127.0.0.1:8080", false},  // typed into the address bar
      {"HTTP://PBX.Hotel:80", nullptr, "pbx.hotel", false},
      {"http://pbx.hotel", nullptr, "pbx.hotel:80", false},
      {"https://pbx.hotel", nullptr, "pbx.hotel:443", false},
      {"http://[::1]:8080", nullptr, "[::1]:8080", false},
      {"http://127.0.0.2:8080", nullptr, "127.0.0.1:8080", true},
      {"http://127.0.0.1:9090", nullptr, "127.0.0.1:8080", true},  // another port
      {"http://127.0.0.1", nullptr, "127.0.0.1:8080", true},
      // A Host without a port is the default port of the Origin's scheme (the server cannot
      // tell the scheme from the head); a browser marks http against https as cross-site.
      {"https://pbx.hotel", nullptr, "pbx.hotel", false},
      {"https://pbx.hotel", "cross-site", "pbx.hotel", true},
      {"https://pbx.hotel:8443", nullptr, "pbx.hotel", true},
      {"null", nullptr, "127.0.0.1:8080", true},          // a sandboxed or file page
      {"http://127.0.0.1:8080/x", nullptr, "127.0.0.1:8080", true},
      {"ftp://127.0.0.1:8080", nullptr, "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", nullptr, nullptr, true},  // nothing to compare with
      {"", nullptr, "127.0.0.1:8080", true},
      {nullptr, "cross-site", "127.0.0.1:8080", true},
      {nullptr, "Same-Site", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "cross-site", "127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    if (c.origin) req.set(boost::beast::http::field::origin, c.origin);
    if (c.fetch_site) req.set("Sec-Fetch-Site", c.fetch_site);
    if (c.host) req.set(boost::beast::http::field::host, c.host);
    EXPECT_EQ(http_server::CrossSite(req), c.cross)
        << (c.origin ? c.origin : "-") << " " << (c.fetch_site ? c.fetch_site : "-") << " " << (c.host ? c.host : "-");
  }
}

TEST(RedactTarget, SecretsAndTheReceiversQueryNeverReachTheLog) {
  const std::pair<const char*, const char*> cases[] = {
      {"/pbx/status", "/pbx/status"},
      {"/pbx/vtiger/lookup?phone_number=1", "/pbx/vtiger/lookup?phone_number=1"},
      {"/x?password=p&a=1", "/x?password=***&a=1"},
      {"/x?a=1&TOKEN=t&b", "/x?a=1&TOKEN=***&b"},
      {"/x?authtoken=t", "/x?authtoken=***"},
      {"/x?client_secret=s&api_key=k&access_token=a", "/x?client_secret=***&api_key=***&access_token=***"},
      {"/x?auth%74oken=t", "/x?auth%74oken=***"},
      {"/x?key", "/x?key"},  // a name without a value shows nothing secret
      {"/x?keyboard=1", "/x?keyboard=1"},
      {"/pbx/zoho/clicktodial?tonumber=1&extension=2&authtoken=t", "/pbx/zoho/clicktodial?***"},
      {"/pbx/zoho/clicktodial/?a=b", "/pbx/zoho/clicktodial/?***"},
      {"/x?", "/x?"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http_server::RedactTarget(in), out) << in;
}

TEST(BasicUser, TheNameOfABasicHeader) {
  EXPECT_EQ(http_server::BasicUser("Basic cG1zOnNlY3JldA=="), "pms");  // pms:secret
  EXPECT_EQ(http_server::BasicUser("Basic Zm9v"), "foo");             // no colon
  EXPECT_EQ(http_server::BasicUser("Basic OnNlY3JldA=="), "");        // :secret
  EXPECT_EQ(http_server::BasicUser("Bearer cG1zOnNlY3JldA=="), "");
  EXPECT_EQ(http_server::BasicUser("Basic !!!"), "");
  EXPECT_EQ(http_server::BasicUser(""), "");
}

// Random attempts from a few addresses at random times against a plain model: every failure
// of an address that is not blocked is remembered; one that makes ten within the last minute
// blocks the address for a minute, and nothing before it counts afterwards.
TEST(SignInGuard, BlocksAfterTenFailuresWithinAMinuteForAMinute) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  http_server::SignInGuard::Options o;
  o.clock = [&now] { return now; };
  o.log = false;
  http_server::SignInGuard guard(o);

  struct Model {
    std::vector<Clock::time_point> failures;  // since the last block
    Clock::time_point blocked_until{};
  };
  std::map<std::string, Model> model;
  const std::string addresses[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
  for (int step = 0; step < 20000; ++step) {
    // Mostly quick bursts, now and then a pause of up to two minutes.
    now += std::chrono::milliseconds(rng() % 10 == 0 ? rng() % 120000 : rng() % 3000);
    const std::string& a = addresses[rng() % 3];
    Model& m = model[a];
    bool blocked = now < m.blocked_until;
    ASSERT_EQ(guard.Blocked(a), blocked) << "step " << step << " address " << a;
    if (blocked || rng() % 4 == 0) continue;  // refused, or a right password
    guard.Failed(a, "user", "/pbx/x");
    m.failures.push_back(now);
    std::size_t recent = 0;
    for (auto t : m.failures) recent += now - t < std::chrono::seconds(60) ? 1 : 0;
    if (recent >= 10) {
      m.blocked_until = now + std::chrono::seconds(60);
      m.failures.clear();
    }
  }
}

}  // namespace
