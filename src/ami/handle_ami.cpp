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
    out += name + ":" + value;
  }
  return out + "]";
}

void handleContactStatus(const Event& event) {
  const std::string& exten = event.Get("EndpointName");
  const std::string& uri = event.Get("URI");
  std::string roundtrip = event.Get("RoundtripUsec");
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
  const std::string& name = event.Get("Event");
  if (name == "ContactStatus") {
    handleContactStatus(event);
  } else if (name == "ExtensionStatus") {
    redis::ExtensionSetStatus({event.Get("Event"), event.Get("Exten"), event.Get("Context"), event.Get("Hint"),
                               event.Get("Status"), event.Get("StatusText")});
  }
}

}  // namespace ami
