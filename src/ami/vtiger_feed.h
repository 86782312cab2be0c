// The vtiger call feed (api type "CRM_vtiger") and the trace helpers both CRM feeds share.
// `phoneCalls` runs on the AMI message thread; it turns call events into GET callbacks of
// vtiger's PhoneCalls module and queues them on the feed engine, never waiting for vtiger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ami/call_story.h"
#include "ami/event.h"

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
// order they go out (a forwarding seen before any DialBegin first announces the call);
// empty when the event gives none. `calls` keeps the story of each call (call_story.h);
// `key` (optional) receives the call id the requests are ordered under.
std::vector<std::string> vtigerCallbacks(const Event& event, const std::string& vtigerUrl, CallBook& calls,
                                         std::string* key = nullptr);

// The feed's one book of calls, used by phoneCalls.
CallBook& vtigerCalls();

}  // namespace ami
