/*
 * Fills one process-wide table of names and passwords from three groups of keys in the settings
 * file. The loaders only add to it, so one that fails logs an error and leaves the others'
 * accounts in place. The table has no lock: loading must be over before other threads read it.
 */
#include "api/admin/auth/auth.h"

#include <memory>

#include "configs/config.h"
#include "logging/logging.h"

namespace auth {

namespace {
// Null after a failed load, which is already logged here, so callers just return.
std::shared_ptr<const configs::IniFile> Load() {
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) logging::NewLogger().Error(err);
  return ini;
}

std::string General(const configs::IniFile& ini, const char* key) { return ini.Get("general", key); }
}  // namespace

std::map<std::string, std::string>& Accounts() {
  static std::map<std::string, std::string> accounts;
  return accounts;
}

void AddAccount(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return;
  // In the order admin::Install uses, a zohoBasicAuthUser equal to "username" ends up with the
  // Zoho password.
  Accounts()[user] = password;
}

void AddAuth() {
  auto ini = Load();
  if (!ini) return;
  std::string user = General(*ini, "username");
  std::string password = General(*ini, "password");
  // AddAccount would skip an incomplete pair silently; testing here gets it logged.
  if (user.empty() || password.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set username or password");
    return;
  }
  AddAccount(user, password);
}

void VtigerAddAuth() {
  auto ini = Load();
  if (!ini) return;
  std::string user = General(*ini, "vtigerBasicAuthUser");
  std::string password = General(*ini, "vtigerBasicAuthPWD");
  std::string key = General(*ini, "vtigerApiKey");
  std::string value = General(*ini, "vtigerApiKeyValue");
  bool basic = !user.empty() && !password.empty();
  bool api_key = !key.empty() && !value.empty();
  if (!basic && !api_key) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set vtigerBasicAuth or vtigerApiKey");
    return;
  }
  // One pair may still be incomplete: given a user without password but a full API key pair, this
  // call adds nothing and the next adds the key as a user name.
  AddAccount(user, password);
  AddAccount(key, value);
}

void ZohoAddAuth() {
  auto ini = Load();
  if (!ini) return;
  std::string user = General(*ini, "zohoBasicAuthUser");
  std::string password = General(*ini, "zohoBasicAuthPWD");
  if (user.empty() || password.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set zohoBasicAuthUser or zohoBasicAuthPWD");
    return;
  }
  AddAccount(user, password);
}

}  // namespace auth
