// The three configuration files: the server configuration (YAML, `Config`), the push
// configuration (JSON, `PushConfig`) and the PBX's integration settings (INI, read afresh
// at every use). The two records are written in the main task before other threads start
// and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace configs {

struct Config {
  std::string identityKey;
  std::string pbxnumber;
  std::string asteriskAMIHost;
  std::string asteriskAMIPort;
  std::string asteriskAMIUser;
  std::string asteriskAMISecret;
  std::string mysqlDBHost;
  std::string mysqlDBUser;
  std::string mysqlDBSecret;
  std::string mysqlDBName;
  std::string redisDBHost;
  std::string redisDBPort;
  std::string redisDBSecret;
  std::string logInfoPath;
  std::string logErrorPath;
  std::string storagePath;
  std::string logoPath;
  std::string webtype;
  std::string webhost;
  std::int64_t webport = 0;
  std::string allowOrigin;
  std::string pushConfig;
  std::string i18nPath;
  std::uint32_t LogLevel = 0;
  // Starts the AMI session (extension-state mirror, Socket.IO stream, front-desk panel) even
  // when no CRM is configured; the CRM feeds stay off then. Off by default.
  bool amiWithoutCrm = false;
  // Socket.IO sessions that have not signed in, in all and per source address (0: the
  // defaults, 256 and 64); a benchmark opening many clients at once from one address raises
  // them.
  std::int64_t sioMaxPending = 0;
  std::int64_t sioMaxPendingPerAddress = 0;
  // PEM files (the certificate file may hold the chain): when both are set, webport speaks
  // TLS only. Both empty: plain HTTP.
  std::string webTLSCert;
  std::string webTLSKey;
  // With TLS on: a plain-HTTP port whose every answer is a redirect to the HTTPS address
  // (0: none).
  std::int64_t webRedirectPort = 0;
};

struct PushConfig {
  std::vector<std::string> events;
  std::string allEventPushUrl;
};

// Process-wide records.
Config& Conf();
PushConfig& Push();
// True once DecodeConfig has made a record (the file existed and could be read).
bool HaveConfig();

// Path of the server configuration; starts as "./config.yaml".
std::string& ConfigPath();

// Decodes the file at ConfigPath() into Conf(); failures are logged (see HaveConfig). An
// empty identityKey is replaced by a new UUID and the file written back once.
void DecodeConfig();
// Writes Conf() to ConfigPath(), every key in record order, atomically: the old file stays
// whole on any failure. The file is written with mode 0600; an existing file keeps its owner
// and group. Returns the error text, empty on success.
std::string EncodeConfig();
// A warning text when the server configuration is readable by other users, else "".
std::string ConfigFileExposure();
// Reads the JSON file named by Conf().pushConfig into Push(): keys matched without regard to
// case, unknown keys and decoding errors ignored, a missing file read as empty.
void GetPushConfig();

// The webport value as the file wrote it ("" when absent or not a scalar), for messages.
std::string& WebportText();

// The HTTP framework mode chosen by the web command: "release" or "debug" (the default).
// Set before the HTTP server is created and only read afterwards.
std::string& ServerMode();

// An INI file: section -> key -> value, names case-sensitive.
class IniFile {
 public:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections;
  // Lines that could not be read, each "syntax error on line N: why"; the others were read.
  std::vector<std::string> errors;
  // Missing section or key reads as "". The value lives as long as this file object.
  const std::string& Get(std::string_view section, std::string_view key) const;
};

// Parses INI text (see ini.cpp for the format). Never fails: unreadable lines are skipped
// and listed in errors.
IniFile ParseIni(std::string_view text);
// Loads an INI file by its real path; returns nullopt and sets *err only when the file
// cannot be read.
std::optional<IniFile> LoadIni(const std::string& path, std::string* err);

// The integration settings file "/etc/asterisk/corvana.conf" (resolved under the PBX root),
// as it is now: every change to the file is seen by the next call. Shared and immutable, as
// the same parsed copy serves every call until the file changes. On failure logs nothing,
// returns null and sets *err.
std::shared_ptr<const IniFile> LoadIntegrationSettings(std::string* err);

// While one is alive on a thread, LoadIntegrationSettings on that thread looks at the file
// once and answers every later call with that result. For work that arrived together: the
// AMI message thread opens one per batch of events read from the socket at once, after they
// were read, so each event still sees the settings as they were when it came in, or newer.
class IntegrationSettingsBatch {
 public:
  IntegrationSettingsBatch();
  ~IntegrationSettingsBatch();
  IntegrationSettingsBatch(const IntegrationSettingsBatch&) = delete;
  IntegrationSettingsBatch& operator=(const IntegrationSettingsBatch&) = delete;
};

inline constexpr const char* kIntegrationSettingsPath = "/etc/asterisk/corvana.conf";

}  // namespace configs
