// The seven guest-room actions. Each records the room's new state in its row of
// t_pms_hmobile_room and applies it to the running PBX through the PBX's scripts.
//
// Actions on one room run one after another (the link's room locks; a move holds both
// rooms), so the row and the room's dial plan always tell the same story. A request
// changes nothing unless all of it can be done:
//  - everything that can be checked is checked before the first write: the room exists and
//    belongs to the request's hotel, a move's destination is free and of the same hotel,
//    the dial plan of the class exists;
//  - the rows and the dial-plan binding are written in one transaction (a value a column
//    cannot hold rolls all of it back);
//  - a PBX script that fails afterwards has what the request wrote put back before the
//    answer, so that the rows and the PBX agree again.
// Voicemail removal cannot be put back and runs last, after every other step succeeded.
#include <fmt/format.h>

#include <functional>

#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pbx_commands.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/admin/charpmslink/room_locks.h"
#include "api/response.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

using adminModel::TabPmsHmobileRoom;
using adminModel::TextPmsHmobileRoom;
using mysql::Session;

namespace {

constexpr const char* kByExtension = "extension_id = ?";

// Identifiers are compared as the database compares them.
bool Same(const std::string& a, const std::string& b) { return KeyedLocks::Normalise(a) == KeyedLocks::Normalise(b); }

std::string NotARoom(const std::string& field, const std::string& exten) {
  return fmt::format("{} {} is not a room", field, exten);
}
std::string NotOfHotel(const std::string& field, const std::string& exten, const std::string& hotel) {
  return fmt::format("{} {} is not a room of hotel_id {}", field, exten, hotel);
}

// The room row of `exten`, which must exist and belong to `hotel`.
std::string RoomOf(mysql::Engine& db, const std::string& field, const std::string& exten, const std::string& hotel,
                   TabPmsHmobileRoom* row) {
  bool found = false;
  if (auto err = db.Get(kByExtension, {exten}, row, &found); !err.empty()) return err;
  if (!found) return NotARoom(field, exten);
  if (!Same(row->HotelId, hotel)) return NotOfHotel(field, exten, hotel);
  return "";
}

// An emptied room (check-out, the source of a move) has no guest data at all; a room whose
// last action was a check-in or an update has a guest even if the PMS sent no name.
bool HasGuest(const TabPmsHmobileRoom& r) {
  return !r.GuestName.empty() || !r.GuestSurname.empty() || !r.Language.empty() || !r.VipLevel.empty() ||
         !r.ArrivalDate.empty() || !r.DepartureDate.empty() || r.Action == "CHKI" || r.Action == "UPDATE";
}

// The id of the dial plan of a class of service.
std::string PlanOf(mysql::Engine& db, const std::string& cos, std::string* id) {
  std::string name = "DialPlanHotel" + cos;
  std::vector<mysql::Row> plans;
  if (auto err = db.Query("select id from t_dial_plan where name=?", {name}, &plans); !err.empty())
    return err;
  if (plans.empty()) return fmt::format("dial plan {} not found", name);
  *id = plans.front()["id"];
  return "";
}

// The dial plan the extension is bound to now; *exists false when the PBX has no such extension.
// *as_stored: the extension as the PBX spells it.
std::string BoundPlan(mysql::Engine& db, const std::string& exten, std::string* id, bool* exists,
                      std::string* as_stored = nullptr) {
  std::vector<mysql::Row> rows;
  if (auto err = db.Query("select exten, dial_plan_id from t_extension_digital where exten=?", {exten}, &rows);
      !err.empty())
    return err;
  *exists = !rows.empty();
  *id = rows.empty() ? "" : rows.front()["dial_plan_id"];
  if (as_stored) *as_stored = rows.empty() ? exten : rows.front()["exten"];
  return "";
}

std::string Bind(Session& tx, const std::string& exten, const std::string& plan) {
  if (plan.empty()) return "";
  return tx.Exec("update t_extension_digital set dial_plan_id=? where exten=?", {plan, exten});
}

constexpr const char* kRoomColumns =
    "action, hotel_id, extension_id, extension_name, guest_name, guest_surname, language, vip_level, "
    "arrival_date, departure_date, cos, waiting_message, dnd, smdr_status, action_date";

mysql::Args RoomValues(const TabPmsHmobileRoom& r) {
  return {r.Action,       r.HotelId,     r.ExtensionId,   r.ExtensionName,
          r.GuestName,    r.GuestSurname, r.Language,     r.VipLevel,
          r.ArrivalDate,  r.DepartureDate, r.Cos,          std::int64_t{r.WaitingMessage ? 1 : 0},
          std::int64_t{r.Dnd ? 1 : 0}, r.SmdrStatus, r.ActionDate};
}

// Every column of the row whose extension_id is `key`.
std::string WriteRoom(Session& tx, const std::string& key, const TabPmsHmobileRoom& r) {
  mysql::Args args = RoomValues(r);
  args.emplace_back(key);
  return tx.Exec(
      "update t_pms_hmobile_room set action=?, hotel_id=?, extension_id=?, extension_name=?, guest_name=?, "
      "guest_surname=?, language=?, vip_level=?, arrival_date=?, departure_date=?, cos=?, waiting_message=?, "
      "dnd=?, smdr_status=?, action_date=? where extension_id=?",
      args);
}

std::string InsertRoom(Session& tx, const TabPmsHmobileRoom& r) {
  return tx.Exec(fmt::format("insert into t_pms_hmobile_room ({}) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             kRoomColumns),
                 RoomValues(r));
}

// The row of a room nobody occupies; it stays in its hotel.
TabPmsHmobileRoom EmptiedRoom(const std::string& action, const TabPmsHmobileRoom& was) {
  TabPmsHmobileRoom row;
  row.Action = action;
  row.HotelId = was.HotelId;
  row.ExtensionId = was.ExtensionId;
  row.ExtensionName = was.ExtensionId;
  row.Cos = "1";
  row.SmdrStatus = "1";
  return row;
}

struct Step {
  const char* name;
  std::string command;
};
using Write = std::function<std::string(Session&)>;

std::vector<Step> Reload() {
  return {{"/etc/scripts/gen_pjsip_conf", pbx::GenPjsipConf()}, {"/usr/sbin/asterisk", pbx::AsteriskReload()}};
}

// Writes in one transaction, then runs the PBX's steps in order (`steps` is asked after the
// write, which may decide them); when one fails, `undo` puts back what `write` did, in one
// transaction, and the step's failure is the answer.
std::string Apply(mysql::Engine& db, const Write& write, const std::function<std::vector<Step>()>& steps,
                  const Write& undo) {
  if (auto err = db.Transaction(write); !err.empty()) return err;
  bool regenerated = false;
  for (const auto& step : steps()) {
    auto err = pbx::RunStep(step.name, step.command);
    if (err.empty()) {
      regenerated = regenerated || step.command == pbx::GenPjsipConf();
      continue;
    }
    if (auto u = db.Transaction(undo); !u.empty()) {
      logging::NewLogger().Error("PMS request not undone after a failed step: " + u);
      return err + "; what the request wrote could not be put back: " + u;
    }
    // A configuration generated from the binding just put back would name the refused plan.
    if (regenerated) {
      if (auto again = pbx::RunStep("/etc/scripts/gen_pjsip_conf", pbx::GenPjsipConf()); !again.empty())
        logging::NewLogger().Error("PJSIP configuration not regenerated after an undo: " + again);
    }
    return err;
  }
  return "";
}
std::string Apply(mysql::Engine& db, const Write& write, std::vector<Step> steps, const Write& undo) {
  return Apply(db, write, [&] { return steps; }, undo);
}

using RoomAction = std::string (*)(mysql::Engine&, const TextPmsHmobileRoom&);

void Serve(http_server::Context& ctx, const Stores& stores, const char* action_word, RoomAction action) {
  TextPmsHmobileRoom req;
  std::string err;
  if (!adminModel::ReadTextPmsHmobileRoom(ctx.Body(), &req, &err)) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  if (req.Action != action_word) {
    api::kResponse.Error(ctx, 400, "Action error");
    return;
  }
  {
    std::vector<std::string> rooms{req.ExtensionId};
    if (req.Action == "MOVE") rooms.push_back(req.DestinationId);
    auto held = stores.state.Rooms().Lock(rooms);
    err = action(stores.db, req);
  }
  if (!err.empty()) {
    api::kResponse.Error(ctx, 400, FieldError(err));
    return;
  }
  api::kResponse.Success(ctx, {{"description", "success"}});
}

// Binds a room to the dial plan of a class and reloads, after the PBX steps `first`; the
// room row is written by `row` (with the prior row put back by `unrow` when a step fails).
std::string WithPlan(mysql::Engine& db, const std::string& exten, const std::string& cos, const Write& row,
                     const Write& unrow, std::vector<Step> first = {}) {
  std::string plan, old_plan;
  bool exists = false;
  if (auto err = PlanOf(db, cos, &plan); !err.empty()) return err;
  if (auto err = BoundPlan(db, exten, &old_plan, &exists); !err.empty()) return err;
  return Apply(
      db,
      [&](Session& tx) {
        if (auto e = row(tx); !e.empty()) return e;
        return Bind(tx, exten, plan);
      },
      [&] {
        for (auto& s : Reload()) first.push_back(std::move(s));
        return first;
      }(),
      [&](Session& tx) {
        if (auto e = unrow(tx); !e.empty()) return e;
        return Bind(tx, exten, old_plan);
      });
}

}  // namespace

std::string CheckinRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  const bool update = req.Action == "UPDATE";
  TabPmsHmobileRoom old;
  bool found = false;
  if (auto err = db.Get(kByExtension, {req.ExtensionId}, &old, &found); !err.empty()) return err;
  std::string pbx_exten;  // a new room row names the extension as the PBX does
  if (!found) {
    // Only a check-in may give an extension of the PBX its room row.
    std::string plan;
    bool exists = false;
    if (auto err = BoundPlan(db, req.ExtensionId, &plan, &exists, &pbx_exten); !err.empty()) return err;
    if (update || !exists) return NotARoom("extension_id", req.ExtensionId);
  } else if (!Same(old.HotelId, req.HotelId) && (update || !old.HotelId.empty())) {
    // A room without a hotel joins the hotel that checks a guest in.
    return NotOfHotel("extension_id", req.ExtensionId, req.HotelId);
  }

  TabPmsHmobileRoom row;
  if (update) {
    // An update changes what it names: an absent field keeps its value, "" empties it.
    row = old;
    auto set = [&](const char* key, std::string TabPmsHmobileRoom::*field, const std::string& value) {
      if (req.Has(key)) row.*field = value;
    };
    set("extension_name", &TabPmsHmobileRoom::ExtensionName, req.ExtensionName);
    set("name", &TabPmsHmobileRoom::GuestName, req.GuestName);
    set("surname", &TabPmsHmobileRoom::GuestSurname, req.GuestSurname);
    set("language", &TabPmsHmobileRoom::Language, req.Language);
    set("level", &TabPmsHmobileRoom::VipLevel, req.VipLevel);
    set("arrival", &TabPmsHmobileRoom::ArrivalDate, req.ArrivalDate);
    set("departure", &TabPmsHmobileRoom::DepartureDate, req.DepartureDate);
    set("cos", &TabPmsHmobileRoom::Cos, req.Cos);
  } else {
    row.HotelId = found && !old.HotelId.empty() ? old.HotelId : req.HotelId;
    row.ExtensionId = found ? old.ExtensionId : pbx_exten;
    row.ExtensionName = req.ExtensionName;
    row.GuestName = req.GuestName;
    row.GuestSurname = req.GuestSurname;
    row.Language = req.Language;
    row.VipLevel = req.VipLevel;
    row.ArrivalDate = req.ArrivalDate;
    row.DepartureDate = req.DepartureDate;
    row.Cos = req.Cos;
  }
  row.Action = req.Action;
  row.SmdrStatus = "0";
  row.ActionDate = NowPmsTime();

  Write write_row = [&](Session& tx) { return found ? WriteRoom(tx, old.ExtensionId, row) : InsertRoom(tx, row); };
  Write undo_row = [&](Session& tx) {
    if (found) return WriteRoom(tx, old.ExtensionId, old);
    return tx.Exec("delete from t_pms_hmobile_room where extension_id=?", {row.ExtensionId});
  };
  // An update that names no class leaves the dial plan alone.
  if (update && !req.Has("cos")) return Apply(db, write_row, std::vector<Step>{}, undo_row);
  // The arriving guest's row says do-not-disturb and the lamp are off: so must the PBX.
  std::vector<Step> first;
  if (!update && found && old.Dnd) first.push_back({"/etc/scripts/setdnd.sh", pbx::SetDnd(row.ExtensionId, false)});
  if (!update && found && old.WaitingMessage)
    first.push_back({"/etc/scripts/setwmsg_pms.sh", pbx::SetWmsg(row.ExtensionId, false)});
  return WithPlan(db, row.ExtensionId, row.Cos, write_row, undo_row, std::move(first));
}

std::string CosRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom old;
  if (auto err = RoomOf(db, "extension_id", req.ExtensionId, req.HotelId, &old); !err.empty()) return err;
  TabPmsHmobileRoom row = old;
  row.Action = req.Action;
  row.Cos = req.Cos;
  row.ActionDate = NowPmsTime();
  return WithPlan(
      db, old.ExtensionId, req.Cos, [&](Session& tx) { return WriteRoom(tx, old.ExtensionId, row); },
      [&](Session& tx) { return WriteRoom(tx, old.ExtensionId, old); });
}

std::string DndRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom old;
  if (auto err = RoomOf(db, "extension_id", req.ExtensionId, req.HotelId, &old); !err.empty()) return err;
  // The PBX is switched first; a room whose switch failed keeps its row as it was.
  // The PBX is told of the room as the row names it, whatever spelling the request used.
  if (auto err = pbx::RunStep("/etc/scripts/setdnd.sh", pbx::SetDnd(old.ExtensionId, req.Active)); !err.empty())
    return err;
  TabPmsHmobileRoom row = old;
  row.Action = req.Action;
  row.Dnd = req.Active;
  row.SmdrStatus = "0";
  row.ActionDate = NowPmsTime();
  auto err = db.Transaction([&](Session& tx) { return WriteRoom(tx, old.ExtensionId, row); });
  if (!err.empty() && old.Dnd != req.Active) {
    // The row could not follow: the PBX goes back to what the row says.
    if (auto back = pbx::RunStep("/etc/scripts/setdnd.sh", pbx::SetDnd(old.ExtensionId, old.Dnd)); !back.empty())
      logging::NewLogger().Error("do-not-disturb not switched back: " + back);
  }
  return err;
}

std::string WmsgRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom old;
  if (auto err = RoomOf(db, "extension_id", req.ExtensionId, req.HotelId, &old); !err.empty()) return err;
  TabPmsHmobileRoom row = old;
  row.Action = req.Action;
  row.WaitingMessage = req.Active;
  return Apply(db, [&](Session& tx) { return WriteRoom(tx, old.ExtensionId, row); },
               std::vector<Step>{{"/etc/scripts/setwmsg_pms.sh", pbx::SetWmsg(old.ExtensionId, req.Active)}},
               [&](Session& tx) { return WriteRoom(tx, old.ExtensionId, old); });
}

namespace {

// Rows of the hotel tables a check-out or a move changes, as they were, to be put back (the
// room as the row spells it, which the PBX may spell otherwise than the room row).
struct WakeRow {
  std::string uid, action_date, smdr, exten;
};
struct ChargeRow {
  std::string hotel, type, article, smdr, date, exten;
};

std::string ReadWakeups(Session& tx, const std::string& cond, const mysql::Args& args, std::vector<WakeRow>* out) {
  mysql::ResultSet rs;
  if (auto e = tx.Exec("select wake_uid, action_date, smdr_status, exten from t_wake_up_call where " + cond +
                           " for update",
                       args, &rs);
      !e.empty())
    return e;
  out->clear();
  for (const auto& r : rs.rows)
    out->push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or("")});
  return "";
}

std::string ReadCharges(Session& tx, const std::string& cond, const mysql::Args& args, std::vector<ChargeRow>* out) {
  mysql::ResultSet rs;
  if (auto e = tx.Exec("select hotel_id, charge_type, charge_article, smdr_status, action_date, extension_id "
                       "from t_pms_charge where " + cond + " for update",
                       args, &rs);
      !e.empty())
    return e;
  out->clear();
  for (const auto& r : rs.rows)
    out->push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""), r[4].value_or(""),
                    r[5].value_or("")});
  return "";
}

}  // namespace

std::string CheckoutRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom old;
  if (auto err = RoomOf(db, "extension_id", req.ExtensionId, req.HotelId, &old); !err.empty()) return err;
  const std::string& exten = old.ExtensionId;
  std::string plan, old_plan;
  bool exists = false;
  if (auto err = PlanOf(db, "1", &plan); !err.empty()) return err;
  if (auto err = BoundPlan(db, exten, &old_plan, &exists); !err.empty()) return err;
  const TabPmsHmobileRoom emptied = EmptiedRoom("CHKO", old);
  const std::string now = NowPmsTime();
  // Wake-up calls still to ring are cancelled as a "C" from the PMS would cancel them.
  const std::string pending = "exten = ? and wake_action = 'S' and call_date_time >= ?";
  const mysql::Args pending_args{exten, PmsTimeToWakeTime(now)};
  std::vector<WakeRow> cancelled;
  // Charges the PMS has not collected yet would never be billed: they stay, go out with
  // the next collection, and a later check-out removes them.
  std::vector<ChargeRow> removed;

  std::vector<Step> steps{{"/etc/scripts/check_dnd_pms.sh", pbx::CheckDndCheckout(exten)},
                          {"/etc/scripts/setwmsg_pms.sh", pbx::SetWmsg(exten, false)}};
  auto write = [&](Session& tx) {
    if (auto e = WriteRoom(tx, exten, emptied); !e.empty()) return e;
    if (auto e = Bind(tx, exten, plan); !e.empty()) return e;
    if (auto e = ReadWakeups(tx, pending, pending_args, &cancelled); !e.empty()) return e;
    if (!cancelled.empty()) {
      mysql::Args args{now};
      args.insert(args.end(), pending_args.begin(), pending_args.end());
      if (auto e = tx.Exec("update t_wake_up_call set wake_action='C', smdr_status='0', action_date=? where " + pending,
                           args);
          !e.empty())
        return e;
    }
    if (auto e = ReadCharges(tx, "extension_id = ? and smdr_status = '1'", {exten}, &removed); !e.empty()) return e;
    return tx.Exec("delete from t_pms_charge where extension_id = ? and smdr_status = '1'", {exten});
  };
  auto undo = [&](Session& tx) {
    if (auto e = WriteRoom(tx, exten, old); !e.empty()) return e;
    if (auto e = Bind(tx, exten, old_plan); !e.empty()) return e;
    for (const auto& w : cancelled) {
      if (auto e = tx.Exec("update t_wake_up_call set wake_action='S', smdr_status=?, action_date=? "
                           "where exten=? and wake_uid=? and wake_action='C' and action_date=?",
                           {w.smdr, w.action_date, exten, w.uid, now});
          !e.empty())
        return e;
    }
    for (const auto& c : removed) {
      if (auto e = tx.Exec("insert into t_pms_charge (hotel_id, extension_id, charge_type, charge_article, "
                           "smdr_status, action_date) values (?,?,?,?,?,?)",
                           {c.hotel, c.exten, c.type, c.article, c.smdr, c.date});
          !e.empty())
        return e;
    }
    return std::string();
  };
  // Which steps run depends on what the write found.
  auto all_steps = [&] {
    if (!cancelled.empty()) steps.push_back({"/etc/scripts/set_wakeup_call_pms.sh", pbx::SetWakeupCalls()});
    for (auto& s : Reload()) steps.push_back(std::move(s));
    return steps;
  };
  if (auto err = Apply(db, write, all_steps, undo); !err.empty()) return err;
  // Last, since it cannot be put back; the rest of the check-out stands whatever it does.
  if (std::string rm = pbx::RemoveVoicemail(exten); !rm.empty()) {
    if (auto err = pbx::RunStep("voicemail removal", rm); !err.empty())
      logging::NewLogger().Error("check-out of " + exten + ": " + err);
  }
  return "";
}

std::string MoveRoom(mysql::Engine& db, const TextPmsHmobileRoom& req) {
  if (req.ExtensionId.empty()) return "MOVE: extension_id missing";
  if (req.DestinationId.empty()) return "MOVE: destination_id missing";
  if (Same(req.ExtensionId, req.DestinationId)) return "MOVE: destination_id is the room itself";
  TabPmsHmobileRoom src, dst;
  if (auto err = RoomOf(db, "extension_id", req.ExtensionId, req.HotelId, &src); !err.empty()) return err;
  bool found = false;
  if (auto err = db.Get(kByExtension, {req.DestinationId}, &dst, &found); !err.empty()) return err;
  if (!found) return fmt::format("MOVE: destination_id {} is not a room", req.DestinationId);
  // A move never takes a guest to another hotel's room, nor over another guest.
  if (!Same(dst.HotelId, src.HotelId)) return NotOfHotel("destination_id", req.DestinationId, req.HotelId);
  if (HasGuest(dst)) return fmt::format("destination_id {} has a guest", req.DestinationId);

  const std::string s = src.ExtensionId, d = dst.ExtensionId;
  std::string plan1, plan_cos, old_src_plan, old_dst_plan;
  bool exists = false;
  if (auto err = PlanOf(db, "1", &plan1); !err.empty()) return err;
  if (auto err = PlanOf(db, src.Cos, &plan_cos); !err.empty()) return err;
  if (auto err = BoundPlan(db, s, &old_src_plan, &exists); !err.empty()) return err;
  if (auto err = BoundPlan(db, d, &old_dst_plan, &exists); !err.empty()) return err;

  TabPmsHmobileRoom moved = src;
  moved.ExtensionId = d;
  moved.HotelId = dst.HotelId;
  moved.ActionDate = NowPmsTime();
  const TabPmsHmobileRoom emptied = EmptiedRoom("MOVE", src);
  std::vector<WakeRow> wakes;
  std::vector<ChargeRow> charges;
  auto write = [&](Session& tx) {
    if (auto e = WriteRoom(tx, d, moved); !e.empty()) return e;
    if (auto e = WriteRoom(tx, s, emptied); !e.empty()) return e;
    if (auto e = ReadWakeups(tx, "exten = ?", {s}, &wakes); !e.empty()) return e;
    if (auto e = tx.Exec("update t_wake_up_call set exten=? where exten=?", {d, s}); !e.empty()) return e;
    if (auto e = ReadCharges(tx, "extension_id = ?", {s}, &charges); !e.empty()) return e;
    if (auto e = tx.Exec("update t_pms_charge set extension_id=? where extension_id=?", {d, s}); !e.empty()) return e;
    if (auto e = Bind(tx, s, plan1); !e.empty()) return e;
    return Bind(tx, d, plan_cos);
  };
  auto undo = [&](Session& tx) {
    if (auto e = WriteRoom(tx, s, src); !e.empty()) return e;
    if (auto e = WriteRoom(tx, d, dst); !e.empty()) return e;
    for (const auto& w : wakes) {
      if (auto e = tx.Exec("update t_wake_up_call set exten=? where binary exten=? and binary wake_uid=? and "
                           "binary action_date=? limit 1",
                           {w.exten, d, w.uid, w.action_date});
          !e.empty())
        return e;
    }
    for (const auto& c : charges) {
      // The destination's own charges may look the same to the database's comparison (letter
      // case, trailing blanks) or differ only in their reported mark: byte for byte they do not.
      if (auto e = tx.Exec("update t_pms_charge set extension_id=? where binary extension_id=? and binary hotel_id=? "
                           "and binary charge_type=? and binary charge_article=? and binary action_date=? and "
                           "smdr_status=? limit 1",
                           {c.exten, d, c.hotel, c.type, c.article, c.date, c.smdr});
          !e.empty())
        return e;
    }
    if (auto e = Bind(tx, s, old_src_plan); !e.empty()) return e;
    return Bind(tx, d, old_dst_plan);
  };
  auto steps = [&] {
    std::vector<Step> out{{"/etc/scripts/check_dnd_pms.sh", pbx::CheckDndMove(s, d)},
                          {"/etc/scripts/setwmsg_pms.sh", pbx::SetWmsgMove(s, src.WaitingMessage, d)}};
    if (!wakes.empty()) out.push_back({"/etc/scripts/set_wakeup_call_pms.sh", pbx::SetWakeupCalls()});
    for (auto& st : Reload()) out.push_back(std::move(st));
    return out;
  };
  return Apply(db, write, steps, undo);
}

void pmslinkCheckin(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "CHKI", CheckinRoom); }
void pmslinkUpdate(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "UPDATE", CheckinRoom); }
void pmslinkMove(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "MOVE", MoveRoom); }
void pmslinkCheckout(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "CHKO", CheckoutRoom); }
void pmslinkCos(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "COS", CosRoom); }
void pmslinkDND(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "DND", DndRoom); }
void pmslinkWMSG(http_server::Context& ctx, const Stores& stores) { Serve(ctx, stores, "WMSG", WmsgRoom); }

}  // namespace charpmslink
