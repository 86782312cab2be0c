// The extension state cache: contacts, device states and DND flags of the extensions,
// mirrored into Redis for other programs on the PBX. Every function works on the one
// process-wide client, is safe from any thread and reports no error to its caller. The
// Extension* functions are the storage of the mirror's owner (ami/extension_state.h);
// nothing else calls them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace redis {

struct ExtensionStatus {
  std::string Event;
  std::string Exten;
  std::string Context;
  std::string Hint;
  std::string Status;
  std::string StatusText;
};

void CreateRedisInstance();
void ExtensionClean();
void ExtensionSet(const std::string& exten, const std::string& uri, const std::string& addr,
                  const std::string& roundtrip);
void ExtensionDel(const std::string& exten, const std::string& uri, const std::string& addr,
                  const std::string& roundtrip);
void ExtensionSetStatus(const ExtensionStatus& status);
void ExtensionDNDSet(const std::string& exten, const std::string& value);
void ExtensionDNDDel(const std::string& exten);

}  // namespace redis

namespace redis {

// One connection to Redis (database 0, AUTH with the secret when it is not empty), shared
// by every thread behind one lock, redialled after a failure.
class Client;
struct ClientDeleter {
  void operator()(Client* client) const;
};
using ClientPtr = std::unique_ptr<Client, ClientDeleter>;

// A client for host:port, after one PING; *err tells why the PING failed (the client is
// still returned, and dials again on its next command), or why none could be made (nullptr).
ClientPtr Open(const std::string& host, const std::string& port, const std::string& secret, std::string* err);
// Open with the server configuration; a failed PING is logged and fails the start.
ClientPtr OpenFromConfig();
// The client every function here works on, owned by the caller (the application);
// nullptr clears it.
void Install(Client* client);

// Replaces the client every function here works on by one of its own for host:port and
// sends PING. Returns the error text, empty on success. For tests; CreateRedisInstance
// does the same with the server configuration.
std::string Connect(const std::string& host, const std::string& port, const std::string& secret);

// Wake-up results waiting for the PMS's next collection: one JSON text each, in the list
// "velmora-pms-wakeup-results". Kept in Redis, not in the PBX's tables, whose schema is the
// PBX's. Each returns the error text, empty on success.
std::string WakeupResultPush(const std::string& json);
std::string WakeupResults(std::vector<std::string>* out);
std::string WakeupResultRemove(const std::string& json);

// The last wake-up result of each room, for the front-desk panel, which shows it after the
// PMS's copy above has been delivered and removed: one JSON text {"result","time"} per room
// under "velmora-panel-wakeup-<room>". These and the list above are every key of wake-up
// results; nothing outside this module names them. WakeupLast answers one text per room,
// "" where none is kept. Each returns the error text, empty on success.
std::string WakeupLastSet(const std::string& room, const std::string& json);
std::string WakeupLast(const std::vector<std::string>& rooms, std::vector<std::string>* out);

// Sends PING over the process-wide client (reconnecting if its link was lost). Returns the
// error text, empty when Redis answered. For the health check.
std::string Ping();

// The JSON text stored under "extension-status-<Exten>": keys event, extension, context,
// hint, status, statusText in this order; "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string EncodeExtensionStatus(const ExtensionStatus& status);

}  // namespace redis

namespace redis {

// Plain reads and writes for the readers of the mirror (the front-desk panel). GetValues
// answers one MGET: out holds one text per key, "" for a missing key or one that is not a
// string. Each returns the error text, empty on success.
std::string GetValues(const std::vector<std::string>& keys, std::vector<std::string>* out);
std::string SetValue(const std::string& key, const std::string& value);

}  // namespace redis
