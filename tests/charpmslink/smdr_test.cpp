// Call-record collection: the answer's format, and that nothing is lost or sent twice:
// limits page instead of dropping, other hotels keep their news, concurrent polls of one
// hotel never report a row twice.
#include <set>

#include "api/admin/charpmslink/handlers.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using Json = nlohmann::json;

// Rows wait for collection with smdr_status '0' and count as reported with '1'. The helpers seed
// rooms and calls in either state and collect through the handler, so a test can collect
// repeatedly and see which rows come back.
class SmdrTest : public pmstest::PmsTest {
 protected:
  // The default status '1' makes a room that yields no record of its own; passing "0" makes its
  // DND state news and adds one D record.
  void AddRoom(const std::string& hotel, const std::string& exten, const std::string& smdr = "1", int dnd = 0,
               const std::string& date = "2024/03/05T10:00:00") {
    testdb::Exec("insert into t_pms_hmobile_room (hotel_id, extension_id, dnd, smdr_status, action_date) "
                 "values (?, ?, ?, ?, ?)",
                 {hotel, exten, std::int64_t{dnd}, smdr, date});
  }
  // Adds a call that waits for collection. The duration is stored as the text '61' and is expected
  // in the answer as the number 61.
  void AddCall(const std::string& src, const std::string& dest, const std::string& type,
               const std::string& rate = "0", const std::string& cost = "0.0000",
               const std::string& start = "2024-03-05 14:07:09") {
    testdb::Exec("insert into t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, duration, "
                 "bill_rate_id, bill_cost, smdr_status) values (?, ?, ?, ?, ?, 'trunk1', '61', ?, ?, '0')",
                 {src, dest, dest, type, start, rate, cost});
  }
  // The handler prints its progress to stdout; it is captured so that tests can check it through
  // progress_. The capture belongs to the whole process, so this helper must not run in several
  // threads at once.
  Json Collect(const std::string& hotel) {
    testing::internal::CaptureStdout();
    Json j = Call(pmslinkGetSMDR, Json{{"action", "GET_SMDR"}, {"hotel_id", hotel}});
    progress_ = testing::internal::GetCapturedStdout();
    return j;
  }
  // Keeps the order of the answer, so tests can check the sequence of the kinds as well as their
  // presence.
  static std::vector<std::string> Types(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer["SMDR"]) out.push_back(r["smdr_type"]);
    return out;
  }
  static std::size_t Count(const Json& answer, const std::string& type) {
    auto t = Types(answer);
    return std::count(t.begin(), t.end(), type);
  }
  // Holds the output of the latest Collect only; each call replaces it.
  std::string progress_;
};

TEST_F(SmdrTest, HotelWithoutNewsAnswersAnEmptyList) {
  AddRoom("H1", "101");
  Collect("H1");
  // Compares the raw text, which also fixes the order of the keys and demands an empty list rather
  // than null.
  EXPECT_EQ(last_body_, R"({"code":0,"description":"data","SMDR":[]})");
}

// The action must match in letter case too. A missing hotel and a hotel without rooms get
// different messages, and for an unreadable body only the code is fixed.
TEST_F(SmdrTest, ErrorAnswers) {
  AddRoom("H1", "101");
  EXPECT_EQ(Call(pmslinkGetSMDR, Json{{"action", "get_smdr"}, {"hotel_id", "H1"}}), Err("Action error"));
  EXPECT_EQ(Call(pmslinkGetSMDR, Json{{"action", "GET_SMDR"}}), Err("HotelId NULL"));
  EXPECT_EQ(Call(pmslinkGetSMDR, Json{{"action", "GET_SMDR"}, {"hotel_id", "H9"}}), Err("Hotel extension null"));
  EXPECT_EQ(Call(pmslinkGetSMDR, std::string("{")).at("code"), 400);
}

// One collection with all five kinds of record, compared as text. Room 101 has news of its own
// with DND on and so gives a D record; 102 is already reported and gives none.
TEST_F(SmdrTest, RecordsOfEveryKindInOrderWithExactKeys) {
  AddRoom("H1", "101", "0", 1, "2024/03/05T09:00:00");
  AddRoom("H1", "102");
  // Rate 4 has the unit '60', which is expected as units 60 for the first call. The other calls
  // name rate 0 or 77, neither of which exists, and get units 0.
  testdb::Exec("insert into t_bill_rate (id, bill_unit) values (4, '60')");
  AddCall("101", "0044123", "outgoing", "4", "0.4500", "2024-03-05 08:00:01");
  AddCall("0033999", "102", "incoming");
  AddCall("101", "102", "internal", "77", "9.9900");  // a rate that does not exist
  AddCall("0033999", "101", "forwarded");              // a type of none of the three
  AddCall("555", "666", "outgoing");                   // no room of this hotel
  testdb::Exec("insert into t_pms_charge values ('H1','101','minibar','water','0','2024/03/05T11:00:00')");
  testdb::Exec("insert into t_pms_room_status values ('H1','101','clean','m7','0','2024/03/05T12:00:00')");
  testdb::Exec("insert into t_wake_up_call values ('H1','102','2024-03-06 07:00','S','w1','2024/03/06T07:00:00','0',"
               "'2024/03/05T13:00:00')");

  Collect("H1");
  const char* expected =
      R"({"code":0,"description":"data","SMDR":[)"
      R"({"smdr_type":"C","datetime":"2024/03/05T08:00:01","extension_id":"101","data":{"call_type":"O","connected":"0044123","cost":"0.4500","duration":61,"line":"trunk1","response":"0","units":60}},)"
      R"({"smdr_type":"C","datetime":"2024/03/05T14:07:09","extension_id":"102","data":{"call_type":"I","connected":"0033999","cost":"0.0000","duration":61,"line":"trunk1","response":"0","units":0}},)"
      R"({"smdr_type":"C","datetime":"2024/03/05T14:07:09","extension_id":"101","data":{"call_type":"L","connected":"102","cost":"0.0000","duration":61,"line":"trunk1","response":"0","units":0}},)"
      R"({"smdr_type":"C","datetime":"2024/03/05T14:07:09","extension_id":"101","data":{"call_type":"","connected":"","cost":"0.0000","duration":61,"line":"trunk1","response":"0","units":0}},)"
      R"({"smdr_type":"P","datetime":"2024/03/05T11:00:00","extension_id":"101","data":{"action":"minibar","article":"water"}},)"
      R"({"smdr_type":"S","datetime":"2024/03/05T12:00:00","extension_id":"101","data":{"maid":"m7","room_status":"clean"}},)"
      R"({"smdr_type":"D","datetime":"2024/03/05T09:00:00","extension_id":"101","data":{"active":true}},)"
      R"({"smdr_type":"W","datetime":"2024/03/05T13:00:00","extension_id":"102","data":{"wake_time":"2024/03/06T07:00:00","wake_type":"S","wake_uid":"w1"}}]})";
  // Every record names itself: a call by its t_call_log id (oldest first), the others by
  // an id of their own. Without the ids, the answer is exactly the records.
  auto answer = nlohmann::ordered_json::parse(last_body_);
  std::vector<std::string> ids;
  // The loop works on references, so erasing the id changes answer itself and leaves exactly the
  // text to compare below.
  for (auto& r : answer["SMDR"]) {
    ASSERT_TRUE(r.contains("id") && r["id"].is_string() && !r["id"].get<std::string>().empty()) << r.dump();
    ids.push_back(r["id"]);
    r.erase("id");
  }
  // The four calls were inserted first, in this order, so their ids are 1 to 4. The fifth call
  // would be 5, but it concerns no room of this hotel.
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 4)), (std::vector<std::string>{"1", "2", "3", "4"}));
  // A set drops repeats, so equal sizes mean that all eight records have different ids, across
  // kinds as well.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The answer was parsed as ordered_json, which keeps the keys in the order received. Plain Json
  // would sort them, and a changed order would go unnoticed.
  EXPECT_EQ(answer.dump(), expected);
  EXPECT_NE(progress_.find("get phoneCallData ...\ncallData.CallType=outgoing\nbillRateId=4\n"), std::string::npos)
      << progress_;
  EXPECT_NE(progress_.find("billRateId=77\ncallData.CallType=forwarded\nbillRateId=0\n"), std::string::npos);
  EXPECT_NE(progress_.find("get chargeData ...\nget roomStatusData ...\nget wakeupData ...\nget disturbData ..."),
            std::string::npos);

  // All of it is reported now; the other hotel's call is not.
  EXPECT_EQ(Collect("H1")["SMDR"], Json::array());
  // The call from 555 still waits with '0': a collection marks only the calls it delivers.
  EXPECT_EQ(testdb::Scalar("select group_concat(call_src) from t_call_log where smdr_status='0'"), "555");
}

// A collection takes at most 100 calls, so 150 come as 100, 50 and 0. The ones beyond the limit
// must stay unmarked, or they would be lost without ever being sent.
TEST_F(SmdrTest, CallsBeyondTheLimitComeWithTheNextCollection) {
  AddRoom("H1", "101");
  for (int i = 0; i < 150; ++i) AddCall("101", "00441234", "outgoing");
  auto first = Collect("H1");
  EXPECT_EQ(Count(first, "C"), 100u);
  auto second = Collect("H1");
  EXPECT_EQ(Count(second, "C"), 50u);
  EXPECT_EQ(Count(Collect("H1"), "C"), 0u);
  EXPECT_EQ(testdb::Scalar("select count(*) from t_call_log where smdr_status='0'"), "0");
}

// Apart from hotel and extension, the charges, room states and wake-up calls of both hotels are
// identical. Marks that matched rows by their other values would take H2's rows along with H1's,
// and the first collection for H2 would come back short.
TEST_F(SmdrTest, AnotherHotelsNewsSurvivesACollection) {
  AddRoom("H1", "101", "0");
  AddRoom("H2", "201", "0", 1);
  for (const char* h : {"H1", "H2"}) {
    std::string e = std::string(h) == "H1" ? "101" : "201";
    testdb::Exec("insert into t_pms_charge values (?, ?, 'bar', 'wine', '0', 'd')", {h, e});
    testdb::Exec("insert into t_pms_room_status values (?, ?, 'dirty', 'm1', '0', 'd')", {h, e});
    testdb::Exec("insert into t_wake_up_call values (?, ?, 'x', 'S', 'w', 't', '0', 'd')", {h, e});
  }
  EXPECT_EQ(Types(Collect("H1")), (std::vector<std::string>{"P", "S", "W", "D"}));
  EXPECT_EQ(Types(Collect("H2")), (std::vector<std::string>{"P", "S", "W", "D"}));
  EXPECT_EQ(Types(Collect("H2")), std::vector<std::string>{});
}

// The limits are 100 rooms with DND news per collection and 100 charges per room. What exceeds
// them has to follow in the next collection.
TEST_F(SmdrTest, RoomLimitsPageThroughAllNews) {
  // The rooms are 1000 to 1119, with DND off and on in turn.
  for (int i = 0; i < 120; ++i) AddRoom("H1", std::to_string(1000 + i), "0", i % 2);
  for (int i = 0; i < 130; ++i)
    testdb::Exec("insert into t_pms_charge values ('H1', '1000', 'bar', ?, '0', 'd')", {std::to_string(i)});
  // Identical rows are separate charges: both must be delivered, each once.
  testdb::Exec("insert into t_pms_charge values ('H1', '1001', 'bar', 'same', '0', 'd'), "
               "('H1', '1001', 'bar', 'same', '0', 'd')");
  auto first = Collect("H1");
  EXPECT_EQ(Count(first, "D"), 100u);
  // Room 1000 reaches its limit with 100 of its 130 charges, and 1001 adds its two identical ones:
  // 102. The second collection brings the remaining 30, although the DND state of room 1000 has
  // already been reported.
  EXPECT_EQ(Count(first, "P"), 102u);
  auto second = Collect("H1");
  EXPECT_EQ(Count(second, "D"), 20u);
  EXPECT_EQ(Count(second, "P"), 30u);
  // Counts alone could hide a room sent twice in place of another; 120 different names out of 100
  // + 20 records rule that out.
  std::set<std::string> rooms;
  for (const auto* a : {&first, &second})
    for (const auto& r : (*a)["SMDR"])
      if (r["smdr_type"] == "D") rooms.insert(r["extension_id"].get<std::string>());
  EXPECT_EQ(rooms.size(), 120u);
  EXPECT_EQ(Collect("H1")["SMDR"], Json::array());
}

TEST_F(SmdrTest, NewsWrittenAfterDeliveryIsReportedAgain) {
  AddRoom("H1", "101", "0", 0, "2024/03/05T10:00:00");
  EXPECT_EQ(Count(Collect("H1"), "D"), 1u);
  // The room changes again with the same "dnd": it is news once more.
  testdb::Exec("update t_pms_hmobile_room set smdr_status='0', action_date='2024/03/05T10:00:05'");
  auto again = Collect("H1");
  // ASSERT rather than EXPECT, because the next line reads the first record and needs it to exist.
  ASSERT_EQ(Count(again, "D"), 1u);
  EXPECT_EQ(again["SMDR"][0]["datetime"], "2024/03/05T10:00:05");
}

// What happens to the tables between a batch's read and its marks decides what the next
// collection holds: rows written meanwhile, even byte-identical to delivered ones, and
// delivered rows changed meanwhile are news; delivered rows are not.
TEST_F(SmdrTest, MarksTakeExactlyWhatWasDelivered) {
  struct Case {
    const char* name;
    std::vector<std::string> between;  // statements run after the read, before the marks
    std::vector<std::string> next;     // "<type><room>:<value>" of the next collection
  };
  // These statements serve twice, to seed the rows and as later writes in the cases, which is what
  // makes the new rows byte-identical to the delivered ones.
  const std::string charge = "insert into t_pms_charge values ('H1', '101', 'bar', 'water', '0', 'd1')";
  const std::string status = "insert into t_pms_room_status values ('H1', '102', 'clean', 'm1', '0', 'd2')";
  const std::string wakeup =
      "insert into t_wake_up_call values ('H1', '101', 'c', 'S', 'w1', '2024/03/06T07:00:00', '0', 'd3')";
  // In the case with one more and one moved, room 101 had water and juice delivered and ends with
  // two charges again, now both water. Comparing the number of rows would find nothing new, yet
  // one water and the moved juice must come next.
  const std::vector<Case> cases = {
      {"nothing happened", {}, {}},
      {"an identical charge", {charge}, {"P101:water"}},
      {"an identical room status", {status}, {"S102:clean"}},
      {"an identical wake-up row", {wakeup}, {"W101:w1"}},
      {"a delivered charge moved to another room",
       {"update t_pms_charge set extension_id='102' where charge_article='juice'"},
       {"P102:juice"}},
      // More rows than delivered of one kind while one fewer of another: the totals agree,
      // the rows do not.
      {"one charge more and one moved",
       {charge, "update t_pms_charge set extension_id='102' where charge_article='juice'"},
       {"P101:water", "P102:juice"}},
      {"a delivered status changed", {"update t_pms_room_status set room_status='dirty'"}, {"S102:dirty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"t_pms_hmobile_room", "t_pms_charge", "t_pms_room_status", "t_wake_up_call"})
      testdb::Exec(std::string("delete from ") + t);
    AddRoom("H1", "101");
    AddRoom("H1", "102");
    testdb::Exec(charge);
    testdb::Exec("insert into t_pms_charge values ('H1', '101', 'bar', 'juice', '0', 'd1')");
    testdb::Exec(status);
    testdb::Exec(wakeup);

    std::vector<adminModel::TextSMDRinfo> first;
    Collection held;
    std::string token;
    // Calls the collecting function directly, because the handler offers no point between the read
    // and the marks. The namespace is needed, since the fixture's own Collect hides it. An empty
    // string means success.
    ASSERT_EQ(charpmslink::Collect(Stores(), "H1", std::nullopt, &first, &held, &token), "");
    // Water, juice, the room status and the wake-up call; both rooms are seeded as reported, so
    // they add no D record.
    ASSERT_EQ(first.size(), 4u);
    for (const auto& sql : c.between) testdb::Exec(sql);
    // The marks are set only here, after the statements in between have changed the tables.
    ASSERT_EQ(held.Finish(true), "");

    std::vector<std::string> next;
    auto answer = Collect("H1");
    ASSERT_EQ(answer["code"], 0) << answer;
    for (const auto& r : answer["SMDR"]) {
      const auto& d = r["data"];
      // Picks the field that identifies the record by its kind: the article for a charge, the
      // state for a room status, otherwise the wake_uid.
      std::string value = d.contains("article") ? d["article"] : d.contains("room_status") ? d["room_status"] : d["wake_uid"];
      next.push_back(r["smdr_type"].get<std::string>() + r["extension_id"].get<std::string>() + ":" + value);
    }
    // The cases list their expected records alphabetically, so the order of the answer plays no
    // part.
    std::sort(next.begin(), next.end());
    EXPECT_EQ(next, c.next);
  }
}

// Six polls of one hotel run at the same time over 300 calls, 50 charges and 10 rooms. With 100
// calls at most per poll, at least three polls are needed, so the work is spread over several
// answers.
TEST_F(SmdrTest, ConcurrentCollectionsNeverReportARowTwice) {
  for (int i = 0; i < 10; ++i) AddRoom("H1", std::to_string(100 + i), "0");
  for (int i = 0; i < 300; ++i) AddCall(std::to_string(100 + i % 10), "0099" + std::to_string(i), "outgoing");
  for (int i = 0; i < 50; ++i)
    testdb::Exec("insert into t_pms_charge values ('H1', ?, 'bar', ?, '0', 'd')",
                 {std::to_string(100 + i % 10), std::to_string(i)});
  // Sized before the threads start and not resized later, so the references they hold stay valid
  // and each thread writes only its own element.
  std::vector<std::string> bodies(6);
  std::vector<std::thread> threads;
  const auto stores = Stores();
  for (auto& body : bodies) {
    // Each thread builds its own request and context instead of using Collect, which writes the
    // shared progress_ and captures the stdout of the whole process.
    threads.emplace_back([&body, &stores] {
      http_server::HttpRequest req;
      req.body() = R"({"action":"GET_SMDR","hotel_id":"H1"})";
      http_server::Context ctx(req);
      pmslinkGetSMDR(ctx, stores);
      // No server is running here to report the delivery, so the test does it itself, with true
      // for success; the callback may be unset and is checked first.
      if (ctx.on_delivered) ctx.on_delivered(true);
      body = ctx.response.body();
    });
  }
  // All threads must have ended before the bodies are read.
  for (auto& t : threads) t.join();
  std::multiset<std::string> seen;
  for (const auto& b : bodies) {
    auto j = Json::parse(b);
    ASSERT_EQ(j["code"], 0) << b;
    for (const auto& r : j["SMDR"]) {
      const auto& d = r["data"];
      // The key is unique for each seeded row: a call by its number, which contains i, a charge by
      // its article, also i, and a DND record by the room alone, with an empty value.
      seen.insert(r["smdr_type"].get<std::string>() + r["extension_id"].get<std::string>() +
                  (r["smdr_type"] == "C" ? d["connected"].get<std::string>() : d.value("article", "")));
    }
  }
  std::set<std::string> unique(seen.begin(), seen.end());
  // The multiset keeps repeats and the set drops them, so a difference in size means that some row
  // came twice.
  EXPECT_EQ(unique.size(), seen.size()) << "a row was reported twice";
  // Also proves that nothing was lost: all 360 seeded rows must have arrived across the six
  // answers.
  EXPECT_EQ(seen.size(), 300u + 50u + 10u);
}

}  // namespace
