// Collection of a hotel's news for the PMS: calls of its rooms with billing units and cost,
// charges, room-status reports, wake-up calls and do-not-disturb states.
//
// Nothing is marked reported unless its record is in this answer: call-log rows by id,
// rows of the hotel tables by matching exactly the rows delivered (so a row written while
// the collection runs stays news), all in one transaction that commits just before the
// answer is written. What a limit held back is simply still unreported and comes with the
// next collection. Collections of one hotel are serialised, so no row goes out twice.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "utils/metrics.h"
#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/response.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"
#include "utils/json_text.h"
#include "utils/trace.h"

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

// One mutex per hotel while a collection of it runs; entries go when unused, so hotel
// names sent by a client cannot grow the map.
class HotelGuard {
 public:
  explicit HotelGuard(std::string hotel) : hotel_(std::move(hotel)) {
    {
      std::lock_guard lock(map_mu_);
      auto& e = entries_[hotel_];
      if (!e) e = std::make_shared<Entry>();
      entry_ = e;
      ++entry_->users;
    }
    entry_->mu.lock();
  }
  ~HotelGuard() {
    entry_->mu.unlock();
    std::lock_guard lock(map_mu_);
    if (--entry_->users == 0) entries_.erase(hotel_);
  }
  HotelGuard(const HotelGuard&) = delete;
  HotelGuard& operator=(const HotelGuard&) = delete;

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;
  };
  static inline std::mutex map_mu_;
  static inline std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::string hotel_;
  std::shared_ptr<Entry> entry_;
};

// Delivered rows, keyed by the values that identify them, with how many were identical.
using Delivered = std::map<mysql::Args, std::int64_t>;

struct Marks {
  std::vector<std::int64_t> call_ids;
  Delivered charges, statuses, wakeups, rooms;
};

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

class Collector {
 public:
  Collector(std::vector<TabPmsHmobileRoom> rooms, std::vector<TextSMDRinfo>* out)
      : rooms_(std::move(rooms)), out_(out) {
    for (const auto& r : rooms_) room_set_.insert(r.ExtensionId);
  }

  std::string Run() {
    if (auto err = Calls(); !err.empty()) return err;
    int dnd_count = 0;
    for (const auto& room : rooms_) {
      if (auto err = RoomNews(room, &dnd_count); !err.empty()) return err;
    }
    return Mark();
  }

 private:
  std::string Calls() {
    utils::TraceLine("get phoneCallData ...");
    mysql::Args args;
    for (const auto& e : room_set_) args.emplace_back(e);
    std::string in = Placeholders(room_set_.size());
    mysql::Args bound = args;
    bound.insert(bound.end(), args.begin(), args.end());
    bound.emplace_back(std::int64_t{kMaxCalls});
    std::vector<mysql::Row> calls;
    std::string sql = fmt::format(
        "select id, call_src, call_dest_num, call_type, start_time, trunk, duration, bill_rate_id, bill_cost "
        "from t_call_log where (call_src in ({0}) or call_dest_num in ({0})) and smdr_status='0' "
        "order by id desc limit ?",
        in);
    if (auto err = mysql::DB().Query(sql, bound, &calls); !err.empty()) return err;
    for (auto& call : calls) {
      if (auto err = Call(call); !err.empty()) return err;
    }
    return "";
  }

  std::string Call(mysql::Row& call) {
    utils::TraceLine(fmt::format("callData.CallType={}", call["call_type"]));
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
    utils::TraceLine(fmt::format("billRateId={}", rate_id));
    long long units = 0;
    std::string cost = "0.0000";
    if (rate_id != 0) {
      std::optional<long long> unit;
      if (auto err = BillUnit(rate_id, &unit); !err.empty()) return err;
      if (unit) {
        units = *unit;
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
    marks_.call_ids.push_back(AtoiOrZero(call["id"]));
    return "";
  }

  std::string BillUnit(long long rate_id, std::optional<long long>* unit) {
    if (auto it = rates_.find(rate_id); it != rates_.end()) {
      *unit = it->second;
      return "";
    }
    std::vector<mysql::Row> rows;
    if (auto err = mysql::DB().Query("select bill_unit from t_bill_rate where id=?", {std::int64_t{rate_id}}, &rows);
        !err.empty())
      return err;
    if (!rows.empty()) *unit = AtoiOrZero(rows.front()["bill_unit"]);
    rates_[rate_id] = *unit;
    return "";
  }

  std::string RoomNews(const TabPmsHmobileRoom& room, int* dnd_count) {
    auto& db = mysql::DB();
    const mysql::Args key{room.HotelId, room.ExtensionId};
    utils::TraceLine("get chargeData ...");
    std::vector<TabCharge> charges;
    if (auto err = db.Find("hotel_id = ? and extension_id = ? and smdr_status='0'", key, kMaxPerRoom, &charges);
        !err.empty()) {
      utils::TraceLine("get chargeData error ...");
      return err;
    }
    for (const auto& c : charges) {
      Append("P", c.ActionDate, c.ExtensionId, {{"action", c.ChargeType}, {"article", c.ChargeArticle}});
      ++marks_.charges[{c.HotelId, c.ExtensionId, c.ChargeType, c.ChargeArticle, c.ActionDate}];
    }
    utils::TraceLine("get roomStatusData ...");
    std::vector<TabPmsRoomStatus> statuses;
    if (auto err = db.Find("hotel_id = ? and extension_id = ? and smdr_status='0'", key, kMaxPerRoom, &statuses);
        !err.empty())
      return err;
    for (const auto& s : statuses) {
      Append("S", s.ActionDate, s.ExtensionId, {{"maid", s.WorkerMaidId}, {"room_status", s.RoomStatus}});
      ++marks_.statuses[{s.HotelId, s.ExtensionId, s.RoomStatus, s.WorkerMaidId, s.ActionDate}];
    }
    utils::TraceLine("get wakeupData ...");
    std::vector<TabPmsWakeup> wakeups;
    if (auto err = db.Find("hotel_id = ? and exten = ? and smdr_status='0'", key, kMaxPerRoom, &wakeups);
        !err.empty())
      return err;
    for (const auto& w : wakeups) {
      Append("W", w.ActionDate, w.ExtensionId,
             {{"wake_time", w.WakeTime}, {"wake_type", w.WakeAction}, {"wake_uid", w.WakeUid}});
      ++marks_.wakeups[{w.HotelId, w.ExtensionId, w.CallDateTime, w.WakeAction, w.WakeUid, w.WakeTime,
                        w.ActionDate}];
    }
    // The room rows were read at the start of the collection; only unreported ones count
    // towards the limit, so rooms past the first hundred get their turn next time.
    if (*dnd_count < kMaxDnd && room.SmdrStatus == "0") {
      utils::TraceLine("get disturbData ...");
      Append("D", room.ActionDate, room.ExtensionId, {{"active", room.Dnd}});
      ++marks_.rooms[{room.HotelId, room.ExtensionId, std::int64_t{room.Dnd ? 1 : 0}, room.ActionDate}];
      ++*dnd_count;
    }
    return "";
  }

  void Append(const char* type, const std::string& when, const std::string& exten, nlohmann::json data) {
    TextSMDRinfo info;
    info.DataType = type;
    info.DateTime = when;
    info.ExtensionId = exten;
    info.SMDRData = std::move(data);
    room_news_.push_back(std::move(info));
  }

  std::string Mark() {
    std::string err = mysql::DB().Transaction([&](mysql::Session& s) -> std::string {
      if (!marks_.call_ids.empty()) {
        mysql::Args ids(marks_.call_ids.begin(), marks_.call_ids.end());
        std::string sql = "update t_call_log set smdr_status='1' where id in (" + Placeholders(ids.size()) + ")";
        if (auto e = s.Exec(sql, ids); !e.empty()) return e;
      }
      // Identical rows are told apart only by their number, hence the limit.
      auto mark = [&](const Delivered& rows, const char* sql, bool limited) -> std::string {
        for (const auto& [values, count] : rows) {
          mysql::Args args = values;
          if (limited) args.emplace_back(count);
          if (auto e = s.Exec(sql, args); !e.empty()) return e;
        }
        return "";
      };
      if (auto e = mark(marks_.charges,
                        "update t_pms_charge set smdr_status='1' where hotel_id=? and extension_id=? and "
                        "charge_type=binary ? and charge_article=binary ? and action_date=binary ? and "
                        "smdr_status='0' limit ?",
                        true);
          !e.empty())
        return e;
      if (auto e = mark(marks_.statuses,
                        "update t_pms_room_status set smdr_status='1' where hotel_id=? and extension_id=? and "
                        "room_status=binary ? and worker_maid_id=binary ? and action_date=binary ? and "
                        "smdr_status='0' limit ?",
                        true);
          !e.empty())
        return e;
      if (auto e = mark(marks_.wakeups,
                        "update t_wake_up_call set smdr_status='1' where hotel_id=? and exten=? and "
                        "call_date_time=binary ? and wake_action=binary ? and wake_uid=binary ? and "
                        "wake_time=binary ? and action_date=binary ? and smdr_status='0' limit ?",
                        true);
          !e.empty())
        return e;
      return mark(marks_.rooms,
                  "update t_pms_hmobile_room set smdr_status='1' where hotel_id=? and extension_id=? and dnd=? "
                  "and action_date=binary ? and smdr_status='0'",
                  false);
    });
    if (!err.empty()) return err;
    out_->insert(out_->end(), std::make_move_iterator(calls_.begin()), std::make_move_iterator(calls_.end()));
    out_->insert(out_->end(), std::make_move_iterator(room_news_.begin()),
                 std::make_move_iterator(room_news_.end()));
    return "";
  }

  std::vector<TabPmsHmobileRoom> rooms_;
  std::set<std::string> room_set_;
  std::vector<TextSMDRinfo>* out_;
  std::vector<TextSMDRinfo> calls_, room_news_;
  std::map<long long, std::optional<long long>> rates_;
  Marks marks_;
};

}  // namespace

std::string CollectSMDR(const std::string& hotel_id, std::vector<TextSMDRinfo>* out) {
  HotelGuard guard(hotel_id);
  std::vector<TabPmsHmobileRoom> rooms;
  if (auto err = mysql::DB().Find("hotel_id = ?", {hotel_id}, std::nullopt, &rooms); !err.empty()) return err;
  if (rooms.empty()) return "Hotel extension null";
  return Collector(std::move(rooms), out).Run();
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
  std::vector<TextSMDRinfo> records;
  if (err = CollectSMDR(req.HotelId, &records); !err.empty()) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  nlohmann::ordered_json answer;
  answer["code"] = 0;
  answer["description"] = "data";
  answer["SMDR"] = nlohmann::ordered_json::array();
  for (const auto& r : records) answer["SMDR"].push_back(adminModel::ToJson(r));
  ctx.Write(200, "application/json; charset=utf-8", utils::JsonHtmlEscape(answer.dump()));
  utils::metrics::SmdrCollected(req.HotelId, records.size());
}

}  // namespace charpmslink
