// Text helpers of the HTTP client: address check, header names, query escaping, UTF-8
// repair and redaction of secrets.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "httpclient/httpclient.h"
#include "httpclient/wire.h"

namespace httpclient {

// The string helpers here build their results in their own copies and keep no state between calls,
// so they need no locking or call order.
bool ValidUrl(const std::string& url) { return ParseAddress(url).has_value(); }

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Judged after the case change, which leaves hyphens alone: "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Zero marks a byte that cannot start a sequence, such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bounds check must precede the loop, which would otherwise read past a truncated tail.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points beyond U+10FFFF.
      unsigned cp = c & (0xFF >> (len + 1));
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping one byte keeps valid text that follows: E2 82 41 yields two U+FFFD, then "A".
      ++i;
    }
  }
  return out;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string matches everywhere, so the loop below would never end.
    if (s.empty()) continue;
    // Resuming past the three asterisks keeps a secret containing "*" from matching its own mask.
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

}  // namespace httpclient
