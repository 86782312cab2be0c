// Reading a hotel's news and marking what was delivered: every statement of a collection.
//
// Rows of the hotel tables have no key of their own. A record's "id" is therefore derived
// from its row's values (and, for identical rows read together, their place among them),
// so that it is the same whenever the row is delivered again; a call's is its t_call_log id.
#include "api/admin/charpmslink/smdr_rows.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/admin/charpmslink/pms_time.h"
#include "api/admin/charpmslink/room_locks.h"
#include "logging/logging.h"
#include "utils/trace.h"

namespace charpmslink::smdr {

using adminModel::TabCharge;
using adminModel::TabPmsHmobileRoom;
using adminModel::TabPmsRoomStatus;
using adminModel::TabPmsWakeup;
using adminModel::TextSMDRinfo;

namespace {

constexpr int kMaxCalls = 100;
constexpr int kMaxPerRoom = 100;
constexpr int kMaxDnd = 100;

mysql::Args ChargeKey(const TabCharge& c) { return {c.HotelId, c.ExtensionId, c.ChargeType, c.ChargeArticle, c.ActionDate}; }
mysql::Args StatusKey(const TabPmsRoomStatus& s) {
  return {s.HotelId, s.ExtensionId, s.RoomStatus, s.WorkerMaidId, s.ActionDate};
}
mysql::Args WakeupKey(const TabPmsWakeup& w) {
  return {w.HotelId, w.ExtensionId, w.CallDateTime, w.WakeAction, w.WakeUid, w.WakeTime, w.ActionDate};
}
mysql::Args RoomKey(const TabPmsHmobileRoom& r) {
  return {r.HotelId, r.ExtensionId, std::int64_t{r.Dnd ? 1 : 0}, r.ActionDate};
}

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Skips a row that a pending batch holds (one of as many identical rows as it holds).
bool Held(Delivered* held, const mysql::Args& key) {
  auto it = held->find(key);
  if (it == held->end() || it->second == 0) return false;
  --it->second;
  return true;
}

std::string ValueText(const mysql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<std::int64_t>(v));
}

// Each value as its byte length, ':' and its bytes: one text for a whole tuple.
std::string EncodedKey(const mysql::Args& values) {
  std::string out;
  for (const auto& v : values) {
    std::string text = ValueText(v);
    out += std::to_string(text.size());
    out += ':';
    out += text;
  }
  return out;
}

// A record's id from the values of its row: FNV-1a of the encoded tuple, in hex, with the
// row's place among identical rows read together after a '-' (none for the first).
std::string DerivedId(const mysql::Args& values, std::int64_t nth) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : EncodedKey(values)) h = (h ^ c) * 1099511628211ull;
  std::string id = fmt::format("{:016x}", h);
  if (nth > 0) id += fmt::format("-{}", nth);
  return id;
}

class Collector {
 public:
  Collector(const Stores& stores, const std::string& hotel, const std::string& key, std::vector<TabPmsHmobileRoom> rooms)
      : db_(stores.db), results_(stores.wakeup_results), hotel_(hotel), key_(key), rooms_(std::move(rooms)) {
    for (const auto& r : rooms_) room_set_.insert(r.ExtensionId);
  }

  // What pending batches hold, to leave it out.
  void Exclude(std::set<std::int64_t> calls, Batch rows) {
    held_calls_ = std::move(calls);
    held_ = std::move(rows);
  }

  // Reads the news into *out and what identifies it into *batch.
  std::string Run(std::vector<TextSMDRinfo>* out, Batch* batch) {
    if (auto err = Calls(); !err.empty()) return err;
    if (auto err = RoomNews(); !err.empty()) return err;
    out->insert(out->end(), std::make_move_iterator(calls_.begin()), std::make_move_iterator(calls_.end()));
    for (const auto& room : rooms_) {
      auto it = room_news_.find(KeyedLocks::Normalise(room.ExtensionId));
      if (it == room_news_.end()) continue;
      for (auto* list : {&it->second.p, &it->second.s, &it->second.w, &it->second.d, &it->second.r})
        out->insert(out->end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
      room_news_.erase(it);
    }
    *batch = std::move(batch_);
    return "";
  }

 private:
  struct RoomRecords {
    std::vector<TextSMDRinfo> p, s, w, d, r;
    int charges = 0, statuses = 0, wakeups = 0;
  };

  mysql::Args RoomArgs() const {
    mysql::Args args{hotel_};
    for (const auto& e : room_set_) args.emplace_back(e);
    return args;
  }

  std::string Calls() {
    utils::TraceLineSoon("get phoneCallData ...");
    mysql::Args args;
    for (const auto& e : room_set_) args.emplace_back(e);
    std::string in = Placeholders(room_set_.size());
    mysql::Args bound = args;
    bound.insert(bound.end(), args.begin(), args.end());
    // Calls of pending batches are skipped after the read, so read as many more.
    bound.emplace_back(static_cast<std::int64_t>(kMaxCalls + held_calls_.size()));
    // The rate comes with its call: one statement, however many rates the calls name.
    std::string sql = fmt::format(
        "select c.id, c.call_src, c.call_dest_num, c.call_type, c.start_time, c.trunk, c.duration, "
        "c.bill_rate_id, c.bill_cost, r.bill_unit "
        "from t_call_log c left join t_bill_rate r on r.id = cast(c.bill_rate_id as signed) "
        "where (c.call_src in ({0}) or c.call_dest_num in ({0})) and c.smdr_status='0' "
        "order by c.id limit ?",
        in);
    mysql::ResultSet rs;
    if (auto err = db_.Exec(sql, bound, &rs); !err.empty()) return err;
    int taken = 0;
    for (const auto& r : rs.rows) {
      mysql::Row call;
      for (std::size_t i = 0; i < rs.columns.size(); ++i) call[rs.columns[i]] = r[i].value_or("");
      if (held_calls_.count(AtoiOrZero(call["id"]))) continue;
      if (taken++ == kMaxCalls) break;
      Call(call, r.back());
    }
    return "";
  }

  // `unit`: the bill unit of the call's rate, none when no rate has its id.
  void Call(mysql::Row& call, const std::optional<std::string>& unit) {
    utils::TraceLineSoon(fmt::format("callData.CallType={}", call["call_type"]));
    std::string type, exten, connected;
    const std::string& type_word = call["call_type"];
    if (type_word == "incoming") {
      type = "I", exten = call["call_dest_num"], connected = call["call_src"];
    } else if (type_word == "outgoing") {
      type = "O", exten = call["call_src"], connected = call["call_dest_num"];
    } else if (type_word == "internal") {
      type = "L", exten = call["call_src"], connected = call["call_dest_num"];
    } else {
      exten = room_set_.count(call["call_src"]) ? call["call_src"] : call["call_dest_num"];
    }
    long long rate_id = AtoiOrZero(call["bill_rate_id"]);
    utils::TraceLineSoon(fmt::format("billRateId={}", rate_id));
    long long units = 0;
    std::string cost = "0.0000";
    if (rate_id != 0) {
      if (unit) {
        units = AtoiOrZero(*unit);
        cost = call["bill_cost"];
      } else {
        // One bad row must not block the hotel's collection for ever.
        logging::NewLogger().Warning(
            fmt::format("call {}: bill_rate_id {} names no rate; reported with units 0", call["id"], rate_id));
      }
    }
    TextSMDRinfo info;
    info.DataType = "C";
    info.DateTime = CallLogTimeToPms(call["start_time"]);
    info.ExtensionId = exten;
    info.SMDRData = {{"call_type", type},  {"connected", connected}, {"cost", cost},
                     {"duration", AtoiOrZero(call["duration"])}, {"line", call["trunk"]},
                     {"response", "0"},    {"units", units}};
    info.Id = call["id"];
    calls_.push_back(std::move(info));
    batch_.call_ids.push_back(AtoiOrZero(call["id"]));
  }

  // The hotel tables' news of all the hotel's rooms in one statement; the room rows read
  // before serve the do-not-disturb news. At most kMaxPerRoom records of each table per room.
  std::string RoomNews() {
    const std::string in = Placeholders(room_set_.size());
    mysql::Args args;
    for (int table = 0; table < 3; ++table) {
      const mysql::Args part = RoomArgs();
      args.insert(args.end(), part.begin(), part.end());
    }
    utils::TraceLineSoon("get chargeData ...");
    const std::string sql = fmt::format(
        "select 'P', hotel_id, extension_id, charge_type, charge_article, '', '', action_date from t_pms_charge "
        "where hotel_id = ? and extension_id in ({0}) and smdr_status='0' "
        "union all select 'S', hotel_id, extension_id, room_status, worker_maid_id, '', '', action_date "
        "from t_pms_room_status where hotel_id = ? and extension_id in ({0}) and smdr_status='0' "
        "union all select 'W', hotel_id, exten, call_date_time, wake_action, wake_uid, wake_time, action_date "
        "from t_wake_up_call where hotel_id = ? and exten in ({0}) and smdr_status='0'",
        in);
    mysql::ResultSet rs;
    if (auto err = db_.Exec(sql, args, &rs); !err.empty()) {
      utils::TraceLineSoon("get chargeData error ...");
      return err;
    }
    utils::TraceLineSoon("get roomStatusData ...");
    utils::TraceLineSoon("get wakeupData ...");
    // A record goes out unless a pending batch holds its row or its room has had its share.
    auto take = [&](Delivered& held, Delivered& batch, int& taken, std::vector<TextSMDRinfo>& list,
                    const mysql::Args& key, TextSMDRinfo record) {
      const std::int64_t nth = seen_[key]++;
      if (Held(&held, key) || taken++ >= kMaxPerRoom) return;
      record.Id = DerivedId(key, nth);
      list.push_back(std::move(record));
      ++batch[key];
    };
    for (const auto& row : rs.rows) {
      if (row.size() < 8) continue;
      auto col = [&](std::size_t i) { return row[i].value_or(""); };
      const std::string table = col(0);
      if (table == "P") {
        TabCharge c;
        c.HotelId = col(1), c.ExtensionId = col(2), c.ChargeType = col(3), c.ChargeArticle = col(4),
        c.ActionDate = col(7);
        auto& room = room_news_[KeyedLocks::Normalise(c.ExtensionId)];
        take(held_.charges, batch_.charges, room.charges, room.p, ChargeKey(c),
             Record("P", c.ActionDate, c.ExtensionId, {{"action", c.ChargeType}, {"article", c.ChargeArticle}}));
      } else if (table == "S") {
        TabPmsRoomStatus st;
        st.HotelId = col(1), st.ExtensionId = col(2), st.RoomStatus = col(3), st.WorkerMaidId = col(4),
        st.ActionDate = col(7);
        auto& room = room_news_[KeyedLocks::Normalise(st.ExtensionId)];
        take(held_.statuses, batch_.statuses, room.statuses, room.s, StatusKey(st),
             Record("S", st.ActionDate, st.ExtensionId, {{"maid", st.WorkerMaidId}, {"room_status", st.RoomStatus}}));
      } else if (table == "W") {
        TabPmsWakeup w;
        w.HotelId = col(1), w.ExtensionId = col(2), w.CallDateTime = col(3), w.WakeAction = col(4),
        w.WakeUid = col(5), w.WakeTime = col(6), w.ActionDate = col(7);
        auto& room = room_news_[KeyedLocks::Normalise(w.ExtensionId)];
        take(held_.wakeups, batch_.wakeups, room.wakeups, room.w, WakeupKey(w),
             Record("W", w.ActionDate, w.ExtensionId,
                    {{"wake_time", w.WakeTime}, {"wake_type", w.WakeAction}, {"wake_uid", w.WakeUid}}));
      }
    }
    utils::TraceLineSoon("get disturbData ...");
    // In the order of the hotel's rooms; rooms past the first hundred with news get their
    // turn next time.
    int dnd_count = 0;
    for (const auto& r : rooms_) {
      if (r.SmdrStatus != "0" || dnd_count >= kMaxDnd) continue;
      auto key = RoomKey(r);
      if (Held(&held_.rooms, key)) continue;
      auto& news = room_news_[KeyedLocks::Normalise(r.ExtensionId)];
      news.d.push_back(Record("D", r.ActionDate, r.ExtensionId, {{"active", r.Dnd}}));
      news.d.back().Id = DerivedId(key, 0);
      ++batch_.rooms[key];
      ++dnd_count;
    }
    return WakeupResults();
  }

  // Results of the hotel's wake-up calls, each delivered once ("R" records).
  std::string WakeupResults() {
    std::vector<std::string> stored;
    if (auto err = results_.Pending(&stored); !err.empty()) {
      // The rest of the news still goes out; the results wait for a later collection.
      logging::NewLogger().Error("wake-up results not read: " + err);
      return "";
    }
    std::set<std::string> held(held_.results.begin(), held_.results.end());
    for (const auto& text : stored) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object() || held.count(text)) continue;
      std::string hotel = j.value("hotel_id", ""), exten = j.value("extension_id", "");
      if (!room_set_.count(exten) || ('\n' + key_).find('\n' + KeyedLocks::Normalise(hotel) + '\n') == std::string::npos)
        continue;
      auto& news = room_news_[KeyedLocks::Normalise(exten)];
      news.r.push_back(Record("R", j.value("datetime", ""), exten,
                                           {{"result", j.value("result", "")},
                                            {"wake_time", j.value("wake_time", "")},
                                            {"wake_uid", j.value("wake_uid", "")}}));
      // Stored with an id of its own; one stored before ids were kept is named by its text.
      std::string id = j.value("id", "");
      news.r.back().Id = id.empty() ? DerivedId({text}, 0) : id;
      batch_.results.push_back(text);
    }
    return "";
  }

  static TextSMDRinfo Record(const char* type, const std::string& when, const std::string& exten,
                             nlohmann::json data) {
    TextSMDRinfo info;
    info.DataType = type;
    info.DateTime = when;
    info.ExtensionId = exten;
    info.SMDRData = std::move(data);
    return info;
  }

  mysql::Engine& db_;
  charpmslink::WakeupResults& results_;
  const std::string& hotel_;
  const std::string& key_;
  std::vector<TabPmsHmobileRoom> rooms_;
  std::set<std::string> room_set_;
  std::set<std::int64_t> held_calls_;
  Batch held_;
  std::vector<TextSMDRinfo> calls_;
  // By the room as the database compares it: the statements find a row of "101 " for room
  // "101", and what they find is marked, so it must also be handed out.
  std::map<std::string, RoomRecords> room_news_;
  std::map<mysql::Args, std::int64_t> seen_;  // identical rows read so far, of any table
  Batch batch_;
};


// A hotel table as the marks see it. Its rows have no key of their own: a delivered row is
// the tuple of its values, compared byte for byte, and identical rows are told apart only
// by how many of them were delivered. The database compares a row with the delivered ones
// through one text that encodes the whole tuple (each value as its byte length, ':' and its
// bytes): a list of such texts is searched, not scanned, for every row.
struct MarkedTable {
  const char* name;
  const char* room;  // the column of the room's extension (indexed)
  std::vector<const char*> columns;  // in the order of the Delivered key
  std::string Key() const {
    std::string parts;
    for (const char* c : columns) parts += fmt::format("{}octet_length({}),':',{}", parts.empty() ? "" : ",", c, c);
    return "binary concat(" + parts + ")";
  }
};
const MarkedTable kCharges{"t_pms_charge", "extension_id",
                          {"hotel_id", "extension_id", "charge_type", "charge_article", "action_date"}};
const MarkedTable kStatuses{"t_pms_room_status", "extension_id",
                           {"hotel_id", "extension_id", "room_status", "worker_maid_id", "action_date"}};
const MarkedTable kWakeups{"t_wake_up_call", "exten",
                          {"hotel_id", "exten", "call_date_time", "wake_action", "wake_uid", "wake_time", "action_date"}};
const MarkedTable kRooms{"t_pms_hmobile_room", "extension_id", {"hotel_id", "extension_id", "dnd", "action_date"}};


// "room in (...) and key in (...)" for `rows`, with its arguments appended to *args.
std::string RowsCondition(const MarkedTable& t, const Delivered& rows, mysql::Args* args) {
  std::set<std::string> rooms;
  for (const auto& [values, count] : rows) rooms.insert(ValueText(values.at(1)));
  for (const auto& r : rooms) args->emplace_back(r);
  for (const auto& [values, count] : rows) args->emplace_back(EncodedKey(values));
  return fmt::format("{} in ({}) and {} in ({})", t.room, Placeholders(rooms.size()), t.Key(), Placeholders(rows.size()));
}

// Marks every still unreported row identical to a delivered one, in one statement. Returns
// through *marked how many it marked.
std::string MarkAll(mysql::Session& tx, const MarkedTable& t, const Delivered& rows, std::int64_t* marked) {
  *marked = 0;
  if (rows.empty()) return "";
  mysql::Args args;
  const std::string sql =
      fmt::format("update {} set smdr_status='1' where smdr_status='0' and {}", t.name, RowsCondition(t, rows, &args));
  mysql::ResultSet rs;
  if (auto e = tx.Exec(sql, args, &rs); !e.empty()) return e;
  *marked = static_cast<std::int64_t>(rs.affected_rows);
  return "";
}

// Marks exactly as many rows of each tuple as were delivered. A locking count comes first
// and keeps new identical rows out until the transaction ends; tuples found as often as
// delivered (or less: the rest changed) are then marked in one statement, and only a tuple
// with more identical rows than were delivered needs a statement of its own.
std::string MarkCounted(mysql::Session& tx, const MarkedTable& t, const Delivered& rows, std::int64_t* changed) {
  if (rows.empty()) return "";
  mysql::Args args;
  const std::string count_sql = fmt::format("select {}, count(*) from {} where smdr_status='0' and {} group by 1 for update",
                                            t.Key(), t.name, RowsCondition(t, rows, &args));
  mysql::ResultSet rs;
  if (auto e = tx.Exec(count_sql, args, &rs); !e.empty()) return e;
  std::map<std::string, std::int64_t> present;
  for (const auto& row : rs.rows)
    if (row.size() == 2) present[row[0].value_or("")] = AtoiOrZero(row[1].value_or(""));
  Delivered whole;
  std::int64_t expected = 0;
  for (const auto& [values, count] : rows) {
    std::int64_t found = 0;
    if (auto it = present.find(EncodedKey(values)); it != present.end()) found = it->second;
    if (found <= count) {
      *changed += count - found;
      if (found > 0) whole[values] = found, expected += found;
      continue;
    }
    mysql::Args one;
    std::string sql = fmt::format("update {} set smdr_status='1' where smdr_status='0' and {} limit ?", t.name,
                                  RowsCondition(t, {{values, count}}, &one));
    one.emplace_back(count);
    mysql::ResultSet marked;
    if (auto e = tx.Exec(sql, one, &marked); !e.empty()) return e;
  }
  std::int64_t marked = 0;
  if (auto e = MarkAll(tx, t, whole, &marked); !e.empty()) return e;
  if (marked != expected)
    logging::NewLogger().Warning(
        fmt::format("collection: {} marked {} of {} counted rows", t.name, marked, expected));
  return "";
}

// Marks a batch reported, each row only while still unreported and as it was delivered, in
// one transaction of a bounded number of statements whatever the batch's size. *changed
// counts the delivered rows that were not marked: changed since they were read, they are
// news again and go out with their new values.
}  // namespace

std::string MarkBatch(mysql::Session& tx, const Batch& b, std::int64_t* changed) {
  // Wake-up calls are one row per room and wake-up id (their writes are serialised per
  // room), so marking them by their values is exact unless that rule was broken behind our
  // back: then the marks start over and count like the other tables.
  std::int64_t marked = 0, delivered = 0;
  for (const auto& [values, count] : b.wakeups) delivered += count;
  if (auto e = MarkAll(tx, kWakeups, b.wakeups, &marked); !e.empty()) return e;
  if (marked > delivered) {
    logging::NewLogger().Warning(fmt::format(
        "collection: {} wake-up rows identical to delivered ones; marking them by count", marked - delivered));
    if (auto e = tx.Restart(); !e.empty()) return e;
    if (auto e = MarkCounted(tx, kWakeups, b.wakeups, changed); !e.empty()) return e;
  } else {
    *changed += delivered - marked;
  }
  if (!b.call_ids.empty()) {
    mysql::Args ids(b.call_ids.begin(), b.call_ids.end());
    std::string sql = "update t_call_log set smdr_status='1' where smdr_status='0' and id in (" +
                      Placeholders(ids.size()) + ")";
    mysql::ResultSet rs;
    if (auto e = tx.Exec(sql, ids, &rs); !e.empty()) return e;
    *changed += static_cast<std::int64_t>(ids.size() - rs.affected_rows);
  }
  // A room row is one per extension: its values mark it exactly.
  if (auto e = MarkAll(tx, kRooms, b.rooms, &marked); !e.empty()) return e;
  *changed += static_cast<std::int64_t>(b.rooms.size()) - marked;
  if (auto e = MarkCounted(tx, kCharges, b.charges, changed); !e.empty()) return e;
  return MarkCounted(tx, kStatuses, b.statuses, changed);
}

void Merge(const Delivered& from, Delivered* into) {
  for (const auto& [key, count] : from) (*into)[key] += count;
}
std::string ReadNews(const Stores& stores, const std::string& hotel, const std::string& key,
                     std::vector<TabPmsHmobileRoom> rooms, std::set<std::int64_t> held_calls, Batch held,
                     std::vector<TextSMDRinfo>* out, Batch* batch) {
  Collector collector(stores, hotel, key, std::move(rooms));
  collector.Exclude(std::move(held_calls), std::move(held));
  return collector.Run(out, batch);
}

void ForgetResults(WakeupResults& store, const std::vector<std::string>& results) {
  for (const auto& r : results) {
    if (auto err = store.Forget(r); !err.empty())
      logging::NewLogger().Error("wake-up result delivered but kept: " + err);
  }
}

std::string HotelKey(const std::vector<TabPmsHmobileRoom>& rooms) {
  std::set<std::string> names;
  for (const auto& r : rooms) names.insert(KeyedLocks::Normalise(r.HotelId));
  std::string key;
  for (const auto& n : names) key += n + '\n';
  return key;
}

}  // namespace charpmslink::smdr
