// The seven guest-room actions: rows written, commands run (as recorded by the stubs),
// answers, and request values reaching the shell only as single unaltered words.
#include <sys/stat.h>

#include <regex>

#include "api/admin/charpmslink/handlers.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using pmstest::Argv;
using pmstest::kGenPjsip;
using pmstest::kReload;
using Json = nlohmann::json;

// Drives the guest-room handlers through Call and compares the JSON answer, the stored rows and
// the argument lists logged by the script stubs. A typical test seeds a room with AddRoom, may
// fill it by a real check-in with the Guest body, then calls the handler under test and reads the
// result back through Room, PlanOf and Recorded. The stub log keeps growing during a test, so
// several tests delete argv.log just before the step whose runs they compare. Seeds are often the
// opposite of the expected value, so that a column the handler failed to write shows up.
class RoomsTest : public pmstest::PmsTest {
 protected:
  // Seeds an empty room: last action CHKO, the extension number as its name, class of service 1
  // and smdr_status '1', meaning nothing to report. The second insert binds the extension to dial
  // plan 1, so a later PlanOf of "3" or "2" proves that a handler rebound it.
  void AddRoom(const std::string& exten, const std::string& hotel = "H1") {
    testdb::Exec(
        "insert into t_pms_hmobile_room (action, hotel_id, extension_id, extension_name, cos, smdr_status) "
        "values ('CHKO', ?, ?, ?, '1', '1')",
        {hotel, exten, exten});
    testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values (?, 1)", {exten});
  }
  // Looks up by extension alone, without the hotel, so a test should not seed one extension in two
  // hotels. No match gives an empty Row.
  mysql::Row Room(const std::string& exten) {
    auto rows = testdb::Rows("select * from t_pms_hmobile_room where extension_id=?", {exten});
    return rows.empty() ? mysql::Row{} : rows[0];
  }
  std::string PlanOf(const std::string& exten) {
    return testdb::Scalar("select dial_plan_id from t_extension_digital where exten=?", {exten});
  }
  // Matches the whole string, so "2024/03/05T14:07:09" passes while "" or the seeded "old" fails.
  // It checks the digit layout, not whether month or hour are in range.
  static bool IsPmsTime(const std::string& s) {
    return std::regex_match(s, std::regex(R"(\d{4}/\d{2}/\d{2}T\d{2}:\d{2}:\d{2})"));
  }
  // One body serves both CHKI and UPDATE. Its cos "3" selects DialPlanHotel3, which differs from
  // the class and plan that AddRoom sets. The destination_id and active keys are extra here, and
  // the request must still succeed with them.
  static Json Guest(const std::string& action, const std::string& exten) {
    return {{"action", action},   {"hotel_id", "H1"},  {"extension_id", exten}, {"extension_name", "Ann Lee"},
            {"name", "Ann"},      {"surname", "Lee"},  {"language", "EN"},      {"level", "VIP2"},
            {"arrival", "2024/03/05"}, {"departure", "2024/03/09"}, {"cos", "3"}, {"destination_id", "ignored"},
            {"active", true}};
  }
};

TEST_F(RoomsTest, CheckinAndUpdateWriteTheGuestAndBindTheDialPlan) {
  using H = void (*)(http_server::Context&);
  // Check-in and update must have the same effect apart from the action stored in the row, so one
  // body of checks runs for both handlers.
  for (auto [action, handler] : {std::pair<std::string, H>{"CHKI", pmslinkCheckin}, {"UPDATE", pmslinkUpdate}}) {
    SCOPED_TRACE(action);
    testdb::TruncateAll();
    // TruncateAll also clears the dial plans that SetUp inserted, so the one Guest needs is put
    // back before the handler looks it up by name.
    testdb::Exec("insert into t_dial_plan (id, name) values (3, 'DialPlanHotel3')");
    AddRoom("101");
    // Both flags start at 1 so that the "0" checks below prove the handler reset them for the new
    // guest.
    testdb::Exec("update t_pms_hmobile_room set dnd=1, waiting_message=1");
    // Drops the runs of the previous pass. Recorded opens the missing file as an empty stream and
    // returns no runs, so the deletion is harmless on the first pass.
    std::remove((root_ + "/argv.log").c_str());

    EXPECT_EQ(Call(handler, Guest(action, "101")), Ok());
    auto row = Room("101");
    EXPECT_EQ(row["action"], action);
    EXPECT_EQ(row["hotel_id"], "H1");
    EXPECT_EQ(row["extension_name"], "Ann Lee");
    EXPECT_EQ(row["guest_name"], "Ann");
    EXPECT_EQ(row["guest_surname"], "Lee");
    EXPECT_EQ(row["language"], "EN");
    EXPECT_EQ(row["vip_level"], "VIP2");
    EXPECT_EQ(row["arrival_date"], "2024/03/05");
    EXPECT_EQ(row["departure_date"], "2024/03/09");
    EXPECT_EQ(row["cos"], "3");
    EXPECT_EQ(row["dnd"], "0");
    EXPECT_EQ(row["waiting_message"], "0");
    // AddRoom stored '1', so '0' shows that the handler turned the room into news for the next
    // call-record collection.
    EXPECT_EQ(row["smdr_status"], "0");
    EXPECT_TRUE(IsPmsTime(row["action_date"])) << row["action_date"];
    EXPECT_EQ(PlanOf("101"), "3");
    // The comparison is exact: one generation of the configuration, then one reload. The other way
    // round, the reload would read the configuration from before the change.
    EXPECT_EQ(Recorded(), (std::vector<Argv>{kGenPjsip, kReload}));
  }
}

// Only the extension row exists. The class of service comes from the request, so the binding to
// plan 3 does not depend on a room row, and the count of 0 shows that check-in does not create
// one.
TEST_F(RoomsTest, CheckinWithoutRoomRowStillBindsTheDialPlan) {
  testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values ('555', 1)");
  EXPECT_EQ(Call(pmslinkCheckin, Guest("CHKI", "555")), Ok());
  EXPECT_EQ(testdb::Scalar("select count(*) from t_pms_hmobile_room"), "0");
  EXPECT_EQ(PlanOf("555"), "3");
}

TEST_F(RoomsTest, MissingDialPlanFailsWithoutTouchingTheExtension) {
  AddRoom("101");
  Json body = Guest("CHKI", "101");
  // The plan name is "DialPlanHotel" followed by the class of service. SetUp creates 1 to 3, so 9
  // gives DialPlanHotel9, which has no row.
  body["cos"] = "9";
  EXPECT_EQ(Call(pmslinkCheckin, body), Err("dial plan DialPlanHotel9 not found"));
  EXPECT_EQ(PlanOf("101"), "1");
  // The failure comes before the configuration step, so neither the generator nor the reload has
  // run.
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Room("101")["cos"], "9");  // what ran before the failing step stays

  // An omitted class of service looks for "DialPlanHotel" alone.
  EXPECT_EQ(Call(pmslinkCos, Json{{"action", "COS"}, {"extension_id", "101"}}),
            Err("dial plan DialPlanHotel not found"));
}

TEST_F(RoomsTest, CosChangesOnlyActionCosAndDate) {
  AddRoom("101");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  // The check-in left a fresh date and smdr_status '0'. Overwriting both makes the two outcomes
  // distinguishable: the date must change from 'old', while the '1' must survive because COS does
  // not mark the room as news.
  testdb::Exec("update t_pms_hmobile_room set action_date='old', smdr_status='1'");
  std::remove((root_ + "/argv.log").c_str());

  EXPECT_EQ(Call(pmslinkCos, Json{{"action", "COS"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"cos", "2"}}),
            Ok());
  auto row = Room("101");
  EXPECT_EQ(row["action"], "COS");
  EXPECT_EQ(row["cos"], "2");
  EXPECT_TRUE(IsPmsTime(row["action_date"]));
  EXPECT_EQ(row["guest_name"], "Ann");
  EXPECT_EQ(row["smdr_status"], "1");
  EXPECT_EQ(PlanOf("101"), "2");
  EXPECT_EQ(Recorded(), (std::vector<Argv>{kGenPjsip, kReload}));
}

TEST_F(RoomsTest, DndRunsTheScriptFirstAndMarksTheRoomAsNews) {
  struct Case {
    Json active;
    std::string word, dnd;
  };
  // The null case stands for a request without the "active" key, which must act like false.
  for (const auto& c : {Case{true, "on", "1"}, Case{false, "off", "0"}, Case{nullptr, "off", "0"}}) {
    SCOPED_TRACE(c.active.dump());
    testdb::TruncateAll();
    AddRoom("101");
    // Seeds the opposite of the expected flag: for "on" it stores 1-1=0, for the two "off" cases
    // 1-0=1. The check on dnd below can then pass only if the handler wrote the column.
    testdb::Exec("update t_pms_hmobile_room set dnd=1-?", {std::int64_t{c.dnd == "1"}});
    std::remove((root_ + "/argv.log").c_str());
    Json body{{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "101"}};
    if (!c.active.is_null()) body["active"] = c.active;
    EXPECT_EQ(Call(pmslinkDND, body), Ok());
    // Exactly one run is expected: do-not-disturb changes no dial plan, so there is no generation
    // and no reload.
    EXPECT_EQ(Recorded(), (std::vector<Argv>{{"setdnd.sh", "101", c.word}}));
    auto row = Room("101");
    EXPECT_EQ(row["dnd"], c.dnd);
    EXPECT_EQ(row["action"], "DND");
    EXPECT_EQ(row["smdr_status"], "0");
    EXPECT_TRUE(IsPmsTime(row["action_date"]));
  }
}

// WMSG must leave action_date and smdr_status as they were, unlike DND. The body carries no
// hotel_id, so the row has to be found by the extension alone.
TEST_F(RoomsTest, WmsgWritesTheLampAndLeavesDateAndNews) {
  AddRoom("101");
  testdb::Exec("update t_pms_hmobile_room set action_date='2024/01/01T00:00:00'");
  EXPECT_EQ(Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"extension_id", "101"}, {"active", true}}), Ok());
  auto row = Room("101");
  EXPECT_EQ(row["waiting_message"], "1");
  EXPECT_EQ(row["action"], "WMSG");
  EXPECT_EQ(row["action_date"], "2024/01/01T00:00:00");
  EXPECT_EQ(row["smdr_status"], "1");
  EXPECT_EQ(Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"extension_id", "101"}, {"active", false}}), Ok());
  EXPECT_EQ(Room("101")["waiting_message"], "0");
  // The log is not cleared between the two calls, so it holds both runs in request order.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"setwmsg_pms.sh", "set", "101", "on"},
                                           {"setwmsg_pms.sh", "set", "101", "off"}}));
}

// Room 102 is the control: it has a collected charge and a mailbox as well, and both must outlive
// the checkout of 101.
TEST_F(RoomsTest, CheckoutEmptiesTheRoomDropsBilledChargesAndVoicemail) {
  AddRoom("101");
  AddRoom("102");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  testdb::Exec("update t_pms_hmobile_room set dnd=1, waiting_message=1 where extension_id='101'");
  // Collected charges go; the one the PMS has not collected yet stays to be billed.
  testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type, smdr_status) values "
               "('H1','101','bar','1'), ('H1','101','phone','0'), ('H1','102','bar','1')");
  std::string vm = root_ + "/var/spool/asterisk/voicemail/default/";
  // The INBOX subfolder makes the mailbox of 101 non-empty, so the handler has to remove a whole
  // tree and not just an empty directory.
  ASSERT_EQ(std::system(("mkdir -p '" + vm + "101/INBOX' '" + vm + "102'").c_str()), 0);
  std::remove((root_ + "/argv.log").c_str());

  EXPECT_EQ(Call(pmslinkCheckout, Json{{"action", "CHKO"}, {"hotel_id", "H1"}, {"extension_id", "101"}}), Ok());
  auto row = Room("101");
  EXPECT_EQ(row["action"], "CHKO");
  EXPECT_EQ(row["extension_name"], "101");
  EXPECT_EQ(row["guest_name"], "");
  EXPECT_EQ(row["cos"], "1");
  EXPECT_EQ(row["smdr_status"], "1");
  // Checkout clears the date instead of stamping it, and smdr_status is '1', so the emptied room
  // is not reported as news.
  EXPECT_EQ(row["action_date"], "");
  EXPECT_EQ(row["dnd"], "0");
  EXPECT_EQ(row["waiting_message"], "0");
  // Of the three charges, 101's bar ('1', collected) is gone. 101's phone ('0') stays, and 102's
  // bar stays although it is collected, because it belongs to another room.
  EXPECT_EQ(testdb::Scalar("select group_concat(extension_id, ':', charge_type order by extension_id) "
                           "from t_pms_charge"),
            "101:phone,102:bar");
  struct stat st;
  // A non-zero stat result means the directory no longer exists; zero on the next line means the
  // neighbour's is still there.
  EXPECT_NE(::stat((vm + "101").c_str(), &st), 0);
  EXPECT_EQ(::stat((vm + "102").c_str(), &st), 0);
  EXPECT_EQ(PlanOf("101"), "1");
  // The order matters: do-not-disturb and the message lamp are dealt with first, then the
  // extension returns to plan 1 and the configuration is generated and reloaded.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"check_dnd_pms.sh", "CHKO", "101"},
                                           {"setwmsg_pms.sh", "set", "101", "off"},
                                           kGenPjsip,
                                           kReload}));
}

TEST_F(RoomsTest, CheckoutRemovesVoicemailOnlyForOneSafePathComponent) {
  std::string spool = root_ + "/var/spool/asterisk/voicemail/";
  ASSERT_EQ(std::system(("mkdir -p '" + spool + "default/a/b' '" + spool + "keep'").c_str()), 0);
  // Appended to the default folder, "" and "." name that folder itself, ".." its parent, "../keep"
  // a sibling and "a/b" something two levels down. The length argument 3 keeps the zero byte
  // inside the last value; without it the string would end after "x". None of them may lead to a
  // removal.
  for (const std::string& exten : std::vector<std::string>{"", ".", "..", "../keep", "a/b", std::string("x\0y", 3)}) {
    SCOPED_TRACE(exten);
    Json body{{"action", "CHKO"}, {"extension_id", exten}};
    // The answer is not compared, since the subject here is which directories survive.
    Call(pmslinkCheckout, body);
    struct stat st;
    EXPECT_EQ(::stat((spool + "keep").c_str(), &st), 0);
    EXPECT_EQ(::stat((spool + "default/a/b").c_str(), &st), 0);
    EXPECT_EQ(::stat((spool + "default").c_str(), &st), 0);
  }
}

TEST_F(RoomsTest, MoveCarriesTheGuestWakeupsAndChargesToTheDestination) {
  AddRoom("101");
  AddRoom("202");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  testdb::Exec("update t_pms_hmobile_room set waiting_message=1, dnd=1 where extension_id='101'");
  // Two wake-ups belong to the moving guest and one to room 303, which must keep its own. Sorted
  // by wake_uid the expected extensions are therefore 202, 202, 303.
  testdb::Exec("insert into t_wake_up_call (hotel_id, exten, wake_uid, wake_action) values ('H1','101','w1','S'), "
               "('H1','101','w2','S'), ('H1','303','w3','S')");
  testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type) values ('H1','101','bar')");
  std::remove((root_ + "/argv.log").c_str());

  EXPECT_EQ(Call(pmslinkMove, Json{{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", "101"},
                                   {"destination_id", "202"}}),
            Ok());
  auto dst = Room("202");
  EXPECT_EQ(dst["action"], "CHKI");  // the source row's last action travels with it
  EXPECT_EQ(dst["guest_name"], "Ann");
  EXPECT_EQ(dst["extension_name"], "Ann Lee");
  EXPECT_EQ(dst["cos"], "3");
  EXPECT_EQ(dst["waiting_message"], "1");
  EXPECT_EQ(dst["dnd"], "1");
  EXPECT_EQ(dst["smdr_status"], "0");
  EXPECT_TRUE(IsPmsTime(dst["action_date"]));
  // The source ends up like a checked-out room, with name and class reset and nothing to report,
  // except that its last action reads MOVE.
  auto src = Room("101");
  EXPECT_EQ(src["action"], "MOVE");
  EXPECT_EQ(src["guest_name"], "");
  EXPECT_EQ(src["extension_name"], "101");
  EXPECT_EQ(src["cos"], "1");
  EXPECT_EQ(src["smdr_status"], "1");
  EXPECT_EQ(testdb::Scalar("select group_concat(exten order by wake_uid) from t_wake_up_call"), "202,202,303");
  EXPECT_EQ(testdb::Scalar("select extension_id from t_pms_charge"), "202");
  // Both extensions are rebound: the source falls back to plan 1 and the destination takes the
  // guest's plan 3.
  EXPECT_EQ(PlanOf("101"), "1");
  EXPECT_EQ(PlanOf("202"), "3");

  // The wake-up script runs once, without arguments, although two wake-ups moved. The generate and
  // reload pair appears twice, once for each of the two rebound extensions. The word "on" is the
  // lamp state the source room had.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"check_dnd_pms.sh", "MOVE", "101", "202"},
                                           {"setwmsg_pms.sh", "move", "101", "on", "202"},
                                           {"set_wakeup_call_pms.sh"},
                                           kGenPjsip, kReload, kGenPjsip, kReload}));
}

TEST_F(RoomsTest, MoveFromARoomWithoutRowEmptiesBoth) {
  AddRoom("202");
  // With no source row the destination receives an empty class of service, so the plan looked up
  // is the bare "DialPlanHotel". Without this row the move would end in a "not found" error.
  testdb::Exec("insert into t_dial_plan (id, name) values (9, 'DialPlanHotel')");
  Call(pmslinkCheckin, Guest("CHKI", "202"));
  std::remove((root_ + "/argv.log").c_str());
  EXPECT_EQ(Call(pmslinkMove, Json{{"action", "MOVE"}, {"extension_id", "101"}, {"destination_id", "202"}}), Ok());
  auto dst = Room("202");
  EXPECT_EQ(dst["guest_name"], "");
  EXPECT_EQ(dst["hotel_id"], "");
  EXPECT_EQ(dst["cos"], "");
  EXPECT_TRUE(IsPmsTime(dst["action_date"]));
  EXPECT_EQ(PlanOf("202"), "9");
  // No wake-up rows: no wake-up script.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"check_dnd_pms.sh", "MOVE", "101", "202"},
                                           {"setwmsg_pms.sh", "move", "101", "off", "202"},
                                           kGenPjsip, kReload, kGenPjsip, kReload}));
}

TEST_F(RoomsTest, RequestValuesReachScriptsAsOneUnalteredWord) {
  AddRoom("202");
  const std::string marker = root_ + "/pwned";
  // The values cover command separators, both substitution forms, a quote with a pipe, a newline,
  // and a leading dash with a wildcard. Run by a shell, the ones holding touch would create the
  // marker file.
  const std::vector<std::string> values{"1001; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                        "it's | touch " + marker, "a\nb && touch " + marker, "-rf *"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    std::remove((root_ + "/argv.log").c_str());
    Call(pmslinkDND, Json{{"action", "DND"}, {"extension_id", v}, {"active", true}});
    Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"extension_id", v}, {"active", false}});
    Call(pmslinkCheckout, Json{{"action", "CHKO"}, {"extension_id", v}});
    Call(pmslinkMove, Json{{"action", "MOVE"}, {"extension_id", v}, {"destination_id", "202"}});
    auto runs = Recorded();
    // Compares the first five runs: one from DND, one from WMSG and the first three from checkout.
    // Each v must come back byte for byte as a single argument.
    EXPECT_EQ(std::vector<Argv>(runs.begin(), runs.begin() + 5),
              (std::vector<Argv>{{"setdnd.sh", v, "on"},
                                 {"setwmsg_pms.sh", "set", v, "off"},
                                 {"check_dnd_pms.sh", "CHKO", v},
                                 {"setwmsg_pms.sh", "set", v, "off"},
                                 kGenPjsip}));
    // The move is searched for anywhere in the log. Since v has no room row and no bare
    // DialPlanHotel is seeded, what the move runs after this script is left unchecked.
    EXPECT_NE(std::find(runs.begin(), runs.end(), Argv{"check_dnd_pms.sh", "MOVE", v, "202"}), runs.end());
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "a value ran as a command";
  }
}

TEST_F(RoomsTest, UnreadableBodiesAndWrongActionsChangeNothing) {
  AddRoom("101");
  struct Case {
    std::string body;
    std::string message;  // "" means: the reader's error text, whatever it says
  };
  // The first five bodies fail in reading, two of them through a wrong value type. The last three
  // are readable but fail the action check: wrong letter case, no action, and an action that
  // belongs to another handler.
  const Case cases[] = {
      {"", ""},
      {"not json", ""},
      {"[1,2]", ""},
      {R"({"action":"DND","extension_id":"101","active":"yes"})", ""},
      {R"({"action":"DND","extension_id":101})", ""},
      {R"({"action":"dnd","extension_id":"101","active":true})", "Action error"},
      {R"({"extension_id":"101","active":true})", "Action error"},
      {R"({"action":"CHKO","extension_id":"101"})", "Action error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = Call(pmslinkDND, c.body);
    EXPECT_EQ(answer["code"], 400);
    EXPECT_TRUE(answer["data"].is_null());
    if (!c.message.empty()) EXPECT_EQ(answer["message"], c.message);
    else EXPECT_NE(answer["message"], "");
  }
  // Checked once after the loop, so a script run by any of the bodies would show. The row still
  // has the CHKO that AddRoom wrote.
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Room("101")["action"], "CHKO");
  // Only the first JSON value counts; keys match in any letter case.
  EXPECT_EQ(Call(pmslinkDND, std::string(R"({"ACTION":"DND","Extension_Id":"101","active":true} trailing)")), Ok());
  EXPECT_EQ(Room("101")["dnd"], "1");
}

}  // namespace
