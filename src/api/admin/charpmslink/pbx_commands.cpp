#include "api/admin/charpmslink/pbx_commands.h"

#include "utils/cmd.h"
#include "utils/paths.h"
#include "utils/shell.h"

namespace charpmslink::pbx {

namespace {
// The root prefix comes from the environment and may hold any byte, so the path is a
// quoted word as well.
std::string Tool(std::string_view logical) { return utils::ShellQuote(utils::PbxPath(logical)); }
std::string Word(std::string_view value) { return utils::ShellQuote(value); }
}  // namespace

std::string CheckDndMove(std::string_view src, std::string_view dst) {
  return Tool("/etc/scripts/check_dnd_pms.sh") + " MOVE " + Word(src) + " " + Word(dst);
}

std::string CheckDndCheckout(std::string_view exten) {
  return Tool("/etc/scripts/check_dnd_pms.sh") + " CHKO " + Word(exten);
}

std::string SetWmsgMove(std::string_view src, bool on, std::string_view dst) {
  return Tool("/etc/scripts/setwmsg_pms.sh") + " move " + Word(src) + (on ? " on " : " off ") + Word(dst);
}

std::string SetWmsg(std::string_view exten, bool on) {
  return Tool("/etc/scripts/setwmsg_pms.sh") + " set " + Word(exten) + (on ? " on" : " off");
}

std::string SetDnd(std::string_view exten, bool on) {
  return Tool("/etc/scripts/setdnd.sh") + " " + Word(exten) + (on ? " on" : " off");
}

std::string RemoveVoicemail(std::string_view exten) {
  // Quoting keeps the shell out, but "rm -rf" would still follow ".." or a "/" out of the
  // mailbox directory.
  if (exten.empty() || exten == "." || exten == ".." || exten.find('/') != std::string_view::npos ||
      exten.find('\0') != std::string_view::npos)
    return "";
  return "rm -rf " + utils::ShellQuote(utils::PbxPath("/var/spool/asterisk/voicemail/default/") + std::string(exten));
}

std::string SetWakeupCalls() { return Tool("/etc/scripts/set_wakeup_call_pms.sh"); }

std::string GenPjsipConf() { return Tool("/etc/scripts/gen_pjsip_conf") + " pjsip"; }

std::string AsteriskReload() { return Tool("/usr/sbin/asterisk") + " -rx \"core reload\""; }

std::string RunStep(std::string_view step, const std::string& command_line) {
  utils::CmdResult res = utils::RunCmd(command_line);
  if (res.error.empty()) return "";
  return std::string(step) + " failed: " + res.error;
}

}  // namespace charpmslink::pbx
