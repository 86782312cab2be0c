// Shared set-up of the PMS link tests: a private database with the development schema, a
// private PBX root holding the recording stubs of the scripts, and helpers to call a
// handler with a body and read what the stubs recorded. The wake-up results' Redis is a
// closed port: these tests keep results out (every read of them fails and is logged, and
// a collection goes on without them), so no other test's results reach them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/context.h"
#include "storage/redis/redis.h"
#include "test_db.h"

namespace pmstest {

using Argv = std::vector<std::string>;

class PmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::InstallPrivateDatabase();
    testdb::TruncateAll();
    std::string err;
    redis_ = redis::Open("127.0.0.1", "1", "", &err);
    ASSERT_TRUE(redis_);
    results_ = std::make_unique<charpmslink::WakeupResults>(testdb::Engine(), *redis_);
    char dir[] = "/tmp/pms-root-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    std::string install = std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/pbx_scripts/install.sh '" + root_ + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    ::setenv("VELMORA_ROOT", root_.c_str(), 1);
    ::setenv("VELMORA_STUB_LOG", (root_ + "/argv.log").c_str(), 1);
    testdb::Exec("insert into t_dial_plan (id, name) values (1, 'DialPlanHotel1'), (2, 'DialPlanHotel2'), "
                 "(3, 'DialPlanHotel3')");
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Calls a handler with the body; returns the parsed answer.
  template <class Handler>
  nlohmann::json Call(Handler handler, const std::string& body) {
    http_server::HttpRequest req;
    req.method(boost::beast::http::verb::post);
    req.target("/pbx/char-pmslink/x");
    req.body() = body;
    http_server::Context ctx(req);
    handler(ctx, Stores());
    // The answer is in hand here, as if written to the client.
    if (ctx.on_delivered) ctx.on_delivered(true);
    last_body_ = ctx.response.body();
    EXPECT_EQ(ctx.response.result_int(), 200u);
    auto j = nlohmann::json::parse(last_body_, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << last_body_;
    return j;
  }
  template <class Handler>
  nlohmann::json Call(Handler handler, const nlohmann::json& body) {
    return Call(handler, body.dump());
  }

  // Every recorded run of a stub so far, in order.
  std::vector<Argv> Recorded() const {
    std::vector<Argv> out;
    std::ifstream in(root_ + "/argv.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line)["argv"].get<Argv>());
    return out;
  }
  // Waits (bounded) until at least n runs are recorded; for scripts started on a thread.
  std::vector<Argv> WaitRecorded(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto got = Recorded();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = Recorded();
    }
    return got;
  }

  static nlohmann::json Ok() { return {{"code", 0}, {"message", "OK"}, {"data", {{"description", "success"}}}}; }
  static nlohmann::json Err(const std::string& msg) {
    return {{"code", 400}, {"message", msg}, {"data", nullptr}};
  }

  charpmslink::Stores Stores() { return {testdb::Engine(), *results_, state_}; }

  std::string root_;
  std::string last_body_;
  redis::ClientPtr redis_;
  std::unique_ptr<charpmslink::WakeupResults> results_;
  // The link's locks and pending batches, one per test: what one test left pending is not
  // the next one's.
  charpmslink::LinkState state_;
};

inline const Argv kGenPjsip{"gen_pjsip_conf", "pjsip"};
inline const Argv kReload{"asterisk", "-rx", "core reload"};

}  // namespace pmstest
