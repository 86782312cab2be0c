// The API accounts: user name -> password, loaded once from the integration settings
// file when the HTTP server starts, and read-only while requests are served.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace auth {

// What an account is for. The API account opens every route; the vtiger accounts (whose
// key travels to the CRM with every callback) only the vtiger look-up; the Zoho account
// only the Zoho token routes.
enum class Scope { kAll, kVtiger, kZoho };

// The process-wide table; filled by the three loaders before the "/pbx" group is built.
std::map<std::string, std::string>& Accounts();

// Adds an account unless the name or the password is empty; a later entry with the same
// name replaces the earlier password and scope.
void AddAccount(const std::string& user, const std::string& password, Scope scope = Scope::kAll);

// The scope of each account of Accounts() (an account missing here opens every route).
std::map<std::string, Scope>& Scopes();

// Whether the account `user` opens the route at `path` (see Scope).
bool Opens(const std::string& user, std::string_view path);

// A Socket.IO client joins with the API account, given either as the basic Authorization
// header of its handshake or as {"username","password"} in its auth payload.
bool SocketIoAdmits(const std::string& authorization, const nlohmann::json& auth_payload);

// Each loads /etc/asterisk/corvana.conf afresh (section "general") and adds its accounts;
// a file that cannot be loaded or missing keys are logged at error level.
void AddAuth();        // "username" / "password"
void VtigerAddAuth();  // "vtigerBasicAuthUser" / "vtigerBasicAuthPWD" and "vtigerApiKey" / "vtigerApiKeyValue"
void ZohoAddAuth();    // "zohoBasicAuthUser" / "zohoBasicAuthPWD"

}  // namespace auth
