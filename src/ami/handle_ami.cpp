// The extension-state updater and the extension mirror's one writer (ami/extension_state.h):
// keeps registration contacts, device states and DND flags current from "ContactStatus",
// "ExtensionStatus" and (normalised) "SetDND" events. Each event yields at most one write,
// built on the message thread from the event's values and run where the caller chooses (the
// chain queues it).
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "ami/consumers.h"
#include "ami/extension_state.h"
#include "ami/model/events.h"
#include "logging/logging.h"
#include "storage/redis/redis.h"

namespace ami {

namespace {

// Headers appear in the order Headers() yields them, as in "map[Event:ContactStatus URI:sip:201]";
// values are not escaped.
std::string DescribeEvent(const Event& event) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : event.Headers()) {
    if (!first) out += ' ';
    first = false;
    out.append(name);
    out += ':';
    out.append(value);
  }
  return out + "]";
}

}  // namespace

// The closures own copies of the values, since they may run after the event is gone. They capture
// the Redis client by reference, so the client must outlive every queued write.
std::function<void()> ExtensionMirror::ContactWrite(const Event& event) {
  std::string exten(event.Get("EndpointName"));
  std::string uri(event.Get("URI"));
  std::string roundtrip(event.Get("RoundtripUsec"));
  // Filled in before the branch below, so the delete and the set both receive a non-empty value.
  if (roundtrip.empty()) roundtrip = "1000";
  auto at = uri.find('@');
  if (at == std::string::npos) {
    logging::NewLogger().Debug(
        fmt::format("split URI by @ error URI: {} event:{}", uri, DescribeEvent(event)));
    // Becomes an empty std::function, which callers must test before calling.
    return nullptr;
  }
  // The host part runs to the next "@" (further pieces are ignored) and loses its port.
  std::string host = uri.substr(at + 1, uri.find('@', at + 1) - (at + 1));
  std::string addr = host.substr(0, host.find(':'));
  auto& client = redis_;
  // Only the exact status "Removed" deletes; any other value, even an empty one, stores the
  // contact.
  if (event.Get("ContactStatus") == "Removed") {
    return [&client, exten = std::move(exten), uri = std::move(uri), addr = std::move(addr),
            roundtrip = std::move(roundtrip)] { redis::ExtensionDel(client, exten, uri, addr, roundtrip); };
  }
  return [&client, exten = std::move(exten), uri = std::move(uri), addr = std::move(addr),
          roundtrip = std::move(roundtrip)] { redis::ExtensionSet(client, exten, uri, addr, roundtrip); };
}

// Both headers must say "SetDND", so the event has to be normalised first and an event that merely
// bears the name writes nothing.
std::function<void()> ExtensionMirror::ForDnd(const Event& event) {
  if (event.Get("Event") != "SetDND" || event.Get("UserEvent") != "SetDND") return nullptr;
  auto record = model::Decode<model::SetDND>(event);
  std::string exten = std::move(record.Exten);
  // Without an extension there is no key to switch; the push still tells the clients.
  if (exten.empty()) return nullptr;
  auto& client = redis_;
  // Only "1" turns DND on. Any other value, including an empty one, removes the key, which Read
  // then reports as off.
  if (record.DNDStatus == "1")
    return [&client, exten = std::move(exten)] { redis::ExtensionDNDSet(client, exten, "yes"); };
  return [&client, exten = std::move(exten)] { redis::ExtensionDNDDel(client, exten); };
}

std::function<void()> ExtensionMirror::ForEvent(const Event& event) {
  std::string_view name = event.Get("Event");
  if (name == "ContactStatus") return ContactWrite(event);
  if (name == "ExtensionStatus") {
    // The initialisers are positional and must follow the member order of redis::ExtensionStatus.
    // Each view is copied into a string because the write may outlive the event.
    redis::ExtensionStatus status{std::string(name), std::string(event.Get("Exten")), std::string(event.Get("Context")),
                                  std::string(event.Get("Hint")), std::string(event.Get("Status")),
                                  std::string(event.Get("StatusText"))};
    return [&client = redis_, status = std::move(status)] { redis::ExtensionSetStatus(client, status); };
  }
  if (name == "SetDND") return ForDnd(event);
  return nullptr;
}

// Must come before the Set calls of a sync, or it would remove what they stored.
void ExtensionMirror::Clear() { redis::ExtensionClean(redis_); }

void ExtensionMirror::SetContact(const std::string& exten, const std::string& uri, const std::string& addr,
                                 const std::string& roundtrip) {
  redis::ExtensionSet(redis_, exten, uri, addr, roundtrip);
}

// The value is handed on unchanged, but Read treats only "yes" as on.
void ExtensionMirror::SetDnd(const std::string& exten, const std::string& value) {
  redis::ExtensionDNDSet(redis_, exten, value);
}

void ExtensionMirror::SetStatus(const redis::ExtensionStatus& status) { redis::ExtensionSetStatus(redis_, status); }

// Each extension takes two neighbouring keys, status at 2i and DND at 2i + 1: for {"201", "202"}
// the DND value of "202" is at index 3. The loops must keep the same layout, and the key prefixes
// must match those the writers use.
std::string ExtensionMirror::Read(const std::vector<std::string>& extensions, std::vector<Room>* out) {
  std::vector<std::string> keys;
  keys.reserve(extensions.size() * 2);
  for (const auto& exten : extensions) {
    keys.push_back("extension-status-" + exten);
    keys.push_back("extension-dnd-" + exten);
  }
  std::vector<std::string> values;
  // Sized and reset before the fetch, so on an error the caller still finds one default Room per
  // extension and no stale data.
  out->assign(extensions.size(), Room{});
  if (auto err = redis::GetValues(redis_, keys, &values); !err.empty()) return err;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    (*out)[i].status_json = std::move(values[i * 2]);
    (*out)[i].dnd = values[i * 2 + 1] == "yes";
  }
  return "";
}

// Runs the write at once on the calling thread. ForEvent would also answer "SetDND", so the name
// test keeps DND out of this path; fanoutEvent with a mirror writes that key.
void handleAMI(Event& event, ExtensionMirror& mirror) {
  std::string_view name = event.Get("Event");
  if (name != "ContactStatus" && name != "ExtensionStatus") return;
  if (auto write = mirror.ForEvent(event)) write();
}

}  // namespace ami
