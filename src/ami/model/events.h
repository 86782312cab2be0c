// The records of the Socket.IO event catalogue. Each record's Fields() is its wire layout:
// header it is filled from, JSON key, in the order the pushed object carries them. A key
// is the field name with a lower-case first letter, save for the deliberate exceptions
// ("callerIDNumber", "url", "mainbox", ...) that clients already depend on.
#pragma once

#include <array>
#include <string>

#include "ami/model/record.h"
#include "storage/redis/redis.h"

namespace ami::model {

// Builds one table entry from a member: #name turns the member's own name into the header to read,
// key is the JSON key, and &R::name points at the string to fill. Renaming a member therefore
// changes which header is looked up. The macro relies on an alias R in the surrounding function,
// so each Fields() defines one for its record.
#define VELMORA_FIELD(R, name, key) \
  Field<R> { #name, key, &R::name }

// The channel's state at hang-up, with the cause as code and text. AMI sends the text as
// "Cause-txt"; Event::Seal drops the hyphen, which is why the member is Causetxt.
struct Hangup {
  std::string AccountCode, CallerIDName, CallerIDNum, Cause, Causetxt, Channel, ChannelState,
      ChannelStateDesc, ConnectedLineName, ConnectedLineNum, Context, Event, Exten, Linkedid,
      Priority, Privilege, Timestamp, Uniqueid;
  // The array takes its length from the list, so a new field needs a member and an entry here but
  // no count.
  static constexpr auto Fields() {
    using R = Hangup;
    // The number fields go out as "callerIDNumber" and "connectedLineNumber", while Dial uses the
    // shorter "callerIDNum" and "connectedLineNum", so entries cannot be copied between the two
    // lists unchanged.
    return std::array{
        VELMORA_FIELD(R, AccountCode, "accountCode"),
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNumber"),
        VELMORA_FIELD(R, Cause, "cause"),
        VELMORA_FIELD(R, Causetxt, "causetxt"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ChannelState, "channelState"),
        VELMORA_FIELD(R, ChannelStateDesc, "channelStateDesc"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNumber"),
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Exten, "exten"),
        VELMORA_FIELD(R, Linkedid, "linkedid"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Privilege, "privilege"),
        VELMORA_FIELD(R, Timestamp, "timestamp"),
        VELMORA_FIELD(R, Uniqueid, "uniqueid"),
    };
  }
};

// One record for DialBegin, DialState and DialEnd; the "event" key tells clients which of them
// came. The calling channel's fields have plain names, the called channel's the same names with
// the prefix Dest.
struct Dial {
  std::string Event, Channel, ChannelState, ChannelStateDesc, CallerIDNum, CallerIDName,
      ConnectedLineNum, ConnectedLineName, AccountCode, Context, Exten, Priority, Uniqueid,
      Linkedid, DestChannel, DestChannelState, DestChannelStateDesc, DestCallerIDNum,
      DestCallerIDName, DestConnectedLineNum, DestConnectedLineName, DestLanguage,
      DestAccountCode, DestContext, DestExten, DestPriority, DestUniqueid, DestLinkedid,
      DialString, Forward;
  static constexpr auto Fields() {
    using R = Dial;
    // The position in this list, not in the member declaration, fixes a key's place in the JSON;
    // here the event name leads.
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ChannelState, "channelState"),
        VELMORA_FIELD(R, ChannelStateDesc, "channelStateDesc"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNum"),
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNum"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, AccountCode, "accountCode"),
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Exten, "exten"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Uniqueid, "uniqueid"),
        VELMORA_FIELD(R, Linkedid, "linkedid"),
        VELMORA_FIELD(R, DestChannel, "destChannel"),
        VELMORA_FIELD(R, DestChannelState, "destChannelState"),
        VELMORA_FIELD(R, DestChannelStateDesc, "destChannelStateDesc"),
        VELMORA_FIELD(R, DestCallerIDNum, "destCallerIDNum"),
        VELMORA_FIELD(R, DestCallerIDName, "destCallerIDName"),
        VELMORA_FIELD(R, DestConnectedLineNum, "destConnectedLineNum"),
        VELMORA_FIELD(R, DestConnectedLineName, "destConnectedLineName"),
        VELMORA_FIELD(R, DestLanguage, "destLanguage"),
        VELMORA_FIELD(R, DestAccountCode, "destAccountCode"),
        VELMORA_FIELD(R, DestContext, "destContext"),
        VELMORA_FIELD(R, DestExten, "destExten"),
        VELMORA_FIELD(R, DestPriority, "destPriority"),
        VELMORA_FIELD(R, DestUniqueid, "destUniqueid"),
        VELMORA_FIELD(R, DestLinkedid, "destLinkedid"),
        VELMORA_FIELD(R, DialString, "dialString"),
        VELMORA_FIELD(R, Forward, "forward"),
    };
  }
};

// Hangup's layout without Cause and Causetxt and with Language added, so 17 fields in place of 18.
// The number keys have the long spelling, as in Hangup.
struct Newstate {
  std::string AccountCode, CallerIDName, CallerIDNum, Channel, ChannelState, ChannelStateDesc,
      ConnectedLineName, ConnectedLineNum, Context, Event, Exten, Language, Linkedid, Priority,
      Privilege, Timestamp, Uniqueid;
  static constexpr auto Fields() {
    using R = Newstate;
    return std::array{
        VELMORA_FIELD(R, AccountCode, "accountCode"),
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNumber"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ChannelState, "channelState"),
        VELMORA_FIELD(R, ChannelStateDesc, "channelStateDesc"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNumber"),
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Exten, "exten"),
        VELMORA_FIELD(R, Language, "language"),
        VELMORA_FIELD(R, Linkedid, "linkedid"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Privilege, "privilege"),
        VELMORA_FIELD(R, Timestamp, "timestamp"),
        VELMORA_FIELD(R, Uniqueid, "uniqueid"),
    };
  }
};

// Shared by MeetmeJoin, MeetmeLeave, MeetmeMute, MeetmeTalking and MeetmeTalkRequest. A data
// member may bear its class's name only while the class declares no constructor, so adding one
// here would not compile.
struct Meetme {
  std::string CallerIDName, CallerIDNum, Channel, ChannelState, ConnectedLineName,
      ConnectedLineNum, Duration, Context, Event, Exten, Meetme, Priority, Privilege, Timestamp,
      User, Status;
  // Inside the struct the plain name Meetme means the data member, so the type has to be written
  // model::Meetme.
  static constexpr auto Fields() {
    using R = model::Meetme;
    return std::array{
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNumber"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ChannelState, "channelState"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNumber"),
        VELMORA_FIELD(R, Duration, "duration"),
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Exten, "exten"),
        VELMORA_FIELD(R, Meetme, "meetme"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Privilege, "privilege"),
        VELMORA_FIELD(R, Timestamp, "timestamp"),
        VELMORA_FIELD(R, User, "user"),
        VELMORA_FIELD(R, Status, "status"),
    };
  }
};

// The end of a conference is pushed with the room and the time, without the caller and channel
// keys of Meetme. The member Meetme does not clash with this struct's name, so R needs no
// qualifier.
struct MeetmeEnd {
  std::string Event, Meetme, Timestamp;
  static constexpr auto Fields() {
    using R = MeetmeEnd;
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Meetme, "meetme"),
        VELMORA_FIELD(R, Timestamp, "timestamp"),
    };
  }
};

// One layout for ParkedCall, UnParkedCall, ParkedCallGiveUp and ParkedCallTimeOut.
struct ParkedCall {
  // The Parkee fields describe the parked channel; of the parking side just the dial string is
  // carried. The three aliases below name this same type, so a field added or renamed here changes
  // the push for all four events.
  std::string Event, ParkeeCallerIDName, ParkeeCallerIDNum, ParkeeChannel, ParkeeChannelState,
      ParkeeChannelStateDesc, ParkeeConnectedLineName, ParkeeConnectedLineNum, ParkeeContext,
      ParkeeExten, ParkeeLanguage, ParkeeLinkedid, ParkeePriority, ParkeeUniqueid,
      ParkerDialString, ParkingDuration, ParkingSpace, ParkingTimeout, Parkinglot;
  static constexpr auto Fields() {
    using R = ParkedCall;
    // Clients tell the four events apart by the "event" key or the Socket.IO event name, since the
    // set of keys is the same. The two Num members take the long "Number" ending.
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, ParkeeCallerIDName, "parkeeCallerIDName"),
        VELMORA_FIELD(R, ParkeeCallerIDNum, "parkeeCallerIDNumber"),
        VELMORA_FIELD(R, ParkeeChannel, "parkeeChannel"),
        VELMORA_FIELD(R, ParkeeChannelState, "parkeeChannelState"),
        VELMORA_FIELD(R, ParkeeChannelStateDesc, "parkeeChannelStateDesc"),
        VELMORA_FIELD(R, ParkeeConnectedLineName, "parkeeConnectedLineName"),
        VELMORA_FIELD(R, ParkeeConnectedLineNum, "parkeeConnectedLineNumber"),
        VELMORA_FIELD(R, ParkeeContext, "parkeeContext"),
        VELMORA_FIELD(R, ParkeeExten, "parkeeExten"),
        VELMORA_FIELD(R, ParkeeLanguage, "parkeeLanguage"),
        VELMORA_FIELD(R, ParkeeLinkedid, "parkeeLinkedid"),
        VELMORA_FIELD(R, ParkeePriority, "parkeePriority"),
        VELMORA_FIELD(R, ParkeeUniqueid, "parkeeUniqueid"),
        VELMORA_FIELD(R, ParkerDialString, "parkerDialString"),
        VELMORA_FIELD(R, ParkingDuration, "parkingDuration"),
        VELMORA_FIELD(R, ParkingSpace, "parkingSpace"),
        VELMORA_FIELD(R, ParkingTimeout, "parkingTimeout"),
        VELMORA_FIELD(R, Parkinglot, "parkinglot"),
    };
  }
};
using UnParkedCall = ParkedCall;
using ParkedCallGiveUp = ParkedCall;
using ParkedCallTimeOut = ParkedCall;

// One layout for QueueCallerJoin and QueueCallerLeave.
struct QueueCallerJoin {
  // Position is the caller's place in the queue, Count the number of callers in it. A change here
  // also reaches QueueCallerLeave, an alias of this type.
  std::string CallerIDName, CallerIDNum, Channel, ConnectedLineName, ConnectedLineNum, Event,
      Position, Priority, Queue, Uniqueid, Count;
  static constexpr auto Fields() {
    using R = QueueCallerJoin;
    return std::array{
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNumber"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNumber"),
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Position, "position"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Queue, "queue"),
        VELMORA_FIELD(R, Uniqueid, "uniqueid"),
        VELMORA_FIELD(R, Count, "count"),
    };
  }
};
using QueueCallerLeave = QueueCallerJoin;

// Has the first ten fields of QueueCallerJoin in the same order, then HoldTime, the time waited,
// in place of Count. It is a type of its own, so a field added to one does not appear in the
// other.
struct QueueCallerAbandon {
  std::string CallerIDName, CallerIDNum, Channel, ConnectedLineName, ConnectedLineNum, Event,
      Position, Priority, Queue, Uniqueid, HoldTime;
  static constexpr auto Fields() {
    using R = QueueCallerAbandon;
    return std::array{
        VELMORA_FIELD(R, CallerIDName, "callerIDName"),
        VELMORA_FIELD(R, CallerIDNum, "callerIDNumber"),
        VELMORA_FIELD(R, Channel, "channel"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNumber"),
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Position, "position"),
        VELMORA_FIELD(R, Priority, "priority"),
        VELMORA_FIELD(R, Queue, "queue"),
        VELMORA_FIELD(R, Uniqueid, "uniqueid"),
        VELMORA_FIELD(R, HoldTime, "holdTime"),
    };
  }
};

struct QueueMember {
  std::string Queue, Name, Location, StateInterface, Membership, Penalty, CallsTaken, LastCall,
      InCall, Status, Paused, PausedReason;
  static constexpr auto Fields() {
    using R = QueueMember;
    return std::array{
        VELMORA_FIELD(R, Queue, "queue"),
        VELMORA_FIELD(R, Name, "name"),
        VELMORA_FIELD(R, Location, "location"),
        VELMORA_FIELD(R, StateInterface, "stateInterface"),
        VELMORA_FIELD(R, Membership, "membership"),
        VELMORA_FIELD(R, Penalty, "penalty"),
        VELMORA_FIELD(R, CallsTaken, "callsTaken"),
        VELMORA_FIELD(R, LastCall, "lastCall"),
        VELMORA_FIELD(R, InCall, "inCall"),
        VELMORA_FIELD(R, Status, "status"),
        VELMORA_FIELD(R, Paused, "paused"),
        VELMORA_FIELD(R, PausedReason, "pausedReason"),
    };
  }
};

// Address is derived: OnContactStatus cuts it out of URI after decoding. That handler sets no
// default for RoundtripUsec, whereas the cache updater uses "1000" when it is empty. One member
// shares the struct's name, so the rules given at Meetme hold here too.
struct ContactStatus {
  std::string Event, URI, ContactStatus, Address, AOR, RoundtripUsec;
  static constexpr auto Fields() {
    using R = model::ContactStatus;
    // The "extension" key is filled from AOR, while the cache updater takes its extension from
    // EndpointName.
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, URI, "url"),
        VELMORA_FIELD(R, ContactStatus, "contactStatus"),
        VELMORA_FIELD(R, Address, "address"),
        VELMORA_FIELD(R, AOR, "extension"),
        VELMORA_FIELD(R, RoundtripUsec, "roundtripUsec"),
    };
  }
};

// Extension is replaced by the part of Mailbox before the "@" when there is exactly one. A record
// that still has no Extension is dropped by OnMessageWaiting before it is encoded.
struct MessageWaiting {
  std::string Event, Extension, New, Old, Mailbox;
  static constexpr auto Fields() {
    using R = MessageWaiting;
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Extension, "extension"),
        VELMORA_FIELD(R, New, "new"),
        VELMORA_FIELD(R, Old, "old"),
        VELMORA_FIELD(R, Mailbox, "mainbox"),
    };
  }
};

// RemoteAddress is passed on unchanged beside Address, which OnSuccessfulAuth overwrites in either
// case: with the third of four "/" pieces, or with the whole text if the count differs.
struct SuccessfulAuth {
  std::string Event, AccountID, RemoteAddress, Address;
  static constexpr auto Fields() {
    using R = SuccessfulAuth;
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, AccountID, "accountID"),
        VELMORA_FIELD(R, RemoteAddress, "remoteAddress"),
        VELMORA_FIELD(R, Address, "address"),
    };
  }
};

// OnPresenceStateChange works out two of the fields after decoding: Extension from the part of
// Presentity behind a single ":", and DndStatus from Status. DndStatus is "yes" or empty, unlike
// the field with the same key in SetDND.
struct PresenceStateChange {
  std::string Event, Status, Message, Presentity, Extension, DndStatus;
  static constexpr auto Fields() {
    using R = PresenceStateChange;
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Status, "status"),
        VELMORA_FIELD(R, Message, "message"),
        VELMORA_FIELD(R, Presentity, "presentity"),
        VELMORA_FIELD(R, Extension, "extension"),
        VELMORA_FIELD(R, DndStatus, "dndStatus"),
    };
  }
};

// DNDStatus is pushed as it came, so "dndStatus" can be "1" here where PresenceStateChange would
// send "yes". The handler translates it for Redis alone.
struct SetDND {
  std::string Context, Exten, UserEvent, DNDStatus;
  static constexpr auto Fields() {
    using R = SetDND;
    // The "event" key is filled from UserEvent, which holds "SetDND", and not from the Event
    // header, which still reads "UserEvent" when the record is decoded.
    return std::array{
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Exten, "exten"),
        VELMORA_FIELD(R, UserEvent, "event"),
        VELMORA_FIELD(R, DNDStatus, "dndStatus"),
    };
  }
};

// Deliberately without an event field: clients know it by the Socket.IO event name.
struct WakeUpStatus {
  // ConnectedLineNum has the short key "connectedLineNum" here, as in Dial.
  std::string Status, ResTime, ConnectedLineName, ConnectedLineNum;
  static constexpr auto Fields() {
    using R = WakeUpStatus;
    return std::array{
        VELMORA_FIELD(R, Status, "status"),
        VELMORA_FIELD(R, ResTime, "resTime"),
        VELMORA_FIELD(R, ConnectedLineName, "connectedLineName"),
        VELMORA_FIELD(R, ConnectedLineNum, "connectedLineNum"),
    };
  }
};

// The extension status record of the cache, pushed with the same keys it is stored with.
struct ExtensionStatus : redis::ExtensionStatus {
  // The derived struct adds no data, and pointers to the base's members work on it as well.
  // handleAMI fills the same base struct by position, in the order of this list, so reordering the
  // base's members would put its values into the wrong fields.
  static constexpr auto Fields() {
    using R = redis::ExtensionStatus;
    return std::array{
        VELMORA_FIELD(R, Event, "event"),
        VELMORA_FIELD(R, Exten, "extension"),
        VELMORA_FIELD(R, Context, "context"),
        VELMORA_FIELD(R, Hint, "hint"),
        VELMORA_FIELD(R, Status, "status"),
        VELMORA_FIELD(R, StatusText, "statusText"),
    };
  }
};

#undef VELMORA_FIELD

}  // namespace ami::model
