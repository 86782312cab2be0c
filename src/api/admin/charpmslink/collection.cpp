// The collection protocol: which collection may hand out which records, and when what it
// handed out is marked reported. The statements themselves are in smdr_rows.cpp.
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
//  - A PMS that sends "batch" confirms explicitly: its answer carries the batch's token. The
//    batch keeps that token until a request echoes it, which settles it; every other
//    request of the hotel in between (another poller, a retry) is answered the same batch
//    under the same token. See docs/pms.md.
//  - Nothing is locked in the database while an answer travels: a PMS that reads slowly
//    holds up no room action.
//
// What a limit held back is simply still unreported and comes with the next collection.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/room_locks.h"
#include "api/admin/charpmslink/smdr_rows.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"
#include "utils/uuid.h"

namespace charpmslink {

using adminModel::TabPmsHmobileRoom;
using adminModel::TextSMDRinfo;
using smdr::Batch;
using smdr::Merge;

namespace {

// Longer than the HTTP server's write time-out, by which every answer has settled.
constexpr auto kAwaitWrites = std::chrono::seconds(35);

}  // namespace

// Batches handed out and not settled yet, by token. Every function but Section() expects
// the caller to hold Section(): collections read and claim under it, one at a time.
class PendingBatches {
 public:
  struct Entry {
    std::string hotel;
    Batch batch;
    bool client_confirms = false;  // settled by the PMS's next request, not by the write
    std::uint64_t seq = 0;         // in the order batches were put
    std::vector<TextSMDRinfo> records;  // as answered, for a confirming PMS that asks again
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

LinkState::LinkState() : pending_(std::make_unique<PendingBatches>()) {}
LinkState::~LinkState() = default;

namespace {

// The rooms whose rows a batch holds (calls are no room's: no action changes them).
std::vector<std::string> BatchRooms(const Batch& b) {
  std::vector<std::string> rooms;
  for (const auto* rows : {&b.charges, &b.statuses, &b.wakeups, &b.rooms})
    for (const auto& [values, count] : *rows)
      if (const auto* exten = values.size() > 1 ? std::get_if<std::string>(&values[1]) : nullptr)
        rooms.push_back(*exten);
  return rooms;
}

// Marks the batch of `token` reported and settles it; the error text, empty on success.
std::string Settle(const Stores& stores, const std::string& token) {
  PendingBatches& pending = stores.state.Pending();
  Batch batch;
  {
    std::lock_guard lock(pending.Section());
    const auto* e = pending.Find(token);
    if (!e) return "";
    batch = e->batch;
  }
  // An action on one of its rooms that is on its way may yet be refused and put back: its
  // rows would be as delivered again but not marked, and go out a second time.
  auto rooms_settled = stores.state.Rooms().Share(BatchRooms(batch));
  // Still pending while marked, so no collection can take these rows in between.
  std::int64_t changed = 0;
  std::string err;
  if (!batch.Empty())
    err = stores.db.Transaction([&](mysql::Session& tx) { return smdr::MarkBatch(tx, batch, &changed); });
  // The wake-up results go before the batch stops holding them: a collection in between
  // would find them stored and no longer held, and deliver them again.
  if (err.empty()) smdr::ForgetResults(stores.wakeup_results, batch.results);
  {
    std::lock_guard lock(pending.Section());
    pending.Take(token);
  }
  if (!err.empty()) return err;
  if (changed > 0)
    logging::NewLogger().Info(fmt::format("collection: {} delivered rows changed meanwhile and stay news", changed));
  return "";
}

void Drop(LinkState& state, const std::string& token) {
  std::lock_guard lock(state.Pending().Section());
  state.Pending().Take(token);
}
}  // namespace

Collection::Collection() = default;
Collection::Collection(Collection&& other) noexcept
    : token_(std::move(other.token_)), db_(other.db_), results_(other.results_), state_(other.state_) {
  other.token_.clear();
}
Collection& Collection::operator=(Collection&& other) noexcept {
  if (this != &other) {
    Finish(false);
    token_ = std::move(other.token_);
    other.token_.clear();
    db_ = other.db_;
    results_ = other.results_;
    state_ = other.state_;
  }
  return *this;
}
Collection::~Collection() { Finish(false); }

std::string Collection::Finish(bool delivered) {
  if (token_.empty()) return "";
  std::string token = std::move(token_);
  token_.clear();
  if (!delivered) {
    Drop(*state_, token);
    return "";
  }
  std::string err = Settle(Stores{*db_, *results_, *state_}, token);
  // The PMS has the records but they stay unreported: they come again next time.
  if (!err.empty()) logging::NewLogger().Error("collection delivered but not marked reported: " + err);
  return err;
}

std::string Collect(const Stores& stores, const std::string& hotel_id, const std::optional<std::string>& confirm,
                    std::vector<TextSMDRinfo>* out, Collection* held, std::string* token) {
  PendingBatches& pending = stores.state.Pending();
  std::uint64_t read_at = 0;
  {
    std::lock_guard lock(pending.Section());
    read_at = pending.Version();
  }
  std::vector<TabPmsHmobileRoom> rooms;
  std::string key;
  auto read_rooms = [&]() -> std::string {
    rooms.clear();
    if (auto err = stores.db.Find("hotel_id = ?", {hotel_id}, std::nullopt, &rooms); !err.empty()) return err;
    if (rooms.empty()) return "Hotel extension null";
    key = smdr::HotelKey(rooms);
    return "";
  };
  if (auto err = read_rooms(); !err.empty()) return err;

  KeyedLocks::Guard confirming;
  if (confirm) {
    // The PMS's pollers of one hotel take turns: each finds the batch out as the one before
    // left it.
    confirming = stores.state.Confirms().Lock({key});
    std::optional<std::string> out_token;
    std::vector<TextSMDRinfo> again;
    {
      std::lock_guard lock(pending.Section());
      out_token = pending.ClientToken(key);
      if (out_token) again = pending.Find(*out_token)->records;
    }
    if (out_token && *out_token == *confirm) {
      if (auto err = Settle(stores, *out_token); !err.empty()) return err;
    } else if (out_token && !again.empty()) {
      // Any other token (another poller's, an old one, none): the batch out is delivered
      // again as it was, under its own token, for whichever request echoes it to confirm.
      *out = std::move(again);
      *token = *out_token;
      return "";
    } else if (out_token) {
      Drop(stores.state, *out_token);  // nothing in it to confirm
    }
    if (out_token) {
      // The marks just made changed the room rows: read them again, from this version on.
      {
        std::lock_guard lock(pending.Section());
        read_at = pending.Version();
      }
      if (auto err = read_rooms(); !err.empty()) return err;
    }
  }

  // The news of a room with an action on its way waits for the next collection: a refused
  // action puts back what it wrote, and what was read in between would be news of something
  // that never happened. The other rooms are held (never waited for, and shared with other
  // collections) while their news is read, so that no action starts in between.
  KeyedLocks::Guard reading;
  std::vector<TabPmsHmobileRoom> settled;
  auto settled_rooms = [&]() -> std::string {
    std::vector<std::string> ids;
    for (const auto& r : rooms) ids.push_back(r.ExtensionId);
    std::set<std::string> busy;
    reading = stores.state.Rooms().ShareFree(ids, &busy);
    // Read again under the rooms' locks; a room that appeared meanwhile is not held: it waits too.
    if (auto err = read_rooms(); !err.empty()) return err;
    settled.clear();
    for (const auto& r : rooms)
      if (KeyedLocks::Holds(reading, r.ExtensionId)) settled.push_back(r);
    return "";
  };
  auto read_news = [&](std::set<std::int64_t> held_calls, Batch held_rows, std::vector<TextSMDRinfo>* records,
                       Batch* into) -> std::string {
    if (settled.empty()) return "";
    std::string err = smdr::ReadNews(stores, hotel_id, key, settled, std::move(held_calls), std::move(held_rows), records, into);
    reading.Release();
    return err;
  };

  std::unique_lock lock(pending.Section());
  pending.AwaitWrites(lock, key);
  // The news is read without holding the section, so that collections run side by side
  // (a hotel without news holds up nobody). It is claimed only if no batch claimed or
  // marked anything since the room rows were read. Otherwise it is read again under the
  // section, where nothing can change it, once the hotel's answers on their way have
  // settled: a PMS that gave up on a collection still being read and asks again at once
  // gets its records back.
  Batch batch;
  bool claimed = false;
  if (pending.Version() == read_at) {
    std::set<std::int64_t> held_calls;
    Batch held_rows;
    pending.Exclusions(key, &held_calls, &held_rows);
    lock.unlock();
    std::vector<TextSMDRinfo> records;
    std::string err = settled_rooms();
    if (err.empty()) err = read_news(std::move(held_calls), std::move(held_rows), &records, &batch);
    reading.Release();
    lock.lock();
    if (!err.empty()) return err;
    claimed = pending.Version() == read_at;
    if (claimed) {
      *out = std::move(records);
    } else {
      batch = Batch{};
    }
  }
  if (!claimed) {
    pending.AwaitWrites(lock, key);
    if (auto err = settled_rooms(); !err.empty()) return err;
    std::set<std::int64_t> held_calls;
    Batch held_rows;
    pending.Exclusions(key, &held_calls, &held_rows);
    auto err = read_news(std::move(held_calls), std::move(held_rows), out, &batch);
    reading.Release();
    if (!err.empty()) {
      out->clear();
      return err;
    }
  }
  // An empty batch holds nothing and needs no settling, unless the client confirms.
  if (batch.Empty() && !confirm) return "";
  std::string id = utils::NewUUIDv4();
  std::vector<TextSMDRinfo> records;
  if (confirm) records = *out;
  pending.Put(id, {key, std::move(batch), confirm.has_value(), 0, std::move(records)});
  if (confirm) {
    *token = std::move(id);
  } else {
    held->token_ = std::move(id);
    held->db_ = &stores.db;
    held->results_ = &stores.wakeup_results;
    held->state_ = &stores.state;
  }
  return "";
}

std::string CollectSMDR(const Stores& stores, const std::string& hotel_id, std::vector<TextSMDRinfo>* out) {
  Collection held;
  std::string token;
  if (auto err = Collect(stores, hotel_id, std::nullopt, out, &held, &token); !err.empty()) return err;
  return held.Finish(true);
}

}  // namespace charpmslink
