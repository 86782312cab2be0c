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
class ZohoCalls;

// Sends one event (name, encoded JSON argument) to every Socket.IO client of the root
// namespace: the owner's Socket.IO server, or nothing where none runs.
using BroadcastFn = std::function<void(std::string_view event, std::string_view arg_json)>;

void handleAMI(Event& event);        // contacts and device states into Redis, written at once

// extension_state::ForEvent and ForDnd (ami/extension_state.h) under the consumers' names.
std::function<void()> ExtensionStateWrite(const Event& event);
std::function<void()> DndWrite(const Event& event);
void handleSocketIO(Event& event, const BroadcastFn& broadcast);  // fan-out of the event catalogue
// The CRM feeds send through `engine`, their owner's CRM request engine, and keep what
// they know of the calls in `calls`, the feed's own state (one per chain, message thread
// only).
void phoneCalls(Event& event, CallBook& calls, httpclient::Engine& engine);  // vtiger feed ("CRM_vtiger")
void callNotify(Event& event, ZohoCalls& calls, httpclient::Engine& engine);  // Zoho feed ("CRM_zoho")

}  // namespace ami
