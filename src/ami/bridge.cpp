#include "ami/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "ami/consumers.h"
#include "logging/logging.h"
#include "socket_io/socket_io.h"

namespace ami {
namespace {

constexpr std::string_view kPushEvent = "CustomBridgeEvent";

class BridgeTable {
 public:
  struct Entry {
    BridgeEvent record;
    std::string json;
  };
  using Bridges = std::map<std::string, std::vector<Entry>, std::less<>>;

  // Runs `change` on the bridges under the lock and, when it asks for a push, returns the
  // JSON of the table as the change left it.
  template <class Change>
  std::optional<std::string> Apply(Change&& change) {
    std::lock_guard lock(mu_);
    if (!change(bridges_)) return std::nullopt;
    return EncodeLocked();
  }

  std::string Json() const {
    std::lock_guard lock(mu_);
    return EncodeLocked();
  }

  BridgeSnapshot Snapshot() const {
    std::lock_guard lock(mu_);
    BridgeSnapshot out;
    for (const auto& [id, entries] : bridges_) {
      auto& list = out[id];
      list.reserve(entries.size());
      for (const auto& e : entries) list.push_back(e.record);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    bridges_.clear();
  }

 private:
  std::string EncodeLocked() const {
    std::size_t size = 2;
    for (const auto& [id, entries] : bridges_) {
      size += id.size() + 6;
      for (const auto& e : entries) size += e.json.size() + 1;
    }
    std::string out;
    out.reserve(size + size / 8);  // ids may grow by escaping
    out.push_back('{');
    bool first_bridge = true;
    for (const auto& [id, entries] : bridges_) {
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

  mutable std::mutex mu_;
  Bridges bridges_;
};

BridgeTable& Table() {
  static BridgeTable table;
  return table;
}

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

BridgeSnapshot GetBridgeMapValue() { return Table().Snapshot(); }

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

std::string BridgeSnapshotJson() { return Table().Json(); }

namespace {

using Bridges = BridgeTable::Bridges;

std::optional<std::string> onBridgeCreate(const Event& event) {
  std::string id(event.Get("BridgeUniqueid"));
  return Table().Apply([&](Bridges& bridges) {
    bridges[id].clear();
    return false;
  });
}

// The warnings of the two handlers below are written after the lock is released: a log
// entry opens files.
std::optional<std::string> onBridgeEnter(const Event& event) {
  BridgeTable::Entry entry{MakeBridgeEvent(event), {}};
  entry.json = model::EncodeJson(entry.record);
  const std::string id = entry.record.BridgeUniqueid;
  bool known = false;
  auto json = Table().Apply([&](Bridges& bridges) {
    auto it = bridges.find(id);
    known = it != bridges.end();
    if (known) it->second.push_back(std::move(entry));
    return true;
  });
  if (!known) logging::NewLogger().Warning(fmt::format("BridgeEnter add failure id: {} on load", id));
  return json;
}

std::optional<std::string> onBridgeLeave(const Event& event) {
  const BridgeEvent record = MakeBridgeEvent(event);
  bool known = false;
  auto json = Table().Apply([&](Bridges& bridges) {
    auto it = bridges.find(record.BridgeUniqueid);
    known = it != bridges.end();
    if (!known) return true;
    auto& entries = it->second;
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

std::optional<std::string> onBridgeDestroy(const Event& event) {
  std::string_view id = event.Get("BridgeUniqueid");
  return Table().Apply([&](Bridges& bridges) {
    if (auto it = bridges.find(id); it != bridges.end()) bridges.erase(it);
    return true;
  });
}

}  // namespace

std::optional<std::string> trackBridge(const Event& event) {
  if (event.Get("BridgeType") != "basic" || event.Get("CallerIDName") == "conference") {
    return std::nullopt;
  }
  std::string_view kind = event.Get("Event");
  if (kind == "BridgeCreate") return onBridgeCreate(event);
  if (kind == "BridgeEnter") return onBridgeEnter(event);
  if (kind == "BridgeLeave") return onBridgeLeave(event);
  if (kind == "BridgeDestroy") return onBridgeDestroy(event);
  return std::nullopt;
}

namespace {

// Orders pushes of the table against welcome snapshots: a change and its broadcast happen
// under it, and so do a welcome's snapshot and its send. A client that joined the broadcast
// list just before a change thus gets either the snapshot before the change and then its
// broadcast, or the broadcast and then a snapshot that already holds the change; never a
// snapshot older than a broadcast it has seen.
std::mutex& PushMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void handleAMIBridge(Event& event, const BroadcastFn& broadcast) {
  std::lock_guard lock(PushMutex());
  if (auto json = trackBridge(event); json && broadcast) broadcast(kPushEvent, *json);
}

void ClearBridge() { Table().Clear(); }

void InstallBridgeWelcome(socket_io::Service& sio) {
  sio.SetWelcome([](const socket_io::EmitFn& emit) { SendBridgeWelcome(emit); });
}

void SendBridgeWelcome(const std::function<void(std::string_view, std::string_view)>& emit) {
  std::lock_guard lock(PushMutex());
  emit(kPushEvent, BridgeSnapshotJson());
}

}  // namespace ami
