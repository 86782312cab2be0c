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

// Runs the wake-up script on a thread of its own; nobody waits for it.
void StartWakeupScript();

}  // namespace charpmslink::pbx
