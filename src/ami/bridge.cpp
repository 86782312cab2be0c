/*
 * Keeps the live bridge table from AMI events and turns it into the JSON pushed to Socket.IO
 * clients. Handle takes push_mu_, lets Track filter the event and pass it to the handler of its
 * kind, and broadcasts the JSON that comes back. The handlers change the table through Apply,
 * which holds mu_ over both the change and the encoding, so a push shows exactly what its event
 * left. A bridge must be created before channels can enter it.
 */
#include "ami/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "logging/logging.h"
#include "socket_io/socket_io.h"

namespace ami {
namespace {

constexpr std::string_view kPushEvent = "CustomBridgeEvent";

}  // namespace

std::string BridgeEvent::String() const {
  return fmt::format("channel: {}, uniqueid: {}\n", Channel, Uniqueid);
}

BridgeEvent MakeBridgeEvent(const Event& event) {
  BridgeEvent record = model::Decode<BridgeEvent>(event);
  // Not part of the JSON layout, so the decoder above does not fill it.
  if (auto id = event.Find("BridgeUniqueid")) record.BridgeUniqueid = *id;
  return record;
}

// Gives the same layout as Bridges::EncodeLocked but encodes the records afresh, so a change to
// the layout must be made in both.
std::string EncodeBridgeSnapshot(const BridgeSnapshot& snapshot) {
  std::string out;
  out.push_back('{');
  bool first_bridge = true;
  for (const auto& [id, records] : snapshot) {
    if (!first_bridge) out.push_back(',');
    first_bridge = false;
    model::AppendJsonString(out, id);
    out += ":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) out.push_back(',');
      model::AppendJson(out, records[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

template <class Change>
std::optional<std::string> Bridges::Apply(Change&& change) {
  // The change and the encoding share one hold of the lock. `change` must not call Snapshot, Json
  // or Clear, which take the same non-recursive mutex.
  std::lock_guard lock(mu_);
  if (!change(table_)) return std::nullopt;
  return EncodeLocked();
}

std::string Bridges::EncodeLocked() const {
  std::size_t size = 2;
  for (const auto& [id, entries] : table_) {
    // Six covers the id's two quotes, the colon, two brackets and a comma. Id "b1" with one
    // 100-byte record counts 2 + 8 + 101 = 111, and an eighth more, 13, reserves 124. A low
    // estimate costs only a reallocation.
    size += id.size() + 6;
    for (const auto& e : entries) size += e.json.size() + 1;
  }
  std::string out;
  out.reserve(size + size / 8);  // ids may grow by escaping
  out.push_back('{');
  bool first_bridge = true;
  for (const auto& [id, entries] : table_) {
    if (!first_bridge) out.push_back(',');
    first_bridge = false;
    model::AppendJsonString(out, id);
    out += ":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) out.push_back(',');
      out += entries[i].json;
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

BridgeSnapshot Bridges::Snapshot() const {
  std::lock_guard lock(mu_);
  BridgeSnapshot out;
  for (const auto& [id, entries] : table_) {
    auto& list = out[id];
    list.reserve(entries.size());
    for (const auto& e : entries) list.push_back(e.record);
  }
  return out;
}

std::string Bridges::Json() const {
  std::lock_guard lock(mu_);
  return EncodeLocked();
}

void Bridges::Clear() {
  std::lock_guard lock(mu_);
  table_.clear();
}

std::optional<std::string> Bridges::OnCreate(const Event& event) {
  std::string id(event.Get("BridgeUniqueid"));
  return Apply([&](Table& table) {
    // Adds the id, or empties its list if it is already known; returning false means no push for a
    // bridge that has no channels yet.
    table[id].clear();
    return false;
  });
}

// The warnings of the two handlers below are written after the lock is released: a log
// entry opens files.
std::optional<std::string> Bridges::OnEnter(const Event& event) {
  Entry entry{MakeBridgeEvent(event), {}};
  // Encoding before Apply keeps this work outside the lock. The id below is a copy because the
  // entry may be moved into the table.
  entry.json = model::EncodeJson(entry.record);
  const std::string id = entry.record.BridgeUniqueid;
  bool known = false;
  auto json = Apply([&](Table& table) {
    auto it = table.find(id);
    known = it != table.end();
    if (known) it->second.push_back(std::move(entry));
    // An unknown bridge gains no entry, yet the table is still pushed as it stands.
    return true;
  });
  if (!known) logging::NewLogger().Warning(fmt::format("BridgeEnter add failure id: {} on load", id));
  return json;
}

std::optional<std::string> Bridges::OnLeave(const Event& event) {
  const BridgeEvent record = MakeBridgeEvent(event);
  bool known = false;
  auto json = Apply([&](Table& table) {
    auto it = table.find(record.BridgeUniqueid);
    known = it != table.end();
    if (!known) return true;
    auto& entries = it->second;
    // Only the first record of the channel goes: if it entered twice, one leave still shows it
    // once.
    auto first = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e.record.Channel == record.Channel; });
    if (first != entries.end()) entries.erase(first);
    return true;
  });
  if (!known) {
    logging::NewLogger().Warning(fmt::format("BridgeLeave remove failure id: {} on load", record.BridgeUniqueid));
  }
  return json;
}

std::optional<std::string> Bridges::OnDestroy(const Event& event) {
  std::string_view id = event.Get("BridgeUniqueid");
  return Apply([&](Table& table) {
    // An id that is not in the table changes nothing, but the push still goes out.
    if (auto it = table.find(id); it != table.end()) table.erase(it);
    return true;
  });
}

std::optional<std::string> Bridges::Track(const Event& event) {
  // Tested on each event's own headers, so a leave or destroy that does not say "basic" leaves the
  // table alone too.
  if (event.Get("BridgeType") != "basic" || event.Get("CallerIDName") == "conference") {
    return std::nullopt;
  }
  std::string_view kind = event.Get("Event");
  if (kind == "BridgeCreate") return OnCreate(event);
  if (kind == "BridgeEnter") return OnEnter(event);
  if (kind == "BridgeLeave") return OnLeave(event);
  if (kind == "BridgeDestroy") return OnDestroy(event);
  return std::nullopt;
}

void Bridges::Handle(const Event& event, const BroadcastFn& broadcast) {
  std::lock_guard lock(push_mu_);
  // The callback runs with push_mu_ held, so it must not call Handle or SendWelcome on the same
  // table: the mutex is not recursive.
  if (auto json = Track(event); json && broadcast) broadcast(kPushEvent, *json);
}

void Bridges::SendWelcome(const std::function<void(std::string_view, std::string_view)>& emit) {
  std::lock_guard lock(push_mu_);
  // Json releases mu_ before emit runs, so a slow send holds up pushes and other welcomes but not
  // Snapshot or Json.
  emit(kPushEvent, Json());
}

void InstallBridgeWelcome(socket_io::Service& sio, std::shared_ptr<Bridges> bridges) {
  // The welcome holds the table: the Socket.IO server may outlive whoever else does.
  sio.SetWelcome([bridges = std::move(bridges)](const socket_io::EmitFn& emit) { bridges->SendWelcome(emit); });
}

}  // namespace ami
