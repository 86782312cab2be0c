// Command lines of the PBX's scripts and tools. Every request value enters a line only as
// one shell-quoted word; paths resolve under the PBX root.
#pragma once

#include <string>
#include <string_view>

namespace charpmslink::pbx {

std::string CheckDndMove(std::string_view src, std::string_view dst);
std::string CheckDndCheckout(std::string_view exten);
std::string SetWmsgMove(std::string_view src, bool on, std::string_view dst);
std::string SetWmsg(std::string_view exten, bool on);
std::string SetDnd(std::string_view exten, bool on);
// "" when the extension is not a single path component (nothing may be removed then).
std::string RemoveVoicemail(std::string_view exten);
std::string SetWakeupCalls();
std::string GenPjsipConf();
std::string AsteriskReload();

// Runs one command line of a step and waits for it: "" when it succeeded, otherwise a
// message naming the step ("/etc/scripts/setdnd.sh failed: exit status 1") for the PMS.
std::string RunStep(std::string_view step, const std::string& command_line);

}  // namespace charpmslink::pbx
