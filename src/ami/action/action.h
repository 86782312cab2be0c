// The AMI actions of the start-up state sync, each a small wrapper around one send through
// `ami` (the client whose login the sync follows). They may be called from any thread but
// the AMI message thread.
#pragma once

#include <string>
#include <vector>

#include "ami/client.h"
#include "storage/redis/redis.h"

namespace action {

// One "ContactList" item of PJSIPShowContacts.
struct ContactList {
  std::string Event;
  std::string ObjectName;  // begins with the extension: "1001;@hash" or "1001/sip:..."
  std::string ViaAddr;
  std::string Uri;
  std::string RoundtripUsec;
};

// JSON object with the five field names as keys.
std::string ToString(const ContactList& contact);

// Asterisk's database value of family/key. A "Success" answer without a DBGetResponse event
// gives "" and no error; any other answer gives an error whose text is its Message.
std::string DBGet(ami::ActionSender& actions, const std::string& family, const std::string& key, std::string* err);

// Device states of every hint, one record per PJSIP device named before the hint's ",".
std::vector<redis::ExtensionStatus> ExtensionStateList(ami::ActionSender& actions, std::string* err);

// Registered contacts of every endpoint, in the order Asterisk lists them.
std::vector<ContactList> PJSIPShowContacts(ami::ActionSender& actions, std::string* err);

}  // namespace action
