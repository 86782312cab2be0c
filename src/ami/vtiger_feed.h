// The vtiger call feed (api type "CRM_vtiger") and the trace helpers both CRM feeds share.
// `phoneCalls` runs on the AMI message thread; it turns call events into GET callbacks of
// vtiger's PhoneCalls module and queues them on the feed engine, never waiting for vtiger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ami/call_story.h"
#include "ami/event.h"

namespace httpclient {
class Engine;
}

namespace ami {

// The destination number of a channel name: the second "/"-separated piece, cut at its
// first "-" ("PJSIP/1001-0000002a" gives "1001"); empty without a "/".
std::string callDest(std::string_view channel);

// Appends the trace block both feeds write first: the separator line, "event[] = map[...]"
// with the names sorted, "event = ", "AMIPushUrl = ", "Channel = " and, when there is a
// channel, "callDest = ". Each line ends in "\n".
void feedEventTrace(const Event& event, std::string* out);

// The id both feeds send for a call: its Linkedid, or for events that carry none (Cdr) the
// unique id of the channel that started the call.
std::string feedCallId(const Event& event);

// The vtiger callback addresses one event gives under the base address `vtigerUrl`, in the
// order they go out (a forwarding seen before any DialBegin first announces the call; a
// channel that moves to another call can end the one it left); empty when the event gives
// none. `calls` keeps the story of each call (call_story.h); `keys` (optional) receives,
// for each address, the call id it is ordered under.
std::vector<std::string> vtigerCallbacks(const Event& event, const std::string& vtigerUrl, CallBook& calls,
                                         std::vector<std::string>* keys = nullptr);

// The callbacks of steps the book made outside any event (CallBook::SessionRestart).
std::vector<std::string> vtigerStepCallbacks(const CallBook::Outcome& steps, const std::string& vtigerUrl,
                                             std::vector<std::string>* keys = nullptr);

// A new AMI session began (called on the message thread before its first event): the
// feed ends the calls the lost session cut, each with its one final request. `calls` is
// the feed's book, the one its phoneCalls keeps.
void vtigerSessionStart(CallBook& calls, httpclient::Engine& engine);

}  // namespace ami
