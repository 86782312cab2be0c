/*
 * Runs one HTTP request to its end on a libcurl easy handle. Perform builds a Transfer, whose
 * constructor checks the headers and sets the options; curl then calls OnHeader and OnBody, which
 * fill result_, and Finish joins that with curl's code into the Result. SetupError must be looked
 * at before the handle is run, because the constructor returns early on a failure. The remaining
 * functions are stateless helpers for URLs, header names and text.
 */
#include "httpclient/transfer.h"

#include "httpclient/address.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <mutex>
#include <utility>

namespace httpclient {

// call_once makes threads that arrive together wait until the one initialisation is done, so no
// handle is created before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(const Request& request, long timeout_ms) {
  GlobalInit();
  easy_ = curl_easy_init();
  if (!easy_) {
    setup_error_ = "cannot create a curl handle";
    return;
  }
  // On a bad header the handle exists but has no URL or callbacks yet; the destructor still
  // releases it.
  setup_error_ = CheckHeaders(request.headers);
  if (!setup_error_.empty()) return;
  for (const auto& [name, value] : request.headers) {
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  if (request.method == "POST") {
    // Without a body curl would still announce a form content type that was never sent.
    if (request.body.empty()) headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // Set before COPYPOSTFIELDS, which copies this many bytes; without a size curl would stop at
    // the first NUL in the body.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  if (request.basic_auth) {
    curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy_, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  // curl keeps only the pointer, so the list must be complete here and outlive the transfer.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps curl from using signals for timeouts, which would be unsuitable with several threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // The exact status line decides success, and HTTP/2 has no reason phrase.
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
}

// The handle goes first because it still refers to the header list; a null list is fine to free.
Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Each answer of a redirect chain starts with its own status line; the last one counts.
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found"; a line without a space gives an empty
    // status, yet got_status is still set.
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
    t->result_.status.assign(status);
    t->result_.got_status = true;
    t->result_.body.clear();
  }
  return size * n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // Tested before appending, so exactly 8388608 bytes pass and one more fails. Returning 0 for a
  // non-empty chunk makes curl abort, and the flag tells Finish why.
  if (t->result_.body.size() + size * n > kMaxBody) {
    t->body_too_big_ = true;
    return 0;
  }
  t->result_.body.append(data, size * n);
  return size * n;
}

// Moves result_ out, so it can be called once per Transfer.
Result Transfer::Finish(CURLcode code) {
  Result r = std::move(result_);
  long http_code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &http_code);
  r.code = http_code;
  if (code != CURLE_OK) {
    // Comes first because curl itself would only report a write failure.
    if (body_too_big_) {
      r.error = "response body larger than " + std::to_string(kMaxBody) + " bytes";
    } else {
      r.error = error_buf_[0] ? std::string(error_buf_) : std::string(curl_easy_strerror(code));
    }
    // Once a status line has arrived, a partial body is kept beside the error.
    if (!r.got_status) r.body.clear();
  }
  return r;
}

// Blocks the calling thread. An answer such as 404 is not an error here: r.error stays empty and
// the code and status tell.
Result Perform(const Request& request, long timeout_ms) {
  Transfer t(request, timeout_ms);
  if (!t.SetupError().empty()) {
    Result r;
    r.error = t.SetupError();
    return r;
  }
  return t.Finish(curl_easy_perform(t.Handle()));
}

bool ValidUrl(const std::string& url) { return ParseAddress(url).has_value(); }

// "content-TYPE" becomes "Content-Type"; a name with a non-token character, such as a blank, comes
// back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A blank becomes "%20", not "+": "a b&c" gives "a%20b%26c".
std::string QueryEscape(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
    // lead.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points beyond U+10FFFF.
      unsigned cp = c & (0xFF >> (len + 1));
      // For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is 0xE9.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      // Smallest code point for each length: C0 80 decodes to 0, below 0x80, and is refused.
      static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is replaced by U+FFFD, so a good character right after a broken lead byte
      // survives.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would match everywhere and the loop would never end.
    if (s.empty()) continue;
    // Searching resumes behind the three stars, so a secret of "*" does not match its own mask
    // again.
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

}  // namespace httpclient
