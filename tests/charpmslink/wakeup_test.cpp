// Wake-up calls: stored by extension and wake-up id, converted time, script always started.
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pms_time.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using Json = nlohmann::json;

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
  // Seconds are cut off, not rounded: 07:30:59 becomes 07:30. A text that is not a real date and
  // time in exactly this layout, such as 29 February 2023, a one-digit month or hour 24, gives the
  // year-one value instead of an error.
  for (const auto& c : cases) EXPECT_EQ(PmsTimeToWakeTime(c.in), c.wake) << c.in;
  EXPECT_EQ(CallLogTimeToPms("2024-03-05 14:07:09"), "2024/03/05T14:07:09");
  // The call-log form needs a space between date and time; with a "T" there, or with no text at
  // all, the year-one value comes back.
  EXPECT_EQ(CallLogTimeToPms("2024-03-05T14:07:09"), "0001/01/01T00:00:00");
  EXPECT_EQ(CallLogTimeToPms(""), "0001/01/01T00:00:00");
  EXPECT_EQ(AtoiOrZero("184"), 184);
  EXPECT_EQ(AtoiOrZero("-3"), -3);
  // The whole string has to be a number: "12s" gives 0, not the 12 that atoi() would return.
  EXPECT_EQ(AtoiOrZero("12s"), 0);
  EXPECT_EQ(AtoiOrZero(""), 0);
}

class WakeupTest : public pmstest::PmsTest {
 protected:
  // Adds room 101 of hotel H1, the pair that Wake() puts into its requests; the refusals of 9997
  // and of H2 are measured against this row.
  void SetUp() override {
    PmsTest::SetUp();
    testdb::Exec("insert into t_pms_hmobile_room (hotel_id, extension_id) values ('H1', '101')");
  }
  // The default time lies in the past, which a set request may not have, so the tests that expect
  // a set to succeed pass a time of their own. A cancellation is accepted with it.
  Json Wake(const std::string& action, const std::string& uid, const std::string& time = "2024/03/05T07:30:00") {
    return {{"action", "WAKE"}, {"hotel_id", "H1"},  {"extension_id", "101"},
            {"wake_action", action}, {"wake_uid", uid}, {"wake_time", time}};
  }
  std::vector<mysql::Row> WakeRows() {
    return testdb::Rows("select * from t_wake_up_call order by wake_uid");
  }
  // Every request starts the script on a thread of its own; wait for all of them.
  void ExpectScriptRuns(std::size_t n) {
    // Checks the number of runs and their arguments together: n recordings, each holding the
    // script name alone.
    auto runs = WaitRecorded(n);
    EXPECT_EQ(runs, std::vector<pmstest::Argv>(n, {"set_wakeup_call_pms.sh"}));
  }
};

TEST_F(WakeupTest, SetInsertsOnceThenUpdates) {
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "w1", "2999/03/05T07:30:00")), Ok());
  auto rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["hotel_id"], "H1");
  EXPECT_EQ(rows[0]["exten"], "101");
  EXPECT_EQ(rows[0]["call_date_time"], "2999-03-05 07:30");
  EXPECT_EQ(rows[0]["wake_action"], "S");
  EXPECT_EQ(rows[0]["wake_time"], "2999/03/05T07:30:00");
  EXPECT_EQ(rows[0]["smdr_status"], "0");
  EXPECT_NE(rows[0]["action_date"], "");

  // Marks the row by hand, so that the 0 expected below proves that setting the same wake_uid
  // again resets the status.
  testdb::Exec("update t_wake_up_call set smdr_status='1'");
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "w1", "2999/03/06T06:15:00")), Ok());
  rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["call_date_time"], "2999-03-06 06:15");
  EXPECT_EQ(rows[0]["smdr_status"], "0");

  // A cancellation keeps the row, marked "C".
  EXPECT_EQ(Call(pmslinkWakeup, Wake("C", "w1", "garbage")), Ok());
  // An unreadable time does not stop a cancellation; it is stored in converted form as year one.
  rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["wake_action"], "C");
  EXPECT_EQ(rows[0]["call_date_time"], "0001-01-01 00:00");
  ExpectScriptRuns(3);
}

TEST_F(WakeupTest, NothingStoredForUnknownCancelOrRefusedRequests) {
  EXPECT_EQ(Call(pmslinkWakeup, Wake("C", "never-set")), Ok());
  ExpectScriptRuns(1);
  const std::string future = "2999/03/05T07:30:00";
  EXPECT_EQ(Call(pmslinkWakeup, Wake("s", "lower", future)), Err("wake_action: \"s\" is neither S (set) nor C (cancel)"));
  EXPECT_EQ(Call(pmslinkWakeup, Wake("X", "other", future)), Err("wake_action: \"X\" is neither S (set) nor C (cancel)"));
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "past", "2024/03/05T07:30:00")),
            Err("wake_time: 2024/03/05T07:30:00 is in the past"));
  Json not_room = Wake("S", "w9", future);
  not_room["extension_id"] = "9997";
  EXPECT_EQ(Call(pmslinkWakeup, not_room), Err("extension_id 9997 is not a room"));
  Json other_hotel = Wake("S", "w9", future);
  other_hotel["hotel_id"] = "H2";
  EXPECT_EQ(Call(pmslinkWakeup, other_hotel), Err("extension_id 101 is not a room of hotel_id H2"));
  // A minute's grace: a time just gone is still taken.
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "now", PmsTimeFromNow(-30))), Ok());
  // Only "now" is there: the unknown cancellation and the refused requests above left no row.
  EXPECT_EQ(WakeRows().size(), 1u);
  // A wake-up call the PBX did not take is not kept.
  ::setenv("VELMORA_STUB_EXIT", "3", 1);
  EXPECT_EQ(Call(pmslinkWakeup, Wake("S", "w2", future)), Err("/etc/scripts/set_wakeup_call_pms.sh failed: exit status 3"));
  // The cancellation fails along with the script, so the stored row must still say "S" afterwards.
  EXPECT_EQ(Call(pmslinkWakeup, Wake("C", "now", future))["code"], 400);
  ::unsetenv("VELMORA_STUB_EXIT");
  auto rows = WakeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["wake_action"], "S");
}

TEST_F(WakeupTest, BodyErrorsAndWrongAction) {
  Json wrong = Wake("S", "w1");
  wrong["action"] = "wake";
  EXPECT_EQ(Call(pmslinkWakeup, wrong), Err("Action error"));
  // This body has a number as wake_uid and lacks the other fields; it must fail with 400 and a
  // message other than the one for a wrong action.
  auto bad = Call(pmslinkWakeup, std::string(R"({"action":"WAKE","wake_uid":7})"));
  EXPECT_EQ(bad["code"], 400);
  EXPECT_NE(bad["message"], "Action error");
  EXPECT_TRUE(WakeRows().empty());
  EXPECT_TRUE(Recorded().empty());
}

}  // namespace
