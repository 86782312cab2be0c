// HTTP basic authentication over a table of accounts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http_server/engine.h"
#include "http_server/security.h"
#include "utils/base64.h"

namespace http_server {

using utils::Base64Encode;

// True when both are equal; the time taken depends only on the lengths, not the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Which routes an account opens: true when `user` may use the route at `path`.
using RoutePermission = std::function<bool(const std::string& user, std::string_view path)>;

// A group's gate (see Gate): admits a request whose Authorization header equals, as a
// whole, "Basic " + Base64 of "user:password" of one of the accounts (computed now, when
// the group is built; every account is compared, so the time taken does not tell which one
// matched) and whose account opens the route (403 otherwise). Otherwise the answer is 401
// with `WWW-Authenticate: Basic realm="<realm>"` and no body, given on the I/O thread. An
// empty realm means "Authorization Required". With no account at all every request is
// refused. Wrong credentials count against the source address in `guard` (none: not
// counted), and an address it blocks gets 429 whatever it sends. `permission` says which
// routes each account opens (none: every account opens every route of its group); the
// gate holds it, and what it refers to, as long as the gate lives.
Gate BasicAuthGate(const std::map<std::string, std::string>& accounts, std::string realm = "",
                   SignInGuard* guard = nullptr, RoutePermission permission = nullptr);

}  // namespace http_server
