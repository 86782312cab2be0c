/*
 * Splits http and https addresses into the parts a request needs and checks header fields before
 * sending. ParseAddress leaves the grammar to Boost.URL, then applies its own limits to scheme,
 * host and port. CheckHeaders uses IsTokenChar for names, and nothing here keeps state.
 */
#include "httpclient/wire.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace httpclient {

std::optional<Address> ParseAddress(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  Address a;
  a.tls = scheme == boost::urls::scheme::https;
  a.host = u.host_address();
  if (a.host.empty()) return std::nullopt;
  // A reg-name may percent-encode anything; what it decodes to must still be a host name.
  for (unsigned char c : a.host) {
    if (c <= ' ' || c == 0x7F) return std::nullopt;
  }
  auto type = u.host_type();
  a.literal = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  if (type == boost::urls::host_type::ipvfuture) return std::nullopt;
  std::string_view default_port = a.tls ? "443" : "80";
  a.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(default_port);
  // The length test comes first, so stoul sees at most five digits and cannot overflow.
  if (a.port.size() > 5 || std::stoul(a.port) > 65535 || std::stoul(a.port) == 0) return std::nullopt;
  std::string_view written_host = u.encoded_host_and_port();
  // Cuts the colon and port: "example.com:8080" loses 5 of 16 characters. IPv6 brackets stay, as
  // the Host field needs them.
  written_host = written_host.substr(0, written_host.size() - (u.has_port() ? u.port().size() + 1 : 0));
  a.host_header = std::string(written_host);
  if (a.port != default_port) a.host_header += ":" + a.port;
  a.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    a.target += '?';
    a.target += u.encoded_query();
  }
  a.origin = std::string(a.tls ? "https://" : "http://") + a.host_header;
  if (u.has_userinfo()) {
    a.has_userinfo = true;
    a.user = u.user();
    a.password = u.password();
  }
  return a;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals to small letters; '@' and '[' land just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && IsTokenChar(c);
    if (!name_ok) return "invalid header field name \"" + name + "\"";
    // The explicit length 3 keeps the NUL in the searched set. The message names the field but
    // leaves out its value.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for \"" + name + "\"";
    }
  }
  return {};
}

}  // namespace httpclient
