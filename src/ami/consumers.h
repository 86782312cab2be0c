// The consumers of every AMI event, called in this order on the one message thread:
// bridge tracking, the extension-state updater, the Socket.IO fan-out, then the CRM feed
// chosen by the api type. Each runs to completion and must not wait on the network.
#pragma once

#include "ami/event.h"

namespace ami {

void handleAMIBridge(Event& event);  // bridge table and "CustomBridgeEvent"
void ClearBridge();                   // at every "Connect OK"
void handleAMI(Event& event);        // contacts and device states into Redis
void handleSocketIO(Event& event);   // fan-out of the event catalogue
void phoneCalls(Event& event);       // vtiger feed ("CRM_vtiger")
void callNotify(Event& event);       // Zoho feed ("CRM_zoho")

}  // namespace ami
