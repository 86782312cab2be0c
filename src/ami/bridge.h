// Bridge tracking: the "basic" bridges Asterisk currently holds and the channels in each,
// pushed whole to every Socket.IO client as "CustomBridgeEvent" whenever a channel enters
// or leaves one or one is destroyed.
//
// The table is one process-wide map from bridge id to the channels in entry order, under
// one mutex. The AMI message thread changes it (handleAMIBridge), the login thread empties
// it (ClearBridge) and Socket.IO threads read it (the welcome snapshot). Each record keeps
// its JSON encoded once, when it enters, so a snapshot's JSON is a concatenation made
// under the lock: what is sent is always one consistent moment of the table.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

BridgeSnapshot GetBridgeMapValue();

// The snapshot as pushed: {"<bridge id>":[{record},...],...}, bridges in byte order of
// their ids, channels in entry order.
std::string EncodeBridgeSnapshot(const BridgeSnapshot& snapshot);

// The JSON of the current table, taken at one moment.
std::string BridgeSnapshotJson();

// Applies one AMI event to the table and returns the snapshot JSON to push as
// "CustomBridgeEvent", or nothing when the event calls for no push. handleAMIBridge is
// this followed by the broadcast.
std::optional<std::string> trackBridge(const Event& event);

// Makes every client that joins the root namespace receive the current snapshot as
// "CustomBridgeEvent" first, so a panel opened mid-call does not start blank.
void InstallBridgeWelcome(socket_io::Service& sio);

// The welcome itself: sends the current snapshot through `emit`. It excludes
// handleAMIBridge while it runs, so that no change and its broadcast fall between taking
// the snapshot and sending it.
void SendBridgeWelcome(const std::function<void(std::string_view event, std::string_view arg_json)>& emit);

}  // namespace ami
