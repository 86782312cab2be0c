// The server configuration (YAML) and the push configuration (JSON).
//
// Both records are filled in the main thread by the web command before any other thread
// starts, and only read afterwards. The server configuration is written back at most once
// per start, when it has no identity key yet.
#include "configs/config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <variant>

#include "logging/logging.h"
#include "utils/file.h"
#include "utils/uuid.h"

namespace configs {

Config& Conf() {
  static Config c;
  return c;
}

PushConfig& Push() {
  static PushConfig p;
  return p;
}

std::string& ConfigPath() {
  static std::string path = "./config.yaml";
  return path;
}

std::string& WebportText() {
  static std::string text;
  return text;
}

std::string& ServerMode() {
  static std::string mode = "debug";
  return mode;
}

namespace {

bool g_have_config = false;

using FieldPtr =
    std::variant<std::string Config::*, std::int64_t Config::*, std::uint32_t Config::*, bool Config::*>;

struct Field {
  const char* key;
  FieldPtr ptr;
};

// The record's keys in the order they are written back.
const Field kFields[] = {
    {"identityKey", &Config::identityKey},
    {"pbxnumber", &Config::pbxnumber},
    {"asteriskAMIHost", &Config::asteriskAMIHost},
    {"asteriskAMIPort", &Config::asteriskAMIPort},
    {"asteriskAMIUser", &Config::asteriskAMIUser},
    {"asteriskAMISecret", &Config::asteriskAMISecret},
    {"mysqlDBHost", &Config::mysqlDBHost},
    {"mysqlDBUser", &Config::mysqlDBUser},
    {"mysqlDBSecret", &Config::mysqlDBSecret},
    {"mysqlDBName", &Config::mysqlDBName},
    {"redisDBHost", &Config::redisDBHost},
    {"redisDBPort", &Config::redisDBPort},
    {"redisDBSecret", &Config::redisDBSecret},
    {"logInfoPath", &Config::logInfoPath},
    {"logErrorPath", &Config::logErrorPath},
    {"storagePath", &Config::storagePath},
    {"logoPath", &Config::logoPath},
    {"webtype", &Config::webtype},
    {"webhost", &Config::webhost},
    {"webport", &Config::webport},
    {"allowOrigin", &Config::allowOrigin},
    {"pushConfig", &Config::pushConfig},
    {"i18nPath", &Config::i18nPath},
    {"loglevel", &Config::LogLevel},
    {"amiWithoutCrm", &Config::amiWithoutCrm},
    {"sioMaxPending", &Config::sioMaxPending},
    {"sioMaxPendingPerAddress", &Config::sioMaxPendingPerAddress},
    {"webTLSCert", &Config::webTLSCert},
    {"webTLSKey", &Config::webTLSKey},
    {"webRedirectPort", &Config::webRedirectPort},
};

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a scalar";
  }
}

// Decodes one value into its field; returns the error text, empty on success. Secrets
// may sit in the value, so the text names the key and the kind, never the value.
std::string DecodeField(const Field& field, const YAML::Node& value, Config* conf) {
  auto where = fmt::format("line {}: ", value.Mark().line + 1);
  if (value.IsNull()) {
    std::visit([conf](auto ptr) { conf->*ptr = {}; }, field.ptr);
    return "";
  }
  if (!value.IsScalar()) {
    const char* kind = std::holds_alternative<std::string Config::*>(field.ptr) ? "text"
                       : std::holds_alternative<bool Config::*>(field.ptr)      ? "boolean"
                                                                                : "integer";
    return fmt::format("{}cannot decode {} into {} ({})", where, KindName(value), field.key, kind);
  }
  if (auto* text = std::get_if<std::string Config::*>(&field.ptr)) {
    conf->**text = value.Scalar();
    return "";
  }
  if (auto* flag = std::get_if<bool Config::*>(&field.ptr)) {
    bool v = false;
    if (!YAML::convert<bool>::decode(value, v))
      return fmt::format("{}cannot decode this scalar into {} (boolean)", where, field.key);
    conf->**flag = v;
    return "";
  }
  try {
    if (auto* i64 = std::get_if<std::int64_t Config::*>(&field.ptr)) {
      conf->**i64 = value.as<std::int64_t>();
    } else {
      conf->*std::get<std::uint32_t Config::*>(field.ptr) = value.as<std::uint32_t>();
    }
  } catch (const YAML::Exception&) {
    return fmt::format("{}cannot decode this scalar into {} (integer)", where, field.key);
  }
  return "";
}

// Decodes every known key; a fault in one key leaves the others decoded. Returns the
// errors joined, empty when there were none.
std::string DecodeYaml(const std::string& text, Config* conf) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  if (root.IsNull()) return "";
  if (!root.IsMap()) return fmt::format("yaml: cannot decode {} into the configuration", KindName(root));
  std::string errors;
  for (const auto& item : root) {
    if (!item.first.IsScalar()) continue;
    const std::string& key = item.first.Scalar();
    if (key == "webport") WebportText() = item.second.IsScalar() ? item.second.Scalar() : "";
    for (const auto& field : kFields) {
      if (key != field.key) continue;
      auto err = DecodeField(field, item.second, conf);
      if (!err.empty()) errors += (errors.empty() ? "yaml: unmarshal errors: " : "; ") + err;
    }
  }
  return errors;
}

// Text that a YAML reader would take for a number, a boolean or null is quoted, so that
// it reads back as text.
bool LooksLikeOtherType(const std::string& s) {
  if (s.empty()) return false;
  try {
    YAML::Node n = YAML::Load(s);
    if (!n.IsScalar()) return true;
    bool b;
    double d;
    return YAML::convert<bool>::decode(n, b) || YAML::convert<double>::decode(n, d);
  } catch (const YAML::Exception&) {
    return true;
  }
}

std::string EncodeYaml(const Config& conf) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& field : kFields) {
    out << YAML::Key << field.key << YAML::Value;
    if (auto* text = std::get_if<std::string Config::*>(&field.ptr)) {
      const std::string& v = conf.**text;
      if (LooksLikeOtherType(v)) out << YAML::DoubleQuoted;
      out << v;
    } else if (auto* i64 = std::get_if<std::int64_t Config::*>(&field.ptr)) {
      out << static_cast<long long>(conf.**i64);
    } else if (auto* flag = std::get_if<bool Config::*>(&field.ptr)) {
      out << conf.**flag;
    } else {
      out << static_cast<unsigned long>(conf.*std::get<std::uint32_t Config::*>(field.ptr));
    }
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "short write";
    done += static_cast<std::size_t>(n);
  }
  return "";
}

// The file the path names in the end: a symbolic link is followed, so that the write-back
// replaces the configuration and not the link to it.
std::string Target(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// Replaces the file whole or not at all: the text goes to a new file beside it, reaches the
// disk, and is renamed over the old one, so a full disk, a crash or a power cut leaves
// either the old file or the new one, never a cut value. The file holds the database, Redis
// and AMI passwords, so it is written 0600 whatever mode it had; its owner and group stay.
std::string WriteFile(const std::string& path, const std::string& text) {
  const std::string target = Target(path);
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;

  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fmt::format("open {}: {}", path, std::strerror(errno));
  auto fail = [&](const char* step, const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fmt::format("{} {}: {}", step, path, why);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", std::strerror(errno));
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Renaming a file of another owner over it would hand the configuration to us.
    return fail("chown", std::strerror(errno));
  }
  if (auto err = WriteAll(fd, text); !err.empty()) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", std::strerror(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fmt::format("close {}: {}", path, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string err = fmt::format("rename {}: {}", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself is durable only once the directory is.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

}  // namespace

bool HaveConfig() { return g_have_config; }

std::string ConfigFileExposure() {
  struct stat st;
  if (::stat(ConfigPath().c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return "";
  return fmt::format("config file {} is readable by other users (mode {:04o}) and holds passwords: chmod 600 it",
                     ConfigPath(), st.st_mode & 07777);
}

void DecodeConfig() {
  const std::string& path = ConfigPath();
  g_have_config = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logging::NewLogger().Error(fmt::format("config file not exist stat {}: {}", path, std::strerror(errno)));
    return;
  }
  std::string text;
  if (auto err = utils::ReadFile(path, &text); !err.empty()) {
    logging::NewLogger().Error("read config file " + err);
    return;
  }
  Conf() = Config{};
  WebportText().clear();
  g_have_config = true;
  if (auto err = DecodeYaml(text, &Conf()); !err.empty()) {
    logging::NewLogger().Error("Unmarshal config file " + err);
    return;
  }
  if (!Conf().identityKey.empty()) return;
  Conf().identityKey = utils::NewUUIDv4();
  EncodeConfig();
}

std::string EncodeConfig() {
  auto err = WriteFile(ConfigPath(), EncodeYaml(Conf()));
  if (!err.empty()) logging::NewLogger().Error("save config file " + err);
  return err;
}

void GetPushConfig() {
  Push() = PushConfig{};
  std::string text;
  if (!utils::ReadFile(Conf().pushConfig, &text).empty()) return;
  // A syntax error anywhere leaves the record empty; a value of the wrong type only
  // leaves its own field (or list element) empty.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (::strcasecmp(key.c_str(), "events") == 0) {
      if (value.is_null()) Push().events.clear();
      if (!value.is_array()) continue;
      Push().events.clear();
      for (const auto& ev : value) Push().events.push_back(ev.is_string() ? ev.get<std::string>() : "");
    } else if (::strcasecmp(key.c_str(), "allEventPushUrl") == 0 && value.is_string()) {
      Push().allEventPushUrl = value.get<std::string>();
    }
  }
}

}  // namespace configs
