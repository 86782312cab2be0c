#include "api/admin/auth/auth.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "configs/config.h"
#include "http_server/basic_auth.h"
#include "logging/logging.h"

namespace auth {

namespace {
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

std::map<std::string, Scope>& Scopes() {
  static std::map<std::string, Scope> scopes;
  return scopes;
}

void AddAccount(const std::string& user, const std::string& password, Scope scope) {
  if (user.empty() || password.empty()) return;
  Accounts()[user] = password;
  Scopes()[user] = scope;
}

bool Opens(const std::string& user, std::string_view path) {
  auto it = Scopes().find(user);
  if (it == Scopes().end() || it->second == Scope::kAll) return true;
  if (it->second == Scope::kVtiger) return path.starts_with("/pbx/vtiger/");
  return path == "/pbx/zoho/gettoken" || path == "/pbx/zoho/refresh-token";
}

bool SocketIoAdmits(const std::string& authorization, const nlohmann::json& auth_payload) {
  std::string user, pass;
  if (auth_payload.is_object()) {
    auto u = auth_payload.find("username");
    auto p = auth_payload.find("password");
    if (u != auth_payload.end() && u->is_string()) user = u->get<std::string>();
    if (p != auth_payload.end() && p->is_string()) pass = p->get<std::string>();
  }
  bool admitted = false;
  for (const auto& [name, password] : Accounts()) {
    auto scope = Scopes().find(name);
    bool api = scope == Scopes().end() || scope->second == Scope::kAll;
    // Every account is compared in full so that timing tells nothing about which matched.
    std::string expected = "Basic " + http_server::Base64Encode(name + ":" + password);
    bool match = http_server::ConstantTimeEqual(authorization, expected) |
                 (http_server::ConstantTimeEqual(user, name) & http_server::ConstantTimeEqual(pass, password));
    admitted |= match & api;
  }
  return admitted;
}

void AddAuth() {
  auto ini = Load();
  if (!ini) return;
  std::string user = General(*ini, "username");
  std::string password = General(*ini, "password");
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
  AddAccount(user, password, Scope::kVtiger);
  AddAccount(key, value, Scope::kVtiger);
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
  AddAccount(user, password, Scope::kZoho);
}

}  // namespace auth
