/*
 * Runs command lines through the parser and compares the chosen command, the flag values and the
 * usage errors, then looks for expected phrases in the help texts. Each line is split into words
 * and handed to cmd::ParseCommandLine, whose result holds global, web and service settings side by
 * side. Parsing returns its errors as text in the result, so one test can try many bad lines in a
 * row. The "given" fields matter as much as the values, because they tell a flag set to its
 * default from one that was left out.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/cmd.h"

namespace {

using cmd::Command;

// Splits on whitespace and knows no quoting, so a test line can't hold an argument with a space in
// it. An empty line gives no words at all, which is how the bare program call is tested.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Case {
  // The defaults describe a line without flags, so a row spells out just what differs: {"web",
  // Command::Web, ""} expects level 4, not given, and an empty config, not given.
  Case(std::string l, Command c, std::string e, int lv = 4, bool lg = false, std::string cf = "", bool cg = false)
      : line(std::move(l)), command(c), error_part(std::move(e)), level(lv), level_given(lg), config(std::move(cf)),
        config_given(cg) {}
  std::string line;
  Command command;
  std::string error_part;  // non-empty: a usage error holding this text
  int level;
  bool level_given;
  std::string config;
  bool config_given;
};

TEST(CommandLine, WebAndGlobalFlags) {
  // The rows pin these rules: one or two dashes are equal, three are an error; a value is cut at
  // the first '=', so --config=a=b.yaml yields "a=b.yaml"; a flag takes the next word even if it
  // starts with a dash; the last of repeated flags wins. Global flags belong before the command,
  // so "web -level 5" is refused.
  const Case cases[] = {
      {"", Command::Help, ""},
      {"-level 5", Command::Help, "", 5, true},
      {"web -config a.yaml", Command::Web, "", 4, false, "a.yaml", true},
      {"web --config a.yaml", Command::Web, "", 4, false, "a.yaml", true},
      {"web -config=a.yaml", Command::Web, "", 4, false, "a.yaml", true},
      {"web --config=a=b.yaml", Command::Web, "", 4, false, "a=b.yaml", true},
      {"web -c a.yaml", Command::Web, "", 4, false, "a.yaml", true},
      {"web --c=a.yaml", Command::Web, "", 4, false, "a.yaml", true},
      {"web -config=", Command::Web, "", 4, false, "", true},
      {"web -config -x.yaml", Command::Web, "", 4, false, "-x.yaml", true},
      {"web", Command::Web, "", 4, false, "", false},
      {"web -config a.yaml extra args", Command::Web, "", 4, false, "a.yaml", true},
      {"-level 5 web -c a.yaml", Command::Web, "", 5, true, "a.yaml", true},
      {"--level=0 web -c a.yaml", Command::Web, "", 0, true, "a.yaml", true},
      {"-level 4 web", Command::Web, "", 4, true},
      {"-level 3 -level 6 web", Command::Web, "", 6, true},
      {"web -level 5 -c a.yaml", Command::Help, "flag provided but not defined: -level"},
      {"web -reportCaller", Command::Help, "flag provided but not defined: -reportCaller"},
      {"-lev 5 web", Command::Help, "flag provided but not defined: -lev"},
      {"-level web", Command::Help, "level"},
      {"-level 9 web", Command::Help, "0 to 6"},
      {"web -config", Command::Help, "flag needs an argument: -config"},
      {"web ---config x", Command::Help, "bad flag syntax"},
      {"-release -reportCaller=false web", Command::Web, ""},
      {"-reportCaller=maybe web", Command::Help, "reportCaller"},
      {"serve", Command::Help, "No help topic for 'serve'"},
      {"--version", Command::Version, ""},
      {"-v", Command::Version, ""},
      {"-h", Command::Help, ""},
      {"help web", Command::Help, ""},
      {"web --help", Command::Help, ""},
  };
  for (const auto& c : cases) {
    auto cl = cmd::ParseCommandLine(Split(c.line));
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cl.command, c.command);
    // Rows with an error text stop after the message check, because their level and config columns
    // hold mere defaults. The command was compared before that, so a usage error must also fall
    // back to Help.
    if (c.error_part.empty()) {
      EXPECT_EQ(cl.usage_error, "");
    } else {
      EXPECT_NE(cl.usage_error.find(c.error_part), std::string::npos) << cl.usage_error;
      continue;
    }
    EXPECT_EQ(cl.global.level, c.level);
    EXPECT_EQ(cl.global.level_given, c.level_given);
    if (c.command == Command::Web) {
      EXPECT_EQ(cl.web.config, c.config);
      EXPECT_EQ(cl.web.config_given, c.config_given);
    }
  }
}

TEST(CommandLine, BooleansAndServiceFlags) {
  // Boolean flags don't take the next word as their value, otherwise -prompt would swallow
  // "service" and no command would be left.
  auto cl = cmd::ParseCommandLine(Split("-reportCaller --disableConsoleLog -release=true -prompt service"));
  EXPECT_EQ(cl.command, Command::Service);
  EXPECT_TRUE(cl.global.reportCaller && cl.global.disableConsoleLog && cl.global.release && cl.global.prompt);
  EXPECT_EQ(cl.service.action, "");
  EXPECT_FALSE(cl.service.config_given);
  EXPECT_EQ(cl.service.port, 8080);
  EXPECT_EQ(cl.service.host, "0.0.0.0");

  cl = cmd::ParseCommandLine(Split("service -a install --c /etc/v.yaml -p 9000 --host=127.0.0.1"));
  EXPECT_EQ(cl.usage_error, "");
  // The second parse must not inherit reportCaller from the first, so each call has to start from
  // fresh defaults.
  EXPECT_FALSE(cl.global.reportCaller);
  EXPECT_EQ(cl.service.action, "install");
  EXPECT_EQ(cl.service.config, "/etc/v.yaml");
  EXPECT_TRUE(cl.service.config_given);
  EXPECT_EQ(cl.service.port, 9000);
  EXPECT_EQ(cl.service.host, "127.0.0.1");

  cl = cmd::ParseCommandLine(Split("service -action=restart -port x"));
  EXPECT_NE(cl.usage_error, "");
  // An error inside a command's own flags names that command as the help topic, so the user can be
  // shown its help instead of the general one.
  EXPECT_EQ(cl.help_topic, "service");
}

TEST(CommandLine, HelpNamesEveryFlagAndCommand) {
  std::string app = cmd::HelpText("", "V1");
  for (const char* s : {"A PBX Manager Server", "V1", "./velmora web", "Run the program as a service", "-level value",
                        "log level 0(panic)-6(trace), default 4(info)", "-reportCaller", "if true report logger caller",
                        "-disableConsoleLog", "if true cancel console log", "-release", "-prompt",
                        "if ture, prompt will show"}) {
    EXPECT_NE(app.find(s), std::string::npos) << s;
  }
  std::string web = cmd::HelpText("web", "V1");
  EXPECT_NE(web.find("Run PBX Web Server"), std::string::npos);
  EXPECT_NE(web.find("-config value, -c value"), std::string::npos) << web;
  std::string service = cmd::HelpText("service", "V1");
  for (const char* s : {"VELMORA install/uninstall", "install/uninstall/start/stop", "配置文件路径", "默认绑定端口 8080",
                        "默认绑定地址 0.0.0.0", "-port value, -p value"}) {
    EXPECT_NE(service.find(s), std::string::npos) << s;
  }
}

}  // namespace
