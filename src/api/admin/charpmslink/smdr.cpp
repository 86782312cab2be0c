// Collection of a hotel's news for the PMS: calls of its rooms with billing units and cost,
// charges, room-status reports, wake-up calls, do-not-disturb states and wake-up results.
//
// Nothing is lost and nothing goes out twice:
//  - A collection's records are a batch that stays pending until it is settled: rows of a
//    pending batch are still unreported in the database, and every other collection leaves
//    them out. Collections read and claim their batches one at a time, so no row can be in
//    two batches, whatever spelling of the hotel or whichever hotel shares a call.
//  - A batch is settled once its answer has been written to the connection
//    (Context::on_delivered): then, and only then, exactly its rows are marked reported
//    (each mark only of a row still unreported and unchanged since it was read). When the
//    client was gone or the write failed, the batch is dropped and its records come again.
//  - A PMS that sends "batch" confirms explicitly: its answer carries the batch's token, and
//    the batch is settled by a later request that echoes it; a batch never confirmed is
//    delivered again. See docs/pms.md.
//  - Nothing is locked in the database while an answer travels: a PMS that reads slowly
//    holds up no room action.
//
// What a limit held back is simply still unreported and comes with the next collection.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/admin/charpmslink/room_locks.h"
#include "api/response.h"
#include "http_server/json_body.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"
#include "utils/json_text.h"
#include "utils/metrics.h"
#include "utils/trace.h"
#include "utils/uuid.h"

namespace charpmslink {

using adminModel::TabCharge;
using adminModel::TabPmsHmobileRoom;
using adminModel::TabPmsRoomStatus;
using adminModel::TabPmsWakeup;
using adminModel::TextSMDRinfo;

namespace {

constexpr int kMaxCalls = 100;
constexpr int kMaxPerRoom = 100;
constexpr int kMaxDnd = 100;
// Longer than the HTTP server's write time-out, by which every answer has settled.
constexpr auto kAwaitWrites = std::chrono::seconds(35);

// Delivered rows, keyed by the values that identify them, with how many were identical.
using Delivered = std::map<mysql::Args, std::int64_t>;

struct Batch {
  std::vector<std::int64_t> call_ids;
  Delivered charges, statuses, wakeups, rooms;
  std::vector<std::string> results;  // wake-up results, as stored
  bool Empty() const {
    return call_ids.empty() && charges.empty() && statuses.empty() && wakeups.empty() && rooms.empty() &&
           results.empty();
  }
};

// Wake-up results are not in the database: they go once the collection has been committed.
void ForgetResults(const std::vector<std::string>& results) {
  for (const auto& r : results) {
    if (auto err = redis::WakeupResultRemove(r); !err.empty())
      logging::NewLogger().Error("wake-up result delivered but kept: " + err);
  }
}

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

void Merge(const Delivered& from, Delivered* into) {
  for (const auto& [key, count] : from) (*into)[key] += count;
}

// Batches handed out and not settled yet, by token. Every function but Section() expects
// the caller to hold Section(): collections read and claim under it, one at a time.
class PendingBatches {
 public:
  struct Entry {
    std::string hotel;
    Batch batch;
    bool client_confirms = false;  // settled by the PMS's next request, not by the write
    std::uint64_t seq = 0;         // in the order batches were put
  };
  std::mutex& Section() { return mu_; }
  // Waits (bounded) until no answer of `hotel` that is on its way now has settled, so that
  // a PMS that retries at once gets what an abandoned answer held. Answers put later do not
  // prolong the wait: a busy hotel's collections never starve. `lock` holds Section().
  void AwaitWrites(std::unique_lock<std::mutex>& lock, const std::string& hotel) {
    const std::uint64_t upto = last_seq_;
    settled_.wait_for(lock, kAwaitWrites, [&] {
      for (const auto& [token, e] : entries_)
        if (!e.client_confirms && e.hotel == hotel && e.seq <= upto) return false;
      return true;
    });
  }

  void Put(const std::string& token, Entry e) {
    // A confirming PMS has one batch out at a time: its next request settles or drops it.
    if (e.client_confirms) {
      if (auto old = ClientToken(e.hotel)) Take(*old);
    }
    for (auto id : e.batch.call_ids) calls_.insert(id);
    if (!e.batch.Empty()) ++version_;
    e.seq = ++last_seq_;
    entries_[token] = std::move(e);
  }
  std::optional<Entry> Take(const std::string& token) {
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    entries_.erase(it);
    if (!e.batch.Empty()) ++version_;
    settled_.notify_all();
    for (auto id : e.batch.call_ids) {
      if (auto c = calls_.find(id); c != calls_.end()) calls_.erase(c);
    }
    return e;
  }
  const Entry* Find(const std::string& token) const {
    auto it = entries_.find(token);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Changes whenever rows are claimed by a batch, or a batch is settled or dropped: what
  // was read before may now be held by a batch, or marked.
  std::uint64_t Version() const { return version_; }
  std::optional<std::string> ClientToken(const std::string& hotel) const {
    for (const auto& [token, e] : entries_)
      if (e.client_confirms && e.hotel == hotel) return token;
    return std::nullopt;
  }
  // What a collection of `hotel` must leave out: every pending call (a call may be news
  // for two hotels), and the pending rows of its own hotel (the other tables' rows belong
  // to one hotel).
  void Exclusions(const std::string& hotel, std::set<std::int64_t>* calls, Batch* rows) const {
    calls->insert(calls_.begin(), calls_.end());
    for (const auto& [token, e] : entries_) {
      if (e.hotel != hotel) continue;
      Merge(e.batch.charges, &rows->charges);
      Merge(e.batch.statuses, &rows->statuses);
      Merge(e.batch.wakeups, &rows->wakeups);
      Merge(e.batch.rooms, &rows->rooms);
      rows->results.insert(rows->results.end(), e.batch.results.begin(), e.batch.results.end());
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable settled_;
  std::map<std::string, Entry> entries_;
  std::multiset<std::int64_t> calls_;
  std::uint64_t version_ = 0;
  std::uint64_t last_seq_ = 0;
};

PendingBatches& Pending() {
  static PendingBatches pending;
  return pending;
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

class Collector {
 public:
  Collector(const std::string& hotel, const std::string& key, std::vector<TabPmsHmobileRoom> rooms)
      : hotel_(hotel), key_(key), rooms_(std::move(rooms)) {
    for (const auto& r : rooms_) room_set_.insert(r.ExtensionId);
  }

  // Takes what pending batches hold, to leave it out; under Pending().Section().
  void Exclude() { Pending().Exclusions(key_, &held_calls_, &held_); }

  // Reads the news into *out and what identifies it into *batch.
  std::string Run(std::vector<TextSMDRinfo>* out, Batch* batch) {
    if (auto err = Calls(); !err.empty()) return err;
    if (auto err = RoomNews(); !err.empty()) return err;
    out->insert(out->end(), std::make_move_iterator(calls_.begin()), std::make_move_iterator(calls_.end()));
    for (const auto& room : rooms_) {
      auto it = room_news_.find(room.ExtensionId);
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
        "order by c.id desc limit ?",
        in);
    mysql::ResultSet rs;
    if (auto err = mysql::DB().Exec(sql, bound, &rs); !err.empty()) return err;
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
    if (auto err = mysql::DB().Exec(sql, args, &rs); !err.empty()) {
      utils::TraceLineSoon("get chargeData error ...");
      return err;
    }
    utils::TraceLineSoon("get roomStatusData ...");
    utils::TraceLineSoon("get wakeupData ...");
    // A record goes out unless a pending batch holds its row or its room has had its share.
    auto take = [&](Delivered& held, Delivered& batch, int& taken, std::vector<TextSMDRinfo>& list,
                    const mysql::Args& key, TextSMDRinfo record) {
      if (Held(&held, key) || taken++ >= kMaxPerRoom) return;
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
        auto& room = room_news_[c.ExtensionId];
        take(held_.charges, batch_.charges, room.charges, room.p, ChargeKey(c),
             Record("P", c.ActionDate, c.ExtensionId, {{"action", c.ChargeType}, {"article", c.ChargeArticle}}));
      } else if (table == "S") {
        TabPmsRoomStatus st;
        st.HotelId = col(1), st.ExtensionId = col(2), st.RoomStatus = col(3), st.WorkerMaidId = col(4),
        st.ActionDate = col(7);
        auto& room = room_news_[st.ExtensionId];
        take(held_.statuses, batch_.statuses, room.statuses, room.s, StatusKey(st),
             Record("S", st.ActionDate, st.ExtensionId, {{"maid", st.WorkerMaidId}, {"room_status", st.RoomStatus}}));
      } else if (table == "W") {
        TabPmsWakeup w;
        w.HotelId = col(1), w.ExtensionId = col(2), w.CallDateTime = col(3), w.WakeAction = col(4),
        w.WakeUid = col(5), w.WakeTime = col(6), w.ActionDate = col(7);
        auto& room = room_news_[w.ExtensionId];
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
      room_news_[r.ExtensionId].d.push_back(Record("D", r.ActionDate, r.ExtensionId, {{"active", r.Dnd}}));
      ++batch_.rooms[key];
      ++dnd_count;
    }
    return WakeupResults();
  }

  // Results of the hotel's wake-up calls, each delivered once ("R" records).
  std::string WakeupResults() {
    std::vector<std::string> stored;
    if (auto err = redis::WakeupResults(&stored); !err.empty()) {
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
      room_news_[exten].r.push_back(Record("R", j.value("datetime", ""), exten,
                                           {{"result", j.value("result", "")},
                                            {"wake_time", j.value("wake_time", "")},
                                            {"wake_uid", j.value("wake_uid", "")}}));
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

  const std::string& hotel_;
  const std::string& key_;
  std::vector<TabPmsHmobileRoom> rooms_;
  std::set<std::string> room_set_;
  std::set<std::int64_t> held_calls_;
  Batch held_;
  std::vector<TextSMDRinfo> calls_;
  std::map<std::string, RoomRecords> room_news_;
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

std::string ValueText(const mysql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<std::int64_t>(v));
}

// The text MarkedTable::Key() gives for a row with these values.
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

// The hotel as the database sees it: the names stored in its room rows, as the database
// compares them, so that every spelling a request may use is one hotel here.
std::string HotelKey(const std::vector<TabPmsHmobileRoom>& rooms) {
  std::set<std::string> names;
  for (const auto& r : rooms) names.insert(KeyedLocks::Normalise(r.HotelId));
  std::string key;
  for (const auto& n : names) key += n + '\n';
  return key;
}

// Marks the batch of `token` reported and settles it; the error text, empty on success.
std::string Settle(const std::string& token) {
  Batch batch;
  {
    std::lock_guard lock(Pending().Section());
    const auto* e = Pending().Find(token);
    if (!e) return "";
    batch = e->batch;
  }
  // Still pending while marked, so no collection can take these rows in between.
  std::int64_t changed = 0;
  std::string err;
  if (!batch.Empty())
    err = mysql::DB().Transaction([&](mysql::Session& tx) { return MarkBatch(tx, batch, &changed); });
  // The wake-up results go before the batch stops holding them: a collection in between
  // would find them stored and no longer held, and deliver them again.
  if (err.empty()) ForgetResults(batch.results);
  {
    std::lock_guard lock(Pending().Section());
    Pending().Take(token);
  }
  if (!err.empty()) return err;
  if (changed > 0)
    logging::NewLogger().Info(fmt::format("collection: {} delivered rows changed meanwhile and stay news", changed));
  return "";
}

void Drop(const std::string& token) {
  std::lock_guard lock(Pending().Section());
  Pending().Take(token);
}

}  // namespace

Collection::Collection() = default;
Collection::Collection(Collection&& other) noexcept : token_(std::move(other.token_)) { other.token_.clear(); }
Collection& Collection::operator=(Collection&& other) noexcept {
  if (this != &other) {
    Finish(false);
    token_ = std::move(other.token_);
    other.token_.clear();
  }
  return *this;
}
Collection::~Collection() { Finish(false); }

std::string Collection::Finish(bool delivered) {
  if (token_.empty()) return "";
  std::string token = std::move(token_);
  token_.clear();
  if (!delivered) {
    Drop(token);
    return "";
  }
  std::string err = Settle(token);
  // The PMS has the records but they stay unreported: they come again next time.
  if (!err.empty()) logging::NewLogger().Error("collection delivered but not marked reported: " + err);
  return err;
}

std::string Collect(const std::string& hotel_id, const std::optional<std::string>& confirm,
                    std::vector<TextSMDRinfo>* out, Collection* held, std::string* token) {
  std::uint64_t read_at = 0;
  {
    std::lock_guard lock(Pending().Section());
    read_at = Pending().Version();
  }
  std::vector<TabPmsHmobileRoom> rooms;
  std::string key;
  auto read_rooms = [&]() -> std::string {
    rooms.clear();
    if (auto err = mysql::DB().Find("hotel_id = ?", {hotel_id}, std::nullopt, &rooms); !err.empty()) return err;
    if (rooms.empty()) return "Hotel extension null";
    key = HotelKey(rooms);
    return "";
  };
  if (auto err = read_rooms(); !err.empty()) return err;

  if (confirm) {
    std::optional<std::string> out_token;
    {
      std::lock_guard lock(Pending().Section());
      out_token = Pending().ClientToken(key);
    }
    if (out_token && *out_token == *confirm) {
      if (auto err = Settle(*out_token); !err.empty()) return err;
    } else if (out_token) {
      // Any other token: the batch it named never arrived, and its records go out again.
      Drop(*out_token);
    }
  }

  std::unique_lock lock(Pending().Section());
  Pending().AwaitWrites(lock, key);
  // The news is read without holding the section, so that collections run side by side
  // (a hotel without news holds up nobody). It is claimed only if no batch claimed or
  // marked anything since the room rows were read. Otherwise it is read again under the
  // section, where nothing can change it, once the hotel's answers on their way have
  // settled: a PMS that gave up on a collection still being read and asks again at once
  // gets its records back.
  Batch batch;
  bool claimed = false;
  if (Pending().Version() == read_at) {
    Collector collector(hotel_id, key, rooms);
    collector.Exclude();
    lock.unlock();
    std::vector<TextSMDRinfo> records;
    std::string err = collector.Run(&records, &batch);
    lock.lock();
    if (!err.empty()) return err;
    claimed = Pending().Version() == read_at;
    if (claimed) {
      *out = std::move(records);
    } else {
      batch = Batch{};
    }
  }
  if (!claimed) {
    Pending().AwaitWrites(lock, key);
    if (auto err = read_rooms(); !err.empty()) return err;
    Collector collector(hotel_id, key, rooms);
    collector.Exclude();
    if (auto err = collector.Run(out, &batch); !err.empty()) {
      out->clear();
      return err;
    }
  }
  // An empty batch holds nothing and needs no settling, unless the client confirms.
  if (batch.Empty() && !confirm) return "";
  std::string id = utils::NewUUIDv4();
  Pending().Put(id, {key, std::move(batch), confirm.has_value()});
  if (confirm) {
    *token = std::move(id);
  } else {
    held->token_ = std::move(id);
  }
  return "";
}

std::string CollectSMDR(const std::string& hotel_id, std::vector<TextSMDRinfo>* out) {
  Collection held;
  std::string token;
  if (auto err = Collect(hotel_id, std::nullopt, out, &held, &token); !err.empty()) return err;
  return held.Finish(true);
}

void pmslinkGetSMDR(http_server::Context& ctx) {
  adminModel::TextPmsHmobileRoom req;
  std::string err;
  if (!adminModel::ReadTextPmsHmobileRoom(ctx.Body(), &req, &err)) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  if (req.Action != "GET_SMDR") {
    api::kResponse.Error(ctx, 400, "Action error");
    return;
  }
  if (req.HotelId.empty()) {
    api::kResponse.Error(ctx, 400, "HotelId NULL");
    return;
  }
  // "batch": the client confirms batches; its value is the token of the last batch it got.
  std::optional<std::string> confirm;
  {
    http_server::JsonBody body;
    std::string ignored;
    if (body.Parse(ctx.Body(), &ignored) && body.Has("batch")) {
      confirm = body.String("batch", &err);
      if (!err.empty()) {
        api::kResponse.Error(ctx, 400, err);
        return;
      }
    }
  }
  std::vector<TextSMDRinfo> records;
  auto held = std::make_shared<Collection>();
  std::string token;
  if (err = Collect(req.HotelId, confirm, &records, held.get(), &token); !err.empty()) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  nlohmann::ordered_json answer;
  answer["code"] = 0;
  answer["description"] = "data";
  answer["SMDR"] = nlohmann::ordered_json::array();
  for (const auto& r : records) answer["SMDR"].push_back(adminModel::ToJson(r));
  if (confirm) answer["batch"] = token;
  ctx.Write(200, "application/json; charset=utf-8", utils::JsonHtmlEscape(answer.dump()));
  utils::metrics::SmdrCollected(req.HotelId, records.size());
  if (held->Holds()) ctx.on_delivered = [held](bool delivered) { held->Finish(delivered); };
}

}  // namespace charpmslink
