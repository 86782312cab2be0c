// HTTP basic authentication over a table of accounts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http_server/engine.h"
#include "utils/base64.h"

namespace http_server {

using utils::Base64Encode;

// True when both are equal; the time taken depends only on the lengths, not the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A group's gate (see Gate): admits a request whose Authorization header equals, as a
// whole, "Basic " + Base64 of "user:password" of one of the accounts (computed now, when
// the group is built; every account is compared, so the time taken does not tell which one
// matched). Otherwise the answer is 401 with `WWW-Authenticate: Basic realm="<realm>"`
// and no body, given on the I/O thread. An empty realm means "Authorization Required".
// With no account at all every request is refused.
Gate BasicAuthGate(const std::map<std::string, std::string>& accounts, std::string realm = "");

}  // namespace http_server
