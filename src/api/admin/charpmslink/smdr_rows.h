// The SQL of a collection: what is read as a hotel's news, and how what was delivered is
// marked reported. The protocol around it (which collection may take what, and when its
// marks are made) is in collection.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/admin/adminModel/bodies.h"
#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "storage/mysql/mysql.h"

namespace charpmslink::smdr {

// Delivered rows, keyed by the values that identify them, with how many were identical.
using Delivered = std::map<mysql::Args, std::int64_t>;

// What one collection handed out, as the marks need it.
struct Batch {
  std::vector<std::int64_t> call_ids;
  Delivered charges, statuses, wakeups, rooms;
  std::vector<std::string> results;  // wake-up results, as stored
  bool Empty() const {
    return call_ids.empty() && charges.empty() && statuses.empty() && wakeups.empty() && rooms.empty() &&
           results.empty();
  }
};

void Merge(const Delivered& from, Delivered* into);

// Reads the news of a hotel's rooms into *out (calls oldest first, then room by room) and
// what identifies it into *batch, leaving out the calls in `held_calls` and the rows in `held`.
// `key` is the hotel as HotelKey() gives it.
std::string ReadNews(const Stores& stores, const std::string& hotel, const std::string& key, std::vector<adminModel::TabPmsHmobileRoom> rooms,
                     std::set<std::int64_t> held_calls, Batch held, std::vector<adminModel::TextSMDRinfo>* out,
                     Batch* batch);

// Marks a batch reported, each row only while still unreported and as it was delivered.
// *changed counts the delivered rows that were not marked (changed since they were read).
std::string MarkBatch(mysql::Session& tx, const Batch& b, std::int64_t* changed);

// Wake-up results are not in the database: removed once their collection is committed.
void ForgetResults(WakeupResults& store, const std::vector<std::string>& results);

// The hotel as the database sees it: the names stored in its room rows, as the database
// compares them, so that every spelling a request may use is one hotel here.
std::string HotelKey(const std::vector<adminModel::TabPmsHmobileRoom>& rooms);

}  // namespace charpmslink::smdr
