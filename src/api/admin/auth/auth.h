// The API accounts: user name -> password, loaded once from the integration settings file
// by the server's owner at start, and read-only while requests are served.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "http_server/engine.h"
#include "http_server/security.h"

namespace auth {

// What an account is for. The API account opens every route; the vtiger accounts (whose
// key travels to the CRM with every callback) only the vtiger look-up; the Zoho account
// only the Zoho token routes.
enum class Scope { kAll, kVtiger, kZoho };

class Accounts {
 public:
  // Runs the three loaders below.
  static Accounts Load();

  // Each loads /etc/asterisk/corvana.conf afresh (section "general") and adds its accounts;
  // a file that cannot be loaded or missing keys are logged at error level.
  void AddAuth();        // "username" / "password"
  void VtigerAddAuth();  // "vtigerBasicAuthUser" / "vtigerBasicAuthPWD" and "vtigerApiKey" / "vtigerApiKeyValue"
  void ZohoAddAuth();    // "zohoBasicAuthUser" / "zohoBasicAuthPWD"

  // Adds an account unless the name or the password is empty; a later entry with the same
  // name replaces the earlier password and scope.
  void Add(const std::string& user, const std::string& password, Scope scope = Scope::kAll);

  const std::map<std::string, std::string>& Passwords() const { return passwords_; }
  bool Empty() const { return passwords_.empty(); }

  // Whether the account `user` opens the route at `path` (see Scope; an unknown account
  // opens every route).
  bool Opens(const std::string& user, std::string_view path) const;

  // A Socket.IO client joins with the API account, given either as the basic Authorization
  // header of its handshake or as {"username","password"} in its auth payload.
  bool SocketIoAdmits(const std::string& authorization, const nlohmann::json& auth_payload) const;

  // The gate of a route group behind these accounts: basic authentication as of now, each
  // account limited to the routes it opens, failures counted in `guard`. The gate refers to
  // this object, which must outlive it.
  http_server::Gate Gate(http_server::SignInGuard& guard) const;

 private:
  std::map<std::string, std::string> passwords_;
  std::map<std::string, Scope> scopes_;
};

}  // namespace auth
