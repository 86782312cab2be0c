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

// Each test seeds rooms, runs a handler through Call and then compares three things: the room's
// row, its dial plan and the commands in Recorded(). A room spans two tables joined by the
// extension number: t_pms_hmobile_room holds the guest and the flags, t_extension_digital the dial
// plan.
class RoomsTest : public pmstest::PmsTest {
 protected:
  // Seeds an empty room in the state a check-out leaves: action CHKO, the extension as its own
  // name, cos 1, dial plan 1. Its smdr_status is '1', so a later '0' proves that the handler under
  // test marked the room as news.
  void AddRoom(const std::string& exten, const std::string& hotel = "H1") {
    testdb::Exec(
        "insert into t_pms_hmobile_room (action, hotel_id, extension_id, extension_name, cos, smdr_status) "
        "values ('CHKO', ?, ?, ?, '1', '1')",
        {hotel, exten, exten});
    testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values (?, 1)", {exten});
  }
  // Finds the row by extension alone, without the hotel, so a test must not give two hotels the
  // same extension. An unknown extension yields an empty Row instead of reading past the end of
  // the result.
  mysql::Row Room(const std::string& exten) {
    auto rows = testdb::Rows("select * from t_pms_hmobile_room where extension_id=?", {exten});
    return rows.empty() ? mysql::Row{} : rows[0];
  }
  // The id comes back as text, so tests compare it with "3" and not with the number 3.
  std::string PlanOf(const std::string& exten) {
    return testdb::Scalar("select dial_plan_id from t_extension_digital where exten=?", {exten});
  }
  // The handlers stamp the current time, which no test can predict, so only the shape is checked.
  // regex_match needs the whole string to fit: "2024/03/05T10:00:00" passes, while "", "old" and
  // "2024-03-05 10:00:00" fail. Ranges are not checked.
  static bool IsPmsTime(const std::string& s) {
    return std::regex_match(s, std::regex(R"(\d{4}/\d{2}/\d{2}T\d{2}:\d{2}:\d{2})"));
  }
  // One full body serves check-in and update. Its cos "3" leads to the plan named DialPlanHotel3,
  // whose id is 3. It also carries destination_id and active; the check-in test expects dnd "0"
  // although active is true here, so these extra keys must have no effect.
  static Json Guest(const std::string& action, const std::string& exten) {
    return {{"action", action},   {"hotel_id", "H1"},  {"extension_id", exten}, {"extension_name", "Ann Lee"},
            {"name", "Ann"},      {"surname", "Lee"},  {"language", "EN"},      {"level", "VIP2"},
            {"arrival", "2024/03/05"}, {"departure", "2024/03/09"}, {"cos", "3"}, {"destination_id", "ignored"},
            {"active", true}};
  }
};

// Runs the same body through both handlers, because they write the same guest columns and differ
// only in the two flags and in the phone scripts that go with them.
TEST_F(RoomsTest, CheckinAndUpdateWriteTheGuestAndBindTheDialPlan) {
  using H = charpmslink::Handler;
  // The first pair spells out its type so that the list has an element type; the second is
  // converted to it.
  for (auto [action, handler] : {std::pair<std::string, H>{"CHKI", pmslinkCheckin}, {"UPDATE", pmslinkUpdate}}) {
    SCOPED_TRACE(action);
    // Both rounds start from emptied tables, so what the check-in wrote cannot make the update
    // look right. Plan 3 must be inserted again, or cos "3" would find no plan.
    testdb::TruncateAll();
    testdb::Exec("insert into t_dial_plan (id, name) values (3, 'DialPlanHotel3')");
    AddRoom("101");
    // Both flags start on, so a check-in that clears them can be told from an update that keeps
    // them.
    testdb::Exec("update t_pms_hmobile_room set dnd=1, waiting_message=1");
    // The log gathers commands across calls; removing it leaves Recorded() with this round's
    // commands only.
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
    // A check-in starts with both off; an update leaves what it does not name.
    EXPECT_EQ(row["dnd"], action == "CHKI" ? "0" : "1");
    EXPECT_EQ(row["waiting_message"], action == "CHKI" ? "0" : "1");
    // AddRoom seeded '1', so the '0' was written by the handler: the next collection will report
    // the room.
    EXPECT_EQ(row["smdr_status"], "0");
    EXPECT_TRUE(IsPmsTime(row["action_date"])) << row["action_date"];
    // AddRoom bound plan 1; the 3 shows that cos "3" was resolved through the plan's name to its
    // id.
    EXPECT_EQ(PlanOf("101"), "3");
    // The PBX is told what the row now says: the arriving guest's phone has both off.
    if (action == "CHKI")
      EXPECT_EQ(Recorded(), (std::vector<Argv>{{"setdnd.sh", "101", "off"}, {"setwmsg_pms.sh", "set", "101", "off"},
                                               kGenPjsip, kReload}));
    else
      EXPECT_EQ(Recorded(), (std::vector<Argv>{kGenPjsip, kReload}));
  }
}

// Extension 555 exists on the PBX but has no room row, and 556 exists nowhere. An update refuses
// 555 because only a check-in may create the row, and a check-in refuses 556 because there is no
// extension to turn into a room.
TEST_F(RoomsTest, CheckinGivesAnExtensionOfThePbxItsRoomRowAndNothingElseDoes) {
  testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values ('555', 1)");
  EXPECT_EQ(Call(pmslinkUpdate, Guest("UPDATE", "555")), Err("extension_id 555 is not a room"));
  EXPECT_EQ(Call(pmslinkCheckin, Guest("CHKI", "556")), Err("extension_id 556 is not a room"));
  // Must come before the accepted check-in: it proves that neither refusal left a row behind,
  // which could no longer be seen once 555 has one.
  EXPECT_EQ(testdb::Scalar("select count(*) from t_pms_hmobile_room"), "0");
  EXPECT_EQ(Call(pmslinkCheckin, Guest("CHKI", "555")), Ok());
  auto row = Room("555");
  EXPECT_EQ(row["guest_name"], "Ann");
  EXPECT_EQ(row["hotel_id"], "H1");
  EXPECT_EQ(PlanOf("555"), "3");
}

// A key that is present with an empty string is a value and clears its column, as language does
// here. A key that is absent leaves its column alone, so the name, surname and cos from the
// check-in survive.
TEST_F(RoomsTest, UpdateChangesOnlyWhatItNames) {
  AddRoom("101");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  // The check-in has logged its own commands; they must go, or the emptiness check at the end
  // would fail.
  std::remove((root_ + "/argv.log").c_str());
  EXPECT_EQ(Call(pmslinkUpdate, Json{{"action", "UPDATE"}, {"hotel_id", "H1"}, {"extension_id", "101"},
                                     {"departure", "2024/03/12"}, {"language", ""}}),
            Ok());
  auto row = Room("101");
  EXPECT_EQ(row["departure_date"], "2024/03/12");
  EXPECT_EQ(row["language"], "");
  EXPECT_EQ(row["guest_name"], "Ann");
  EXPECT_EQ(row["guest_surname"], "Lee");
  EXPECT_EQ(row["cos"], "3");
  EXPECT_EQ(row["action"], "UPDATE");
  EXPECT_EQ(PlanOf("101"), "3");
  EXPECT_TRUE(Recorded().empty());  // no class named: the dial plan is left alone
}

// The plan is looked up before the first write, so a refused check-in or class change leaves the
// row, the binding and the PBX configuration as AddRoom made them.
TEST_F(RoomsTest, MissingDialPlanFailsWithoutTouchingTheExtension) {
  AddRoom("101");
  Json body = Guest("CHKI", "101");
  // Cos "9" makes the handler look for DialPlanHotel9, which is not among the plans.
  body["cos"] = "9";
  EXPECT_EQ(Call(pmslinkCheckin, body), Err("dial plan DialPlanHotel9 not found"));
  EXPECT_EQ(PlanOf("101"), "1");
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Room("101")["cos"], "1");  // refused before anything was written
  EXPECT_EQ(Room("101")["guest_name"], "");

  // An omitted class of service looks for "DialPlanHotel" alone.
  EXPECT_EQ(Call(pmslinkCos, Json{{"action", "COS"}, {"hotel_id", "H1"}, {"extension_id", "101"}}),
            Err("dial plan DialPlanHotel not found"));
  // Still the seeded action: the refused request did not get as far as writing COS.
  EXPECT_EQ(Room("101")["action"], "CHKO");
}

// A change of class rebinds the dial plan and stamps the date, but unlike check-in, update and DND
// it does not mark the room as news.
TEST_F(RoomsTest, CosChangesOnlyActionCosAndDate) {
  AddRoom("101");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  // The check-in left a fresh date and smdr_status '0'. Replacing them with a text that is no PMS
  // time and with '1' makes it visible that the handler stamps the date and leaves the status
  // alone.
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
  // A new plan only takes effect once the configuration is generated again and then reloaded, in
  // that order; the phone scripts have no part in it.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{kGenPjsip, kReload}));
}

// The script gets the word on or off while the row gets 1 or 0, and both must agree. Leaving
// active out counts as off.
TEST_F(RoomsTest, DndRunsTheScriptFirstAndMarksTheRoomAsNews) {
  // A null active means that the key is left out of the request, not that a JSON null is sent.
  struct Case {
    Json active;
    std::string word, dnd;
  };
  for (const auto& c : {Case{true, "on", "1"}, Case{false, "off", "0"}, Case{nullptr, "off", "0"}}) {
    SCOPED_TRACE(c.active.dump());
    testdb::TruncateAll();
    AddRoom("101");
    // Starts the flag at the opposite of the expected value, so the check cannot pass without a
    // write: for an expected "1" the row begins at 1-1=0, for an expected "0" at 1-0=1.
    testdb::Exec("update t_pms_hmobile_room set dnd=1-?", {std::int64_t{c.dnd == "1"}});
    std::remove((root_ + "/argv.log").c_str());
    Json body{{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "101"}};
    if (!c.active.is_null()) body["active"] = c.active;
    EXPECT_EQ(Call(pmslinkDND, body), Ok());
    // One command and no more: DND does not touch the dial plan, so nothing is generated or
    // reloaded.
    EXPECT_EQ(Recorded(), (std::vector<Argv>{{"setdnd.sh", "101", c.word}}));
    auto row = Room("101");
    EXPECT_EQ(row["dnd"], c.dnd);
    EXPECT_EQ(row["action"], "DND");
    EXPECT_EQ(row["smdr_status"], "0");
    EXPECT_TRUE(IsPmsTime(row["action_date"]));
  }
}

// The lamp is set by the PMS itself, so the change is not reported back: smdr_status stays at the
// seeded '1' and the date is not stamped.
TEST_F(RoomsTest, WmsgWritesTheLampAndLeavesDateAndNews) {
  AddRoom("101");
  // A fixed old date, so that a new stamp would show as a difference.
  testdb::Exec("update t_pms_hmobile_room set action_date='2024/01/01T00:00:00'");
  EXPECT_EQ(Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"active", true}}),
            Ok());
  auto row = Room("101");
  EXPECT_EQ(row["waiting_message"], "1");
  EXPECT_EQ(row["action"], "WMSG");
  EXPECT_EQ(row["action_date"], "2024/01/01T00:00:00");
  EXPECT_EQ(row["smdr_status"], "1");
  EXPECT_EQ(Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"active", false}}),
            Ok());
  EXPECT_EQ(Room("101")["waiting_message"], "0");
  // The log is not removed between the two requests, so it holds both runs in the order of the
  // calls.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"setwmsg_pms.sh", "set", "101", "on"},
                                           {"setwmsg_pms.sh", "set", "101", "off"}}));
}

// Room 102 is the control: its charge and its mailbox must outlive the check-out of 101. The row
// of 101 ends in the state AddRoom creates, with an empty date.
TEST_F(RoomsTest, CheckoutEmptiesTheRoomDropsBilledChargesAndVoicemail) {
  AddRoom("101");
  AddRoom("102");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  // Both flags are switched on so that the zeros expected after the check-out must have been
  // written by it.
  testdb::Exec("update t_pms_hmobile_room set dnd=1, waiting_message=1 where extension_id='101'");
  // Collected charges go; the one the PMS has not collected yet stays to be billed.
  testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type, smdr_status) values "
               "('H1','101','bar','1'), ('H1','101','phone','0'), ('H1','102','bar','1')");
  std::string vm = root_ + "/var/spool/asterisk/voicemail/default/";
  // Creates both mailboxes below the test's own root; the one for 101 has a subfolder, so removing
  // it has to work on a tree and not just on an empty directory.
  ASSERT_EQ(std::system(("mkdir -p '" + vm + "101/INBOX' '" + vm + "102'").c_str()), 0);
  std::remove((root_ + "/argv.log").c_str());

  EXPECT_EQ(Call(pmslinkCheckout, Json{{"action", "CHKO"}, {"hotel_id", "H1"}, {"extension_id", "101"}}), Ok());
  auto row = Room("101");
  EXPECT_EQ(row["action"], "CHKO");
  EXPECT_EQ(row["extension_name"], "101");
  EXPECT_EQ(row["guest_name"], "");
  EXPECT_EQ(row["cos"], "1");
  // The check-in had set this to '0'. The check-out sets it back to '1', so the emptied room does
  // not turn up as news in the next collection.
  EXPECT_EQ(row["smdr_status"], "1");
  EXPECT_EQ(row["action_date"], "");
  EXPECT_EQ(row["dnd"], "0");
  EXPECT_EQ(row["waiting_message"], "0");
  // Of the three charges only 101's bar charge had been collected. Its phone charge still has
  // status '0' and stays, and 102's bar charge is collected too but belongs to another room.
  EXPECT_EQ(testdb::Scalar("select group_concat(extension_id, ':', charge_type order by extension_id) "
                           "from t_pms_charge"),
            "101:phone,102:bar");
  struct stat st;
  // stat returns 0 for a path that exists, so 101's mailbox must be gone and 102's still be there.
  EXPECT_NE(::stat((vm + "101").c_str(), &st), 0);
  EXPECT_EQ(::stat((vm + "102").c_str(), &st), 0);
  EXPECT_EQ(PlanOf("101"), "1");
  // The phone's own state is cleared first, DND and then the lamp. The configuration follows,
  // because the room has gone from plan 3 back to plan 1.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"check_dnd_pms.sh", "CHKO", "101"},
                                           {"setwmsg_pms.sh", "set", "101", "off"},
                                           kGenPjsip,
                                           kReload}));
}

// The extension becomes part of the path that a check-out deletes. Joined to default/, the values
// "" and "." would name the directory of all mailboxes, ".." the whole spool, "../keep" a sibling
// and "a/b" a folder inside another mailbox; none of these may be removed.
TEST_F(RoomsTest, CheckoutRemovesVoicemailOnlyForOneSafePathComponent) {
  std::string spool = root_ + "/var/spool/asterisk/voicemail/";
  ASSERT_EQ(std::system(("mkdir -p '" + spool + "default/a/b' '" + spool + "keep'").c_str()), 0);
  // The length 3 keeps the zero byte inside the string. A plain literal would end at the x, and so
  // would the path once it is handed over as a C string.
  for (const std::string& exten : std::vector<std::string>{"", ".", "..", "../keep", "a/b", std::string("x\0y", 3)}) {
    SCOPED_TRACE(exten);
    Json body{{"action", "CHKO"}, {"extension_id", exten}};
    // The answer is deliberately left unchecked; what counts is that the directories outlast the
    // request, whatever it answers.
    Call(pmslinkCheckout, body);
    struct stat st;
    EXPECT_EQ(::stat((spool + "keep").c_str(), &st), 0);
    EXPECT_EQ(::stat((spool + "default/a/b").c_str(), &st), 0);
    EXPECT_EQ(::stat((spool + "default").c_str(), &st), 0);
  }
}

// Everything tied to the guest follows to the destination: the row's values, the flags, the
// wake-up calls, the charges and the dial plan. The source is left as an empty room whose action
// is MOVE.
TEST_F(RoomsTest, MoveCarriesTheGuestWakeupsAndChargesToTheDestination) {
  AddRoom("101");
  AddRoom("202");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  testdb::Exec("update t_pms_hmobile_room set waiting_message=1, dnd=1 where extension_id='101'");
  // The wake-up call of 303 belongs to another extension and must stay where it is.
  testdb::Exec("insert into t_wake_up_call (hotel_id, exten, wake_uid, wake_action) values ('H1','101','w1','S'), "
               "('H1','101','w2','S'), ('H1','303','w3','S')");
  testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type) values ('H1','101','bar')");
  // Drops the check-in's commands so that the list at the end holds the move alone.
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
  // Only the destination becomes news; the source ends with '1', so one move is not reported from
  // both rooms.
  EXPECT_EQ(dst["smdr_status"], "0");
  EXPECT_TRUE(IsPmsTime(dst["action_date"]));
  auto src = Room("101");
  EXPECT_EQ(src["action"], "MOVE");
  EXPECT_EQ(src["guest_name"], "");
  EXPECT_EQ(src["extension_name"], "101");
  EXPECT_EQ(src["cos"], "1");
  EXPECT_EQ(src["smdr_status"], "1");
  // Ordered by wake_uid the calls are w1, w2 and w3: the first two have changed from 101 to 202,
  // the third still says 303.
  EXPECT_EQ(testdb::Scalar("select group_concat(exten order by wake_uid) from t_wake_up_call"), "202,202,303");
  EXPECT_EQ(testdb::Scalar("select extension_id from t_pms_charge"), "202");
  // The two plans follow the two rows: the emptied source has cos 1 and plan 1, the destination
  // took over cos 3 and with it plan 3.
  EXPECT_EQ(PlanOf("101"), "1");
  EXPECT_EQ(PlanOf("202"), "3");

  // The word on is the lamp state of the source, set to 1 above, which the script carries over to
  // 202. A single generation and reload at the end cover both extensions.
  EXPECT_EQ(Recorded(), (std::vector<Argv>{{"check_dnd_pms.sh", "MOVE", "101", "202"},
                                           {"setwmsg_pms.sh", "move", "101", "on", "202"},
                                           {"set_wakeup_call_pms.sh"},
                                           kGenPjsip, kReload}));
}

// Each request names a wrong room, hotel, destination or class. It must be answered with the exact
// reason, start no command and leave every room's row as it was.
TEST_F(RoomsTest, RefusedRequestsChangeNothing) {
  AddRoom("101");
  AddRoom("102");
  AddRoom("201", "H2");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  Call(pmslinkCheckin, Guest("CHKI", "102"));
  // Joins all rooms into one string in a fixed order, so a single comparison covers them. The date
  // is part of it, so even a request that only stamped the time would be noticed.
  const std::string before = testdb::Scalar("select group_concat(concat_ws('|', " 
                                            "extension_id, action, hotel_id, guest_name, cos, action_date) "
                                            "order by extension_id) from t_pms_hmobile_room");
  std::remove((root_ + "/argv.log").c_str());
  using H = charpmslink::Handler;
  struct Case {
    H handler;
    Json body;
    std::string message;
  };
  // The fourth case is wrong twice: 999 is unknown and 201 belongs to H2. The expected message
  // names 999, so the source is checked before the destination.
  const Case cases[] = {
      {pmslinkMove, {{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"destination_id", "102"}},
       "destination_id 102 has a guest"},
      {pmslinkMove, {{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"destination_id", "201"}},
       "destination_id 201 is not a room of hotel_id H1"},
      {pmslinkMove, {{"action", "MOVE"}, {"hotel_id", "H2"}, {"extension_id", "101"}, {"destination_id", "201"}},
       "extension_id 101 is not a room of hotel_id H2"},
      {pmslinkMove, {{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", "999"}, {"destination_id", "201"}},
       "extension_id 999 is not a room"},
      {pmslinkCheckout, {{"action", "CHKO"}, {"hotel_id", "H2"}, {"extension_id", "101"}},
       "extension_id 101 is not a room of hotel_id H2"},
      {pmslinkUpdate, {{"action", "UPDATE"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"cos", "9"}},
       "dial plan DialPlanHotel9 not found"},
      {pmslinkCos, {{"action", "COS"}, {"hotel_id", "H1"}, {"extension_id", "9997"}, {"cos", "2"}},
       "extension_id 9997 is not a room"},
      {pmslinkDND, {{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "9997"}, {"active", true}},
       "extension_id 9997 is not a room"},
      {pmslinkWMSG, {{"action", "WMSG"}, {"hotel_id", "H2"}, {"extension_id", "101"}, {"active", true}},
       "extension_id 101 is not a room of hotel_id H2"},
  };
  // The cases share the same rooms without seeding them again, which works only because each
  // refusal changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(Call(c.handler, c.body), Err(c.message));
  }
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(testdb::Scalar("select group_concat(concat_ws('|', extension_id, action, hotel_id, guest_name, cos, "
                           "action_date) order by extension_id) from t_pms_hmobile_room"),
            before);
  // The hotel is compared as the database compares it.
  EXPECT_EQ(Call(pmslinkCos, Json{{"action", "COS"}, {"hotel_id", "h1 "}, {"extension_id", "101"}, {"cos", "2"}}),
            Ok());
}

// The handlers write rows before they run scripts, so a failing script must undo those writes.
// Each case fails at its first command, and the tables must then read exactly as before.
TEST_F(RoomsTest, AFailedScriptPutsBackWhatTheRequestWrote) {
  AddRoom("101");
  AddRoom("102");
  Call(pmslinkCheckin, Guest("CHKI", "101"));
  testdb::Exec("update t_pms_hmobile_room set dnd=1 where extension_id='101'");
  // Gives the snapshot a wake-up call and charges. A check-out would drop the collected bar charge
  // and a move would change the extension of all of these rows, so a missing undo shows up.
  testdb::Exec("insert into t_wake_up_call (hotel_id, exten, call_date_time, wake_uid, wake_action, smdr_status) "
               "values ('H1','101','2999-01-01 07:00','w1','S','1')");
  testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type, smdr_status) values "
               "('H1','101','bar','1'), ('H1','101','phone','0')");
  // One string for four tables: rooms, dial plans, wake-up calls and charges. group_concat over no
  // rows is NULL and concat with a NULL is NULL, so each table needs at least one row for the
  // comparison to mean anything.
  auto snapshot = [] {
    return testdb::Scalar("select concat((select group_concat(concat_ws('|', extension_id, action, guest_name, cos, "
                          "dnd) order by extension_id) from t_pms_hmobile_room), '/', "
                          "(select group_concat(concat_ws('|', exten, dial_plan_id) order by exten) from t_extension_digital), '/', "
                          "(select group_concat(concat_ws('|', exten, wake_uid, wake_action, smdr_status)) from t_wake_up_call), '/', "
                          "(select group_concat(concat_ws('|', extension_id, charge_type, smdr_status) order by charge_type) from t_pms_charge))");
  };
  // Taken after the check-in and before the stubs are told to exit with 3, so the setup itself
  // still succeeds.
  const std::string before = snapshot();
  ::setenv("VELMORA_STUB_EXIT", "3", 1);
  struct Case {
    charpmslink::Handler handler;
    Json body;
    std::string failing;
  };
  // The failing path is the first script that the action runs. The check-in of 102 gets as far as
  // gen_pjsip_conf, without the two phone scripts seen in the first test, because here neither
  // flag was ever switched on for that room.
  const Case cases[] = {
      {pmslinkCheckout, {{"action", "CHKO"}, {"hotel_id", "H1"}, {"extension_id", "101"}}, "/etc/scripts/check_dnd_pms.sh"},
      {pmslinkMove, {{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"destination_id", "102"}},
       "/etc/scripts/check_dnd_pms.sh"},
      {pmslinkCos, {{"action", "COS"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"cos", "2"}},
       "/etc/scripts/gen_pjsip_conf"},
      {pmslinkCheckin, Guest("CHKI", "102"), "/etc/scripts/gen_pjsip_conf"},
      {pmslinkWMSG, {{"action", "WMSG"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"active", true}},
       "/etc/scripts/setwmsg_pms.sh"},
      {pmslinkDND, {{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", "101"}, {"active", false}},
       "/etc/scripts/setdnd.sh"},
  };
  // Each case relies on the one before having restored the tables. EXPECT does not leave the loop,
  // so the variable is unset afterwards even if a case fails, and later tests get working stubs
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(Call(c.handler, c.body), Err(c.failing + " failed: exit status 3"));
    EXPECT_EQ(snapshot(), before);
  }
  ::unsetenv("VELMORA_STUB_EXIT");
}

// Extensions full of shell syntax are sent through four actions. Each must arrive at the scripts
// as one argument, byte for byte, and none of it may run.
TEST_F(RoomsTest, RequestValuesReachScriptsAsOneUnalteredWord) {
  AddRoom("202");
  // Short enough for the extension column, since only rooms get this far.
  const std::string marker = "/tmp/pwn" + std::to_string(::getpid());
  // The first five would create the marker file if a shell read them: by a separator, by either
  // form of command substitution, by a quote with a pipe, and by a newline with &&. The last one
  // tests a leading dash and a wildcard, which would show as changed or split arguments.
  const std::vector<std::string> values{"1001; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                        "it's | touch " + marker, "a\nb && touch " + marker, "-rf *"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // Requests for an unknown extension are refused before a script runs, so each value first has
    // to become a room.
    AddRoom(v);
    std::remove((root_ + "/argv.log").c_str());
    Call(pmslinkDND, Json{{"action", "DND"}, {"hotel_id", "H1"}, {"extension_id", v}, {"active", true}});
    Call(pmslinkWMSG, Json{{"action", "WMSG"}, {"hotel_id", "H1"}, {"extension_id", v}, {"active", false}});
    // The check-out comes before the move, so no guest is carried to 202 and it can be the
    // destination again in the next round.
    Call(pmslinkCheckout, Json{{"action", "CHKO"}, {"hotel_id", "H1"}, {"extension_id", v}});
    Call(pmslinkMove, Json{{"action", "MOVE"}, {"hotel_id", "H1"}, {"extension_id", v}, {"destination_id", "202"}});
    auto runs = Recorded();
    // The first five runs are one for DND, one for WMSG and the first three of the check-out. The
    // move's script is looked for separately below, wherever it stands in the list.
    EXPECT_EQ(std::vector<Argv>(runs.begin(), runs.begin() + 5),
              (std::vector<Argv>{{"setdnd.sh", v, "on"},
                                 {"setwmsg_pms.sh", "set", v, "off"},
                                 {"check_dnd_pms.sh", "CHKO", v},
                                 {"setwmsg_pms.sh", "set", v, "off"},
                                 kGenPjsip}));
    EXPECT_NE(std::find(runs.begin(), runs.end(), Argv{"check_dnd_pms.sh", "MOVE", v, "202"}), runs.end());
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "a value ran as a command";
  }
}

// The first five bodies fail while being read: empty, not JSON, not an object, a text where a
// boolean belongs and a number where a text belongs. The last three can be read, but their action
// is in the wrong case, absent or that of another handler.
TEST_F(RoomsTest, UnreadableBodiesAndWrongActionsChangeNothing) {
  AddRoom("101");
  struct Case {
    std::string body;
    std::string message;  // "" means: the reader's error text, whatever it says
  };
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
    // The body goes in as raw text, since a Json value could not express input that does not
    // parse.
    auto answer = Call(pmslinkDND, c.body);
    EXPECT_EQ(answer["code"], 400);
    EXPECT_TRUE(answer["data"].is_null());
    if (!c.message.empty()) EXPECT_EQ(answer["message"], c.message);
    else EXPECT_NE(answer["message"], "");
  }
  EXPECT_TRUE(Recorded().empty());
  // Still the seeded action, so none of the eight requests reached the row.
  EXPECT_EQ(Room("101")["action"], "CHKO");
  // Only the first JSON value counts; keys match in any letter case.
  EXPECT_EQ(Call(pmslinkDND, std::string(R"({"ACTION":"DND","Hotel_ID":"H1","Extension_Id":"101","active":true} trailing)")),
            Ok());
  EXPECT_EQ(Room("101")["dnd"], "1");
}

}  // namespace
