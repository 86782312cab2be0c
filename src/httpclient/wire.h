// What goes on the wire: request addresses taken apart, header checks and limits. Internal
// to httpclient.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient {

// Largest answer body kept; a bigger one is a failed read, never unbounded memory.
inline constexpr std::size_t kMaxBody = 8u << 20;

// An absolute http or https address taken apart for sending.
struct Address {
  bool tls = false;
  std::string host;         // to resolve and to verify: a name, or an address without brackets
  bool literal = false;     // `host` is an IP address
  std::string port;         // digits; the scheme's default when the address names none
  std::string host_header;  // the Host field: host as written, ":port" when not the default
  std::string target;       // path and query; "/" for an empty path
  std::string origin;       // scheme, host and port: what a kept-alive connection serves
  bool has_userinfo = false;
  std::string user, password;  // decoded
};

// nullopt unless `url` is an absolute http or https address with a host. A character that
// has no place in an address (a blank, a control character) makes it invalid.
std::optional<Address> ParseAddress(std::string_view url);

// Why these headers cannot be sent, or empty: a name that is not a token, or a value with a
// line break or NUL, which would let a setting smuggle extra headers onto the wire.
std::string CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

bool IsTokenChar(unsigned char c);

}  // namespace httpclient
