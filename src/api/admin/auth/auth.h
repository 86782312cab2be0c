// The API accounts: user name -> password, loaded once from the integration settings
// file when the HTTP server starts, and read-only while requests are served.
#pragma once

#include <map>
#include <string>

namespace auth {

// The process-wide table; filled by the three loaders before the "/pbx" group is built.
std::map<std::string, std::string>& Accounts();

// Adds an account unless the name or the password is empty; a later entry with the same
// name replaces the earlier password.
void AddAccount(const std::string& user, const std::string& password);

// Each loads /etc/asterisk/corvana.conf afresh (section "general") and adds its accounts;
// a file that cannot be loaded or missing keys are logged at error level.
void AddAuth();        // "username" / "password"
void VtigerAddAuth();  // "vtigerBasicAuthUser" / "vtigerBasicAuthPWD" and "vtigerApiKey" / "vtigerApiKeyValue"
void ZohoAddAuth();    // "zohoBasicAuthUser" / "zohoBasicAuthPWD"

}  // namespace auth
