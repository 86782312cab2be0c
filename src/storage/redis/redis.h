// The PBX's Redis: one client, made at start by its owner (the application; tests make
// their own) and handed to the modules that own a family of keys. Every function here
// works on the client it is given, is safe from any thread, and either reports no error
// (the extension mirror's writes, a best-effort mirror) or returns the error text.
//
// Each key family has one module that writes it; the functions of a family are that
// module's storage and nothing else calls them (docs/architecture.md has the table):
//   - the extension mirror (contacts, states, DND): ami::ExtensionMirror
//     (ami/extension_state.h);
//   - wake-up results, both shapes: charpmslink::WakeupResults (charpmslink/wakeup_results.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// Sends PING (reconnecting if the link was lost). Returns the error text, empty when Redis
// answered. For the health check.
std::string Ping(Client& client);

// Plain reads and writes. GetValues answers one MGET: out holds one text per key, "" for a
// missing key or one that is not a string. Each returns the error text, empty on success.
std::string GetValues(Client& client, const std::vector<std::string>& keys, std::vector<std::string>* out);
std::string SetValue(Client& client, const std::string& key, const std::string& value);

// --- the extension mirror's storage ------------------------------------------------------

struct ExtensionStatus {
  std::string Event;
  std::string Exten;
  std::string Context;
  std::string Hint;
  std::string Status;
  std::string StatusText;
};

void ExtensionClean(Client& client);
void ExtensionSet(Client& client, const std::string& exten, const std::string& uri, const std::string& addr,
                  const std::string& roundtrip);
void ExtensionDel(Client& client, const std::string& exten, const std::string& uri, const std::string& addr,
                  const std::string& roundtrip);
void ExtensionSetStatus(Client& client, const ExtensionStatus& status);
void ExtensionDNDSet(Client& client, const std::string& exten, const std::string& value);
void ExtensionDNDDel(Client& client, const std::string& exten);

// The JSON text stored under "extension-status-<Exten>": keys event, extension, context,
// hint, status, statusText in this order; "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string EncodeExtensionStatus(const ExtensionStatus& status);

// --- the wake-up results' storage --------------------------------------------------------

// Wake-up results waiting for the PMS's next collection: one JSON text each, in the list
// "velmora-pms-wakeup-results". Kept in Redis, not in the PBX's tables, whose schema is the
// PBX's. Each returns the error text, empty on success.
std::string WakeupResultPush(Client& client, const std::string& json);
std::string WakeupResults(Client& client, std::vector<std::string>* out);
std::string WakeupResultRemove(Client& client, const std::string& json);

// The last wake-up result of each room: one JSON text {"result","time"} per room under
// "velmora-panel-wakeup-<room>". These and the list above are every key of wake-up
// results. WakeupLast answers one text per room, "" where none is kept. Each returns the
// error text, empty on success.
std::string WakeupLastSet(Client& client, const std::string& room, const std::string& json);
std::string WakeupLast(Client& client, const std::vector<std::string>& rooms, std::vector<std::string>* out);

}  // namespace redis
