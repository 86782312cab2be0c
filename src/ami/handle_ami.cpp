// The extension-state updater: keeps registration contacts and device states in the
// extension state cache current from "ContactStatus" and "ExtensionStatus" events.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "ami/consumers.h"
#include "logging/logging.h"
#include "storage/redis/redis.h"

namespace ami {

namespace {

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

void handleContactStatus(const Event& event) {
  std::string exten(event.Get("EndpointName"));
  std::string uri(event.Get("URI"));
  std::string roundtrip(event.Get("RoundtripUsec"));
  if (roundtrip.empty()) roundtrip = "1000";
  auto at = uri.find('@');
  if (at == std::string::npos) {
    logging::NewLogger().Debug(
        fmt::format("split URI by @ error URI: {} event:{}", uri, DescribeEvent(event)));
    return;
  }
  // The host part runs to the next "@" (further pieces are ignored) and loses its port.
  std::string host = uri.substr(at + 1, uri.find('@', at + 1) - (at + 1));
  std::string addr = host.substr(0, host.find(':'));
  if (event.Get("ContactStatus") == "Removed") {
    redis::ExtensionDel(exten, uri, addr, roundtrip);
  } else {
    redis::ExtensionSet(exten, uri, addr, roundtrip);
  }
}

}  // namespace

void handleAMI(Event& event) {
  std::string_view name = event.Get("Event");
  if (name == "ContactStatus") {
    handleContactStatus(event);
  } else if (name == "ExtensionStatus") {
    redis::ExtensionSetStatus({std::string(name), std::string(event.Get("Exten")), std::string(event.Get("Context")),
                               std::string(event.Get("Hint")), std::string(event.Get("Status")),
                               std::string(event.Get("StatusText"))});
  }
}

}  // namespace ami
