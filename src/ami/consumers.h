// The steps the consumer chain (ami/chain.h) is made of, callable one by one: the
// extension-state updater, the Socket.IO fan-out, the CRM feeds.
#pragma once

#include <functional>
#include <string_view>

#include "ami/event.h"

namespace httpclient {
class Engine;
}

namespace ami {

class CallBook;
class ExtensionMirror;
class ZohoCalls;

// Sends one event (name, encoded JSON argument) to every Socket.IO client of the root
// namespace: the owner's Socket.IO server, or nothing where none runs.
using BroadcastFn = std::function<void(std::string_view event, std::string_view arg_json)>;

// Contacts and device states into the mirror, written at once.
void handleAMI(Event& event, ExtensionMirror& mirror);
// The fan-out of the event catalogue, with its do-not-disturb key.
void handleSocketIO(Event& event, const BroadcastFn& broadcast, ExtensionMirror& mirror);
// The CRM feeds send through `engine`, their owner's CRM request engine, and keep what
// they know of the calls in `calls`, the feed's own state (one per chain, message thread
// only).
void phoneCalls(Event& event, CallBook& calls, httpclient::Engine& engine);  // vtiger feed ("CRM_vtiger")
void callNotify(Event& event, ZohoCalls& calls, httpclient::Engine& engine);  // Zoho feed ("CRM_zoho")

}  // namespace ami
