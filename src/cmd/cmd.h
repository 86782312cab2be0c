// The entry of the process: the command line (global flags before the sub-command, the
// sub-commands `web` and `service` with their own flags), the web command and the service
// wrapper around systemd.
//
// Flags take one or two leading hyphens, "-flag value" or "-flag=value"; an alias is a
// second name of the same flag. Global flags are only recognised before the sub-command:
// after it they are unknown flags of that command and a usage error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cmd {

struct GlobalFlags {
  int level = 4;
  bool level_given = false;  // given on the command line, not merely defaulted
  bool reportCaller = false;
  bool disableConsoleLog = false;
  bool release = false;
  bool prompt = false;
};

struct WebFlags {
  std::string config;
  bool config_given = false;
};

struct ServiceFlags {
  std::string action;
  std::string config;
  bool config_given = false;
  std::int64_t port = 8080;
  std::string host = "0.0.0.0";
};

enum class Command { Help, Version, Web, Service };

struct CommandLine {
  Command command = Command::Help;
  GlobalFlags global;
  WebFlags web;
  ServiceFlags service;
  // Help: "" for the application, or "web" / "service".
  std::string help_topic;
  // Non-empty when the parser refused the command line; help for help_topic follows it.
  std::string usage_error;
};

// Parses the arguments after the program name. Never throws.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The help text of the application ("") or of one command.
std::string HelpText(const std::string& topic, const std::string& version);

// What the web command reads: the global flags and the `config` flag of the command that
// runs it (web itself, or service when it runs the server under the service manager).
struct WebContext {
  GlobalFlags global;
  std::string config;
  bool config_given = false;
  std::string version;  // shown by /pbx/status and /metrics
};

// Exit statuses: 0 after a signal ended a normal run or a command did what it was asked;
// kUsageError for a command line the parser refuses or a required flag missing;
// kStartFailure when the server could not start or a service action failed.
inline constexpr int kUsageError = 2;
inline constexpr int kStartFailure = 1;

// The web command: configuration, logging, start-up sequence, signal wait. Returns the exit
// status: 0 after a signal, kUsageError without a config flag, kStartFailure when the
// server configuration could not be read, its webport is not a port, or a required service
// failed at start.
int RunWeb(const WebContext& ctx);

// The service command. Returns the exit status.
int RunService(const CommandLine& cl, const char* version);

// Parses the command line and runs the one command it names; returns the exit status.
int Main(int argc, char** argv, const char* version);

}  // namespace cmd
