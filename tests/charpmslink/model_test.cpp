// A seeded random day of a PMS against a small model of what each room should hold: check-in,
// update of some fields, move, check-out, class of service, do-not-disturb, lamp, wake-up
// set/cancel, and collections by two pollers of each hotel with and without confirmed
// batches, over two hotels of six rooms each (and one extension of the PBX that is no room
// yet), while calls arrive and the PBX's scripts fail at random.
//
// After every request the tables and the model agree (a refused request changed nothing),
// a confirming poller that does not echo the batch out is handed that same batch, and at
// the end every call inserted was confirmed exactly once. VELMORA_MODEL_SEED replays a run.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "api/admin/charpmslink/handlers.h"
#include "pms_fixture.h"

namespace {

using namespace charpmslink;
using Json = nlohmann::json;

// Plays random requests against the link's handlers and predicts each outcome from an in-memory
// copy of the state. A step may first plant a failing script, a call or a charge; it then builds
// one request, works out ok from the model, calls the handler, and changes the model only if ok
// holds. Collections go through collect, which tracks the batch out for each hotel and the token
// each poller last got. These names are both the stub files and the values of failing_, so the
// conditions for ok depend on their exact spelling.
const std::vector<std::string> kScripts{"check_dnd_pms.sh",       "setwmsg_pms.sh", "setdnd.sh",
                                        "set_wakeup_call_pms.sh", "gen_pjsip_conf", "asterisk"};

// The defaults describe an emptied room. Check-in, check-out and move start from a fresh Room, so
// a changed default changes what all three are expected to leave in the table.
struct Room {
  bool exists = false;
  std::string hotel, action = "CHKO", ext_name, name, surname, lang, level, arr, dep, cos = "1";
  bool dnd = false, wmsg = false;
  std::map<std::string, std::pair<std::string, std::string>> wakes;  // uid -> (S/C, wake_time)
  // Decides whether a move may land in this room. The last action counts too: a room whose guest
  // fields were all updated to empty text is still taken while its action is UPDATE.
  bool HasGuest() const {
    return !name.empty() || !surname.empty() || !lang.empty() || !level.empty() || !arr.empty() || !dep.empty() ||
           action == "CHKI" || action == "UPDATE";
  }
};

// Hotel ids are compared without regard to case or trailing blanks: "h1 " and "H1" both become
// "h1".
std::string Norm(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class ModelTest : public pmstest::PmsTest {
 protected:
  void SetUp() override {
    PmsTest::SetUp();
    // Stubs that fail while a file of their name is in ROOT/fail, and are cheap otherwise.
    std::filesystem::create_directories(root_ + "/fail");
    for (const auto& s : kScripts) {
      std::string path = root_ + (s == "asterisk" ? "/usr/sbin/" : "/etc/scripts/") + s;
      std::filesystem::remove(path);
      std::ofstream(path) << "#!/bin/sh\n[ -e \"$VELMORA_ROOT/fail/${0##*/}\" ] && exit 3\nexit 0\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  // All random choices draw from this one generator, so adding, dropping or reordering a draw
  // makes an old seed play a different day.
  std::mt19937_64 rng_;
  // Keyed by extension. The sorted order lets Expected line up with the ordered queries in Actual.
  std::map<std::string, Room> rooms_;
  std::map<std::string, std::string> plans_;  // the PBX's extensions and their dial plan
  std::string failing_;

  // Needs n above zero, as the remainder is taken by n.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  // Returns a reference into v, which must not be empty. Callers passing a temporary vector copy
  // the result within the same expression, before the vector is gone.
  template <class T>
  const T& OneOf(const std::vector<T>& v) { return v[Pick(static_cast<int>(v.size()))]; }

  // Removes the previous marker before writing the next, so at most one script fails at a time; an
  // empty name leaves them all working.
  void Fail(const std::string& script) {
    if (!failing_.empty()) std::filesystem::remove(root_ + "/fail/" + failing_);
    failing_ = script;
    if (!failing_.empty()) std::ofstream(root_ + "/fail/" + failing_) << "";
  }
  bool Fails(std::initializer_list<const char*> steps) const {
    for (const char* s : steps)
      if (failing_ == s) return true;
    return false;
  }

  // Has to write the same fields in the same order as Actual, since the two texts are compared
  // whole. Rooms that do not exist yet are left out, and hotel ids are normalised on both sides so
  // that a different spelling is no mismatch.
  std::string Expected() const {
    std::string out;
    for (const auto& [ext, r] : rooms_) {
      if (!r.exists) continue;
      out += ext + "|" + r.action + "|" + Norm(r.hotel) + "|" + r.ext_name + "|" + r.name + "|" + r.surname + "|" +
             r.lang + "|" + r.level + "|" + r.arr + "|" + r.dep + "|" + r.cos + "|" + (r.wmsg ? "1" : "0") + "|" +
             (r.dnd ? "1" : "0") + "\n";
    }
    out += "--\n";
    for (const auto& [ext, p] : plans_) out += ext + "=" + p + "\n";
    out += "--\n";
    for (const auto& [ext, r] : rooms_)
      for (const auto& [uid, w] : r.wakes) out += ext + "|" + uid + "|" + w.first + "|" + w.second + "\n";
    return out;
  }
  static std::string Actual() {
    std::string out;
    for (auto& r : testdb::Rows("select * from t_pms_hmobile_room order by extension_id"))
      out += r["extension_id"] + "|" + r["action"] + "|" + Norm(r["hotel_id"]) + "|" + r["extension_name"] + "|" +
             r["guest_name"] + "|" + r["guest_surname"] + "|" + r["language"] + "|" + r["vip_level"] + "|" +
             r["arrival_date"] + "|" + r["departure_date"] + "|" + r["cos"] + "|" + r["waiting_message"] + "|" +
             r["dnd"] + "\n";
    out += "--\n";
    for (auto& r : testdb::Rows("select exten, dial_plan_id from t_extension_digital order by exten"))
      out += r["exten"] + "=" + r["dial_plan_id"] + "\n";
    out += "--\n";
    // The model's map sorts uids as text, u10 before u2, and this order has to agree with it.
    for (auto& r : testdb::Rows("select exten, wake_uid, wake_action, wake_time from t_wake_up_call order by exten, wake_uid"))
      out += r["exten"] + "|" + r["wake_uid"] + "|" + r["wake_action"] + "|" + r["wake_time"] + "\n";
    return out;
  }
};

TEST_F(ModelTest, RoomsAndCollectionsFollowTheModel) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VELMORA_MODEL_SEED")) seed = std::strtoull(s, nullptr, 10);
  rng_.seed(seed);
  SCOPED_TRACE("VELMORA_MODEL_SEED=" + std::to_string(seed));
  std::cerr << "model seed " << seed << "\n";

  std::vector<std::string> room_ids;
  for (const char* hotel : {"H1", "H2"}) {
    for (int i = 1; i <= 6; ++i) {
      // Gives 1101 to 1106 for H1 and 2101 to 2106 for H2.
      std::string ext = std::string(hotel == std::string("H1") ? "11" : "21") + "0" + std::to_string(i);
      testdb::Exec("insert into t_pms_hmobile_room (action, hotel_id, extension_id, extension_name, cos, smdr_status) "
                   "values ('CHKO', ?, ?, ?, '1', '1')",
                   {std::string(hotel), ext, ext});
      testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values (?, 1)", {ext});
      Room r;
      r.exists = true, r.hotel = hotel, r.ext_name = ext;
      rooms_[ext] = r;
      plans_[ext] = "1";
      room_ids.push_back(ext);
    }
  }
  // An extension of the PBX without a room row (a check-in gives it one), and one the PBX lacks.
  testdb::Exec("insert into t_extension_digital (exten, dial_plan_id) values ('9997', 1)");
  // Having a dial plan but no room, 9997 can be checked in. The 9998 added to the targets below
  // has neither, so every request on it, or move to it, must be refused.
  plans_["9997"] = "1";
  rooms_["9997"] = Room{};
  std::vector<std::string> targets = room_ids;
  targets.push_back("9997");
  targets.push_back("9998");

  // The 130-character name is over both length limits below, 128 and 32, so any field that gets it
  // makes the request fail.
  const std::vector<std::string> names{"", "Ann", "Bo", "Chloé", "Dan", std::string(130, 'x')};
  const std::vector<std::string> coses{"1", "2", "3", "4"};  // no dial plan for 4
  std::set<std::string> calls_inserted;
  // A multiset, so that a call confirmed twice is counted twice instead of vanishing.
  std::multiset<std::string> calls_confirmed;
  struct Out {
    std::string token;
    Json records;
    std::vector<std::string> calls;
  };
  std::map<std::string, Out> out;                     // the batch out, by hotel
  // The last token each poller got, by hotel and poller number. Both pollers share the hotel's one
  // batch, so a token goes stale once the other poller has moved on.
  std::map<std::pair<std::string, int>, std::string> poller_token;
  int uid_seq = 0, refused = 0, succeeded = 0;

  // Mostly names the room's own hotel, at times respelled as "h1 ", which must still match.
  // Otherwise it draws from a list where H3 is a hotel without rooms at the start and h1 is H1 in
  // another case.
  auto hotel_for = [&](const Room& r) {
    if (r.exists && Chance(85)) return Chance(10) ? Norm(r.hotel) + " " : r.hotel;
    return OneOf(std::vector<std::string>{"H1", "H2", "h1", "H3"});
  };
  auto fits = [](const std::string& v) { return v.size() <= 32; };  // the narrowest text column we fill
  auto fits_name = [](const std::string& v) { return v.size() <= 128; };
  // Keeps the ids of type C records only, as the final count is about calls; other records in the
  // answer are passed over.
  auto call_ids = [](const Json& answer) {
    std::vector<std::string> ids;
    for (const auto& r : answer["SMDR"])
      if (r["smdr_type"] == "C") ids.push_back(r["id"]);
    return ids;
  };
  // Sends one collection and checks the answer against the batch out. With forget set, a
  // confirming poller sends an empty token as if it had lost its own, and must then get a
  // non-empty batch again.
  auto collect = [&](const std::string& hotel, int poller, bool confirming, bool forget) {
    Json body{{"action", "GET_SMDR"}, {"hotel_id", hotel}};
    std::string& token = poller_token[{hotel, poller}];
    if (confirming) body["batch"] = forget ? "" : token;
    testing::internal::CaptureStdout();
    Json answer = Call(pmslinkGetSMDR, body);
    testing::internal::GetCapturedStdout();
    // Returns before any bookkeeping, so a failed collection leaves the token and the batch out as
    // they were; the caller's check of the code then reports it.
    if (answer["code"] != 0) return answer;
    for (const auto& r : answer["SMDR"]) EXPECT_TRUE(r.contains("id") && r["id"] != "") << r.dump();
    // Without a batch field the calls count as confirmed at once. The batch out stays in the
    // model, so a plain answer that held its calls would have them counted twice later.
    if (!confirming) {
      for (auto& id : call_ids(answer)) calls_confirmed.insert(id);
      return answer;
    }
    auto it = out.find(hotel);
    // Echoing the current token confirms that batch, and the answer must carry a new token. With
    // any other token a non-empty batch has to come back unchanged; an empty one is not held, so
    // new records may follow it.
    if (it != out.end() && body["batch"] == it->second.token) {
      for (auto& id : it->second.calls) calls_confirmed.insert(id);
      EXPECT_NE(answer["batch"], it->second.token);
    } else if (it != out.end() && !it->second.records.empty()) {
      EXPECT_EQ(answer["batch"], it->second.token) << "the batch out is handed out again under its token";
      EXPECT_EQ(answer["SMDR"], it->second.records);
    }
    out[hotel] = {answer["batch"], answer["SMDR"], call_ids(answer)};
    token = answer["batch"];
    return answer;
  };

  const int kSteps = 2500;
  // An ASSERT in this body returns by itself; the extra condition stops the loop after a fatal
  // failure inside a helper.
  for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
    Fail(Chance(25) ? OneOf(kScripts) : "");
    if (Chance(20)) {
      // The PBX logs a call of a room (or between two rooms, of any hotels).
      std::string a = OneOf(room_ids), b = OneOf(room_ids);
      // Kind 0 is a call from room a to an outside number, 1 one from outside to room a, and 2 one
      // from a to b. Rooms a and b may belong to different hotels, and even then the call may be
      // confirmed only once in total.
      int kind = Pick(3);
      std::string src = kind == 1 ? "0049" + std::to_string(Pick(1000)) : a;
      std::string dst = kind == 0 ? "0033" + std::to_string(Pick(1000)) : kind == 1 ? a : b;
      const char* type = kind == 0 ? "outgoing" : kind == 1 ? "incoming" : "internal";
      testdb::Exec("insert into t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, duration, "
                   "smdr_status) values (?, ?, ?, ?, '2024-03-05 10:00:00', '30', '0')",
                   {src, dst, dst, std::string(type)});
      // The highest id is the row just inserted, as the database is private to the test and calls
      // are added only here.
      calls_inserted.insert(testdb::Scalar("select max(id) from t_call_log"));
    }
    if (Chance(5)) {
      std::string ext = OneOf(room_ids);
      testdb::Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type, charge_article, action_date) "
                   "values (?, ?, 'bar', 'water', '2024/03/05T10:00:00')",
                   {rooms_[ext].hotel, ext});
    }

    // Seven percent of the draws use the wider list of 14, so 9997 comes up in about 0.5% of the
    // steps, some 12 times in 2500.
    const std::string ext = Chance(93) ? OneOf(room_ids) : OneOf(targets);
    Room& room = rooms_[ext];
    const std::string hotel = hotel_for(room);
    // The condition shared by all room requests but check-in: the room exists and the hotel sent
    // is its own, however spelled.
    const bool of_hotel = room.exists && Norm(room.hotel) == Norm(hotel);
    Json body{{"hotel_id", hotel}, {"extension_id", ext}};
    Json answer;
    bool ok = false;
    std::string what;
    // The bounds below are running totals: check-in takes 12%, update 12, move 12, check-out 10,
    // class of service 8, do-not-disturb and lamp 8, wake-up 14, and collections the remaining 24.
    const int kind = Pick(100);
    if (kind < 12) {  // check-in
      what = "CHKI";
      body["action"] = "CHKI";
      Room next;
      next.exists = true;
      // A known room keeps its stored spelling of the hotel, while a new one takes the spelling
      // sent.
      next.hotel = room.exists && !room.hotel.empty() ? room.hotel : hotel;
      next.action = "CHKI";
      next.ext_name = OneOf(names), next.name = OneOf(names), next.surname = OneOf(names);
      next.lang = OneOf(std::vector<std::string>{"EN", "DE", ""}), next.level = OneOf(std::vector<std::string>{"1", ""});
      next.arr = "2024/03/05", next.dep = OneOf(std::vector<std::string>{"2024/03/08", "2024/03/09"});
      next.cos = OneOf(coses);
      // Wake-ups survive a check-in, whereas do-not-disturb and the lamp fall back to off through
      // the defaults of next.
      next.wakes = room.wakes;
      body.update({{"extension_name", next.ext_name}, {"name", next.name}, {"surname", next.surname},
                   {"language", next.lang}, {"level", next.level}, {"arrival", next.arr},
                   {"departure", next.dep}, {"cos", next.cos}});
      // A room that already has a guest may be checked in again. The do-not-disturb and lamp
      // scripts matter only if there is something to switch off: a failing setdnd.sh refuses the
      // check-in of a room with dnd on, but not of one with it off.
      ok = (room.exists ? (room.hotel.empty() || Norm(room.hotel) == Norm(hotel)) : plans_.count(ext) > 0) &&
           next.cos != "4" && fits_name(next.ext_name) && fits_name(next.name) && fits_name(next.surname) &&
           !Fails({"gen_pjsip_conf", "asterisk"}) && !(room.exists && room.dnd && failing_ == "setdnd.sh") &&
           !(room.exists && room.wmsg && failing_ == "setwmsg_pms.sh");
      answer = Call(pmslinkCheckin, body);
      if (ok) room = next, plans_[ext] = next.cos;
    } else if (kind < 24) {  // update of some fields
      what = "UPDATE";
      body["action"] = "UPDATE";
      // Starts from a copy, because fields that are not sent must keep their values.
      Room next = room;
      next.action = "UPDATE";
      bool valid = true, with_cos = false;
      struct F {
        const char* key;
        std::string Room::*field;
      };
      // Each field is sent with a 30% chance, so a request may carry none of them and still
      // succeed, changing only the action. Language, level and dates also draw from names: "Ann"
      // is accepted as an arrival, as only the length counts here.
      for (F f : {F{"extension_name", &Room::ext_name}, F{"name", &Room::name}, F{"surname", &Room::surname},
                  F{"language", &Room::lang}, F{"level", &Room::level}, F{"arrival", &Room::arr},
                  F{"departure", &Room::dep}, F{"cos", &Room::cos}}) {
        if (!Chance(30)) continue;
        std::string v = f.field == &Room::cos ? OneOf(coses) : OneOf(names);
        body[f.key] = v;
        next.*f.field = v;
        if (f.field == &Room::cos) with_cos = true, valid = valid && v != "4";
        else valid = valid && (f.field == &Room::ext_name || f.field == &Room::name || f.field == &Room::surname ? fits_name(v) : fits(v));
      }
      // The configuration scripts run only when the class of service is sent, so their failure
      // does not refuse other updates.
      ok = of_hotel && valid && !(with_cos && Fails({"gen_pjsip_conf", "asterisk"}));
      answer = Call(pmslinkUpdate, body);
      if (ok) {
        room = next;
        if (with_cos) plans_[ext] = next.cos;
      }
    } else if (kind < 36) {  // move
      what = "MOVE";
      const std::string dst_id = Chance(90) ? OneOf(room_ids) : OneOf(targets);
      // May add an entry for an unknown extension; room stays valid, since inserting into a
      // std::map does not move its elements.
      Room& dst = rooms_[dst_id];
      body["action"] = "MOVE";
      body["destination_id"] = dst_id;
      // The source needs no guest, but the destination must be a different, free room of the same
      // hotel. The wake-up script counts as soon as the source has any wake-up, cancelled ones
      // included, unlike at check-out.
      ok = dst_id != ext && of_hotel && dst.exists && Norm(dst.hotel) == Norm(room.hotel) && !dst.HasGuest() &&
           !Fails({"check_dnd_pms.sh", "setwmsg_pms.sh", "gen_pjsip_conf", "asterisk"}) &&
           !(failing_ == "set_wakeup_call_pms.sh" && !room.wakes.empty());
      answer = Call(pmslinkMove, body);
      if (ok) {
        // The destination takes over everything of the source, its last action and extension name
        // included, and keeps only its own hotel spelling. Its own wake-ups are joined with those
        // that arrive.
        Room moved = room;
        moved.hotel = dst.hotel;
        for (auto& [uid, w] : dst.wakes) moved.wakes[uid] = w;
        Room emptied;
        emptied.exists = true, emptied.hotel = room.hotel, emptied.action = "MOVE", emptied.ext_name = ext;
        // Read the class before room is overwritten below. Moving 1101 with class 3 to 1102 leaves
        // plan 3 on 1102 and plan 1 on 1101.
        plans_[dst_id] = room.cos;
        plans_[ext] = "1";
        dst = moved;
        room = emptied;
      }
    } else if (kind < 46) {  // check-out
      what = "CHKO";
      body["action"] = "CHKO";
      // Only wake-ups still set need the script to cancel them; with none pending, its failure
      // does not refuse the check-out.
      bool pending = std::any_of(room.wakes.begin(), room.wakes.end(), [](auto& w) { return w.second.first == "S"; });
      ok = of_hotel && !Fails({"check_dnd_pms.sh", "setwmsg_pms.sh", "gen_pjsip_conf", "asterisk"}) &&
           !(failing_ == "set_wakeup_call_pms.sh" && pending);
      answer = Call(pmslinkCheckout, body);
      if (ok) {
        Room emptied;
        // Unlike after a move, the wake-ups stay with the room, marked C and with their times
        // unchanged.
        emptied.exists = true, emptied.hotel = room.hotel, emptied.ext_name = ext, emptied.wakes = room.wakes;
        for (auto& [uid, w] : emptied.wakes) w.first = "C";
        room = emptied;
        plans_[ext] = "1";
      }
    } else if (kind < 54) {  // class of service
      what = "COS";
      std::string cos = OneOf(coses);
      body.update({{"action", "COS"}, {"cos", cos}});
      ok = of_hotel && cos != "4" && !Fails({"gen_pjsip_conf", "asterisk"});
      answer = Call(pmslinkCos, body);
      if (ok) room.cos = cos, room.action = "COS", plans_[ext] = cos;
    } else if (kind < 62) {  // do-not-disturb, message lamp
      const bool dnd = Chance(50), on = Chance(50);
      what = dnd ? "DND" : "WMSG";
      body.update({{"action", what}, {"active", on}});
      // Only the script of the chosen switch matters. Its failure refuses the request even if the
      // switch already has the wanted value.
      ok = of_hotel && !Fails({dnd ? "setdnd.sh" : "setwmsg_pms.sh"});
      answer = Call(dnd ? pmslinkDND : pmslinkWMSG, body);
      if (ok) (dnd ? room.dnd : room.wmsg) = on, room.action = what;
    } else if (kind < 76) {  // wake-up set or cancel
      what = "WAKE";
      std::vector<std::string> uids;
      for (auto& [uid, w] : room.wakes) uids.push_back(uid);
      // The repeated entries are weights: S is drawn half the time, C a third, and the invalid X a
      // sixth.
      std::string action = OneOf(std::vector<std::string>{"S", "S", "S", "C", "C", "X"});
      std::string uid = !uids.empty() && Chance(60) ? OneOf(uids) : "u" + std::to_string(++uid_seq);
      bool past = Chance(8);
      std::string time = past ? "2020/01/01T07:00:00" : "2999/01/0" + std::to_string(1 + Pick(9)) + "T07:30:00";
      body.update({{"action", "WAKE"}, {"wake_action", action}, {"wake_uid", uid}, {"wake_time", time}});
      // A past time refuses only a set; a cancel with the same time goes through.
      ok = (action == "S" || action == "C") && !(action == "S" && past) && of_hotel &&
           failing_ != "set_wakeup_call_pms.sh";
      answer = Call(pmslinkWakeup, body);
      if (ok && action == "S") room.wakes[uid] = {"S", time};
      // Cancelling a known uid also stores the time sent with the cancel. An unknown uid is
      // answered with success but must leave no row.
      if (ok && action == "C" && room.wakes.count(uid)) room.wakes[uid] = {"C", time};
    } else {  // a collection
      what = "GET_SMDR";
      std::string h = OneOf(std::vector<std::string>{"H1", "H2"});
      answer = collect(h, Pick(2), Chance(80), Chance(10));
      // A collection must succeed whichever script is failing.
      ok = true;
    }
    ok ? ++succeeded : ++refused;
    ASSERT_EQ(answer["code"], ok ? 0 : 400) << "step " << step << " " << what << " " << body.dump()
                                            << " failing=" << failing_ << " -> " << answer.dump();
    ASSERT_EQ(Actual(), Expected()) << "step " << step << " " << what << " " << body.dump()
                                    << " failing=" << failing_ << " -> " << answer.dump();
  }
  Fail("");
  // Both pollers of each hotel drain what is left, each confirming what it got.
  for (const std::string h : {"H1", "H2"}) {
    // The poller that goes second in one round goes first in the next, so it holds the current
    // token and confirms the batch. The limit of 50 ends the loop if the batches never run dry.
    for (int round = 0; round < 50; ++round) {
      Json a = collect(h, round % 2, true, false);
      Json b = collect(h, (round + 1) % 2, true, false);
      if (a["SMDR"].empty() && b["SMDR"].empty()) break;
    }
    // A plain collection also shows that nothing is left over for a poller that sends no token.
    Json plain = collect(h, 0, false, false);
    EXPECT_TRUE(plain["SMDR"].empty()) << plain.dump();
  }
  std::size_t twice = 0, never = 0;
  for (const auto& id : calls_inserted) {
    auto n = calls_confirmed.count(id);
    twice += n > 1;
    never += n == 0;
  }
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(never, 0u);
  // Catches ids that were never inserted: with calls 1 and 2 inserted and 1, 2 and 7 confirmed,
  // both counters above stay 0 but the sizes differ.
  EXPECT_EQ(calls_confirmed.size(), calls_inserted.size());
  // Calls are inserted with status 0, so none may still have it once all are confirmed.
  EXPECT_EQ(testdb::Scalar("select count(*) from t_call_log where smdr_status='0'"), "0");
  std::cerr << "model: " << succeeded << " done, " << refused << " refused, " << calls_inserted.size()
            << " calls\n";
}

}  // namespace
