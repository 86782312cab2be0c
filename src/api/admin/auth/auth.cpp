/*
 * Turns the credentials in the integration settings into scoped accounts and answers who may use
 * which route. Loading fills two maps keyed by user name, one for passwords and one for scopes.
 * The HTTP gate checks the password map first-hand and asks Opens about the path, while Socket.IO
 * joins are matched against the same maps directly. Loading has to come before either check, since
 * both only read the maps.
 */
#include "api/admin/auth/auth.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "configs/config.h"
#include "http_server/basic_auth.h"
#include "logging/logging.h"

namespace auth {

namespace {
std::shared_ptr<const configs::IniFile> LoadSettings() {
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  // Logged here, so the loaders just return on a null result and add nothing.
  if (!ini) logging::NewLogger().Error(err);
  return ini;
}

std::string General(const configs::IniFile& ini, const char* key) { return ini.Get("general", key); }
}  // namespace

Accounts Accounts::Load() {
  // Order matters when names collide: a Zoho entry replaces a vtiger one, and either replaces the
  // API account, scope included.
  Accounts accounts;
  accounts.AddAuth();
  accounts.VtigerAddAuth();
  accounts.ZohoAddAuth();
  return accounts;
}

void Accounts::Add(const std::string& user, const std::string& password, Scope scope) {
  if (user.empty() || password.empty()) return;
  // Both maps are written together, so every name with a password also has a scope.
  passwords_[user] = password;
  scopes_[user] = scope;
}

http_server::Gate Accounts::Gate(http_server::SignInGuard& guard) const {
  return http_server::BasicAuthGate(passwords_, "", &guard,
                                    [this](const std::string& user, std::string_view path) { return Opens(user, path); });
}

bool Accounts::Opens(const std::string& user, std::string_view path) const {
  auto it = scopes_.find(user);
  if (it == scopes_.end() || it->second == Scope::kAll) return true;
  // A prefix match: "/pbx/vtiger/x" opens, "/pbx/vtiger" without the final slash does not.
  if (it->second == Scope::kVtiger) return path.starts_with("/pbx/vtiger/");
  return path == "/pbx/zoho/gettoken" || path == "/pbx/zoho/refresh-token";
}

bool Accounts::SocketIoAdmits(const std::string& authorization, const nlohmann::json& auth_payload) const {
  std::string user, pass;
  if (auth_payload.is_object()) {
    auto u = auth_payload.find("username");
    auto p = auth_payload.find("password");
    // The type check comes first because get<std::string>() throws on a number or null. A field
    // left empty matches no account, as Add refuses empty names and passwords.
    if (u != auth_payload.end() && u->is_string()) user = u->get<std::string>();
    if (p != auth_payload.end() && p->is_string()) pass = p->get<std::string>();
  }
  bool admitted = false;
  for (const auto& [name, password] : passwords_) {
    auto scope = scopes_.find(name);
    bool api = scope == scopes_.end() || scope->second == Scope::kAll;
    // Every account is compared in full so that timing tells nothing about which matched.
    std::string expected = "Basic " + http_server::Base64Encode(name + ":" + password);
    // The operators are | and &, not || and &&, because short-circuiting would skip comparisons
    // and make the time depend on the input.
    bool match = http_server::ConstantTimeEqual(authorization, expected) |
                 (http_server::ConstantTimeEqual(user, name) & http_server::ConstantTimeEqual(pass, password));
    // A vtiger or Zoho account with the right password still yields false here.
    admitted |= match & api;
  }
  return admitted;
}

void Accounts::AddAuth() {
  auto ini = LoadSettings();
  if (!ini) return;
  std::string user = General(*ini, "username");
  std::string password = General(*ini, "password");
  if (user.empty() || password.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set username or password");
    return;
  }
  Add(user, password);
}

void Accounts::VtigerAddAuth() {
  auto ini = LoadSettings();
  if (!ini) return;
  std::string user = General(*ini, "vtigerBasicAuthUser");
  std::string password = General(*ini, "vtigerBasicAuthPWD");
  std::string key = General(*ini, "vtigerApiKey");
  std::string value = General(*ini, "vtigerApiKeyValue");
  bool basic = !user.empty() && !password.empty();
  bool api_key = !key.empty() && !value.empty();
  // One complete pair is enough: with only the API key set, nothing is logged and the first Add
  // below skips its empty pair.
  if (!basic && !api_key) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set vtigerBasicAuth or vtigerApiKey");
    return;
  }
  Add(user, password, Scope::kVtiger);
  Add(key, value, Scope::kVtiger);
}

void Accounts::ZohoAddAuth() {
  auto ini = LoadSettings();
  if (!ini) return;
  std::string user = General(*ini, "zohoBasicAuthUser");
  std::string password = General(*ini, "zohoBasicAuthPWD");
  if (user.empty() || password.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set zohoBasicAuthUser or zohoBasicAuthPWD");
    return;
  }
  Add(user, password, Scope::kZoho);
}

}  // namespace auth
