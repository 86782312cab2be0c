// The service command: installs, removes, starts and stops velmora as a systemd service,
// or runs the server in the foreground under the wrapper (Start, signal, Stop).
//
// The unit goes to /etc/systemd/system (under the PBX root) and runs this executable with
// "web --config <path>"; everything else is `systemctl`, found on PATH. Where the Debian
// package is installed its unit is the service: install and uninstall refuse to write or
// remove a unit of that name beside it.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "cmd/cmd.h"
#include "logging/logging.h"
#include "utils/cmd.h"
#include "utils/paths.h"
#include "utils/signal.h"

namespace cmd {

std::optional<std::string_view> EmbeddedFile(std::string_view name);

namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
// Where the Debian package puts its unit, velmora.service with the alias VELMORA.service
// (with and without the merged /usr).
constexpr const char* kPackagedUnits[] = {"/lib/systemd/system/velmora.service",
                                          "/usr/lib/systemd/system/velmora.service"};

// The packaged unit's path when the package is installed, else "".
std::string PackagedUnit() {
  for (const char* unit : kPackagedUnits) {
    if (utils::PathExists(utils::PbxPath(unit))) return unit;
  }
  return "";
}

struct ServiceDefinition {
  std::string name = "VELMORA";
  std::string display_name = "VELMORA";
  std::string description = "VELMORA as service.";
  std::vector<std::string> arguments;
};

// The service's implementation handed to the manager: runs the web command's steps with
// the service command's context.
class Program {
 public:
  explicit Program(WebContext ctx) : ctx_(std::move(ctx)) {}
  std::string Start() {
    thread_ = std::thread([this] { run(); });
    return "";
  }
  // The server stops on the same signal; this waits for its drain to end.
  std::string Stop() {
    if (thread_.joinable()) thread_.join();
    return "";
  }

 private:
  void run() {
    // A server that cannot start must end the process, or the manager would wait forever
    // on a service that does nothing.
    if (int status = RunWeb(ctx_); status != 0) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  WebContext ctx_;
  std::thread thread_;
};

// What the manager logs goes to standard error, which systemd hands to the journal.
struct ServiceLogger {
  void Error(const std::string& msg) const { std::fprintf(stderr, "%s\n", msg.c_str()); }
};

std::string LookPath(const std::string& file) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

// One ExecStart word: double-quoted for systemd, with its specifier and variable signs
// doubled so that a path is passed on unchanged.
std::string SystemdQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "velmora";
}

class SystemdService {
 public:
  static std::optional<SystemdService> New(ServiceDefinition def, std::string* err) {
    std::string systemctl = LookPath("systemctl");
    if (systemctl.empty()) {
      *err = "no service system detected: systemctl not found on PATH";
      return std::nullopt;
    }
    return SystemdService(std::move(def), std::move(systemctl));
  }

  ServiceLogger Logger() const { return {}; }

  std::string Install() const {
    // A unit written here would take the alias's name and quietly replace the packaged
    // service, with none of its settings and nothing that removes it with the package.
    if (std::string packaged = PackagedUnit(); !packaged.empty()) {
      return fmt::format(
          "the velmora package is installed and its unit {} is the service (alias {}): "
          "enable it with \"systemctl enable --now velmora\" and set its configuration in "
          "/etc/velmora/config.yaml; a unit of its own is only for a copy of velmora not installed from the package",
          packaged, UnitName());
    }
    std::string path = utils::PbxPath(UnitPath());
    if (utils::PathExists(path)) return "Init already exists: " + UnitPath();
    auto tmpl = EmbeddedFile("deploy/velmora.service.in");
    if (!tmpl) return "no unit template built in";
    std::string exe = Executable();
    std::string exec_start = SystemdQuote(exe);
    for (const auto& a : def_.arguments) exec_start += " " + SystemdQuote(a);
    std::string unit = ReplaceAll(std::string(*tmpl), "@DESCRIPTION@", def_.description);
    unit = ReplaceAll(unit, "@EXECUTABLE@", exe);
    unit = ReplaceAll(unit, "@EXEC_START@", exec_start);
    if (auto err = WriteUnit(path, unit); !err.empty()) {
      ::unlink(path.c_str());
      return err;
    }
    std::string err = Systemctl({"daemon-reload"});
    if (err.empty()) err = Systemctl({"enable", UnitName()});
    if (!err.empty()) {
      // A half-done install would make the next one say "Init already exists".
      ::unlink(path.c_str());
      (void)Systemctl({"daemon-reload"});
    }
    return err;
  }

  std::string Uninstall() const {
    std::string path = utils::PbxPath(UnitPath());
    struct stat st;
    if (std::string packaged = PackagedUnit(); !packaged.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The alias link systemd made when the packaged unit was enabled.
      return fmt::format("{} is the alias of the packaged unit {}: stop it with \"systemctl disable --now velmora\" "
                         "or remove the package",
                         UnitPath(), packaged);
    }
    if (!utils::PathExists(path)) return "Service is not installed: " + UnitPath();
    if (auto err = Systemctl({"disable", UnitName()}); !err.empty()) return err;
    if (::unlink(path.c_str()) != 0) return fmt::format("remove {}: {}", UnitPath(), std::strerror(errno));
    return Systemctl({"daemon-reload"});
  }

  std::string Start() const { return Systemctl({"start", UnitName()}); }
  std::string Stop() const { return Systemctl({"stop", UnitName()}); }

  // Runs the program in the foreground until SIGINT or SIGTERM.
  std::string Run(Program& program) const {
    if (auto err = program.Start(); !err.empty()) return err;
    utils::WaitForSignal();
    return program.Stop();
  }

 private:
  SystemdService(ServiceDefinition def, std::string systemctl)
      : def_(std::move(def)), systemctl_(std::move(systemctl)) {}

  std::string UnitName() const { return def_.name + ".service"; }
  std::string UnitPath() const { return std::string(kUnitDir) + "/" + UnitName(); }

  std::string WriteUnit(const std::string& path, const std::string& unit) const {
    std::string dir = path.substr(0, path.rfind('/'));
    for (std::size_t pos = 1; pos != std::string::npos;) {
      pos = dir.find('/', pos + 1);
      ::mkdir(dir.substr(0, pos).c_str(), 0755);
    }
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (!f) return fmt::format("open {}: {}", UnitPath(), std::strerror(errno));
    bool ok = std::fwrite(unit.data(), 1, unit.size(), f) == unit.size();
    ok = std::fclose(f) == 0 && ok;
    ::chmod(path.c_str(), 0644);
    return ok ? "" : fmt::format("write {}: {}", UnitPath(), std::strerror(errno));
  }

  std::string Systemctl(std::vector<std::string> args) const {
    std::string shown = "systemctl";
    for (const auto& a : args) shown += " " + a;
    args.insert(args.begin(), systemctl_);
    auto res = utils::RunProgram(args);
    if (res.error.empty()) return "";
    std::string out = res.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return fmt::format("\"{}\" failed: {}{}{}", shown, res.error, out.empty() ? "" : ", ", out);
  }

  ServiceDefinition def_;
  std::string systemctl_;
};

}  // namespace

int RunService(const CommandLine& cl, const char* version) {
  const ServiceFlags& flags = cl.service;
  ServiceDefinition def;
  // systemd starts the service from "/": a relative path given at install must be made
  // absolute now, against the directory it was meant from.
  std::string config = flags.config;
  if (!config.empty() && config.front() != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(config, ec);
    if (!ec) config = abs.lexically_normal().string();
  }
  def.arguments = {"web", "--config", config};

  Program program(WebContext{cl.global, flags.config, flags.config_given, version});
  std::string err;
  auto service = SystemdService::New(def, &err);
  if (!service) logging::NewLogger().Fatal(err);
  ServiceLogger logger = service->Logger();

  const std::string& action = flags.action;
  int status = 0;
  auto report = [&status](const char* what, const std::string& e) {
    if (e.empty()) return;
    std::fprintf(stderr, "%s err %s\n", what, e.c_str());
    status = kStartFailure;
  };
  if (action == "stop") {
    report("stop", service->Stop());
  } else if (action == "start") {
    report("start", service->Start());
  } else if (action == "install") {
    if (!flags.config_given) {
      std::printf("install must set config path, please by  -config set");
      status = kUsageError;
    } else if (auto e = service->Install(); e.empty()) {
      std::printf("install success\n");
    } else {
      std::printf("install err %s\n", e.c_str());
      status = kStartFailure;
    }
  } else if (action == "uninstall") {
    if (auto e = service->Uninstall(); e.empty()) {
      std::printf("Uninstall success\n");
    } else {
      std::printf("Uninstall err %s\n", e.c_str());
      status = kStartFailure;
    }
  } else {
    if (auto e = service->Run(program); !e.empty()) {
      logger.Error(e);
      status = kStartFailure;
    }
    // The server's start failed (database, Redis, listener): the wait ended for that.
    if (utils::StartFailed()) status = kStartFailure;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace cmd
