// Bridge tracking: the "basic" bridges Asterisk currently holds and the channels in each,
// pushed whole to every Socket.IO client as "CustomBridgeEvent" whenever a channel enters
// or leaves one or one is destroyed.
//
// The table (Bridges) is one map from bridge id to the channels in entry order, under one
// mutex, owned by the application and handed to the chain's bridge step and to the
// Socket.IO welcome. The AMI message thread changes it (Handle) and empties it at each
// session start (Clear); Socket.IO threads read it (the welcome snapshot). Each record
// keeps its JSON encoded once, when it enters, so a snapshot's JSON is a concatenation made
// under the lock: what is sent is always one consistent moment of the table.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ami/consumers.h"
#include "ami/event.h"
#include "ami/model/record.h"

namespace socket_io {
class Service;
}

namespace ami {

// One channel in one bridge, filled from a bridge event by the header matching rule.
struct BridgeEvent {
  std::string Event, BridgeUniqueid, Channel, ChannelState, ChannelStateDesc, CallerIDNum,
      CallerIDName, CallerConnectedLineNum, CallerConnectedLineName, BridgeType,
      BridgeNumChannels, Uniqueid;

  // "channel: %s, uniqueid: %s\n"
  std::string String() const;

  // The JSON layout; BridgeUniqueid is only ever the snapshot's member name.
  static constexpr auto Fields() {
    using R = BridgeEvent;
    using model::Field;
    return std::array{
        Field<R>{"Event", "event", &R::Event},
        Field<R>{"Channel", "channel", &R::Channel},
        Field<R>{"ChannelState", "channelState", &R::ChannelState},
        Field<R>{"ChannelStateDesc", "channelStateDesc", &R::ChannelStateDesc},
        Field<R>{"CallerIDNum", "callerIDNumber", &R::CallerIDNum},
        Field<R>{"CallerIDName", "callerIDName", &R::CallerIDName},
        Field<R>{"CallerConnectedLineNum", "callerConnectedLineNumber", &R::CallerConnectedLineNum},
        Field<R>{"CallerConnectedLineName", "callerConnectedLineName", &R::CallerConnectedLineName},
        Field<R>{"BridgeType", "bridgeType", &R::BridgeType},
        Field<R>{"BridgeNumChannels", "bridgeNumberChannels", &R::BridgeNumChannels},
        Field<R>{"Uniqueid", "uniqueid", &R::Uniqueid},
    };
  }
};

BridgeEvent MakeBridgeEvent(const Event& event);

// Bridge id to its channels in entry order; a copy that shares nothing with the table.
using BridgeSnapshot = std::map<std::string, std::vector<BridgeEvent>>;

// The snapshot as pushed: {"<bridge id>":[{record},...],...}, bridges in byte order of
// their ids, channels in entry order.
std::string EncodeBridgeSnapshot(const BridgeSnapshot& snapshot);

class Bridges {
 public:
  Bridges() = default;
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // Applies one AMI event to the table and returns the snapshot JSON to push as
  // "CustomBridgeEvent", or nothing when the event calls for no push. Handle is this
  // followed by the broadcast.
  std::optional<std::string> Track(const Event& event);

  // The bridge step of the chain: Track, and the push through `broadcast` (none if empty).
  void Handle(const Event& event, const BroadcastFn& broadcast);

  // Empties the table (at every session start: the new session's events rebuild it).
  void Clear();

  BridgeSnapshot Snapshot() const;
  // The JSON of the current table, taken at one moment.
  std::string Json() const;

  // The welcome of a client that joins: sends the current snapshot through `emit`.
  void SendWelcome(const std::function<void(std::string_view event, std::string_view arg_json)>& emit);

 private:
  struct Entry {
    BridgeEvent record;
    std::string json;
  };
  using Table = std::map<std::string, std::vector<Entry>, std::less<>>;

  // Runs `change` on the table under the lock and, when it asks for a push, returns the
  // JSON of the table as the change left it.
  template <class Change>
  std::optional<std::string> Apply(Change&& change);
  std::string EncodeLocked() const;

  std::optional<std::string> OnCreate(const Event& event);
  std::optional<std::string> OnEnter(const Event& event);
  std::optional<std::string> OnLeave(const Event& event);
  std::optional<std::string> OnDestroy(const Event& event);

  mutable std::mutex mu_;
  Table table_;
  // Orders pushes against welcomes: a change and its broadcast happen under it, and so do
  // a welcome's snapshot and its send. A client already on the broadcast list when a change
  // comes thus gets either the snapshot before the change and then its broadcast, or the
  // broadcast and then a snapshot that already holds it; never a snapshot older than a
  // broadcast it has seen, which would show a panel a call that has ended. mu_ alone cannot
  // give this: the broadcast goes out after mu_ is released, so a welcome could take its
  // snapshot before a change and send it after that change's broadcast. Held outside mu_
  // (never the other way round).
  std::mutex push_mu_;
};

// Makes every client that joins the root namespace receive the current snapshot of
// `bridges` as "CustomBridgeEvent" first, so a panel opened mid-call does not start blank.
void InstallBridgeWelcome(socket_io::Service& sio, std::shared_ptr<Bridges> bridges);

}  // namespace ami
