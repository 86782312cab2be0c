// The command line. Boost.Program_options converts and defaults the values and tells a
// given flag from a defaulted one; a scan of our own in front of it finds where the global
// flags end and the sub-command begins, maps aliases to their flag and refuses what the
// grammar does not allow (a global flag after the sub-command, an unknown flag, a flag
// without its value). Program_options alone would read flags anywhere on the line.
#include <boost/program_options.hpp>
#include <fmt/format.h>

#include <map>
#include <span>

#include "cmd/cmd.h"

namespace cmd {

namespace po = boost::program_options;

namespace {

enum class Kind { Int, Int64, Bool, Text };

struct FlagSpec {
  const char* name;
  const char* alias;  // "" when none
  Kind kind;
  const char* default_value;
  const char* usage;
};

const FlagSpec kGlobalFlags[] = {
    {"level", "", Kind::Int, "4", "log level 0(panic)-6(trace), default 4(info)"},
    {"reportCaller", "", Kind::Bool, "false", "if true report logger caller"},
    {"disableConsoleLog", "", Kind::Bool, "false", "if true cancel console log"},
    {"release", "", Kind::Bool, "false", "if true the HTTP server runs in release mode, otherwise in debug mode"},
    {"prompt", "", Kind::Bool, "false", "if ture, prompt will show"},
};

const FlagSpec kWebFlags[] = {
    {"config", "c", Kind::Text, "", "config file path"},
};

const FlagSpec kServiceFlags[] = {
    {"action", "a", Kind::Text, "", "install/uninstall/start/stop"},
    {"config", "c", Kind::Text, "", "配置文件路径"},
    {"port", "p", Kind::Int64, "8080", "默认绑定端口 8080"},
    {"host", "", Kind::Text, "0.0.0.0", "默认绑定地址 0.0.0.0"},
};

struct CommandSpec {
  const char* name;
  const char* usage;
  const char* description;
  std::span<const FlagSpec> flags;
};

const CommandSpec kCommands[] = {
    {"web", "./velmora web", "Run PBX Web Server", kWebFlags},
    {"service", "Run the program as a service", "VELMORA install/uninstall", kServiceFlags},
};

const CommandSpec* FindCommand(const std::string& name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

struct ScanResult {
  std::vector<std::string> tokens;  // "-name=value" per flag, aliases resolved
  std::size_t next = 0;             // index of the first argument that is not a flag
  bool help = false;
  bool version = false;
  std::string error;
};

// Reads flags from args[begin] up to the first argument that is not one.
ScanResult Scan(const std::vector<std::string>& args, std::size_t begin, std::span<const FlagSpec> specs,
                bool top_level) {
  ScanResult r;
  std::map<std::string, std::string> values;  // a repeated flag: the last one counts
  std::vector<std::string> order;
  std::size_t i = begin;
  for (; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (t == "--") {
      ++i;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    std::string body = t.substr(t[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.error = "bad flag syntax: " + t;
      return r;
    }
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? body.substr(eq + 1) : "";
    if (name == "help" || name == "h") {
      r.help = true;
      continue;
    }
    if (top_level && (name == "version" || name == "v")) {
      r.version = true;
      continue;
    }
    const FlagSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (name == s.name || (*s.alias && name == s.alias)) spec = &s;
    }
    if (!spec) {
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!has_value && spec->kind == Kind::Bool) {
      value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      value = args[++i];
    }
    if (!values.count(spec->name)) order.push_back(spec->name);
    values[spec->name] = value;
  }
  for (const auto& name : order) {
    // "-name=" is refused by the parser; an empty value goes as a word of its own.
    if (values[name].empty()) {
      r.tokens.insert(r.tokens.end(), {"-" + name, ""});
    } else {
      r.tokens.push_back("-" + name + "=" + values[name]);
    }
  }
  r.next = i;
  return r;
}

po::options_description Options(std::span<const FlagSpec> specs) {
  po::options_description desc;
  for (const auto& s : specs) {
    switch (s.kind) {
      case Kind::Int: desc.add_options()(s.name, po::value<int>()->default_value(std::stoi(s.default_value)), s.usage); break;
      case Kind::Int64:
        desc.add_options()(s.name, po::value<std::int64_t>()->default_value(std::stoll(s.default_value)), s.usage);
        break;
      case Kind::Bool: desc.add_options()(s.name, po::value<bool>()->default_value(false)->implicit_value(true), s.usage); break;
      case Kind::Text: desc.add_options()(s.name, po::value<std::string>()->default_value(s.default_value), s.usage); break;
    }
  }
  return desc;
}

// Converts the scanned flags; false with *error set when a value does not convert.
bool Convert(const std::vector<std::string>& tokens, std::span<const FlagSpec> specs, po::variables_map* vm,
             std::string* error) {
  try {
    // One or two hyphens both name a long flag; single letters are aliases, which the scan
    // has already replaced by the flag's name.
    auto style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                 po::command_line_style::long_allow_next | po::command_line_style::allow_long_disguise;
    // The parsed options point into the description, so it must outlive the store.
    const po::options_description desc = Options(specs);
    auto parsed = po::command_line_parser(tokens).options(desc).style(style).run();
    po::store(parsed, *vm);
    po::notify(*vm);
    return true;
  } catch (const po::error& e) {
    *error = e.what();
    return false;
  }
}

std::string FlagLine(const FlagSpec& s) {
  std::string names = fmt::format("-{}{}", s.name, s.kind == Kind::Bool ? "" : " value");
  if (*s.alias) names += fmt::format(", -{}{}", s.alias, s.kind == Kind::Bool ? "" : " value");
  std::string def = *s.default_value && std::string(s.default_value) != "false"
                        ? fmt::format(" (default: {})", s.kind == Kind::Text ? fmt::format("\"{}\"", s.default_value)
                                                                             : std::string(s.default_value))
                        : "";
  return fmt::format("   {:<26} {}{}\n", names, s.usage, def);
}

}  // namespace

std::string HelpText(const std::string& topic, const std::string& version) {
  if (const CommandSpec* c = FindCommand(topic)) {
    std::string out = fmt::format("NAME:\n   velmora {} - {}\n\nUSAGE:\n   velmora {} [command options]\n\n", c->name,
                                  c->usage, c->name);
    out += fmt::format("DESCRIPTION:\n   {}\n\nOPTIONS:\n", c->description);
    for (const auto& s : c->flags) out += FlagLine(s);
    out += fmt::format("   {:<26} {}\n", "-help, -h", "show help");
    return out;
  }
  std::string out = "NAME:\n   velmora - A PBX Manager Server\n\n";
  out += "USAGE:\n   velmora [global options] command [command options]\n\n";
  out += fmt::format("VERSION:\n   {}\n\nCOMMANDS:\n", version);
  for (const auto& c : kCommands) out += fmt::format("   {:<10} {}\n", c.name, c.usage);
  out += fmt::format("   {:<10} {}\n", "help, h", "Shows a list of commands or help for one command");
  out += "\nGLOBAL OPTIONS:\n";
  for (const auto& s : kGlobalFlags) out += FlagLine(s);
  out += fmt::format("   {:<26} {}\n", "-help, -h", "show help");
  out += fmt::format("   {:<26} {}\n", "-version, -v", "print the version");
  return out;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  auto global = Scan(args, 0, kGlobalFlags, true);
  po::variables_map gvm;
  if (global.error.empty()) Convert(global.tokens, kGlobalFlags, &gvm, &global.error);
  if (!global.error.empty()) {
    cl.usage_error = global.error;
    return cl;
  }
  cl.global.level = gvm["level"].as<int>();
  cl.global.level_given = !gvm["level"].defaulted();
  cl.global.reportCaller = gvm["reportCaller"].as<bool>();
  cl.global.disableConsoleLog = gvm["disableConsoleLog"].as<bool>();
  cl.global.release = gvm["release"].as<bool>();
  cl.global.prompt = gvm["prompt"].as<bool>();
  if (cl.global.level < 0 || cl.global.level > 6) {
    cl.usage_error = fmt::format("invalid value \"{}\" for flag -level: not a level from 0 to 6", cl.global.level);
    return cl;
  }
  if (global.help) return cl;
  if (global.version) {
    cl.command = Command::Version;
    return cl;
  }
  if (global.next >= args.size()) return cl;

  const std::string& name = args[global.next];
  if (name == "help" || name == "h") {
    if (global.next + 1 < args.size()) cl.help_topic = args[global.next + 1];
    if (!cl.help_topic.empty() && !FindCommand(cl.help_topic)) {
      cl.usage_error = "No help topic for '" + cl.help_topic + "'";
      cl.help_topic.clear();
    }
    return cl;
  }
  const CommandSpec* command = FindCommand(name);
  if (!command) {
    cl.usage_error = "No help topic for '" + name + "'";
    return cl;
  }
  cl.help_topic = command->name;
  auto own = Scan(args, global.next + 1, command->flags, false);
  po::variables_map vm;
  if (own.error.empty()) Convert(own.tokens, command->flags, &vm, &own.error);
  if (!own.error.empty()) {
    cl.usage_error = own.error;
    return cl;
  }
  if (own.help) return cl;
  if (command == &kCommands[0]) {
    cl.command = Command::Web;
    cl.web.config = vm["config"].as<std::string>();
    cl.web.config_given = !vm["config"].defaulted();
  } else {
    cl.command = Command::Service;
    cl.service.action = vm["action"].as<std::string>();
    cl.service.config = vm["config"].as<std::string>();
    cl.service.config_given = !vm["config"].defaulted();
    cl.service.port = vm["port"].as<std::int64_t>();
    cl.service.host = vm["host"].as<std::string>();
  }
  return cl;
}

}  // namespace cmd
