// The database stopped while velmora runs: requests answer error envelopes, and once the
// server is back the very next request works, on fresh connections, without a restart.
// Runs alone (RUN_SERIAL): it stops the MariaDB every other test uses.
#include <cstdlib>

#include "api/admin/charpmslink/handlers.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using Json = nlohmann::json;

std::string Services(const std::string& cmd) {
  const char* svc = std::getenv("VELMORA_SERVICES");
  const char* dir = std::getenv("VELMORA_TEST_SERVICES_DIR");
  if (!svc || !dir) return "";
  return std::string("'") + svc + "' " + cmd + " '" + dir + "' >/dev/null 2>&1";
}

// Starts the server again whatever the test's outcome.
struct Restarter {
  bool stopped = false;
  void Stop() {
    ASSERT_EQ(std::system(Services("mysql-stop").c_str()), 0);
    stopped = true;
  }
  void Start() {
    ASSERT_EQ(std::system(Services("mysql-start").c_str()), 0);
    stopped = false;
  }
  ~Restarter() {
    if (stopped) std::system(Services("mysql-start").c_str());
  }
};

class RestartTest : public pmstest::PmsTest {};

TEST_F(RestartTest, ErrorsWhileDownThenRecoversWithoutRestart) {
  ASSERT_NE(Services("x"), "") << "VELMORA_SERVICES / VELMORA_TEST_SERVICES_DIR not set";
  testdb::Exec("insert into t_pms_hmobile_room (hotel_id, extension_id, smdr_status) values ('H1', '101', '1')");
  const Json dnd{{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"active", true}};
  const Json smdr{{"action", "GET_SMDR"}, {"hotel_id", "H1"}};
  // Fill the pool with connections that the restart will kill.
  EXPECT_EQ(Call(pmslinkDND, dnd), Ok());
  EXPECT_EQ(Call(pmslinkGetSMDR, smdr)["code"], 0);

  Restarter server;
  server.Stop();
  for (int i = 0; i < 3; ++i) {
    for (const auto& answer : {Call(pmslinkDND, dnd), Call(pmslinkGetSMDR, smdr)}) {
      EXPECT_EQ(answer["code"], 400) << answer;
      EXPECT_NE(answer["message"].get<std::string>(), "");
      EXPECT_TRUE(answer["data"].is_null());
    }
  }
  server.Start();

  EXPECT_EQ(Call(pmslinkDND, Json{{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "101"},
                                  {"active", false}}),
            Ok());
  EXPECT_EQ(testdb::Scalar("select dnd from t_pms_hmobile_room"), "0");
  auto collected = Call(pmslinkGetSMDR, smdr);
  EXPECT_EQ(collected["code"], 0) << collected;
  EXPECT_EQ(collected["SMDR"].size(), 1u);
}

}  // namespace
