// The rules every call a CRM hears of obeys, whatever the call type, checked without any
// per-call expectation:
//   1. exactly one start first (call_initiated / ringing) and exactly one final last
//      (call_hangup / ended, missed, unattended), the final no later than the Hangup of the
//      last channel that carried the call's Linkedid;
//   2. start and connect carry both numbers;
//   3. a call is ended iff it was answered; missed only for received calls, unattended only
//      for dialed ones; vtiger and Zoho tell the same calls, answered alike;
//   4. wake-up calls are never heard of.
// The streams: every recording of tests/fixtures/ami-transcripts (whatever files it holds)
// and a few synthetic streams of call types not recorded, each cut into uneven pieces and
// run through the real parser; then seeded random merges of two or three of them,
// interleaved by Timestamp with their ids and channel names made distinct, events of
// different channels that happen together swapped at random, with and without a lost AMI
// session in the middle. The seed is printed with every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ami/call_story.h"
#include "ami/parser.h"
#include "ami/vtiger_feed.h"
#include "ami/zoho_feed.h"

namespace {

namespace fs = std::filesystem;
using Stream = std::vector<ami::Event>;

// Reads the whole file in binary mode, so line ends reach the parser exactly as they were
// recorded. A file that cannot be opened gives an empty string and no error; Parse() then makes no
// events of it.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The events the AMI client hands on: the bytes through the parser in random pieces; events
// answering our own actions (their ActionID is in what the client sent) go to the action.
Stream Parse(const std::string& bytes, const std::set<std::string>& own_ids, std::mt19937& rng) {
  // One parser takes in all the pieces, since it has to hold back an incomplete message until the
  // rest of it arrives. Finished messages collect in `messages` in the order of the stream; a
  // single piece may finish none or several of them.
  ami::Parser parser;
  std::vector<ami::Message> messages;
  // Pieces of 1 to 700 bytes: a cut can fall within a header, between CR and LF, or behind several
  // short events at once. A socket delivers a stream in the same unpredictable way, so the
  // resulting events must not depend on where the cuts are.
  std::uniform_int_distribution<std::size_t> piece(1, 700);
  for (std::size_t at = 0; at < bytes.size();) {
    // The last piece is trimmed to what is left, so the loop ends exactly at the end of the input.
    // A piece is at least one byte long, which guarantees progress.
    std::size_t n = std::min(piece(rng), bytes.size() - at);
    EXPECT_TRUE(parser.Feed(std::string_view(bytes).substr(at, n), messages));
    at += n;
  }
  Stream events;
  for (auto& m : messages) {
    // Only events go on; the other kinds of message are dropped. The ActionID is then looked up
    // among those the client sent. An event without one yields an empty string, which is not in
    // the set unless a sent line had an empty id, so ordinary channel events pass.
    if (m.kind != ami::Message::Kind::kEvent) continue;
    if (own_ids.count(std::string(m.headers.Get("ActionID")))) continue;
    events.push_back(std::move(m.headers));
  }
  // The index of an event in such a vector is the measure of time for these tests: Request::at,
  // Facts::last_hangup and the cut given to Play() all count in it, not in seconds.
  return events;
}

// Collects the action ids from a transcript of what the client sent, so that Parse() can leave out
// the events answering those actions. The comparison is exact and case-sensitive: only a line
// beginning with "ActionID: " counts, and the ten characters of that prefix are cut off. Since
// getline() splits at the LF, the CR of a CRLF line end is still there and has to be stripped, or
// the id would not match the one in the event.
std::set<std::string> ActionIds(const std::string& sent) {
  std::set<std::string> ids;
  std::istringstream in(sent);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ActionID: ", 0) == 0) {
      std::string v = line.substr(10);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      ids.insert(v);
    }
  }
  return ids;
}

// Synthetic streams of call types no recording holds, written as Asterisk 22 reports them
// (ami-facts): one event a line, headers split by "|", a blank line between calls.
std::string Wire(const std::string& compact) {
  // The stream opens with the greeting line that the manager interface sends on connection. It is
  // a line of its own, directly followed by the first event, with no blank line between them.
  std::string out = "Asterisk Call Manager/11.0.0\r\n";
  std::istringstream in(compact);
  for (std::string line; std::getline(in, line);) {
    // An empty line separates calls for the reader only; passed on, it would come out as an empty
    // message.
    if (line.empty()) continue;
    // Splits the line at each "|" into one header a line. "Event: Hangup|Cause: 16" becomes
    // "Event: Hangup", "Cause: 16" and, added after the loop, the blank line that ends the
    // message. After the last header `at` is one past the size and the loop stops. A header value
    // can therefore hold no "|", and a trailing "|" would produce an empty line that ends the
    // message early.
    std::size_t at = 0;
    while (at <= line.size()) {
      std::size_t bar = line.find('|', at);
      if (bar == std::string::npos) bar = line.size();
      out += line.substr(at, bar - at) + "\r\n";
      at = bar + 1;
    }
    out += "\r\n";
  }
  return out;
}

// Channel-event headers: Channel, Uniqueid, Linkedid, Context, Exten, CallerIDNum, stamp.
std::string Ch(const char* ev, const char* chan, const char* uid, const char* lid, const char* ctx, const char* exten,
               const char* num, double ts, const std::string& extra = "") {
  // The stamp is written with the stream's default of six significant digits, enough for the
  // values used here: 1603.2 stays 1603.2 and 100.0 becomes 100. A longer number would be rounded,
  // 12345.67 to 12345.7 for example, which could change the order of events and the distance
  // between them.
  std::ostringstream o;
  o << "Event: " << ev << "|Channel: " << chan << "|Uniqueid: " << uid << "|Linkedid: " << lid
    << "|Context: " << ctx << "|Exten: " << exten << "|CallerIDNum: " << num << "|Timestamp: " << ts;
  // Extra headers come in the same "|" form, without a bar at either end. The newline added below
  // closes the event, because Wire() takes one line as one message.
  if (!extra.empty()) o << "|" << extra;
  return o.str() + "\n";
}
// The DialBegin of an ordinary call: the caller's channel is inside macro-stdexten, and the
// callee's leg carries the caller's Linkedid, which is what ties the two legs into one call. Dials
// made by a Local channel, by a queue, from another context or by an Originate are written with
// DialEv() or Ch() instead, because their context, extension or caller side looks different.
std::string Dial(const char* chan, const char* uid, const char* lid, const char* num, const char* dchan,
                 const char* duid, const char* dnum, double ts) {
  return Ch("DialBegin", chan, uid, lid, "macro-stdexten", "s", num, ts,
            std::string("DestChannel: ") + dchan + "|DestUniqueid: " + duid + "|DestLinkedid: " + lid +
                "|DestCallerIDNum: " + dnum + "|DestContext: from-internal|DestExten: s|DialString: " + dnum);
}
// Type and technology default to those of a two-party bridge. The conference streams pass "base"
// and "softmix", the parking lot "parking" and "holding_bridge". The type matters because Learn()
// takes only a "basic" bridge as proof that a call reached someone. The Linkedid given here is the
// one the channel has at that moment, so a channel that was picked up or transferred enters under
// its new call.
std::string Enter(const char* chan, const char* uid, const char* lid, const char* num, const char* bridge, double ts,
                  const char* type = "basic", const char* tech = "simple_bridge") {
  return Ch("BridgeEnter", chan, uid, lid, "from-internal", "", num, ts,
            std::string("BridgeUniqueid: ") + bridge + "|BridgeType: " + type + "|BridgeTechnology: " + tech);
}
// The counterpart of Enter() for a channel in from-internal with an empty extension. Where a leg
// leaves because it has been sent elsewhere, the streams write the BridgeLeave through Ch()
// instead, with the number it is sent to as Exten: 700 in the parking stream, 600 in the blind
// transfer to a queue.
std::string Leave(const char* chan, const char* uid, const char* lid, const char* num, const char* bridge, double ts) {
  return Ch("BridgeLeave", chan, uid, lid, "from-internal", "", num, ts,
            std::string("BridgeUniqueid: ") + bridge + "|BridgeType: basic|BridgeTechnology: simple_bridge");
}
// A DialBegin or DialEnd from `chan` (nullptr: an Originate's, which has no Channel).
std::string DialEv(const char* ev, const char* chan, const char* uid, const char* lid, const char* num,
                   const char* dchan, const char* duid, const char* dnum, double ts, const std::string& extra) {
  // With no caller channel, the headers Channel, Uniqueid, Linkedid, CallerIDNum, Context and
  // Exten are left out altogether, not sent empty, and the call can be recognised by DestLinkedid
  // alone. `lid` serves both sides, so this function cannot write a dial whose two legs belong to
  // different calls; the pickup streams spell out such a DialEnd by hand.
  std::ostringstream o;
  o << "Event: " << ev;
  if (chan) o << "|Channel: " << chan << "|Uniqueid: " << uid << "|Linkedid: " << lid << "|CallerIDNum: " << num
              << "|Context: from-internal|Exten: s";
  o << "|DestChannel: " << dchan << "|DestUniqueid: " << duid << "|DestLinkedid: " << lid
    << "|DestCallerIDNum: " << dnum << "|DestContext: from-internal|DestExten: " << dnum << "|Timestamp: " << ts;
  if (!extra.empty()) o << "|" << extra;
  return o.str() + "\n";
}
// A dial to several phones gets a DialEnd for each leg. In the ringall stream 1003 gets ANSWER and
// 1002 gets CANCEL, both stamped 2004.0, and the status is what tells the leg that took the call
// from the one that lost the race.
std::string DialEnd(const char* chan, const char* uid, const char* lid, const char* num, const char* dchan,
                    const char* duid, const char* dnum, double ts, const char* status) {
  return DialEv("DialEnd", chan, uid, lid, num, dchan, duid, dnum, ts, std::string("DialStatus: ") + status);
}

// `name` serves as the label in failure messages and as the key of the expected results in
// WhomTheUnrecordedCallTypesName, so it has to be unique and to match there letter by letter.
// `text` is in the compact form that Wire() expands, one event a line.
struct Synthetic {
  const char* name;
  std::string text;
};

// Call kinds built from Asterisk 22's own sources (app_dial.c, app_queue.c, app_followme.c,
// app_confbridge.c, pickup.c, res_parking, bridge_basic.c, stasis_bridges.c,
// res_pjsip_session.c's redirect handling, pbx.c's originate), in the same form.
void AddKindsFromTheSource(std::vector<Synthetic>& s) {
  // A directed pickup (**1002) of a trunk call ringing 1002: 1003's channel is moved into
  // the rung leg's place (its own events then carry the trunk call's Linkedid), an event
  // built before the move still names it under its own call, and 1003 hangs up first.
  s.push_back({"directed pickup of a trunk call",
               Ch("Newchannel", "PJSIP/trunk-00000101", "40.1", "40.1", "from-trunk", "1002", "5551230000", 1600.0) +
                   Ch("Newchannel", "PJSIP/1002-00000102", "40.2", "40.1", "from-internal", "s", "1002", 1600.1) +
                   Dial("PJSIP/trunk-00000101", "40.1", "40.1", "5551230000", "PJSIP/1002-00000102", "40.2", "1002",
                        1600.2) +
                   Ch("Newchannel", "PJSIP/1003-00000103", "40.3", "40.3", "from-internal", "**1002", "1003", 1603.0) +
                   Ch("Newexten", "PJSIP/1003-00000103", "40.3", "40.3", "from-internal", "**1002", "1003", 1603.0,
                      "Application: Pickup|AppData: 1002@PICKUPMARK") +
                   Ch("Pickup", "PJSIP/1003-00000103", "40.3", "40.3", "from-internal", "**1002", "1003", 1603.1,
                      "TargetChannel: PJSIP/1002-00000102|TargetUniqueid: 40.2|TargetLinkedid: 40.1") +
                   "Event: DialEnd|Channel: PJSIP/trunk-00000101|Uniqueid: 40.1|Linkedid: 40.1|"
                   "CallerIDNum: 5551230000|Context: macro-stdexten|DestChannel: PJSIP/1003-00000103|"
                   "DestUniqueid: 40.3|DestLinkedid: 40.3|DestCallerIDNum: 1003|DialStatus: ANSWER|"
                   "Timestamp: 1603.2\n" +
                   Ch("Hangup", "PJSIP/1002-00000102<ZOMBIE>", "40.2", "40.1", "from-internal", "s", "1002", 1603.2,
                      "Cause: 16") +
                   Ch("NewConnectedLine", "PJSIP/1003-00000103", "40.3", "40.1", "from-internal", "**1002", "1003",
                      1603.3) +
                   Enter("PJSIP/1003-00000103", "40.3", "40.1", "1003", "b-40", 1603.3) +
                   Enter("PJSIP/trunk-00000101", "40.1", "40.1", "5551230000", "b-40", 1603.3) +
                   Ch("HangupRequest", "PJSIP/1003-00000103", "40.3", "40.1", "from-internal", "", "1003", 1611.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-00000103", "40.3", "40.1", "1003", "b-40", 1611.0) +
                   Leave("PJSIP/trunk-00000101", "40.1", "40.1", "5551230000", "b-40", 1611.0) +
                   Ch("Hangup", "PJSIP/1003-00000103", "40.3", "40.1", "from-internal", "", "1003", 1611.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/trunk-00000101", "40.1", "40.1", "macro-stdexten", "s", "5551230000", 1611.1,
                      "Cause: 16")});
  // 1002 parks 1001 by a blind transfer to 700; nobody retrieves it, the parking time runs
  // out and res_parking rings the parker back from its park-dial context; 1002 answers
  // again and hangs up.
  s.push_back({"parked by the callee, timed out, rings back the parker",
               Ch("Newchannel", "PJSIP/1001-00000111", "42.1", "42.1", "from-internal", "1002", "1001", 1700.0) +
                   Ch("Newchannel", "PJSIP/1002-00000112", "42.2", "42.1", "from-internal", "s", "1002", 1700.1) +
                   Dial("PJSIP/1001-00000111", "42.1", "42.1", "1001", "PJSIP/1002-00000112", "42.2", "1002", 1700.2) +
                   Enter("PJSIP/1002-00000112", "42.2", "42.1", "1002", "b-42", 1701.0) +
                   Enter("PJSIP/1001-00000111", "42.1", "42.1", "1001", "b-42", 1701.0) +
                   Ch("BridgeLeave", "PJSIP/1001-00000111", "42.1", "42.1", "from-internal", "700", "1001", 1705.0,
                      "BridgeUniqueid: b-42|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   "Event: BlindTransfer|Result: Success|TransfererChannel: PJSIP/1002-00000112|"
                   "TransfererUniqueid: 42.2|TransfererLinkedid: 42.1|TransfererCallerIDNum: 1002|"
                   "TransfereeChannel: PJSIP/1001-00000111|TransfereeUniqueid: 42.1|TransfereeLinkedid: 42.1|"
                   "BridgeUniqueid: b-42|IsExternal: Yes|Context: from-internal|Extension: 700|Timestamp: 1705.0\n" +
                   Leave("PJSIP/1002-00000112", "42.2", "42.1", "1002", "b-42", 1705.0) +
                   Ch("Hangup", "PJSIP/1002-00000112", "42.2", "42.1", "from-internal", "", "1002", 1705.1,
                      "Cause: 16") +
                   Enter("PJSIP/1001-00000111", "42.1", "42.1", "1001", "b-park", 1705.2, "parking", "holding_bridge") +
                   "Event: ParkedCall|ParkeeChannel: PJSIP/1001-00000111|ParkeeUniqueid: 42.1|ParkeeLinkedid: 42.1|"
                   "ParkeeCallerIDNum: 1001|ParkeeExten: 700|ParkerDialString: PJSIP/1002|ParkingSpace: 701|"
                   "ParkingTimeout: 10|Timestamp: 1705.2\n" +
                   "Event: ParkedCallTimeOut|ParkeeChannel: PJSIP/1001-00000111|ParkeeUniqueid: 42.1|"
                   "ParkeeLinkedid: 42.1|ParkeeCallerIDNum: 1001|ParkerDialString: PJSIP/1002|ParkingSpace: 701|"
                   "Timestamp: 1715.2\n" +
                   Leave("PJSIP/1001-00000111", "42.1", "42.1", "1001", "b-park", 1715.2) +
                   Ch("Newchannel", "PJSIP/1002-00000113", "42.3", "42.1", "from-internal", "s", "1002", 1715.3) +
                   Ch("DialBegin", "PJSIP/1001-00000111", "42.1", "42.1", "park-dial", "PJSIP_1002", "1001", 1715.3,
                      "DestChannel: PJSIP/1002-00000113|DestUniqueid: 42.3|DestLinkedid: 42.1|DestCallerIDNum: 1002|"
                      "DestContext: from-internal|DestExten: s|DialString: 1002") +
                   Ch("DialEnd", "PJSIP/1001-00000111", "42.1", "42.1", "park-dial", "PJSIP_1002", "1001", 1718.0,
                      "DestChannel: PJSIP/1002-00000113|DestUniqueid: 42.3|DestLinkedid: 42.1|DestCallerIDNum: 1002|"
                      "DialStatus: ANSWER") +
                   Enter("PJSIP/1002-00000113", "42.3", "42.1", "1002", "b-43", 1718.0) +
                   Enter("PJSIP/1001-00000111", "42.1", "42.1", "1001", "b-43", 1718.0) +
                   Ch("HangupRequest", "PJSIP/1002-00000113", "42.3", "42.1", "from-internal", "", "1002", 1725.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-00000113", "42.3", "42.1", "1002", "b-43", 1725.0) +
                   Leave("PJSIP/1001-00000111", "42.1", "42.1", "1001", "b-43", 1725.0) +
                   Ch("Hangup", "PJSIP/1002-00000113", "42.3", "42.1", "from-internal", "", "1002", 1725.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000111", "42.1", "42.1", "park-dial", "PJSIP_1002", "1001", 1725.1,
                      "Cause: 16")});
  // 1002's phone answers the INVITE with 302 to 1003: app_dial's do_forward ends the rung
  // leg with a DialEnd CANCEL naming the Forward, and dials the new target through a Local
  // channel (the endpoint redirects by user part: "1003" becomes Local/1003@from-internal),
  // which is optimised away once 1003 answers.
  s.push_back({"302 redirect to another phone",
               Ch("Newchannel", "PJSIP/1001-00000121", "43.1", "43.1", "from-internal", "1002", "1001", 1800.0) +
                   Ch("Newchannel", "PJSIP/1002-00000122", "43.2", "43.1", "from-internal", "s", "1002", 1800.1) +
                   Dial("PJSIP/1001-00000121", "43.1", "43.1", "1001", "PJSIP/1002-00000122", "43.2", "1002", 1800.2) +
                   Ch("DialEnd", "PJSIP/1001-00000121", "43.1", "43.1", "macro-stdexten", "s", "1001", 1801.0,
                      "DestChannel: PJSIP/1002-00000122|DestUniqueid: 43.2|DestLinkedid: 43.1|DestCallerIDNum: 1002|"
                      "Forward: 1003|DialStatus: CANCEL") +
                   Ch("Newchannel", "Local/1003@from-internal-0000000b;1", "43.3", "43.1", "from-internal", "1003",
                      "1001", 1801.0) +
                   Ch("Newchannel", "Local/1003@from-internal-0000000b;2", "43.4", "43.1", "from-internal", "1003",
                      "1001", 1801.0) +
                   Ch("DialBegin", "PJSIP/1001-00000121", "43.1", "43.1", "macro-stdexten", "s", "1001", 1801.0,
                      "DestChannel: Local/1003@from-internal-0000000b;1|DestUniqueid: 43.3|DestLinkedid: 43.1|"
                      "DestCallerIDNum: 1001|DestContext: from-internal|DestExten: 1003|"
                      "DialString: 1003@from-internal") +
                   Ch("Hangup", "PJSIP/1002-00000122", "43.2", "43.1", "from-internal", "s", "1002", 1801.1,
                      "Cause: 16") +
                   Ch("Newchannel", "PJSIP/1003-00000125", "43.5", "43.1", "from-internal", "s", "1003", 1801.2) +
                   DialEv("DialBegin", "Local/1003@from-internal-0000000b;2", "43.4", "43.1", "1001",
                          "PJSIP/1003-00000125", "43.5", "1003", 1801.2, "DialString: PJSIP/1003") +
                   DialEnd("Local/1003@from-internal-0000000b;2", "43.4", "43.1", "1001", "PJSIP/1003-00000125", "43.5",
                           "1003", 1803.0, "ANSWER") +
                   Enter("PJSIP/1003-00000125", "43.5", "43.1", "1003", "b-44", 1803.0) +
                   Enter("Local/1003@from-internal-0000000b;2", "43.4", "43.1", "1001", "b-44", 1803.0) +
                   DialEnd("PJSIP/1001-00000121", "43.1", "43.1", "1001", "Local/1003@from-internal-0000000b;1", "43.3",
                           "1003", 1803.1, "ANSWER") +
                   Enter("Local/1003@from-internal-0000000b;1", "43.3", "43.1", "1003", "b-45", 1803.1) +
                   Enter("PJSIP/1001-00000121", "43.1", "43.1", "1001", "b-45", 1803.1) +
                   Leave("PJSIP/1003-00000125", "43.5", "43.1", "1003", "b-44", 1803.2) +
                   Enter("PJSIP/1003-00000125", "43.5", "43.1", "1003", "b-45", 1803.2) +
                   Leave("Local/1003@from-internal-0000000b;1", "43.3", "43.1", "1003", "b-45", 1803.2) +
                   Ch("Hangup", "Local/1003@from-internal-0000000b;1", "43.3", "43.1", "from-internal", "", "1003",
                      1803.3, "Cause: 16") +
                   Ch("HangupRequest", "Local/1003@from-internal-0000000b;2", "43.4", "43.1", "from-internal", "",
                      "1001", 1803.3, "Cause: 16") +
                   Leave("Local/1003@from-internal-0000000b;2", "43.4", "43.1", "1001", "b-44", 1803.3) +
                   Ch("Hangup", "Local/1003@from-internal-0000000b;2", "43.4", "43.1", "from-internal", "", "1001",
                      1803.4, "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1001-00000121", "43.1", "43.1", "macro-stdexten", "s", "1001", 1813.0,
                      "Cause: 16") +
                   Leave("PJSIP/1001-00000121", "43.1", "43.1", "1001", "b-45", 1813.0) +
                   Leave("PJSIP/1003-00000125", "43.5", "43.1", "1003", "b-45", 1813.0) +
                   Ch("Hangup", "PJSIP/1001-00000121", "43.1", "43.1", "macro-stdexten", "s", "1001", 1813.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-00000125", "43.5", "43.1", "from-internal", "", "1003", 1813.1,
                      "Cause: 16")});
  // Follow-me: 1002's FollowMe tries 1002 (no answer), then 1003 through Local channels of
  // its own; 1003 answers (its Local ;2 half is bridged with it at once), accepts the call at
  // the prompt, and FollowMe bridges the caller to the ;1 half; the pair is optimised away.
  s.push_back({"follow-me, the second number answers",
               Ch("Newchannel", "PJSIP/1001-00000131", "44.1", "44.1", "from-internal", "1002", "1001", 1900.0) +
                   Ch("Newexten", "PJSIP/1001-00000131", "44.1", "44.1", "from-internal", "1002", "1001", 1900.1,
                      "Application: FollowMe|AppData: 1002") +
                   Ch("Newchannel", "Local/1002@followme-0000000c;1", "44.2", "44.1", "followme", "1002", "1001",
                      1900.2) +
                   Ch("Newchannel", "Local/1002@followme-0000000c;2", "44.3", "44.1", "followme", "1002", "1001",
                      1900.2) +
                   DialEv("DialBegin", "PJSIP/1001-00000131", "44.1", "44.1", "1001", "Local/1002@followme-0000000c;1",
                          "44.2", "1002", 1900.2, "DialString: 1002@followme") +
                   Ch("Newchannel", "PJSIP/1002-00000134", "44.4", "44.1", "from-internal", "s", "1002", 1900.3) +
                   DialEv("DialBegin", "Local/1002@followme-0000000c;2", "44.3", "44.1", "1001", "PJSIP/1002-00000134",
                          "44.4", "1002", 1900.3, "DialString: 1002") +
                   DialEnd("PJSIP/1001-00000131", "44.1", "44.1", "1001", "Local/1002@followme-0000000c;1", "44.2",
                           "1002", 1920.2, "NOANSWER") +
                   Ch("Hangup", "Local/1002@followme-0000000c;1", "44.2", "44.1", "followme", "1002", "1001", 1920.2,
                      "Cause: 16") +
                   Ch("HangupRequest", "Local/1002@followme-0000000c;2", "44.3", "44.1", "followme", "1002", "1001",
                      1920.2, "Cause: 16") +
                   DialEnd("Local/1002@followme-0000000c;2", "44.3", "44.1", "1001", "PJSIP/1002-00000134", "44.4", "1002",
                           1920.3, "CANCEL") +
                   Ch("Hangup", "PJSIP/1002-00000134", "44.4", "44.1", "from-internal", "s", "1002", 1920.3,
                      "Cause: 26") +
                   Ch("Hangup", "Local/1002@followme-0000000c;2", "44.3", "44.1", "followme", "1002", "1001", 1920.3,
                      "Cause: 16") +
                   Ch("Newchannel", "Local/1003@followme-0000000d;1", "44.5", "44.1", "followme", "1003", "1001",
                      1920.4) +
                   Ch("Newchannel", "Local/1003@followme-0000000d;2", "44.6", "44.1", "followme", "1003", "1001",
                      1920.4) +
                   DialEv("DialBegin", "PJSIP/1001-00000131", "44.1", "44.1", "1001", "Local/1003@followme-0000000d;1",
                          "44.5", "1003", 1920.4, "DialString: 1003@followme") +
                   Ch("Newchannel", "PJSIP/1003-00000137", "44.7", "44.1", "from-internal", "s", "1003", 1920.5) +
                   DialEv("DialBegin", "Local/1003@followme-0000000d;2", "44.6", "44.1", "1001", "PJSIP/1003-00000137",
                          "44.7", "1003", 1920.5, "DialString: 1003") +
                   DialEnd("Local/1003@followme-0000000d;2", "44.6", "44.1", "1001", "PJSIP/1003-00000137", "44.7", "1003",
                           1923.0, "ANSWER") +
                   Enter("PJSIP/1003-00000137", "44.7", "44.1", "1003", "b-46", 1923.0) +
                   Enter("Local/1003@followme-0000000d;2", "44.6", "44.1", "1001", "b-46", 1923.0) +
                   DialEnd("PJSIP/1001-00000131", "44.1", "44.1", "1001", "Local/1003@followme-0000000d;1", "44.5",
                           "1003", 1926.0, "ANSWER") +
                   Enter("Local/1003@followme-0000000d;1", "44.5", "44.1", "1003", "b-47", 1926.0) +
                   Enter("PJSIP/1001-00000131", "44.1", "44.1", "1001", "b-47", 1926.0) +
                   Leave("PJSIP/1003-00000137", "44.7", "44.1", "1003", "b-46", 1926.1) +
                   Enter("PJSIP/1003-00000137", "44.7", "44.1", "1003", "b-47", 1926.1) +
                   Leave("Local/1003@followme-0000000d;1", "44.5", "44.1", "1003", "b-47", 1926.1) +
                   Ch("Hangup", "Local/1003@followme-0000000d;1", "44.5", "44.1", "followme", "", "1003", 1926.2,
                      "Cause: 16") +
                   Ch("HangupRequest", "Local/1003@followme-0000000d;2", "44.6", "44.1", "followme", "", "1001", 1926.2,
                      "Cause: 16") +
                   Leave("Local/1003@followme-0000000d;2", "44.6", "44.1", "1001", "b-46", 1926.2) +
                   Ch("Hangup", "Local/1003@followme-0000000d;2", "44.6", "44.1", "followme", "", "1001", 1926.3,
                      "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1003-00000137", "44.7", "44.1", "from-internal", "", "1003", 1940.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-00000137", "44.7", "44.1", "1003", "b-47", 1940.0) +
                   Leave("PJSIP/1001-00000131", "44.1", "44.1", "1001", "b-47", 1940.0) +
                   Ch("Hangup", "PJSIP/1003-00000137", "44.7", "44.1", "from-internal", "", "1003", 1940.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000131", "44.1", "44.1", "from-internal", "1002", "1001", 1940.1,
                      "Cause: 16")});
  // Follow-me again: 1003 answers its Local leg, hears the prompt and hangs up instead of
  // accepting; FollowMe has no further number, the caller is sent to voicemail.
  s.push_back({"follow-me, the number answers and declines",
               Ch("Newchannel", "PJSIP/1001-000001e1", "56.1", "56.1", "from-internal", "1002", "1001", 3100.0) +
                   Ch("Newexten", "PJSIP/1001-000001e1", "56.1", "56.1", "from-internal", "1002", "1001", 3100.1,
                      "Application: FollowMe|AppData: 1002") +
                   Ch("Newchannel", "Local/1003@followme-0000000f;1", "56.2", "56.1", "followme", "1003", "1001",
                      3100.2) +
                   Ch("Newchannel", "Local/1003@followme-0000000f;2", "56.3", "56.1", "followme", "1003", "1001",
                      3100.2) +
                   DialEv("DialBegin", "PJSIP/1001-000001e1", "56.1", "56.1", "1001", "Local/1003@followme-0000000f;1",
                          "56.2", "1003", 3100.2, "DialString: 1003@followme") +
                   Ch("Newchannel", "PJSIP/1003-000001e4", "56.4", "56.1", "from-internal", "s", "1003", 3100.3) +
                   DialEv("DialBegin", "Local/1003@followme-0000000f;2", "56.3", "56.1", "1001", "PJSIP/1003-000001e4",
                          "56.4", "1003", 3100.3, "DialString: 1003") +
                   DialEnd("Local/1003@followme-0000000f;2", "56.3", "56.1", "1001", "PJSIP/1003-000001e4", "56.4", "1003",
                           3103.0, "ANSWER") +
                   Enter("PJSIP/1003-000001e4", "56.4", "56.1", "1003", "b-5b", 3103.0) +
                   Enter("Local/1003@followme-0000000f;2", "56.3", "56.1", "1001", "b-5b", 3103.0) +
                   Ch("HangupRequest", "PJSIP/1003-000001e4", "56.4", "56.1", "from-internal", "", "1003", 3106.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-000001e4", "56.4", "56.1", "1003", "b-5b", 3106.0) +
                   Leave("Local/1003@followme-0000000f;2", "56.3", "56.1", "1001", "b-5b", 3106.0) +
                   Ch("Hangup", "PJSIP/1003-000001e4", "56.4", "56.1", "from-internal", "", "1003", 3106.1,
                      "Cause: 16") +
                   Ch("SoftHangupRequest", "Local/1003@followme-0000000f;2", "56.3", "56.1", "followme", "", "1001",
                      3106.1, "Cause: 16") +
                   Ch("Hangup", "Local/1003@followme-0000000f;2", "56.3", "56.1", "followme", "", "1001", 3106.1,
                      "Cause: 16") +
                   Ch("Hangup", "Local/1003@followme-0000000f;1", "56.2", "56.1", "followme", "1003", "1001", 3106.2,
                      "Cause: 16") +
                   DialEnd("PJSIP/1001-000001e1", "56.1", "56.1", "1001", "Local/1003@followme-0000000f;1", "56.2",
                           "1003", 3106.2, "NOANSWER") +
                   Ch("Newexten", "PJSIP/1001-000001e1", "56.1", "56.1", "from-internal", "1002", "1001", 3106.3,
                      "Application: VoiceMail|AppData: 1002@default,u") +
                   Ch("HangupRequest", "PJSIP/1001-000001e1", "56.1", "56.1", "from-internal", "1002", "1001", 3120.0,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000001e1", "56.1", "56.1", "from-internal", "1002", "1001", 3120.1,
                      "Cause: 16")});
  // A ringall queue: both members rung, both phones answer almost at once; app_queue takes
  // 1003's answer and hangs up 1002's leg (its phone's BYE gives a HangupRequest first).
  s.push_back({"ringall queue, two members race",
               Ch("Newchannel", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2000.0) +
                   Ch("QueueCallerJoin", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2000.1,
                      "Queue: support|Position: 1|Count: 1") +
                   Ch("Newchannel", "PJSIP/1002-00000142", "45.2", "45.1", "from-internal", "s", "1002", 2000.2) +
                   Ch("Newchannel", "PJSIP/1003-00000143", "45.3", "45.1", "from-internal", "s", "1003", 2000.2) +
                   DialEv("DialBegin", "PJSIP/1001-00000141", "45.1", "45.1", "1001", "PJSIP/1002-00000142", "45.2",
                          "1002", 2000.2, "DialString: PJSIP/1002") +
                   DialEv("DialBegin", "PJSIP/1001-00000141", "45.1", "45.1", "1001", "PJSIP/1003-00000143", "45.3",
                          "1003", 2000.2, "DialString: PJSIP/1003") +
                   Ch("Newstate", "PJSIP/1002-00000142", "45.2", "45.1", "from-internal", "s", "1002", 2004.0,
                      "ChannelState: 6|ChannelStateDesc: Up") +
                   Ch("Newstate", "PJSIP/1003-00000143", "45.3", "45.1", "from-internal", "s", "1003", 2004.0,
                      "ChannelState: 6|ChannelStateDesc: Up") +
                   DialEnd("PJSIP/1001-00000141", "45.1", "45.1", "1001", "PJSIP/1003-00000143", "45.3", "1003", 2004.0,
                           "ANSWER") +
                   DialEnd("PJSIP/1001-00000141", "45.1", "45.1", "1001", "PJSIP/1002-00000142", "45.2", "1002", 2004.0,
                           "CANCEL") +
                   Ch("HangupRequest", "PJSIP/1002-00000142", "45.2", "45.1", "from-internal", "s", "1002", 2004.1,
                      "Cause: 26") +
                   Ch("Hangup", "PJSIP/1002-00000142", "45.2", "45.1", "from-internal", "s", "1002", 2004.1,
                      "Cause: 26") +
                   Ch("QueueCallerLeave", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2004.1,
                      "Queue: support") +
                   Ch("AgentConnect", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2004.1,
                      "DestChannel: PJSIP/1003-00000143|DestUniqueid: 45.3|DestLinkedid: 45.1|Queue: support") +
                   Enter("PJSIP/1003-00000143", "45.3", "45.1", "1003", "b-48", 2004.2) +
                   Enter("PJSIP/1001-00000141", "45.1", "45.1", "1001", "b-48", 2004.2) +
                   Ch("HangupRequest", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2014.0,
                      "Cause: 16") +
                   Leave("PJSIP/1001-00000141", "45.1", "45.1", "1001", "b-48", 2014.0) +
                   Leave("PJSIP/1003-00000143", "45.3", "45.1", "1003", "b-48", 2014.0) +
                   Ch("Hangup", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2014.1,
                      "Cause: 16") +
                   Ch("AgentComplete", "PJSIP/1001-00000141", "45.1", "45.1", "from-internal", "600", "1001", 2014.1,
                      "DestChannel: PJSIP/1003-00000143|DestUniqueid: 45.3|DestLinkedid: 45.1|Queue: support") +
                   Ch("Hangup", "PJSIP/1003-00000143", "45.3", "45.1", "from-internal", "", "1003", 2014.2,
                      "Cause: 16")});
  // Three callers in conference room 800 (one softmix bridge, each caller its own call:
  // ConfBridge does not merge Linkedids); they leave in another order: 1002 hangs up, 1003
  // leaves by the menu and its dialplan ends, 1001, alone, hangs up last.
  s.push_back({"conference, three callers join and leave in another order",
               Ch("Newchannel", "PJSIP/1001-00000151", "46.1", "46.1", "from-internal", "800", "1001", 2100.0) +
                   Ch("ConfbridgeJoin", "PJSIP/1001-00000151", "46.1", "46.1", "from-internal", "800", "1001", 2100.1,
                      "Conference: 800|BridgeUniqueid: b-49") +
                   Enter("PJSIP/1001-00000151", "46.1", "46.1", "1001", "b-49", 2100.1, "base", "softmix") +
                   Ch("Newchannel", "PJSIP/1002-00000152", "46.2", "46.2", "from-internal", "800", "1002", 2101.0) +
                   Enter("PJSIP/1002-00000152", "46.2", "46.2", "1002", "b-49", 2101.1, "base", "softmix") +
                   Ch("ConfbridgeJoin", "PJSIP/1002-00000152", "46.2", "46.2", "from-internal", "800", "1002", 2101.1,
                      "Conference: 800|BridgeUniqueid: b-49") +
                   Ch("Newchannel", "PJSIP/1003-00000153", "46.3", "46.3", "from-internal", "800", "1003", 2102.0) +
                   Ch("ConfbridgeJoin", "PJSIP/1003-00000153", "46.3", "46.3", "from-internal", "800", "1003", 2102.1,
                      "Conference: 800|BridgeUniqueid: b-49") +
                   Enter("PJSIP/1003-00000153", "46.3", "46.3", "1003", "b-49", 2102.1, "base", "softmix") +
                   Ch("HangupRequest", "PJSIP/1002-00000152", "46.2", "46.2", "from-internal", "800", "1002", 2105.0) +
                   Leave("PJSIP/1002-00000152", "46.2", "46.2", "1002", "b-49", 2105.0) +
                   Ch("ConfbridgeLeave", "PJSIP/1002-00000152", "46.2", "46.2", "from-internal", "800", "1002", 2105.0,
                      "Conference: 800") +
                   Ch("Hangup", "PJSIP/1002-00000152", "46.2", "46.2", "from-internal", "800", "1002", 2105.1) +
                   Leave("PJSIP/1003-00000153", "46.3", "46.3", "1003", "b-49", 2107.0) +
                   Ch("ConfbridgeLeave", "PJSIP/1003-00000153", "46.3", "46.3", "from-internal", "800", "1003", 2107.0,
                      "Conference: 800") +
                   Ch("SoftHangupRequest", "PJSIP/1003-00000153", "46.3", "46.3", "from-internal", "800", "1003",
                      2107.1, "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-00000153", "46.3", "46.3", "from-internal", "800", "1003", 2107.1,
                      "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1001-00000151", "46.1", "46.1", "from-internal", "800", "1001", 2110.0) +
                   Leave("PJSIP/1001-00000151", "46.1", "46.1", "1001", "b-49", 2110.0) +
                   Ch("ConfbridgeEnd", "PJSIP/1001-00000151", "46.1", "46.1", "from-internal", "800", "1001", 2110.0,
                      "Conference: 800") +
                   Ch("Hangup", "PJSIP/1001-00000151", "46.1", "46.1", "from-internal", "800", "1001", 2110.1)});
  // 1002 refuses busy (486): its leg's HangupRequest, DialEnd BUSY, then VoiceMail(,b).
  s.push_back({"busy, then voicemail",
               Ch("Newchannel", "PJSIP/1001-00000161", "47.1", "47.1", "from-internal", "1002", "1001", 2200.0) +
                   Ch("Newchannel", "PJSIP/1002-00000162", "47.2", "47.1", "from-internal", "s", "1002", 2200.1) +
                   Dial("PJSIP/1001-00000161", "47.1", "47.1", "1001", "PJSIP/1002-00000162", "47.2", "1002", 2200.2) +
                   Ch("HangupRequest", "PJSIP/1002-00000162", "47.2", "47.1", "from-internal", "s", "1002", 2201.0,
                      "Cause: 17") +
                   Ch("Hangup", "PJSIP/1002-00000162", "47.2", "47.1", "from-internal", "s", "1002", 2201.0,
                      "Cause: 17") +
                   DialEnd("PJSIP/1001-00000161", "47.1", "47.1", "1001", "PJSIP/1002-00000162", "47.2", "1002", 2201.0,
                           "BUSY") +
                   Ch("Newexten", "PJSIP/1001-00000161", "47.1", "47.1", "macro-stdexten", "s", "1001", 2201.1,
                      "Application: VoiceMail|AppData: 1002@default,b") +
                   Ch("HangupRequest", "PJSIP/1001-00000161", "47.1", "47.1", "macro-stdexten", "s", "1001", 2215.0,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000161", "47.1", "47.1", "macro-stdexten", "s", "1001", 2215.1,
                      "Cause: 16")});
  // Out over the trunk, which answers 503: DialEnd CONGESTION, the dialplan's Congestion()
  // ends the caller with cause 34.
  s.push_back({"trunk congestion",
               Ch("Newchannel", "PJSIP/1001-00000171", "48.1", "48.1", "from-internal", "95551234", "1001", 2300.0) +
                   Ch("Newchannel", "PJSIP/trunk-00000172", "48.2", "48.1", "from-trunk", "s", "s", 2300.1) +
                   Ch("DialBegin", "PJSIP/1001-00000171", "48.1", "48.1", "macro-trunkdial-failover", "s", "1001",
                      2300.2,
                      "DestChannel: PJSIP/trunk-00000172|DestUniqueid: 48.2|DestLinkedid: 48.1|DestCallerIDNum: s|"
                      "DestContext: from-trunk|DestExten: s|DialString: 5551234@trunk") +
                   Ch("Hangup", "PJSIP/trunk-00000172", "48.2", "48.1", "from-trunk", "s", "s", 2301.0, "Cause: 34") +
                   Ch("DialEnd", "PJSIP/1001-00000171", "48.1", "48.1", "macro-trunkdial-failover", "s", "1001", 2301.0,
                      "DestChannel: PJSIP/trunk-00000172|DestUniqueid: 48.2|DestLinkedid: 48.1|DialStatus: CONGESTION") +
                   Ch("SoftHangupRequest", "PJSIP/1001-00000171", "48.1", "48.1", "macro-trunkdial-failover", "s",
                      "1001", 2301.1, "Cause: 34") +
                   Ch("Hangup", "PJSIP/1001-00000171", "48.1", "48.1", "macro-trunkdial-failover", "s", "1001", 2301.1,
                      "Cause: 34")});
  // 1001 calls 1003, which is not registered: app_dial cannot even make the channel (no
  // DialBegin); the dialplan goes on and hangs up with cause 20.
  s.push_back({"callee unreachable, nothing to ring",
               Ch("Newchannel", "PJSIP/1001-00000181", "49.1", "49.1", "from-internal", "1003", "1001", 2400.0) +
                   Ch("Newexten", "PJSIP/1001-00000181", "49.1", "49.1", "macro-stdexten", "s", "1001", 2400.1,
                      "Application: Dial|AppData: PJSIP/1003,20") +
                   Ch("Hangup", "PJSIP/1001-00000181", "49.1", "49.1", "macro-stdexten", "s", "1001", 2400.2,
                      "Cause: 20")});
  // Click-to-dial through the dialplan: Originate Channel Local/1001@from-internal, Exten
  // 1002, caller id <1002>. The ;2 half rings 1001 first; once 1001 answers, the ;1 half
  // (the call's first channel) runs from-internal,1002 and dials 1002.
  s.push_back({"originate of a Local channel that then dials the number",
               Ch("Newchannel", "Local/1001@from-internal-0000000e;1", "50.1", "50.1", "from-internal", "1001", "1002",
                  2500.0) +
                   Ch("Newchannel", "Local/1001@from-internal-0000000e;2", "50.2", "50.1", "from-internal", "1001",
                      "1002", 2500.0) +
                   DialEv("DialBegin", nullptr, "", "50.1", "", "Local/1001@from-internal-0000000e;1", "50.1", "1002",
                          2500.1, "DestConnectedLineNum: 1002|DialString: Local/1001@from-internal") +
                   Ch("Newchannel", "PJSIP/1001-00000183", "50.3", "50.1", "from-internal", "s", "1001", 2500.2) +
                   DialEv("DialBegin", "Local/1001@from-internal-0000000e;2", "50.2", "50.1", "1002",
                          "PJSIP/1001-00000183", "50.3", "1001", 2500.2, "DialString: PJSIP/1001") +
                   DialEnd("Local/1001@from-internal-0000000e;2", "50.2", "50.1", "1002", "PJSIP/1001-00000183", "50.3",
                           "1001", 2503.0, "ANSWER") +
                   Enter("PJSIP/1001-00000183", "50.3", "50.1", "1001", "b-50", 2503.0) +
                   Enter("Local/1001@from-internal-0000000e;2", "50.2", "50.1", "1002", "b-50", 2503.0) +
                   DialEnd(nullptr, "", "50.1", "", "Local/1001@from-internal-0000000e;1", "50.1", "1002", 2503.1,
                           "ANSWER") +
                   Ch("Newchannel", "PJSIP/1002-00000184", "50.4", "50.1", "from-internal", "s", "1002", 2503.2) +
                   Ch("DialBegin", "Local/1001@from-internal-0000000e;1", "50.1", "50.1", "macro-stdexten", "s", "1002",
                      2503.2,
                      "DestChannel: PJSIP/1002-00000184|DestUniqueid: 50.4|DestLinkedid: 50.1|DestCallerIDNum: 1002|"
                      "DestContext: from-internal|DestExten: s|DialString: PJSIP/1002") +
                   Ch("DialEnd", "Local/1001@from-internal-0000000e;1", "50.1", "50.1", "macro-stdexten", "s", "1002",
                      2506.0,
                      "DestChannel: PJSIP/1002-00000184|DestUniqueid: 50.4|DestLinkedid: 50.1|DialStatus: ANSWER") +
                   Enter("PJSIP/1002-00000184", "50.4", "50.1", "1002", "b-51", 2506.0) +
                   Ch("BridgeEnter", "Local/1001@from-internal-0000000e;1", "50.1", "50.1", "macro-stdexten", "s",
                      "1002", 2506.0, "BridgeUniqueid: b-51|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   Ch("HangupRequest", "PJSIP/1002-00000184", "50.4", "50.1", "from-internal", "", "1002", 2516.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-00000184", "50.4", "50.1", "1002", "b-51", 2516.0) +
                   Ch("Hangup", "PJSIP/1002-00000184", "50.4", "50.1", "from-internal", "", "1002", 2516.1,
                      "Cause: 16") +
                   Ch("Hangup", "Local/1001@from-internal-0000000e;1", "50.1", "50.1", "macro-stdexten", "s", "1002",
                      2516.1, "Cause: 16") +
                   Ch("HangupRequest", "Local/1001@from-internal-0000000e;2", "50.2", "50.1", "from-internal", "",
                      "1002", 2516.2, "Cause: 16") +
                   Leave("Local/1001@from-internal-0000000e;2", "50.2", "50.1", "1002", "b-50", 2516.2) +
                   Leave("PJSIP/1001-00000183", "50.3", "50.1", "1001", "b-50", 2516.2) +
                   Ch("Hangup", "Local/1001@from-internal-0000000e;2", "50.2", "50.1", "from-internal", "", "1002",
                      2516.3, "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000183", "50.3", "50.1", "from-internal", "", "1001", 2516.3,
                      "Cause: 16")});
  // The caller blind-transfers: 1001 talks to 1002 and sends it (SIP REFER) to 1003; the
  // transferee leaves the bridge first, 1001's phone then hangs up (BYE: a HangupRequest),
  // 1002's channel runs from-internal,1003 and dials 1003.
  s.push_back({"blind transfer made by the caller",
               Ch("Newchannel", "PJSIP/1001-00000191", "51.1", "51.1", "from-internal", "1002", "1001", 2600.0) +
                   Ch("Newchannel", "PJSIP/1002-00000192", "51.2", "51.1", "from-internal", "s", "1002", 2600.1) +
                   Dial("PJSIP/1001-00000191", "51.1", "51.1", "1001", "PJSIP/1002-00000192", "51.2", "1002", 2600.2) +
                   Enter("PJSIP/1002-00000192", "51.2", "51.1", "1002", "b-52", 2601.0) +
                   Enter("PJSIP/1001-00000191", "51.1", "51.1", "1001", "b-52", 2601.0) +
                   Ch("BridgeLeave", "PJSIP/1002-00000192", "51.2", "51.1", "from-internal", "1003", "1002", 2605.0,
                      "BridgeUniqueid: b-52|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   "Event: BlindTransfer|Result: Success|TransfererChannel: PJSIP/1001-00000191|"
                   "TransfererUniqueid: 51.1|TransfererLinkedid: 51.1|TransfererCallerIDNum: 1001|"
                   "TransfereeChannel: PJSIP/1002-00000192|TransfereeUniqueid: 51.2|TransfereeLinkedid: 51.1|"
                   "BridgeUniqueid: b-52|IsExternal: Yes|Context: from-internal|Extension: 1003|Timestamp: 2605.0\n" +
                   Leave("PJSIP/1001-00000191", "51.1", "51.1", "1001", "b-52", 2605.0) +
                   Ch("HangupRequest", "PJSIP/1001-00000191", "51.1", "51.1", "macro-stdexten", "s", "1001", 2605.1,
                      "Cause: 16") +
                   Ch("Newchannel", "PJSIP/1003-00000193", "51.3", "51.1", "from-internal", "s", "1003", 2605.2) +
                   Dial("PJSIP/1002-00000192", "51.2", "51.1", "1002", "PJSIP/1003-00000193", "51.3", "1003", 2605.2) +
                   Ch("Hangup", "PJSIP/1001-00000191", "51.1", "51.1", "macro-stdexten", "s", "1001", 2605.2,
                      "Cause: 16") +
                   DialEnd("PJSIP/1002-00000192", "51.2", "51.1", "1002", "PJSIP/1003-00000193", "51.3", "1003", 2607.0,
                           "ANSWER") +
                   Enter("PJSIP/1003-00000193", "51.3", "51.1", "1003", "b-53", 2607.0) +
                   Enter("PJSIP/1002-00000192", "51.2", "51.1", "1002", "b-53", 2607.0) +
                   Ch("HangupRequest", "PJSIP/1003-00000193", "51.3", "51.1", "from-internal", "", "1003", 2617.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-00000193", "51.3", "51.1", "1003", "b-53", 2617.0) +
                   Leave("PJSIP/1002-00000192", "51.2", "51.1", "1002", "b-53", 2617.0) +
                   Ch("Hangup", "PJSIP/1003-00000193", "51.3", "51.1", "from-internal", "", "1003", 2617.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1002-00000192", "51.2", "51.1", "macro-stdexten", "s", "1002", 2617.1,
                      "Cause: 16")});
  // The caller makes an attended transfer: 1001 talks to 1002, puts it on hold, calls 1003
  // on its phone's second line (a call of its own), then transfers (REFER with Replaces):
  // 1003's channel moves into the first call's bridge and takes its Linkedid, both of 1001's
  // channels go; 1001's phone sends BYE for the first line after the AttendedTransfer.
  s.push_back({"attended transfer made by the caller",
               Ch("Newchannel", "PJSIP/1001-000001a1", "52.1", "52.1", "from-internal", "1002", "1001", 2700.0) +
                   Ch("Newchannel", "PJSIP/1002-000001a2", "52.2", "52.1", "from-internal", "s", "1002", 2700.1) +
                   Dial("PJSIP/1001-000001a1", "52.1", "52.1", "1001", "PJSIP/1002-000001a2", "52.2", "1002", 2700.2) +
                   Enter("PJSIP/1002-000001a2", "52.2", "52.1", "1002", "b-54", 2701.0) +
                   Enter("PJSIP/1001-000001a1", "52.1", "52.1", "1001", "b-54", 2701.0) +
                   Ch("Hold", "PJSIP/1001-000001a1", "52.1", "52.1", "macro-stdexten", "s", "1001", 2703.0) +
                   Ch("Newchannel", "PJSIP/1001-000001a3", "52.3", "52.3", "from-internal", "1003", "1001", 2703.1) +
                   Ch("Newchannel", "PJSIP/1003-000001a4", "52.4", "52.3", "from-internal", "s", "1003", 2703.2) +
                   Dial("PJSIP/1001-000001a3", "52.3", "52.3", "1001", "PJSIP/1003-000001a4", "52.4", "1003", 2703.2) +
                   Enter("PJSIP/1003-000001a4", "52.4", "52.3", "1003", "b-55", 2705.0) +
                   Enter("PJSIP/1001-000001a3", "52.3", "52.3", "1001", "b-55", 2705.0) +
                   Leave("PJSIP/1001-000001a1", "52.1", "52.1", "1001", "b-54", 2708.0) +
                   Leave("PJSIP/1001-000001a3", "52.3", "52.3", "1001", "b-55", 2708.0) +
                   "Event: AttendedTransfer|Result: Success|OrigTransfererChannel: PJSIP/1001-000001a1|"
                   "OrigTransfererUniqueid: 52.1|OrigTransfererLinkedid: 52.1|OrigBridgeUniqueid: b-54|"
                   "SecondTransfererChannel: PJSIP/1001-000001a3|SecondTransfererUniqueid: 52.3|"
                   "SecondTransfererLinkedid: 52.3|SecondBridgeUniqueid: b-55|TransfereeChannel: PJSIP/1002-000001a2|"
                   "TransfereeUniqueid: 52.2|TransfereeLinkedid: 52.1|TransferTargetChannel: PJSIP/1003-000001a4|"
                   "TransferTargetUniqueid: 52.4|TransferTargetLinkedid: 52.3|IsExternal: Yes|DestType: Bridge|"
                   "DestBridgeUniqueid: b-54|Timestamp: 2708.0\n" +
                   Leave("PJSIP/1003-000001a4", "52.4", "52.3", "1003", "b-55", 2708.1) +
                   Enter("PJSIP/1003-000001a4", "52.4", "52.1", "1003", "b-54", 2708.1) +
                   Ch("HangupRequest", "PJSIP/1001-000001a1", "52.1", "52.1", "macro-stdexten", "s", "1001", 2708.2,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000001a3", "52.3", "52.3", "macro-stdexten", "s", "1001", 2708.2,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000001a1", "52.1", "52.1", "macro-stdexten", "s", "1001", 2708.3,
                      "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1002-000001a2", "52.2", "52.1", "from-internal", "", "1002", 2720.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-000001a2", "52.2", "52.1", "1002", "b-54", 2720.0) +
                   Leave("PJSIP/1003-000001a4", "52.4", "52.1", "1003", "b-54", 2720.0) +
                   Ch("Hangup", "PJSIP/1002-000001a2", "52.2", "52.1", "from-internal", "", "1002", 2720.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-000001a4", "52.4", "52.1", "from-internal", "", "1003", 2720.1,
                      "Cause: 16")});
  // AMI Redirect of the callee's channel to 1003 (no transfer event): it leaves the bridge,
  // the bridge dissolves and the caller's dialplan ends; 1002's channel dials 1003.
  s.push_back({"AMI Redirect of the callee to another number",
               Ch("Newchannel", "PJSIP/1001-000001b1", "53.1", "53.1", "from-internal", "1002", "1001", 2800.0) +
                   Ch("Newchannel", "PJSIP/1002-000001b2", "53.2", "53.1", "from-internal", "s", "1002", 2800.1) +
                   Dial("PJSIP/1001-000001b1", "53.1", "53.1", "1001", "PJSIP/1002-000001b2", "53.2", "1002", 2800.2) +
                   Enter("PJSIP/1002-000001b2", "53.2", "53.1", "1002", "b-56", 2801.0) +
                   Enter("PJSIP/1001-000001b1", "53.1", "53.1", "1001", "b-56", 2801.0) +
                   Ch("BridgeLeave", "PJSIP/1002-000001b2", "53.2", "53.1", "from-internal", "1003", "1002", 2805.0,
                      "BridgeUniqueid: b-56|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   Leave("PJSIP/1001-000001b1", "53.1", "53.1", "1001", "b-56", 2805.0) +
                   Ch("SoftHangupRequest", "PJSIP/1001-000001b1", "53.1", "53.1", "macro-stdexten", "s", "1001",
                      2805.0, "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000001b1", "53.1", "53.1", "macro-stdexten", "s", "1001", 2805.1,
                      "Cause: 16") +
                   Ch("Newchannel", "PJSIP/1003-000001b3", "53.3", "53.1", "from-internal", "s", "1003", 2805.1) +
                   Dial("PJSIP/1002-000001b2", "53.2", "53.1", "1002", "PJSIP/1003-000001b3", "53.3", "1003", 2805.1) +
                   DialEnd("PJSIP/1002-000001b2", "53.2", "53.1", "1002", "PJSIP/1003-000001b3", "53.3", "1003", 2808.0,
                           "ANSWER") +
                   Enter("PJSIP/1003-000001b3", "53.3", "53.1", "1003", "b-57", 2808.0) +
                   Enter("PJSIP/1002-000001b2", "53.2", "53.1", "1002", "b-57", 2808.0) +
                   Ch("HangupRequest", "PJSIP/1002-000001b2", "53.2", "53.1", "macro-stdexten", "s", "1002", 2818.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-000001b2", "53.2", "53.1", "1002", "b-57", 2818.0) +
                   Leave("PJSIP/1003-000001b3", "53.3", "53.1", "1003", "b-57", 2818.0) +
                   Ch("Hangup", "PJSIP/1002-000001b2", "53.2", "53.1", "macro-stdexten", "s", "1002", 2818.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-000001b3", "53.3", "53.1", "from-internal", "", "1003", 2818.1,
                      "Cause: 16")});
  // AMI Redirect of the caller to queue 600: 1002 is hung up when the bridge dissolves; the
  // queue rings its members 1003 and 1004 (ringall), 1004 answers.
  s.push_back({"AMI Redirect of the caller to a queue",
               Ch("Newchannel", "PJSIP/1001-000001c1", "54.1", "54.1", "from-internal", "1002", "1001", 2900.0) +
                   Ch("Newchannel", "PJSIP/1002-000001c2", "54.2", "54.1", "from-internal", "s", "1002", 2900.1) +
                   Dial("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "PJSIP/1002-000001c2", "54.2", "1002", 2900.2) +
                   Enter("PJSIP/1002-000001c2", "54.2", "54.1", "1002", "b-58", 2901.0) +
                   Enter("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "b-58", 2901.0) +
                   Ch("BridgeLeave", "PJSIP/1001-000001c1", "54.1", "54.1", "from-internal", "600", "1001", 2905.0,
                      "BridgeUniqueid: b-58|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   Leave("PJSIP/1002-000001c2", "54.2", "54.1", "1002", "b-58", 2905.0) +
                   Ch("Hangup", "PJSIP/1002-000001c2", "54.2", "54.1", "from-internal", "", "1002", 2905.1,
                      "Cause: 16") +
                   Ch("QueueCallerJoin", "PJSIP/1001-000001c1", "54.1", "54.1", "from-internal", "600", "1001", 2905.2,
                      "Queue: support|Position: 1|Count: 1") +
                   Ch("Newchannel", "PJSIP/1003-000001c3", "54.3", "54.1", "from-internal", "s", "1003", 2905.3) +
                   Ch("Newchannel", "PJSIP/1004-000001c4", "54.4", "54.1", "from-internal", "s", "1004", 2905.3) +
                   DialEv("DialBegin", "PJSIP/1001-000001c1", "54.1", "54.1", "1001", "PJSIP/1003-000001c3", "54.3",
                          "1003", 2905.3, "DialString: PJSIP/1003") +
                   DialEv("DialBegin", "PJSIP/1001-000001c1", "54.1", "54.1", "1001", "PJSIP/1004-000001c4", "54.4",
                          "1004", 2905.3, "DialString: PJSIP/1004") +
                   DialEnd("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "PJSIP/1004-000001c4", "54.4", "1004", 2908.0,
                           "ANSWER") +
                   DialEnd("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "PJSIP/1003-000001c3", "54.3", "1003", 2908.0,
                           "CANCEL") +
                   Ch("Hangup", "PJSIP/1003-000001c3", "54.3", "54.1", "from-internal", "s", "1003", 2908.1,
                      "Cause: 26") +
                   Ch("QueueCallerLeave", "PJSIP/1001-000001c1", "54.1", "54.1", "from-internal", "600", "1001", 2908.1,
                      "Queue: support") +
                   Enter("PJSIP/1004-000001c4", "54.4", "54.1", "1004", "b-59", 2908.2) +
                   Enter("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "b-59", 2908.2) +
                   Ch("HangupRequest", "PJSIP/1004-000001c4", "54.4", "54.1", "from-internal", "", "1004", 2918.0,
                      "Cause: 16") +
                   Leave("PJSIP/1004-000001c4", "54.4", "54.1", "1004", "b-59", 2918.0) +
                   Leave("PJSIP/1001-000001c1", "54.1", "54.1", "1001", "b-59", 2918.0) +
                   Ch("Hangup", "PJSIP/1004-000001c4", "54.4", "54.1", "from-internal", "", "1004", 2918.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000001c1", "54.1", "54.1", "from-internal", "600", "1001", 2918.1,
                      "Cause: 16")});
  // 1003 listens in (ChanSpy with whisper, w) on 1002's call with 1001: an audiohook, no
  // bridge; the spy's own call reaches no extension's dialplan and is no customer call.
  s.push_back({"ChanSpy with whisper on a call",
               Ch("Newchannel", "PJSIP/1001-000001d1", "55.1", "55.1", "from-internal", "1002", "1001", 3000.0) +
                   Ch("Newchannel", "PJSIP/1002-000001d2", "55.2", "55.1", "from-internal", "s", "1002", 3000.1) +
                   Dial("PJSIP/1001-000001d1", "55.1", "55.1", "1001", "PJSIP/1002-000001d2", "55.2", "1002", 3000.2) +
                   Enter("PJSIP/1002-000001d2", "55.2", "55.1", "1002", "b-5a", 3001.0) +
                   Enter("PJSIP/1001-000001d1", "55.1", "55.1", "1001", "b-5a", 3001.0) +
                   Ch("Newchannel", "PJSIP/1003-000001d3", "55.3", "55.3", "from-internal", "5551002", "1003", 3002.0) +
                   Ch("Newexten", "PJSIP/1003-000001d3", "55.3", "55.3", "from-internal", "5551002", "1003", 3002.1,
                      "Application: ChanSpy|AppData: PJSIP/1002,qw") +
                   "Event: ChanSpyStart|SpyerChannel: PJSIP/1003-000001d3|SpyerUniqueid: 55.3|SpyerLinkedid: 55.3|"
                   "SpyerCallerIDNum: 1003|SpyeeChannel: PJSIP/1002-000001d2|SpyeeUniqueid: 55.2|"
                   "SpyeeLinkedid: 55.1|SpyeeCallerIDNum: 1002|Timestamp: 3002.2\n" +
                   "Event: ChanSpyStop|SpyerChannel: PJSIP/1003-000001d3|SpyerUniqueid: 55.3|SpyerLinkedid: 55.3|"
                   "SpyeeChannel: PJSIP/1002-000001d2|SpyeeUniqueid: 55.2|SpyeeLinkedid: 55.1|Timestamp: 3006.0\n" +
                   Ch("HangupRequest", "PJSIP/1003-000001d3", "55.3", "55.3", "from-internal", "5551002", "1003",
                      3006.0, "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-000001d3", "55.3", "55.3", "from-internal", "5551002", "1003", 3006.1,
                      "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1001-000001d1", "55.1", "55.1", "macro-stdexten", "s", "1001", 3010.0,
                      "Cause: 16") +
                   Leave("PJSIP/1001-000001d1", "55.1", "55.1", "1001", "b-5a", 3010.0) +
                   Leave("PJSIP/1002-000001d2", "55.2", "55.1", "1002", "b-5a", 3010.0) +
                   Ch("Hangup", "PJSIP/1001-000001d1", "55.1", "55.1", "macro-stdexten", "s", "1001", 3010.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1002-000001d2", "55.2", "55.1", "from-internal", "", "1002", 3010.1,
                      "Cause: 16")});
}


// Builds the streams afresh on each call. In all of them a call's first channel has a Uniqueid
// equal to the call's Linkedid, as in Asterisk, and the later legs carry that Linkedid under a
// Uniqueid of their own: 9.1 is the caller, 9.2 and 9.3 are the phones it rings. Learn() relies on
// this to recognise the caller's channel. Each stream uses a number of its own before the dot, so
// an id in a failure message leads to one stream.
std::vector<Synthetic> SyntheticStreams() {
  // Many streams are built around events that look like the end of a call and are not, or that
  // come after it. 9.2 gets a HangupRequest at 100.5 while 9.3 is still ringing; the legs 33.2 and
  // 33.3 hang up before the DialEnds that name them; 33.1 hangs up twice and is followed by a Cdr.
  // A feed that ends a call too early, ends it twice or opens it again on such an event fails the
  // checks further down.
  std::vector<Synthetic> s;
  // A ring group: 600 rings 1001 and 1002 at once; 1001 refuses busy (its HangupRequest
  // must not end the call), 1002 answers, 1001's leg ends "answered elsewhere".
  s.push_back({"ring group, one phone busy, the other answers",
               Ch("Newchannel", "PJSIP/1003-00000001", "9.1", "9.1", "from-internal", "600", "1003", 100.0) +
                   Ch("Newchannel", "PJSIP/1001-00000002", "9.2", "9.1", "from-internal", "s", "1001", 100.1) +
                   Ch("Newchannel", "PJSIP/1002-00000003", "9.3", "9.1", "from-internal", "s", "1002", 100.1) +
                   Dial("PJSIP/1003-00000001", "9.1", "9.1", "1003", "PJSIP/1001-00000002", "9.2", "1001", 100.2) +
                   Dial("PJSIP/1003-00000001", "9.1", "9.1", "1003", "PJSIP/1002-00000003", "9.3", "1002", 100.2) +
                   Ch("HangupRequest", "PJSIP/1001-00000002", "9.2", "9.1", "from-internal", "s", "1001", 100.5,
                      "Cause: 17") +
                   Ch("Hangup", "PJSIP/1001-00000002", "9.2", "9.1", "from-internal", "s", "1001", 100.6, "Cause: 17") +
                   Enter("PJSIP/1002-00000003", "9.3", "9.1", "1002", "b-9", 102.0) +
                   Enter("PJSIP/1003-00000001", "9.1", "9.1", "1003", "b-9", 102.0) +
                   Ch("HangupRequest", "PJSIP/1003-00000001", "9.1", "9.1", "from-internal", "s", "1003", 107.5) +
                   Ch("Hangup", "PJSIP/1003-00000001", "9.1", "9.1", "from-internal", "s", "1003", 107.6,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1002-00000003", "9.3", "9.1", "from-internal", "s", "1002", 107.6,
                      "Cause: 16")});
  // A pickup: 1001 calls 1002; 1003 dials *8 and picks it up: 1003's channel moves to the
  // ringing call (its later events carry that Linkedid), 1002's ringing leg goes.
  s.push_back({"call picked up by another phone",
               Ch("Newchannel", "PJSIP/1001-00000011", "8.1", "8.1", "from-internal", "1002", "1001", 200.0) +
                   Ch("Newchannel", "PJSIP/1002-00000012", "8.2", "8.1", "from-internal", "s", "1002", 200.1) +
                   Dial("PJSIP/1001-00000011", "8.1", "8.1", "1001", "PJSIP/1002-00000012", "8.2", "1002", 200.2) +
                   Ch("Newchannel", "PJSIP/1003-00000013", "8.3", "8.3", "from-internal", "*8", "1003", 202.0) +
                   Ch("Newstate", "PJSIP/1003-00000013", "8.3", "8.1", "from-internal", "*8", "1003", 202.1) +
                   Ch("Hangup", "PJSIP/1002-00000012", "8.2", "8.1", "from-internal", "s", "1002", 202.2,
                      "Cause: 26") +
                   Enter("PJSIP/1003-00000013", "8.3", "8.1", "1003", "b-8", 202.3) +
                   Enter("PJSIP/1001-00000011", "8.1", "8.1", "1001", "b-8", 202.3) +
                   Ch("HangupRequest", "PJSIP/1001-00000011", "8.1", "8.1", "macro-stdexten", "s", "1001", 209.0) +
                   Ch("Hangup", "PJSIP/1001-00000011", "8.1", "8.1", "macro-stdexten", "s", "1001", 209.1) +
                   Ch("Hangup", "PJSIP/1003-00000013", "8.3", "8.1", "from-internal", "*8", "1003", 209.1)});
  // An attended transfer: 1001 talks to 1002; 1002 consults 1003 and transfers; 1003's
  // channel joins the first call, the consultation call loses its channels and ends.
  s.push_back({"attended transfer",
               Ch("Newchannel", "PJSIP/1001-00000021", "7.1", "7.1", "from-internal", "1002", "1001", 300.0) +
                   Ch("Newchannel", "PJSIP/1002-00000022", "7.2", "7.1", "from-internal", "s", "1002", 300.1) +
                   Dial("PJSIP/1001-00000021", "7.1", "7.1", "1001", "PJSIP/1002-00000022", "7.2", "1002", 300.2) +
                   Enter("PJSIP/1002-00000022", "7.2", "7.1", "1002", "b-71", 301.0) +
                   Enter("PJSIP/1001-00000021", "7.1", "7.1", "1001", "b-71", 301.0) +
                   Ch("Newchannel", "PJSIP/1002-00000023", "7.3", "7.3", "from-internal", "1003", "1002", 303.0) +
                   Ch("Newchannel", "PJSIP/1003-00000024", "7.4", "7.3", "from-internal", "s", "1003", 303.1) +
                   Dial("PJSIP/1002-00000023", "7.3", "7.3", "1002", "PJSIP/1003-00000024", "7.4", "1003", 303.2) +
                   Enter("PJSIP/1003-00000024", "7.4", "7.3", "1003", "b-73", 304.0) +
                   Enter("PJSIP/1002-00000023", "7.3", "7.3", "1002", "b-73", 304.0) +
                   Ch("BridgeLeave", "PJSIP/1002-00000022", "7.2", "7.1", "from-internal", "", "1002", 306.0,
                      "BridgeUniqueid: b-71|BridgeType: basic") +
                   Ch("AttendedTransfer", "PJSIP/1002-00000022", "7.2", "7.1", "from-internal", "", "1002", 306.0) +
                   Ch("BridgeLeave", "PJSIP/1003-00000024", "7.4", "7.1", "from-internal", "", "1003", 306.1,
                      "BridgeUniqueid: b-73|BridgeType: basic") +
                   Enter("PJSIP/1003-00000024", "7.4", "7.1", "1003", "b-71", 306.1) +
                   Ch("Hangup", "PJSIP/1002-00000022", "7.2", "7.1", "from-internal", "", "1002", 306.2) +
                   Ch("Hangup", "PJSIP/1002-00000023", "7.3", "7.3", "macro-stdexten", "s", "1002", 306.2) +
                   Ch("HangupRequest", "PJSIP/1003-00000024", "7.4", "7.1", "from-internal", "", "1003", 312.0) +
                   Ch("Hangup", "PJSIP/1003-00000024", "7.4", "7.1", "from-internal", "", "1003", 312.1) +
                   Ch("Hangup", "PJSIP/1001-00000021", "7.1", "7.1", "macro-stdexten", "s", "1001", 312.1)});
  // A conference: 1001 dials room 800 (ConfBridge); alone in the room, then hangs up.
  s.push_back({"conference room",
               Ch("Newchannel", "PJSIP/1001-00000031", "6.1", "6.1", "from-internal", "800", "1001", 400.0) +
                   Ch("Newstate", "PJSIP/1001-00000031", "6.1", "6.1", "from-internal", "800", "1001", 400.1) +
                   Ch("ConfbridgeJoin", "PJSIP/1001-00000031", "6.1", "6.1", "from-internal", "800", "1001", 400.2,
                      "Conference: 800|BridgeUniqueid: b-6") +
                   Enter("PJSIP/1001-00000031", "6.1", "6.1", "1001", "b-6", 400.2, "base", "softmix") +
                   Ch("HangupRequest", "PJSIP/1001-00000031", "6.1", "6.1", "from-internal", "800", "1001", 410.0) +
                   Ch("Hangup", "PJSIP/1001-00000031", "6.1", "6.1", "from-internal", "800", "1001", 410.1)});
  // Voicemail: 1001 calls 1002, no answer, the dialplan sends the caller to voicemail; the
  // callee's leg goes first, the caller hangs up after the message.
  s.push_back({"no answer, then voicemail",
               Ch("Newchannel", "PJSIP/1001-00000041", "5.1", "5.1", "from-internal", "1002", "1001", 500.0) +
                   Ch("Newchannel", "PJSIP/1002-00000042", "5.2", "5.1", "from-internal", "s", "1002", 500.1) +
                   Dial("PJSIP/1001-00000041", "5.1", "5.1", "1001", "PJSIP/1002-00000042", "5.2", "1002", 500.2) +
                   Ch("Hangup", "PJSIP/1002-00000042", "5.2", "5.1", "from-internal", "s", "1002", 520.2, "Cause: 0") +
                   Ch("Newexten", "PJSIP/1001-00000041", "5.1", "5.1", "macro-stdexten", "s", "1001", 520.3,
                      "Application: VoiceMail|AppData: 1002@default,u") +
                   Ch("HangupRequest", "PJSIP/1001-00000041", "5.1", "5.1", "macro-stdexten", "s", "1001", 530.0) +
                   Ch("Hangup", "PJSIP/1001-00000041", "5.1", "5.1", "macro-stdexten", "s", "1001", 530.1)});
  // Straight to voicemail (a number that runs VoiceMail at once): no DialBegin at all.
  s.push_back({"voicemail dialled directly",
               Ch("Newchannel", "PJSIP/1001-00000051", "4.1", "4.1", "from-internal", "81002", "1001", 600.0) +
                   Ch("Newexten", "PJSIP/1001-00000051", "4.1", "4.1", "from-internal", "81002", "1001", 600.1,
                      "Application: VoiceMail|AppData: 1002@default,u") +
                   Ch("Hangup", "PJSIP/1001-00000051", "4.1", "4.1", "from-internal", "81002", "1001", 620.1)});
  // An attended transfer by feature code: 1002 consults 1003 through a Local channel of the
  // same call (bridge_basic's dial_transfer), 1003 answers, 1002 hangs up, which completes
  // the transfer; the Local pair is then optimised away and 1003 takes its place beside 1001.
  // Neither the transferer's HangupRequest nor the Local half's ends the call.
  s.push_back({"attended transfer by feature code, completed by hanging up",
               Ch("Newchannel", "PJSIP/1001-00000061", "30.1", "30.1", "from-internal", "1002", "1001", 700.0) +
                   Ch("Newchannel", "PJSIP/1002-00000062", "30.2", "30.1", "from-internal", "s", "1002", 700.1) +
                   Dial("PJSIP/1001-00000061", "30.1", "30.1", "1001", "PJSIP/1002-00000062", "30.2", "1002", 700.2) +
                   DialEnd("PJSIP/1001-00000061", "30.1", "30.1", "1001", "PJSIP/1002-00000062", "30.2", "1002", 701.0,
                           "ANSWER") +
                   Enter("PJSIP/1002-00000062", "30.2", "30.1", "1002", "b-30", 701.0) +
                   Enter("PJSIP/1001-00000061", "30.1", "30.1", "1001", "b-30", 701.0) +
                   Leave("PJSIP/1002-00000062", "30.2", "30.1", "1002", "b-30", 703.0) +
                   Ch("Newchannel", "Local/1003@from-internal-00000006;1", "30.3", "30.1", "from-internal", "1003",
                      "1002", 703.1) +
                   Ch("Newchannel", "Local/1003@from-internal-00000006;2", "30.4", "30.1", "from-internal", "1003",
                      "1002", 703.1) +
                   Enter("PJSIP/1002-00000062", "30.2", "30.1", "1002", "b-31", 703.2) +
                   Enter("Local/1003@from-internal-00000006;1", "30.3", "30.1", "1002", "b-31", 703.2) +
                   Ch("Newchannel", "PJSIP/1003-00000065", "30.5", "30.1", "from-internal", "s", "1003", 703.3) +
                   DialEv("DialBegin", "Local/1003@from-internal-00000006;2", "30.4", "30.1", "1002",
                          "PJSIP/1003-00000065", "30.5", "1003", 703.3, "DialString: 1003") +
                   DialEnd("Local/1003@from-internal-00000006;2", "30.4", "30.1", "1002", "PJSIP/1003-00000065", "30.5",
                           "1003", 705.0, "ANSWER") +
                   Enter("PJSIP/1003-00000065", "30.5", "30.1", "1003", "b-32", 705.0) +
                   Enter("Local/1003@from-internal-00000006;2", "30.4", "30.1", "1002", "b-32", 705.0) +
                   Ch("HangupRequest", "PJSIP/1002-00000062", "30.2", "30.1", "from-internal", "", "1002", 707.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-00000062", "30.2", "30.1", "1002", "b-31", 707.0) +
                   Leave("Local/1003@from-internal-00000006;1", "30.3", "30.1", "1002", "b-31", 707.1) +
                   Enter("Local/1003@from-internal-00000006;1", "30.3", "30.1", "1002", "b-30", 707.1) +
                   "Event: AttendedTransfer|Result: Success|OrigTransfererChannel: PJSIP/1002-00000062|"
                   "OrigTransfererUniqueid: 30.2|OrigTransfererLinkedid: 30.1|DestType: Bridge|Timestamp: 707.1\n" +
                   Ch("Hangup", "PJSIP/1002-00000062", "30.2", "30.1", "from-internal", "", "1002", 707.2, "Cause: 16") +
                   "Event: LocalOptimizationBegin|LocalOneChannel: Local/1003@from-internal-00000006;1|"
                   "LocalOneUniqueid: 30.3|LocalOneLinkedid: 30.1|LocalTwoChannel: "
                   "Local/1003@from-internal-00000006;2|LocalTwoUniqueid: 30.4|LocalTwoLinkedid: 30.1|"
                   "SourceChannel: PJSIP/1003-00000065|SourceUniqueid: 30.5|DestUniqueId: 30.1|Id: 1|"
                   "Timestamp: 707.3\n" +
                   Leave("PJSIP/1003-00000065", "30.5", "30.1", "1003", "b-32", 707.3) +
                   Enter("PJSIP/1003-00000065", "30.5", "30.1", "1003", "b-30", 707.3) +
                   Leave("Local/1003@from-internal-00000006;1", "30.3", "30.1", "1002", "b-30", 707.3) +
                   "Event: LocalOptimizationEnd|LocalOneChannel: Local/1003@from-internal-00000006;1|"
                   "LocalOneUniqueid: 30.3|LocalOneLinkedid: 30.1|Success: Yes|Id: 1|Timestamp: 707.4\n" +
                   Ch("Hangup", "Local/1003@from-internal-00000006;1", "30.3", "30.1", "from-internal", "1003", "1002",
                      707.4, "Cause: 16") +
                   Ch("HangupRequest", "Local/1003@from-internal-00000006;2", "30.4", "30.1", "from-internal", "",
                      "1002", 707.4, "Cause: 16") +
                   Leave("Local/1003@from-internal-00000006;2", "30.4", "30.1", "1002", "b-32", 707.4) +
                   Ch("Hangup", "Local/1003@from-internal-00000006;2", "30.4", "30.1", "from-internal", "", "1002",
                      707.5, "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1003-00000065", "30.5", "30.1", "from-internal", "", "1003", 720.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-00000065", "30.5", "30.1", "1003", "b-30", 720.0) +
                   Leave("PJSIP/1001-00000061", "30.1", "30.1", "1001", "b-30", 720.0) +
                   Ch("Hangup", "PJSIP/1003-00000065", "30.5", "30.1", "from-internal", "", "1003", 720.1, "Cause: 16") +
                   Ch("SoftHangupRequest", "PJSIP/1001-00000061", "30.1", "30.1", "macro-stdexten", "s", "1001", 720.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000061", "30.1", "30.1", "macro-stdexten", "s", "1001", 720.2,
                      "Cause: 16")});
  // The same consultation, but 1003 does not answer: the Local pair goes (its ;1 half gets
  // a HangupRequest while still in the consultation bridge) and 1002 returns to 1001.
  s.push_back({"attended transfer by feature code, target does not answer",
               Ch("Newchannel", "PJSIP/1001-00000071", "31.1", "31.1", "from-internal", "1002", "1001", 800.0) +
                   Ch("Newchannel", "PJSIP/1002-00000072", "31.2", "31.1", "from-internal", "s", "1002", 800.1) +
                   Dial("PJSIP/1001-00000071", "31.1", "31.1", "1001", "PJSIP/1002-00000072", "31.2", "1002", 800.2) +
                   Enter("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-33", 801.0) +
                   Enter("PJSIP/1001-00000071", "31.1", "31.1", "1001", "b-33", 801.0) +
                   Leave("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-33", 803.0) +
                   Ch("Newchannel", "Local/1003@from-internal-00000007;1", "31.3", "31.1", "from-internal", "1003",
                      "1002", 803.1) +
                   Ch("Newchannel", "Local/1003@from-internal-00000007;2", "31.4", "31.1", "from-internal", "1003",
                      "1002", 803.1) +
                   Enter("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-34", 803.2) +
                   Enter("Local/1003@from-internal-00000007;1", "31.3", "31.1", "1002", "b-34", 803.2) +
                   Ch("Newchannel", "PJSIP/1003-00000075", "31.5", "31.1", "from-internal", "s", "1003", 803.3) +
                   DialEv("DialBegin", "Local/1003@from-internal-00000007;2", "31.4", "31.1", "1002",
                          "PJSIP/1003-00000075", "31.5", "1003", 803.3, "DialString: 1003") +
                   DialEnd("Local/1003@from-internal-00000007;2", "31.4", "31.1", "1002", "PJSIP/1003-00000075", "31.5",
                           "1003", 818.3, "NOANSWER") +
                   Ch("Hangup", "PJSIP/1003-00000075", "31.5", "31.1", "from-internal", "s", "1003", 818.3, "Cause: 0") +
                   Ch("SoftHangupRequest", "Local/1003@from-internal-00000007;2", "31.4", "31.1", "from-internal", "s",
                      "1002", 818.4, "Cause: 16") +
                   Ch("Hangup", "Local/1003@from-internal-00000007;2", "31.4", "31.1", "from-internal", "s", "1002",
                      818.4, "Cause: 16") +
                   Ch("HangupRequest", "Local/1003@from-internal-00000007;1", "31.3", "31.1", "from-internal", "",
                      "1002", 818.4, "Cause: 16") +
                   Leave("Local/1003@from-internal-00000007;1", "31.3", "31.1", "1002", "b-34", 818.5) +
                   Ch("Hangup", "Local/1003@from-internal-00000007;1", "31.3", "31.1", "from-internal", "", "1002",
                      818.5, "Cause: 16") +
                   Leave("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-34", 818.6) +
                   Enter("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-33", 818.6) +
                   Ch("HangupRequest", "PJSIP/1001-00000071", "31.1", "31.1", "macro-stdexten", "s", "1001", 831.0,
                      "Cause: 16") +
                   Leave("PJSIP/1001-00000071", "31.1", "31.1", "1001", "b-33", 831.0) +
                   Leave("PJSIP/1002-00000072", "31.2", "31.1", "1002", "b-33", 831.0) +
                   Ch("Hangup", "PJSIP/1001-00000071", "31.1", "31.1", "macro-stdexten", "s", "1001", 831.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1002-00000072", "31.2", "31.1", "from-internal", "", "1002", 831.1,
                      "Cause: 16")});
  // A queue whose member is reached through a Local channel, answered, the Local pair then
  // optimised away; its ;2 half gets a HangupRequest before it has left its bridge, and the
  // queue's AgentComplete still names the ;1 half after that half has hung up.
  s.push_back({"queue member through a Local channel",
               Ch("Newchannel", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 900.0) +
                   Ch("QueueCallerJoin", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 900.1,
                      "Queue: support|Position: 1|Count: 1") +
                   Ch("Newchannel", "Local/1002@from-queue-00000008;1", "32.2", "32.1", "from-queue", "1002",
                      "<unknown>", 900.2) +
                   Ch("Newchannel", "Local/1002@from-queue-00000008;2", "32.3", "32.1", "from-queue", "1002",
                      "<unknown>", 900.2) +
                   Ch("AgentCalled", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 900.2,
                      "DestChannel: Local/1002@from-queue-00000008;1|DestUniqueid: 32.2|DestLinkedid: 32.1|"
                      "DestCallerIDNum: <unknown>|Queue: support|Interface: Local/1002@from-queue/n") +
                   DialEv("DialBegin", "PJSIP/1001-00000081", "32.1", "32.1", "1001", "Local/1002@from-queue-00000008;1",
                          "32.2", "1002", 900.2, "DialString: Local/1002@from-queue/n") +
                   Ch("Newchannel", "PJSIP/1002-00000084", "32.4", "32.1", "from-internal", "s", "1002", 900.3) +
                   DialEv("DialBegin", "Local/1002@from-queue-00000008;2", "32.3", "32.1", "1001",
                          "PJSIP/1002-00000084", "32.4", "1002", 900.3, "DialString: 1002") +
                   DialEnd("Local/1002@from-queue-00000008;2", "32.3", "32.1", "1001", "PJSIP/1002-00000084", "32.4",
                           "1002", 903.0, "ANSWER") +
                   Enter("PJSIP/1002-00000084", "32.4", "32.1", "1002", "b-35", 903.0) +
                   Enter("Local/1002@from-queue-00000008;2", "32.3", "32.1", "1001", "b-35", 903.0) +
                   DialEnd("PJSIP/1001-00000081", "32.1", "32.1", "1001", "Local/1002@from-queue-00000008;1", "32.2",
                           "1002", 903.1, "ANSWER") +
                   Ch("QueueCallerLeave", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 903.1,
                      "Queue: support") +
                   Enter("Local/1002@from-queue-00000008;1", "32.2", "32.1", "1002", "b-36", 903.1) +
                   Enter("PJSIP/1001-00000081", "32.1", "32.1", "1001", "b-36", 903.1) +
                   Leave("PJSIP/1002-00000084", "32.4", "32.1", "1002", "b-35", 903.2) +
                   Enter("PJSIP/1002-00000084", "32.4", "32.1", "1002", "b-36", 903.2) +
                   Leave("Local/1002@from-queue-00000008;1", "32.2", "32.1", "1002", "b-36", 903.2) +
                   Ch("Hangup", "Local/1002@from-queue-00000008;1", "32.2", "32.1", "from-queue", "", "1002", 903.3,
                      "Cause: 16") +
                   Ch("HangupRequest", "Local/1002@from-queue-00000008;2", "32.3", "32.1", "from-queue", "", "1001",
                      903.3, "Cause: 16") +
                   Leave("Local/1002@from-queue-00000008;2", "32.3", "32.1", "1001", "b-35", 903.3) +
                   Ch("Hangup", "Local/1002@from-queue-00000008;2", "32.3", "32.1", "from-queue", "", "1001", 903.4,
                      "Cause: 16") +
                   Ch("HangupRequest", "PJSIP/1002-00000084", "32.4", "32.1", "from-internal", "", "1002", 915.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-00000084", "32.4", "32.1", "1002", "b-36", 915.0) +
                   Leave("PJSIP/1001-00000081", "32.1", "32.1", "1001", "b-36", 915.0) +
                   Ch("AgentComplete", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 915.1,
                      "DestChannel: Local/1002@from-queue-00000008;1|DestUniqueid: 32.2|DestLinkedid: 32.1|"
                      "Queue: support|Reason: agent") +
                   Ch("Hangup", "PJSIP/1002-00000084", "32.4", "32.1", "from-internal", "", "1002", 915.1, "Cause: 16") +
                   Ch("SoftHangupRequest", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 915.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-00000081", "32.1", "32.1", "from-internal", "600", "1001", 915.2,
                      "Cause: 16")});
  // A ring group nobody answers: the dial times out; the rung legs' Hangups come before the
  // caller's DialEnds that name them; then a second Hangup of the caller and a late Cdr.
  s.push_back({"ring group nobody answers, Hangups before the DialEnds",
               Ch("Newchannel", "PJSIP/1003-00000091", "33.1", "33.1", "from-internal", "601", "1003", 1000.0) +
                   Ch("Newchannel", "PJSIP/1001-00000092", "33.2", "33.1", "from-internal", "s", "1001", 1000.1) +
                   Ch("Newchannel", "PJSIP/1002-00000093", "33.3", "33.1", "from-internal", "s", "1002", 1000.1) +
                   Dial("PJSIP/1003-00000091", "33.1", "33.1", "1003", "PJSIP/1001-00000092", "33.2", "1001", 1000.2) +
                   Dial("PJSIP/1003-00000091", "33.1", "33.1", "1003", "PJSIP/1002-00000093", "33.3", "1002", 1000.2) +
                   Ch("Hangup", "PJSIP/1001-00000092", "33.2", "33.1", "from-internal", "s", "1001", 1020.2, "Cause: 0") +
                   Ch("Hangup", "PJSIP/1002-00000093", "33.3", "33.1", "from-internal", "s", "1002", 1020.2, "Cause: 0") +
                   DialEnd("PJSIP/1003-00000091", "33.1", "33.1", "1003", "PJSIP/1001-00000092", "33.2", "1001", 1020.2,
                           "NOANSWER") +
                   DialEnd("PJSIP/1003-00000091", "33.1", "33.1", "1003", "PJSIP/1002-00000093", "33.3", "1002", 1020.2,
                           "NOANSWER") +
                   Ch("SoftHangupRequest", "PJSIP/1003-00000091", "33.1", "33.1", "macro-stdexten", "s", "1003", 1020.3,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-00000091", "33.1", "33.1", "macro-stdexten", "s", "1003", 1020.3,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1003-00000091", "33.1", "33.1", "macro-stdexten", "s", "1003", 1020.3,
                      "Cause: 16") +
                   "Event: Cdr|UniqueID: 33.1|Source: 1003|Destination: 601|Disposition: NO ANSWER|"
                   "Timestamp: 1020.4\n"});
  // An Originate of a Local channel nobody answers: the Originate's own DialEnd, naming the
  // ;1 half, comes after that half's Hangup.
  s.push_back({"originate of a Local channel nobody answers",
               Ch("Newchannel", "Local/1001@from-internal-00000009;1", "34.1", "34.1", "from-internal", "1001",
                  "<unknown>", 1100.0) +
                   Ch("Newchannel", "Local/1001@from-internal-00000009;2", "34.2", "34.1", "from-internal", "1001",
                      "<unknown>", 1100.0) +
                   Ch("NewCallerid", "Local/1001@from-internal-00000009;1", "34.1", "34.1", "from-internal", "1001",
                      "9000", 1100.0) +
                   Ch("NewCallerid", "Local/1001@from-internal-00000009;2", "34.2", "34.1", "from-internal", "1001",
                      "9000", 1100.0) +
                   DialEv("DialBegin", nullptr, "", "34.1", "", "Local/1001@from-internal-00000009;1", "34.1", "9000",
                          1100.1, "DestConnectedLineNum: 9000|DialString: Local/1001@from-internal") +
                   Ch("Newchannel", "PJSIP/1001-000000a3", "34.3", "34.1", "from-internal", "s", "1001", 1100.2) +
                   DialEv("DialBegin", "Local/1001@from-internal-00000009;2", "34.2", "34.1", "9000",
                          "PJSIP/1001-000000a3", "34.3", "1001", 1100.2, "DialString: 1001") +
                   DialEnd("Local/1001@from-internal-00000009;2", "34.2", "34.1", "9000", "PJSIP/1001-000000a3", "34.3",
                           "1001", 1130.2, "NOANSWER") +
                   Ch("Hangup", "PJSIP/1001-000000a3", "34.3", "34.1", "from-internal", "s", "1001", 1130.2, "Cause: 0") +
                   Ch("SoftHangupRequest", "Local/1001@from-internal-00000009;2", "34.2", "34.1", "macro-stdexten", "s",
                      "9000", 1130.3, "Cause: 16") +
                   Ch("Hangup", "Local/1001@from-internal-00000009;2", "34.2", "34.1", "macro-stdexten", "s", "9000",
                      1130.3, "Cause: 16") +
                   Ch("HangupRequest", "Local/1001@from-internal-00000009;1", "34.1", "34.1", "from-internal", "1001",
                      "9000", 1130.3, "Cause: 16") +
                   Ch("Hangup", "Local/1001@from-internal-00000009;1", "34.1", "34.1", "from-internal", "1001", "9000",
                      1130.3, "Cause: 16") +
                   DialEnd(nullptr, "", "34.1", "", "Local/1001@from-internal-00000009;1", "34.1", "9000", 1130.4,
                           "NOANSWER") +
                   "Event: OriginateResponse|Response: Failure|Channel: Local/1001@from-internal|"
                   "Context: from-internal|Exten: 1001|Reason: 3|Uniqueid: <unknown>|CallerIDNum: 9000|"
                   "Timestamp: 1130.4\n"});
  // velmora logged in while a call was up: its first events are of two bridged legs, the
  // caller's inside the extension's dialplan. Nothing tells whom it was to: it stays unheard
  // of, rather than filed as a call refused before anything rang.
  s.push_back({"stream begins in the middle of a call",
               Ch("Unhold", "PJSIP/1002-000000b2", "35.2", "35.1", "from-internal", "", "1002", 1200.0) +
                   Ch("HangupRequest", "PJSIP/1002-000000b2", "35.2", "35.1", "from-internal", "", "1002", 1205.0,
                      "Cause: 16") +
                   Leave("PJSIP/1002-000000b2", "35.2", "35.1", "1002", "b-37", 1205.0) +
                   Ch("BridgeLeave", "PJSIP/1001-000000b1", "35.1", "35.1", "macro-stdexten", "s", "1001", 1205.0,
                      "BridgeUniqueid: b-37|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   Ch("SoftHangupRequest", "PJSIP/1001-000000b1", "35.1", "35.1", "macro-stdexten", "s", "1001", 1205.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1002-000000b2", "35.2", "35.1", "from-internal", "", "1002", 1205.1, "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000000b1", "35.1", "35.1", "macro-stdexten", "s", "1001", 1205.1,
                      "Cause: 16")});
  // A blind transfer to a queue: 1002 sends 1001 to queue 600, whose member 1003 answers.
  s.push_back({"blind transfer to a queue",
               Ch("Newchannel", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "1002", "1001", 1300.0) +
                   Ch("Newchannel", "PJSIP/1002-000000c2", "36.2", "36.1", "from-internal", "s", "1002", 1300.1) +
                   Dial("PJSIP/1001-000000c1", "36.1", "36.1", "1001", "PJSIP/1002-000000c2", "36.2", "1002", 1300.2) +
                   Enter("PJSIP/1002-000000c2", "36.2", "36.1", "1002", "b-38", 1301.0) +
                   Enter("PJSIP/1001-000000c1", "36.1", "36.1", "1001", "b-38", 1301.0) +
                   Ch("BridgeLeave", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1304.0,
                      "BridgeUniqueid: b-38|BridgeType: basic|BridgeTechnology: simple_bridge") +
                   "Event: BlindTransfer|Result: Success|TransfererChannel: PJSIP/1002-000000c2|"
                   "TransfererUniqueid: 36.2|TransfererLinkedid: 36.1|IsExternal: Yes|Context: from-internal|"
                   "Extension: 600|Timestamp: 1304.0\n" +
                   Leave("PJSIP/1002-000000c2", "36.2", "36.1", "1002", "b-38", 1304.0) +
                   Ch("Hangup", "PJSIP/1002-000000c2", "36.2", "36.1", "from-internal", "", "1002", 1304.1, "Cause: 16") +
                   Ch("QueueCallerJoin", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1304.2,
                      "Queue: support|Position: 1|Count: 1") +
                   Ch("Newchannel", "PJSIP/1003-000000c4", "36.4", "36.1", "from-internal", "s", "1003", 1304.3) +
                   DialEv("DialBegin", "PJSIP/1001-000000c1", "36.1", "36.1", "1001", "PJSIP/1003-000000c4", "36.4",
                          "1003", 1304.3, "DialString: PJSIP/1003") +
                   DialEnd("PJSIP/1001-000000c1", "36.1", "36.1", "1001", "PJSIP/1003-000000c4", "36.4", "1003", 1306.0,
                           "ANSWER") +
                   Ch("QueueCallerLeave", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1306.0,
                      "Queue: support") +
                   Enter("PJSIP/1003-000000c4", "36.4", "36.1", "1003", "b-39", 1306.0) +
                   Enter("PJSIP/1001-000000c1", "36.1", "36.1", "1001", "b-39", 1306.0) +
                   Ch("HangupRequest", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1316.0,
                      "Cause: 16") +
                   Leave("PJSIP/1001-000000c1", "36.1", "36.1", "1001", "b-39", 1316.0) +
                   Leave("PJSIP/1003-000000c4", "36.4", "36.1", "1003", "b-39", 1316.0) +
                   Ch("Hangup", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1316.1,
                      "Cause: 16") +
                   Ch("AgentComplete", "PJSIP/1001-000000c1", "36.1", "36.1", "from-internal", "600", "1001", 1316.1,
                      "DestChannel: PJSIP/1003-000000c4|DestUniqueid: 36.4|DestLinkedid: 36.1|Queue: support") +
                   Ch("Hangup", "PJSIP/1003-000000c4", "36.4", "36.1", "from-internal", "", "1003", 1316.2,
                      "Cause: 16")});
  // A ring group picked up by 1004 (*8): Asterisk masquerades 1004's channel into the rung
  // leg of 1001 (ast_do_pickup); the names and ids stay with their channels, the leg that
  // was rung is renamed <ZOMBIE> and hangs up, 1004's channel enters the caller's bridge
  // under the caller's Linkedid.
  s.push_back({"ring group picked up by masquerade",
               Ch("Newchannel", "PJSIP/1003-000000d1", "37.1", "37.1", "from-internal", "600", "1003", 1400.0) +
                   Ch("Newchannel", "PJSIP/1001-000000d2", "37.2", "37.1", "from-internal", "s", "1001", 1400.1) +
                   Ch("Newchannel", "PJSIP/1002-000000d3", "37.3", "37.1", "from-internal", "s", "1002", 1400.1) +
                   Dial("PJSIP/1003-000000d1", "37.1", "37.1", "1003", "PJSIP/1001-000000d2", "37.2", "1001", 1400.2) +
                   Dial("PJSIP/1003-000000d1", "37.1", "37.1", "1003", "PJSIP/1002-000000d3", "37.3", "1002", 1400.2) +
                   Ch("Newchannel", "PJSIP/1004-000000d4", "37.4", "37.4", "from-internal", "*8", "1004", 1402.0) +
                   Ch("Pickup", "PJSIP/1004-000000d4", "37.4", "37.4", "from-internal", "*8", "1004", 1402.1,
                      "TargetChannel: PJSIP/1001-000000d2|TargetUniqueid: 37.2|TargetLinkedid: 37.1") +
                   "Event: Rename|Channel: PJSIP/1001-000000d2|Newname: PJSIP/1001-000000d2<ZOMBIE>|"
                   "Uniqueid: 37.2|Linkedid: 37.1|Timestamp: 1402.2\n" +
                   "Event: DialEnd|Channel: PJSIP/1003-000000d1|Uniqueid: 37.1|Linkedid: 37.1|CallerIDNum: 1003|"
                   "DestChannel: PJSIP/1004-000000d4|DestUniqueid: 37.4|DestLinkedid: 37.4|DestCallerIDNum: 1004|"
                   "DialStatus: ANSWER|Timestamp: 1402.2\n" +
                   DialEnd("PJSIP/1003-000000d1", "37.1", "37.1", "1003", "PJSIP/1002-000000d3", "37.3", "1002", 1402.2,
                           "CANCEL") +
                   Ch("Hangup", "PJSIP/1002-000000d3", "37.3", "37.1", "from-internal", "s", "1002", 1402.3,
                      "Cause: 26") +
                   Ch("Hangup", "PJSIP/1001-000000d2<ZOMBIE>", "37.2", "37.1", "from-internal", "s", "1001", 1402.3,
                      "Cause: 16") +
                   Enter("PJSIP/1004-000000d4", "37.4", "37.1", "1004", "b-3a", 1402.5) +
                   Enter("PJSIP/1003-000000d1", "37.1", "37.1", "1003", "b-3a", 1402.5) +
                   // An event built before the move still names 1004's channel under its old call.
                   "Event: DialState|Channel: PJSIP/1003-000000d1|Uniqueid: 37.1|Linkedid: 37.1|CallerIDNum: 1003|"
                   "DestChannel: PJSIP/1004-000000d4|DestUniqueid: 37.4|DestLinkedid: 37.4|DestCallerIDNum: 1004|"
                   "DialStatus: ANSWER|Timestamp: 1402.5\n" +
                   Ch("HangupRequest", "PJSIP/1003-000000d1", "37.1", "37.1", "macro-stdexten", "s", "1003", 1410.0,
                      "Cause: 16") +
                   Leave("PJSIP/1003-000000d1", "37.1", "37.1", "1003", "b-3a", 1410.0) +
                   Leave("PJSIP/1004-000000d4", "37.4", "37.1", "1004", "b-3a", 1410.0) +
                   Ch("Hangup", "PJSIP/1003-000000d1", "37.1", "37.1", "macro-stdexten", "s", "1003", 1410.1,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1004-000000d4", "37.4", "37.1", "from-internal", "", "1004", 1410.1,
                      "Cause: 16")});
  // The caller gives up during early media of a follow-me reached through a Local channel:
  // the caller's HangupRequest ends the call; the Local halves and the rung phone follow.
  s.push_back({"caller gives up during early media through a Local channel",
               Ch("Newchannel", "PJSIP/1001-000000e1", "38.1", "38.1", "from-internal", "1002", "1001", 1500.0) +
                   Ch("Newchannel", "Local/1002@followme-0000000a;1", "38.2", "38.1", "followme", "1002", "1001",
                      1500.1) +
                   Ch("Newchannel", "Local/1002@followme-0000000a;2", "38.3", "38.1", "followme", "1002", "1001",
                      1500.1) +
                   DialEv("DialBegin", "PJSIP/1001-000000e1", "38.1", "38.1", "1001", "Local/1002@followme-0000000a;1",
                          "38.2", "1002", 1500.1, "DialString: Local/1002@followme") +
                   Ch("Newchannel", "PJSIP/1002-000000e4", "38.4", "38.1", "from-internal", "s", "1002", 1500.2) +
                   DialEv("DialBegin", "Local/1002@followme-0000000a;2", "38.3", "38.1", "1001", "PJSIP/1002-000000e4",
                          "38.4", "1002", 1500.2, "DialString: 1002") +
                   DialEv("DialState", "Local/1002@followme-0000000a;2", "38.3", "38.1", "1001", "PJSIP/1002-000000e4",
                          "38.4", "1002", 1500.5, "DialStatus: PROGRESS") +
                   DialEv("DialState", "PJSIP/1001-000000e1", "38.1", "38.1", "1001", "Local/1002@followme-0000000a;1",
                          "38.2", "1002", 1500.5, "DialStatus: PROGRESS") +
                   Ch("HangupRequest", "PJSIP/1001-000000e1", "38.1", "38.1", "macro-stdexten", "s", "1001", 1505.0,
                      "Cause: 16") +
                   DialEnd("PJSIP/1001-000000e1", "38.1", "38.1", "1001", "Local/1002@followme-0000000a;1", "38.2", "1002",
                           1505.0, "CANCEL") +
                   Ch("Hangup", "Local/1002@followme-0000000a;1", "38.2", "38.1", "followme", "1002", "1001", 1505.1,
                      "Cause: 16") +
                   Ch("HangupRequest", "Local/1002@followme-0000000a;2", "38.3", "38.1", "followme", "s", "1001", 1505.1,
                      "Cause: 16") +
                   DialEnd("Local/1002@followme-0000000a;2", "38.3", "38.1", "1001", "PJSIP/1002-000000e4", "38.4", "1002",
                           1505.1, "CANCEL") +
                   Ch("Hangup", "PJSIP/1002-000000e4", "38.4", "38.1", "from-internal", "s", "1002", 1505.2,
                      "Cause: 16") +
                   Ch("Hangup", "Local/1002@followme-0000000a;2", "38.3", "38.1", "followme", "s", "1001", 1505.2,
                      "Cause: 16") +
                   Ch("Hangup", "PJSIP/1001-000000e1", "38.1", "38.1", "macro-stdexten", "s", "1001", 1505.2,
                      "Cause: 16")});
  // Their place after the others matters for one check: WhomTheUnrecordedCallTypesName collects
  // the transfers in the order of this list and compares them as a sequence, 7.1, 30.1 and 36.1
  // from above and then 42.1 to 54.1. A new stream in which a call is moved on needs its entry at
  // the matching position there.
  AddKindsFromTheSource(s);
  return s;
}

// One input of the tests, either a recording or an expanded synthetic stream. `bytes` is the raw
// wire text, which each test cuts and parses anew. `own_ids` holds the ActionIDs whose events
// Parse() removes; it is empty for synthetic streams and for recordings without a ".sent.txt"
// beside them.
struct Source {
  std::string name;
  std::string bytes;
  std::set<std::string> own_ids;
};

std::vector<Source> Sources() {
  std::vector<Source> out;
  // A recording takes part simply by lying in this directory. Nothing has to be registered, and no
  // expectation has to be written for it, because Check() applies rules that hold for any call.
  // The path is fixed at compile time by VELMORA_TRANSCRIPTS.
  for (const auto& e : fs::directory_iterator(VELMORA_TRANSCRIPTS)) {
    std::string file = e.path().filename().string();
    // A file "x.sent.txt" has the extension ".txt" as well, so the second test is needed to keep
    // it out; it holds what the client sent, not what the PBX reported.
    if (e.path().extension() != ".txt" || file.ends_with(".sent.txt")) continue;
    fs::path sent = e.path();
    // replace_extension() swaps only the last ".txt", so "queue.txt" leads to "queue.sent.txt" in
    // the same directory. If there is no such file, the recording is used whole, including events
    // that answer an action.
    sent.replace_extension(".sent.txt");
    out.push_back({file, Slurp(e.path()), fs::exists(sent) ? ActionIds(Slurp(sent)) : std::set<std::string>{}});
  }
  // The compact text goes through Wire() here and from then on is treated like a recording: it
  // passes through the same parser in the same random pieces. It has no sent side, hence no ids to
  // filter out.
  for (const auto& s : SyntheticStreams()) out.push_back({s.name, Wire(s.text), {}});
  // The order of a directory iteration is unspecified. The merge test picks its sources by an
  // index made from random numbers, so without a fixed order the same seed could choose other
  // calls on another machine or after the files were copied.
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
  return out;
}

// An event without a Timestamp takes the fallback. Retag() and Merge() pass the stamp of the event
// before it in the same stream, so that it stays with its neighbour; Jitter() passes 0, having
// checked that both stamps are there. The value is copied into a string because strtod() needs a
// terminated text, which a string_view does not promise.
double Stamp(const ami::Event& e, double fallback) {
  std::string_view v = e.Get("Timestamp");
  if (v.empty()) return fallback;
  return std::strtod(std::string(v).c_str(), nullptr);
}

// Only `s` is folded to lower case, so the suffix has to be given in lower case. Matching by the
// ending covers a whole family of headers, such as Uniqueid, DestUniqueid, BridgeUniqueid and
// TransfereeUniqueid, and the folding covers the other spellings that occur, "UniqueID" in a Cdr
// and "DestUniqueId" in LocalOptimizationBegin. The length is tested first because the index in
// the loop is unsigned and would wrap around for a name shorter than the suffix.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // The cast matters: std::tolower() is undefined for a negative value, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

// The same recording as another PBX's: every id and channel name gets tag `k`, and its
// clock starts at `start`.
Stream Retag(const Stream& in, int k, double start) {
  Stream out;
  // `first` is the stamp of the first event that has one and becomes the zero point of the new
  // clock; -1 means that none has been seen, which works because stamps are not negative. `last`
  // hands the most recent stamp on to events that have none.
  double first = -1, last = 0;
  // Merged streams may come from the same source or use the same ids by chance, and without a tag
  // their channels and calls would be taken for one another. The tag depends only on k, so a value
  // that occurs in several events of one stream is changed alike in all of them and the references
  // between those events still hold.
  const std::string tag = "r" + std::to_string(k);
  for (const auto& e : in) {
    ami::Event c;
    double t = Stamp(e, last);
    // The test on the header keeps an unstamped event at the head of the stream from setting the
    // zero point with its fallback of 0.
    if (first < 0 && !e.Get("Timestamp").empty()) first = t;
    last = t;
    // Copies header by header and changes only those whose name tells that they hold an id, a
    // channel or the stamp. Numbers, contexts and statuses stay, so the merged calls share
    // extensions, as calls on one PBX do.
    for (auto [name, value] : e.Received()) {
      std::string v(value);
      if (EndsWithNoCase(name, "uniqueid") || EndsWithNoCase(name, "linkedid")) {
        // With k = 1 the id 40.1 becomes r1-40.1. An empty value and "<unknown>" stand for no id;
        // tagging them would make up an id that looks like a real call. Bridge ids are changed
        // too, since BridgeUniqueid has the same ending, so two copies of one recording do not
        // meet in a bridge.
        if (!v.empty() && v != "<unknown>") v = tag + "-" + v;
      } else if (EndsWithNoCase(name, "channel")) {
        // The tag goes behind the last dash, in front of the channel's serial number:
        // PJSIP/1002-00000102 becomes PJSIP/1002-r1x00000102. The technology and endpoint before
        // it stay as they were, and the ";1" and ";2" of a Local pair remain at the end, so its
        // two halves still differ only there. A name without a dash is left alone.
        auto dash = v.rfind('-');
        if (dash != std::string::npos) v.insert(dash + 1, tag + "x");
      } else if (name == "Timestamp") {
        continue;
      }
      c.Add(name, v);
    }
    if (!e.Get("Timestamp").empty()) {
      char buf[64];
      // Keeps the distances between events and moves only the beginning: with a first stamp of
      // 1600.0 and a start of 1003.5, an event at 1603.1 gets 1006.600000. Six decimals keep close
      // events apart and in order, which Merge() depends on. An event that came without a stamp is
      // not given one.
      std::snprintf(buf, sizeof buf, "%.6f", start + (t - (first < 0 ? t : first)));
      c.Set("Timestamp", buf);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Asterisk does not order the events of different channels that happen together (two
// BridgeLeaves, a DialEnd and the callee's Hangup, the HangupRequest of one leg and the
// SoftHangupRequest of the other): swaps, at random, neighbouring events of two different
// channels stamped within a millisecond of each other. One channel's own events keep their
// order.
Stream Jitter(Stream s, std::mt19937& rng) {
  // Each step looks at one pair of neighbours. A swap needs two known and different Uniqueids, a
  // stamp on both and a distance of at most a millisecond. An event without a Uniqueid of its own,
  // such as a BlindTransfer or an Originate's DialBegin, is therefore not moved, and no neighbour
  // is moved past it.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    // Only the Uniqueid of the event's own channel is compared, not the one in DestUniqueid. A
    // caller's DialEnd may thus trade places with the Hangup of the very leg it names. Of the
    // pairs with different ids, the random bit below leaves about half as they are.
    std::string_view a = s[i].Get("Uniqueid"), b = s[i + 1].Get("Uniqueid");
    if (a.empty() || b.empty() || a == b || rng() % 2) continue;
    // Without this test an unstamped second event would read as 0 in the next line and make the
    // distance a large negative number, which passes for being within the millisecond.
    if (s[i].Get("Timestamp").empty() || s[i + 1].Get("Timestamp").empty()) continue;
    // The streams built above are stamped in tenths of a second, so in them only events with equal
    // stamps qualify, for instance the two BridgeLeaves at 1611.0 in the directed pickup.
    if (Stamp(s[i + 1], 0) - Stamp(s[i], 0) > 0.001) continue;
    std::swap(s[i], s[i + 1]);
    // Steps over the swapped pair, so that an event moves by one place at most. Otherwise an event
    // that was just moved back would be compared again with the one after it and could wander on
    // through a long run of equal stamps.
    ++i;
  }
  return s;
}

// Interleaves by Timestamp, each stream keeping its own order.
Stream Merge(std::vector<Stream> streams) {
  Stream out;
  // `at` holds the next unread position in each stream, and `last` the stamp of the event most
  // recently taken from it, the fallback for one without a stamp. It starts at 0, so unstamped
  // events at the head of a stream come before those stamped later than 0.
  std::vector<std::size_t> at(streams.size(), 0);
  std::vector<double> last(streams.size(), 0);
  while (true) {
    int best = -1;
    double best_t = 0;
    // Looks at the head of each stream that still has events and takes the earliest. Only heads
    // compete, so a stream's own order holds even if one of its stamps lies before the previous
    // one: the out-of-order event waits until those before it are out and cannot overtake them.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (at[i] >= streams[i].size()) continue;
      double t = Stamp(streams[i][at[i]], last[i]);
      // The strict comparison gives a tie to the stream with the lower index, so equal input
      // merges the same way each time. With heads at 1000.0, 1000.0 and 999.5 the third stream
      // goes first, and of the other two the first one is preferred.
      if (best < 0 || t < best_t) best = static_cast<int>(i), best_t = t;
    }
    // No candidate means that all the streams are used up; this is the only way out of the loop.
    if (best < 0) return out;
    // Kept for the next event of this stream, which may have no stamp and then counts as happening
    // at the same time.
    last[best] = best_t;
    // The event is moved, not copied, which is why the function takes the streams by value and the
    // merge test hands its vector over with std::move().
    out.push_back(std::move(streams[best][at[best]++]));
  }
}

// One request that a feed would have made, taken apart but not sent. `at` ties it to the stream:
// Check() compares it with the index of the last Hangup to see whether a final came too late.
// SIZE_MAX is larger than any real index and marks the requests that came from a session restart
// and not from an event.
struct Request {
  std::size_t at;  // index of the event that made it (SIZE_MAX: the session restart)
  std::map<std::string, std::string> params;
  std::vector<std::string> order;
};

Request Decode(const std::string& url, std::size_t at) {
  Request r{at, {}, {}};
  // Keeps what follows the first "?". Without one, find() gives npos, npos + 1 wraps to 0 and the
  // whole text is taken.
  std::string query = url.substr(url.find('?') + 1);
  std::size_t i = 0;
  // Runs up to and including query.size(), so an empty last part is seen too; after the last part
  // i is one past the size, which ends the loop.
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string kv = query.substr(i, amp - i);
    auto eq = kv.find('=');
    // A part without "=" counts as a key with an empty value, as substr(0, npos) is the whole
    // part. Values are not percent-decoded but kept as they stand in the URL, so the expectations
    // compare that form; the plain extension numbers and state names they hold look the same
    // either way. If a key came twice, the last value would stay.
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    r.params[k] = v;
    r.order.push_back(k);
    i = amp + 1;
  }
  return r;
}

// What both CRMs were told in one run, grouped by call id with the requests in the order they were
// made, so that front() is a call's first request and back() its last. The counters are read once,
// after the last event, when a call that is still open has had no final.
struct Replayed {
  std::map<std::string, std::vector<Request>> vtiger;  // by call id
  std::map<std::string, std::vector<Request>> zoho;
  std::size_t open_vtiger = 0, open_zoho = 0;
  std::size_t held = 0;  // calls and channels the vtiger book still holds
};

// Feeds the stream to both feeds; `cut` (when below the size) is where the AMI session is
// lost, `lost` events are never seen, and a new session begins.
Replayed Play(const Stream& stream, std::size_t cut = SIZE_MAX, std::size_t lost = 0) {
  // Both feeds get a clock that stands still, so no result depends on when or how fast the test
  // runs. A difference taken from this clock would be 0; the durations expected further down, 24s
  // for the parked call for example, have to come from the Timestamps of the events.
  const auto clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  ami::CallBook vbook(clock);
  // Each feed keeps a book of its own, and both are given the same events in the same order. That
  // is what makes it fair to demand in Check() that they tell the same story.
  ami::ZohoCalls zoho(clock);
  Replayed run;
  // Files the vtiger URLs under their call ids. `keys` is filled by the callback function in
  // parallel with the URLs it returns, keys[i] naming the call of urls[i]; the callers below use a
  // new vector each time, so the positions belong together.
  auto vt = [&](std::vector<std::string> urls, const std::vector<std::string>& keys, std::size_t at) {
    for (std::size_t i = 0; i < urls.size(); ++i) run.vtiger[keys[i]].push_back(Decode(urls[i], at));
  };
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // The restart comes before the event at `cut`, which is itself the first of the lost ones.
    // With cut = 50 and lost = 3 the books are told of the new session, events 50, 51 and 52 are
    // skipped, and 53 is the next one handled. With lost = 0 the session is replaced without a
    // gap. The default of SIZE_MAX is not reached as an index, so no restart happens.
    if (i == cut) {
      std::vector<std::string> keys;
      auto urls = ami::vtigerStepCallbacks(vbook.SessionRestart(), "http://crm", &keys);
      // Requests made by the restart belong to no event and are filed under SIZE_MAX. That value
      // would break the bound on the final's time, but Check() applies the bound only to runs
      // without a lost session.
      vt(std::move(urls), keys, SIZE_MAX);
      std::string trace;
      for (auto& s : zoho.SessionRestart("http://zoho", &trace)) run.zoho[s.id].push_back(Decode(s.url, SIZE_MAX));
      i += lost;
      // The gap may reach beyond the end; the stream is then over, and only the counters below
      // remain to be read.
      if (i >= stream.size()) break;
    }
    std::vector<std::string> keys;
    auto urls = ami::vtigerCallbacks(stream[i], "http://crm", vbook, &keys);
    vt(std::move(urls), keys, i);
    std::string trace;
    // Zoho's handler returns the call id together with each URL, so no second list is needed here.
    // The trace text is passed in and not looked at.
    for (auto& s : zoho.Handle(stream[i], "http://zoho", &trace)) run.zoho[s.id].push_back(Decode(s.url, i));
  }
  // Read right after the last event with no closing step in between, so whatever is still open or
  // held at this point was left so by the events alone.
  run.open_vtiger = vbook.Open();
  run.held = vbook.Held();
  run.open_zoho = zoho.Size();
  return run;
}

// What the stream itself says: the last Hangup of a channel that carried each Linkedid,
// the wake-up calls, and the calls that plainly rang or reached someone.
struct Facts {
  // The index of the latest Hangup among all the channels that carried the Linkedid at some time,
  // overwritten as later ones are found. A call none of whose channels hangs up in the stream has
  // no entry, and Check() then sets no bound for it.
  std::map<std::string, std::size_t> last_hangup;
  // The calls that the CRMs must not hear of. A wake-up call rings and may be answered like any
  // other, so it can stand in `rang` and `talked` too, and Check() uses this set to take it out
  // again.
  std::set<std::string> system;
  // The calls of which both CRMs must have been told, whatever their outcome; an entry here says
  // nothing about an answer.
  std::set<std::string> rang;
  std::set<std::string> talked;  // the caller's channel met another of its call in a basic bridge
};

// Derives from the raw events what must be true of the calls, without using the books that the
// feeds keep, so that a mistake in those cannot hide itself. The one thing shared with the code
// under test is CallBook::IsSystemEvent(), which decides what a wake-up call is.
Facts Learn(const Stream& s) {
  Facts f;
  // A channel can belong to several calls in turn, through a pickup or a transfer, so a set of
  // Linkedids is kept for each one and nothing is taken out of it.
  std::map<std::string, std::set<std::string>> carried;  // Uniqueid -> Linkedids
  std::map<std::pair<std::string, std::string>, std::set<std::string>> bridged;  // (bridge, Linkedid) -> Uniqueids
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& e = s[i];
    // An event that lacks either header, such as an AttendedTransfer that has only OrigTransferer
    // headers, does not tell which channel is in which call and adds nothing to `carried`.
    std::string uid(e.Get("Uniqueid")), lid(e.Get("Linkedid"));
    if (!uid.empty() && !lid.empty()) carried[uid].insert(lid);
    std::string_view name = e.Get("Event");
    if (name == "Hangup") {
      // Each call the channel has belonged to gets this Hangup, not just its present one. In the
      // stream "attended transfer" channel 7.4 begins under 7.3 and later moves to 7.1; its Hangup
      // at 312.1 is thus the bound for 7.3 as well, although the channel 7.3 itself went at 306.2.
      // The Linkedid of the Hangup event has been entered a few lines above, so it is included.
      for (const auto& l : carried[uid]) f.last_hangup[l] = i;
    }
    // Both ids are looked at, because an event may name its call on the called side only, as an
    // Originate's DialBegin does.
    for (const char* h : {"Linkedid", "DestLinkedid"}) {
      if (!e.Get(h).empty() && ami::CallBook::IsSystemEvent(e)) f.system.insert(std::string(e.Get(h)));
    }
    if (name == "BridgeEnter" && e.Get("BridgeType") == "basic" && !lid.empty()) {
      // (A phone answering the far side of a Local channel, a follow-me step, say, has not
      // reached the caller yet.)
      auto& in = bridged[{std::string(e.Get("BridgeUniqueid")), lid}];
      // The key is the pair of bridge and Linkedid, so two calls that share one bridge are not
      // joined by it: channels count together only if they entered that bridge under the same
      // Linkedid.
      in.insert(uid);
      // The last condition asks for the channel whose Uniqueid is the Linkedid, the caller's. In
      // the 302 stream bridge b-44 first holds 43.5 and 43.4, which proves nothing; b-45 then
      // holds 43.3 and 43.1, and the call counts as talked. In the follow-me that is declined the
      // only bridge, b-5b, has 56.4 and 56.3 but not 56.1, so that call may end as missed.
      if (in.size() >= 2 && in.count(lid)) f.talked.insert(lid);
    }
    // An Originate's DialBegin has no Linkedid, and a ParkedCall names its call in ParkeeLinkedid,
    // so the id is taken from the header where each kind of event has it.
    std::string id = lid.empty() ? std::string(e.Get("DestLinkedid")) : lid;
    if (name == "ParkedCall") id = e.Get("ParkeeLinkedid");
    // These events mean that something was rung, queued, parked or joined to another party, after
    // which the CRMs must have heard of the call. The stream that begins in the middle of a call
    // has none of them, only an Unhold, bridge leaves and hangups, so Check() does not ask for it.
    // Nor does a conference alone get in here, as its bridge type is "base".
    if (!id.empty() && (name == "DialBegin" || name == "QueueCallerJoin" || name == "ParkedCall" ||
                        (name == "BridgeEnter" && e.Get("BridgeType") == "basic"))) {
      f.rang.insert(id);
    }
  }
  return f;
}

// Zoho has three words for a call that is over. vtiger has the single event call_hangup and needs
// no such test.
bool IsFinalState(const std::string& s) { return s == "ended" || s == "missed" || s == "unattended"; }

// Checks rules 1 to 4; `timely` (no events were lost) adds the bound on the final's time,
// rules 2 and 4, and that every call that rang was heard of.
void Check(const Stream& stream, const Replayed& run, bool timely, const std::string& what) {
  // `what` is added to each failure below, so a message names the stream or the merge round it
  // belongs to. The EXPECT macros do not leave the function, so one bad call still lets the others
  // be checked and reported.
  SCOPED_TRACE(what);
  // The facts are taken from the whole stream, including the events that a run with a cut never
  // saw. That is why the checks that use them are made only when `timely` is set.
  const Facts facts = Learn(stream);
  // Asked of each run, with lost events too: a call that was open when the session broke has to
  // get its final even though its Hangup may have fallen into the gap.
  EXPECT_EQ(run.open_vtiger, 0u) << "vtiger: calls left without a final";
  EXPECT_EQ(run.open_zoho, 0u) << "Zoho: calls left without a final";
  // Once every channel has hung up, nothing of the calls is kept.
  if (timely) { EXPECT_EQ(run.held, 0u) << "calls or channels kept after their last Hangup"; }
  // The calls each CRM has heard of, gathered on the way and compared with each other at the end.
  std::set<std::string> vt_ids, zo_ids;
  for (const auto& [id, reqs] : run.vtiger) {
    std::vector<const Request*> story;
    // A call_recording request is no step in the course of a call. Leaving it out lets front(),
    // back() and the counts below speak of the steps alone. A call of which only a recording was
    // told does not count as heard of.
    for (const auto& r : reqs) {
      if (r.params.at("event") != "call_recording") story.push_back(&r);
    }
    if (story.empty()) continue;
    vt_ids.insert(id);
    // (A wake-up call whose first events were lost with a session cannot be told apart.)
    if (timely) { EXPECT_FALSE(facts.system.count(id)) << "rule 4: vtiger heard of wake-up call " << id; }
    auto count = [&](const char* ev) {
      // at() throws when the parameter is not there, here and in the other checks, so a request
      // that lacks its "event" or "state" fails the test as well.
      return std::count_if(story.begin(), story.end(), [&](const Request* r) { return r->params.at("event") == ev; });
    };
    // First, last and number are checked separately because each catches another mistake: a
    // connect told before the start, a request sent after the final, a start or a final sent
    // twice. Transfers may stand in between and are not counted here.
    EXPECT_EQ(story.front()->params.at("event"), "call_initiated") << "rule 1: vtiger " << id;
    EXPECT_EQ(story.back()->params.at("event"), "call_hangup") << "rule 1: vtiger " << id;
    EXPECT_EQ(count("call_initiated"), 1) << "rule 1: vtiger " << id;
    EXPECT_EQ(count("call_hangup"), 1) << "rule 1: vtiger " << id;
    // A call may be answered several times in its life but is connected only once. In the parking
    // stream 1002 enters a bridge with the caller at 1701.0 and, after the parking time has run
    // out, again at 1718.0; the second answer must not make another request.
    EXPECT_LE(count("call_connected"), 1) << "vtiger " << id;
    for (const Request* r : story) {
      const std::string& ev = r->params.at("event");
      // After a lost session the events that named a party may be among those lost.
      if (timely && (ev == "call_initiated" || ev == "call_connected")) {
        // Here the question is whether both parameters are there at all; for Zoho, further down,
        // it is the value "unknown" that must not occur.
        EXPECT_TRUE(r->params.count("from") && r->params.count("to")) << "rule 2: vtiger " << id << " " << ev;
      }
    }
    // `at` is the index of the event that caused the final, so equality is allowed: the last
    // Hangup may cause it itself. A final that waited for some later event, a Cdr for instance,
    // would have a higher index.
    if (timely && facts.last_hangup.count(id)) {
      EXPECT_LE(story.back()->at, facts.last_hangup.at(id)) << "rule 1: vtiger final after the last Hangup, " << id;
    }
  }
  for (const auto& [id, reqs] : run.zoho) {
    zo_ids.insert(id);
    if (timely) { EXPECT_FALSE(facts.system.count(id)) << "rule 4: Zoho heard of wake-up call " << id; }
    std::vector<std::string> states;
    // The states in the order they were sent, which turns the rules below into questions about a
    // short list such as ringing, answered, ended.
    for (const auto& r : reqs) states.push_back(r.params.at("state"));
    EXPECT_EQ(states.front(), "ringing") << "rule 1: Zoho " << id;
    EXPECT_TRUE(IsFinalState(states.back())) << "rule 1: Zoho " << id << " ends " << states.back();
    // One ringing for the whole call, however many phones are tried. In the follow-me stream the
    // caller's channel dials at 1900.2 and again at 1920.4, and the second dial must not start the
    // call anew.
    EXPECT_EQ(std::count(states.begin(), states.end(), "ringing"), 1) << "rule 1: Zoho " << id;
    EXPECT_EQ(std::count_if(states.begin(), states.end(), IsFinalState), 1) << "rule 1: Zoho " << id;
    const long answered = std::count(states.begin(), states.end(), "answered");
    EXPECT_LE(answered, 1) << "Zoho " << id;
    // Comparing two truth values expresses the "iff" in one line: a call that was answered must
    // not end as missed or unattended, and one that was not must not end as ended. The line before
    // has limited `answered` to 0 or 1.
    EXPECT_EQ(states.back() == "ended", answered == 1) << "rule 3: Zoho " << id << " ends " << states.back();
    // The first request fixes the direction. A type that changed on the way, after a transfer for
    // instance, would file one call in two directions.
    const std::string& type = reqs.front().params.at("type");
    for (const auto& r : reqs) EXPECT_EQ(r.params.at("type"), type) << "Zoho " << id;
    // Calls between extensions count as received too: 47.1, refused by a busy phone, ends as
    // missed, while 48.1, which goes out over the trunk, ends as unattended.
    if (states.back() == "missed") { EXPECT_EQ(type, "received") << "rule 3: Zoho " << id; }
    if (states.back() == "unattended") { EXPECT_EQ(type, "dialed") << "rule 3: Zoho " << id; }
    for (const auto& r : reqs) {
      if (!timely) break;
      // Both numbers are asked of each Zoho request, the final included, whereas for vtiger only
      // the start and the connect are looked at.
      EXPECT_NE(r.params.at("from"), "unknown") << "rule 2: Zoho " << id << " " << r.params.at("state");
      EXPECT_NE(r.params.at("to"), "unknown") << "rule 2: Zoho " << id << " " << r.params.at("state");
    }
    if (timely && facts.last_hangup.count(id)) {
      EXPECT_LE(reqs.back().at, facts.last_hangup.at(id)) << "rule 1: Zoho final after the last Hangup, " << id;
    }
    // Both CRMs tell the same story of the call.
    auto vt = run.vtiger.find(id);
    // A call that vtiger does not know is left to the comparison of the two sets below.
    if (vt == run.vtiger.end()) continue;
    // vtiger's counterpart of Zoho's "answered" is a call_connected request. A call that one CRM
    // files as answered and the other does not would show here, even if each story were consistent
    // in itself.
    const bool vt_connected = std::any_of(vt->second.begin(), vt->second.end(),
                                          [](const Request& r) { return r.params.at("event") == "call_connected"; });
    EXPECT_EQ(vt_connected, answered == 1) << "rule 3: vtiger and Zoho differ on the answer of " << id;
    // vtiger's "outbound" corresponds to Zoho's "dialed". The direction is read from the first
    // request and may be absent there, which counts as not outbound.
    const bool outbound = vt->second.front().params.count("direction") &&
                          vt->second.front().params.at("direction") == "outbound";
    EXPECT_EQ(outbound, type == "dialed") << id;
  }
  // Holds with lost events as well: both feeds saw the same part of the stream, so they must come
  // to the same decision on which calls to tell.
  EXPECT_EQ(vt_ids, zo_ids) << "the two CRMs hear of different calls";
  if (timely) {
    for (const auto& id : facts.talked) {
      auto z = run.zoho.find(id);
      // The rules so far hold the feeds against each other and against themselves; this one holds
      // them against the events. Two feeds could agree on overlooking an answer, but a caller who
      // met another leg of the call in a basic bridge must end as "ended". A call that Zoho has
      // not heard of is passed over here, because the same BridgeEnter has put it into `rang`,
      // which the next loop checks.
      if (z != run.zoho.end() && !facts.system.count(id)) {
        EXPECT_EQ(z->second.back().params.at("state"), "ended") << "rule 3: a call that was answered, " << id;
      }
    }
    for (const auto& id : facts.rang) {
      // It is enough to ask Zoho's set, because the sets of both CRMs have been compared above.
      if (!facts.system.count(id)) { EXPECT_TRUE(zo_ids.count(id)) << "a call that rang was never heard of: " << id; }
    }
  }
}

std::uint32_t Seed() {
  // The seed is read as a number, and a text that does not begin with one makes stoul() throw.
  // Without the variable each test that calls this draws a seed of its own, which is why each puts
  // it into its trace.
  if (const char* s = std::getenv("VELMORA_TEST_SEED")) return static_cast<std::uint32_t>(std::stoul(s));
  return std::random_device{}();
}

TEST(CallInvariants, EveryRecordingAndEverySyntheticCall) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VELMORA_TEST_SEED)");
  std::mt19937 rng(seed);
  const auto sources = Sources();
  ASSERT_GE(sources.size(), 10u);
  for (const auto& src : sources) {
    // In this test the random numbers decide only where the bytes are cut; the events keep the
    // order of the stream.
    Stream s = Parse(src.bytes, src.own_ids, rng);
    // Played whole, without a cut, and therefore held to all the rules, including the bound on the
    // final's time and the presence of both numbers.
    Check(s, Play(s), true, src.name);
  }
}

TEST(CallInvariants, MergedStreamsAndLostSessions) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VELMORA_TEST_SEED)");
  // One generator serves the parsing and all the rounds, so what a seed stands for depends on the
  // number and order of the sources. After a recording is added or removed, an old seed no longer
  // leads to the same merges.
  std::mt19937 rng(seed);
  const auto sources = Sources();
  std::vector<Stream> parsed;
  // Parsed once and used for all rounds. Jitter() takes its stream by value, so each round
  // shuffles a copy and the parsed events stay as they were.
  for (const auto& src : sources) parsed.push_back(Parse(src.bytes, src.own_ids, rng));
  // Stops after eight seconds or 300 rounds, whichever comes first, to bound the run time. The
  // time decides only how many rounds are made, not what is in them, so a failing round comes
  // again with its seed as long as the run gets that far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int rounds = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    // Two or three calls at a time. The same source may be picked twice; Retag() gives each pick
    // its own number k, so even two copies of one call have different ids and channel names.
    const int n = 2 + static_cast<int>(rng() % 2);
    std::vector<Stream> pick;
    std::string names;
    for (int k = 0; k < n; ++k) {
      std::size_t i = rng() % parsed.size();
      // The names go into the message of both checks, so a failing round tells which calls were
      // mixed, in the order of their tags r0, r1 and r2.
      names += sources[i].name + " ";
      // The shuffling works on the original stamps, and after it the clock is moved to a start
      // between 1000.000 and 1007.999. As the picks begin within eight seconds of each other,
      // calls longer than that overlap and the books have to keep several open at once.
      pick.push_back(Retag(Jitter(parsed[i], rng), k, 1000.0 + static_cast<double>(rng() % 8000) / 1000.0));
    }
    Stream merged = Merge(std::move(pick));
    // First the merge as a whole: other calls in the same stream must not change what is told of a
    // call, so all the rules apply as they do for a single one.
    Check(merged, Play(merged), true, "round " + std::to_string(rounds) + ": " + names);
    // A merge without events would make the remainder a division by zero. The cut can fall
    // anywhere, before the first ring, during a talk or between the last Hangups, and 0 to 39
    // events are lost after it.
    const std::size_t cut = merged.empty() ? 0 : rng() % merged.size();
    const std::size_t lost = rng() % 40;
    // Passing false drops the demands that lost events can make impossible to meet: the time of
    // the final, the numbers, the silence about wake-up calls and the calls that rang unseen. One
    // start, one final, consistent states and the agreement of both CRMs are still required.
    Check(merged, Play(merged, cut, lost), false,
          "round " + std::to_string(rounds) + ", session lost at event " + std::to_string(cut) + " for " +
              std::to_string(lost) + " events: " + names);
    // Ends the test with the first bad round, so that the output is about one merge and not
    // hundreds of messages from the same cause.
    if (HasFailure()) break;
  }
  // Asks for a minimum, so that a run in which each round takes very long fails instead of passing
  // with little tested.
  EXPECT_GE(rounds, 20);
}

// The numbers the synthetic call types carry (rule 2): the invariants cannot tell who
// should be named.
TEST(CallInvariants, WhomTheUnrecordedCallTypesName) {
  // A fixed seed is enough, as the random numbers only decide how the bytes are cut. The
  // expectations below are exact, so no events are shuffled or merged here.
  std::mt19937 rng(1);
  // A stream of which nothing was told gets no entry. That is how the one beginning in the middle
  // of a call is covered: its name is absent from `want`, and an entry for it here would make the
  // two maps differ.
  std::map<std::string, std::vector<std::string>> got;  // name -> Zoho queries, in order
  std::vector<std::string> transfers;                    // vtiger's transfers, all streams
  for (const auto& s : SyntheticStreams()) {
    Stream stream = Parse(Wire(s.text), {}, rng);
    // Each stream is played on its own with new feeds, since Play() creates them, so an earlier
    // stream cannot lend a number or an open call to the next.
    Replayed run = Play(stream);
    for (const auto& [id, reqs] : run.vtiger) {
      for (const auto& r : reqs) {
        // The transfers are gathered from vtiger's side in the form "7.1 1003", the call and the
        // number it was sent to. They go into one list for all streams, so a transfer told where
        // none was completed, as in 31.1, would show up as an extra entry.
        if (r.params.at("event") == "call_transfer") transfers.push_back(id + " " + r.params.at("transferred_number"));
      }
    }
    // The calls of one stream come in the order of their ids, not of time: all lines of 7.1 stand
    // before those of 7.3, although the consultation ends first. The expected lists are written in
    // the same order.
    for (const auto& [id, reqs] : run.zoho) {
      // vtiger's start and connect carry the pairs of Zoho's ringing and answered.
      auto pairs = [](const std::vector<Request>& rs, const char* key, std::initializer_list<const char*> steps) {
        // Reduces a call's requests to texts such as "ringing 1001>1002", keeping those whose step
        // is one of `steps` and passing over finals, transfers and recordings. `key` names the
        // parameter that holds the step, "state" for Zoho and "event" for vtiger.
        std::vector<std::string> v;
        for (const auto& r : rs) {
          for (const char* st : steps) {
            // "from" and "to" are fetched with at(), which throws if one of them is absent, so a
            // start or connect without both numbers cannot slip through here.
            if (r.params.at(key) == st) v.push_back(std::string(st) + " " + r.params.at("from") + ">" + r.params.at("to"));
          }
        }
        return v;
      };
      auto zo = pairs(reqs, "state", {"ringing", "answered"});
      // operator[] makes an empty entry when vtiger knows nothing of the call; the comparison then
      // fails, as Zoho's list has at least its ringing.
      auto vt = pairs(run.vtiger[id], "event", {"call_initiated", "call_connected"});
      // "call_initiated" and "call_connected" are both 14 characters long, so substr(14) leaves
      // the blank and the two numbers in either case: "call_connected 1001>1003" becomes "answered
      // 1001>1003".
      for (auto& p : vt) p = p.starts_with("call_initiated") ? "ringing" + p.substr(14) : "answered" + p.substr(14);
      // Compares numbers and order at once. The two CRMs must name the same pair at the start and
      // the same pair at the answer, even where the two pairs differ, as after a pickup.
      EXPECT_EQ(vt, zo) << s.name << ": " << id;
      for (const auto& r : reqs) {
        // An ended call's duration shows a final that came too early (the call cut short).
        std::string duration = r.params.count("duration") ? " " + r.params.at("duration") + "s" : "";
        // Duration and status are added only where a request has them, which gives lines such as
        // "9.1 ended 1003>1002 5s" and "48.1 unattended 1001>5551234 noanswer".
        if (r.params.count("status")) duration += " " + r.params.at("status");
        // The final repeats the pair, so a number that changed after the answer would be seen.
        // Calls that reached only a voicemail box or a prompt appear as missed and without a
        // duration: 5.1 and 47.1 end in voicemail, and in 56.1 phone 1003 takes the follow-me leg
        // but hangs up at the prompt.
        got[s.name].push_back(id + " " + r.params.at("state") + " " + r.params.at("from") + ">" + r.params.at("to") +
                              duration);
      }
    }
  }
  // Durations are whole seconds with the fraction cut off. In 9.1 the caller is bridged at 102.0
  // and asks to hang up at 107.5, hence 5s. 44.1 runs from the caller's bridge at 1926.0 to
  // 1940.0, 14s; 1003's answer to its Local leg at 1923.0 would give 17s. A transferred call goes
  // on to its real end: 30.1 is bridged at 701.0 and lasts beyond 1002's hanging up at 707.0 until
  // 720.0, 19s.
  const std::map<std::string, std::vector<std::string>> want = {
      {"ring group, one phone busy, the other answers",
       {"9.1 ringing 1003>600", "9.1 answered 1003>1002", "9.1 ended 1003>1002 5s"}},
      {"call picked up by another phone",
       {"8.1 ringing 1001>1002", "8.1 answered 1001>1003", "8.1 ended 1001>1003 6s"}},
      {"attended transfer",
       {"7.1 ringing 1001>1002", "7.1 answered 1001>1002", "7.1 ended 1001>1002 11s", "7.3 ringing 1002>1003",
        "7.3 answered 1002>1003", "7.3 ended 1002>1003 2s"}},
      {"conference room", {"6.1 ringing 1001>800", "6.1 answered 1001>800", "6.1 ended 1001>800 9s"}},
      {"no answer, then voicemail", {"5.1 ringing 1001>1002", "5.1 missed 1001>1002"}},
      {"voicemail dialled directly", {"4.1 ringing 1001>81002", "4.1 missed 1001>81002"}},
      {"attended transfer by feature code, completed by hanging up",
       {"30.1 ringing 1001>1002", "30.1 answered 1001>1002", "30.1 ended 1001>1002 19s"}},
      {"attended transfer by feature code, target does not answer",
       {"31.1 ringing 1001>1002", "31.1 answered 1001>1002", "31.1 ended 1001>1002 30s"}},
      {"queue member through a Local channel",
       {"32.1 ringing 1001>600", "32.1 answered 1001>1002", "32.1 ended 1001>1002 11s"}},
      {"ring group nobody answers, Hangups before the DialEnds", {"33.1 ringing 1003>601", "33.1 missed 1003>601"}},
      {"originate of a Local channel nobody answers", {"34.1 ringing 9000>1001", "34.1 missed 9000>1001"}},
      {"blind transfer to a queue",
       {"36.1 ringing 1001>1002", "36.1 answered 1001>1002", "36.1 ended 1001>1002 15s"}},
      {"caller gives up during early media through a Local channel",
       {"38.1 ringing 1001>1002", "38.1 missed 1001>1002"}},
      {"ring group picked up by masquerade",
       {"37.1 ringing 1003>600", "37.1 answered 1003>1004", "37.1 ended 1003>1004 7s"}},
      // Built from Asterisk's source.
      {"directed pickup of a trunk call",
       {"40.1 ringing 5551230000>1002", "40.1 answered 5551230000>1003", "40.1 ended 5551230000>1003 7s"}},
      {"parked by the callee, timed out, rings back the parker",
       {"42.1 ringing 1001>1002", "42.1 answered 1001>1002", "42.1 ended 1001>1002 24s"}},
      {"302 redirect to another phone",
       {"43.1 ringing 1001>1002", "43.1 answered 1001>1002", "43.1 ended 1001>1002 9s"}},
      {"follow-me, the second number answers",
       {"44.1 ringing 1001>1002", "44.1 answered 1001>1003", "44.1 ended 1001>1003 14s"}},
      {"follow-me, the number answers and declines", {"56.1 ringing 1001>1002", "56.1 missed 1001>1002"}},
      {"ringall queue, two members race",
       {"45.1 ringing 1001>600", "45.1 answered 1001>1003", "45.1 ended 1001>1003 9s"}},
      {"conference, three callers join and leave in another order",
       {"46.1 ringing 1001>800", "46.1 answered 1001>800", "46.1 ended 1001>800 10s", "46.2 ringing 1002>800",
        "46.2 answered 1002>800", "46.2 ended 1002>800 3s", "46.3 ringing 1003>800", "46.3 answered 1003>800",
        "46.3 ended 1003>800 5s"}},
      {"busy, then voicemail", {"47.1 ringing 1001>1002", "47.1 missed 1001>1002"}},
      {"trunk congestion", {"48.1 ringing 1001>5551234", "48.1 unattended 1001>5551234 noanswer"}},
      {"callee unreachable, nothing to ring", {"49.1 ringing 1001>1003", "49.1 missed 1001>1003"}},
      {"originate of a Local channel that then dials the number",
       {"50.1 ringing 1002>1001", "50.1 answered 1002>1001", "50.1 ended 1002>1001 13s"}},
      {"blind transfer made by the caller",
       {"51.1 ringing 1001>1002", "51.1 answered 1001>1002", "51.1 ended 1001>1002 16s"}},
      {"attended transfer made by the caller",
       {"52.1 ringing 1001>1002", "52.1 answered 1001>1002", "52.1 ended 1001>1002 19s", "52.3 ringing 1001>1003",
        "52.3 answered 1001>1003", "52.3 ended 1001>1003 3s"}},
      {"AMI Redirect of the callee to another number",
       {"53.1 ringing 1001>1002", "53.1 answered 1001>1002", "53.1 ended 1001>1002 17s"}},
      {"AMI Redirect of the caller to a queue",
       {"54.1 ringing 1001>1002", "54.1 answered 1001>1002", "54.1 ended 1001>1002 17s"}},
      {"ChanSpy with whisper on a call",
       {"55.1 ringing 1001>1002", "55.1 answered 1001>1002", "55.1 ended 1001>1002 9s"}},
  };
  // The answer names the phone that took the call: 8.1 rings for 1002 but is answered by 1003, who
  // picked it up, and a queue or ring group stands as 600 only until a member answers. A later
  // move does not change the pair: 53.1 still ends as 1001>1002 after 1002 was sent on to 1003.
  // For the trunk call the number is the one given to the trunk, 5551234, not the 95551234 that
  // was dialled.
  EXPECT_EQ(got, want);
  // A consultation that comes to nothing moves nothing. A call moved on (a transfer by
  // either party, an AMI Redirect, a 302) is moved to the number it was sent to (a queue, a
  // parking lot), not to each phone that number then rings; a Local Originate reaching its
  // number is no move.
  EXPECT_EQ(transfers, (std::vector<std::string>{"7.1 1003", "30.1 1003", "36.1 600", "42.1 700", "43.1 1003",
                                                 "51.1 1003", "52.1 1003", "53.1 1003", "54.1 600"}))
      << "only the completed transfers move a call on";
}

}  // namespace
