// Wake-up calls: stored by extension and wake-up id, converted time, script always started.
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pms_time.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using Json = nlohmann::json;

// Neither converter reports a failure: text not in the exact expected layout, or naming a day or
// hour that doesn't exist, gives a fixed year-one value. Seconds are cut off rather than rounded,
// so 07:30:59 becomes 07:30.
TEST(PmsTime, Conversions) {
  struct Case {
    std::string in, wake, pms_from_log;
  };
  const Case cases[] = {
      {"2024/03/05T07:30:59", "2024-03-05 07:30", ""},
      {"2024/02/29T23:59:00", "2024-02-29 23:59", ""},
      {"2023/02/29T07:30:00", "0001-01-01 00:00", ""},  // no such day
      {"2024/3/5T07:30:00", "0001-01-01 00:00", ""},
      {"2024/03/05 07:30:00", "0001-01-01 00:00", ""},
      {"2024/03/05T24:00:00", "0001-01-01 00:00", ""},
      {"", "0001-01-01 00:00", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PmsTimeToWakeTime(c.in), c.wake) << c.in;
  EXPECT_EQ(CallLogTimeToPms("2024-03-05 14:07:09"), "2024/03/05T14:07:09");
  EXPECT_EQ(CallLogTimeToPms("2024-03-05T14:07:09"), "0001/01/01T00:00:00");
  EXPECT_EQ(CallLogTimeToPms(""), "0001/01/01T00:00:00");
  EXPECT_EQ(AtoiOrZero("184"), 184);
  EXPECT_EQ(AtoiOrZero("-3"), -3);
  // The whole string has to be a number, so "12s" gives 0, where plain atoi would give 12.
  EXPECT_EQ(AtoiOrZero("12s"), 0);
  EXPECT_EQ(AtoiOrZero(""), 0);
}

class WakeupTest : public pmstest::PmsTest {
 protected:
  // Builds a complete request body, so a test varies just the action word, the id or the time.
  Json Wake(const std::string& action, const std::string& uid, const std::string& time = "2024/03/05T07:30:00") {
    return {{"action", "WAKE"}, {"hotel_id", "H1"},  {"extension_id", "101"},
            {"wake_action", action}, {"wake_uid", uid}, {"wake_time", time}};
  }
  std::vector<mysql::Row> WakeRows() {
    return testdb::Rows("select * from t_wake_up_call order by wake_uid");
  }
  // Every request starts the script on a thread of its own; wait for all of them.
  void ExpectScriptRuns(std::size_t n) {
    // Waits for n recorded runs before comparing, since the handler can answer before its script
    // thread has run. Each run must carry the script name alone, without arguments.
    auto runs = WaitRecorded(n);
    EXPECT_EQ(runs, std::vector<pmstest::Argv>(n, {"set_wakeup_call_pms.sh"}));
  }
};

TEST_F(WakeupTest, SetInsertsOnceThenUpdates) {
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "w1")), Ok());
  auto rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["hotel_id"], "H1");
  EXPECT_EQ(rows[0]["exten"], "101");
  EXPECT_EQ(rows[0]["call_date_time"], "2024-03-05 07:30");
  EXPECT_EQ(rows[0]["wake_action"], "S");
  EXPECT_EQ(rows[0]["wake_time"], "2024/03/05T07:30:00");
  EXPECT_EQ(rows[0]["smdr_status"], "0");
  EXPECT_NE(rows[0]["action_date"], "");

  // Moves the status away from its initial "0", so the check after the second call proves that
  // setting the same id again resets it.
  testdb::Exec("update t_wake_up_call set smdr_status='1'");
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "w1", "2024/03/06T06:15:00")), Ok());
  rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["call_date_time"], "2024-03-06 06:15");
  EXPECT_EQ(rows[0]["smdr_status"], "0");

  // A cancellation keeps the row, marked "C".
  EXPECT_EQ(Call(pmslinkWakeup, Wake("C", "w1", "garbage")), Ok());
  // The unparsable time doesn't stop the cancellation: the existing row is updated and takes the
  // year-one value as its call time.
  rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["wake_action"], "C");
  EXPECT_EQ(rows[0]["call_date_time"], "0001-01-01 00:00");
  ExpectScriptRuns(3);
}

TEST_F(WakeupTest, NothingStoredForUnknownCancelOrOtherWords) {
  EXPECT_EQ(Call(pmslinkWakeup, Wake("C", "never-set")), Ok());
  // Action words are case-sensitive, so "s" isn't taken for "S" and stores nothing, yet the call
  // still answers Ok and starts the script.
  EXPECT_EQ(Call(pmslinkWakeup, Wake("s", "lower")), Ok());
  EXPECT_EQ(Call(pmslinkWakeup, Wake("X", "other")), Ok());
  EXPECT_TRUE(WakeRows().empty());
  ExpectScriptRuns(3);
}

TEST_F(WakeupTest, BodyErrorsAndWrongAction) {
  Json wrong = Wake("S", "w1");
  wrong["action"] = "wake";
  EXPECT_EQ(Call(pmslinkWakeup, wrong), Err("Action error"));
  // Here wake_uid is a number instead of a string. The answer is a 400 with some other message,
  // which keeps a malformed body apart from a wrong action.
  auto bad = Call(pmslinkWakeup, std::string(R"({"action":"WAKE","wake_uid":7})"));
  EXPECT_EQ(bad["code"], 400);
  EXPECT_NE(bad["message"], "Action error");
  EXPECT_TRUE(WakeRows().empty());
  // Both refusals come before any side effect, so neither a row nor a script run may exist.
  EXPECT_TRUE(Recorded().empty());
}

}  // namespace
