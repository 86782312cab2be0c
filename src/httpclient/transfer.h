// One libcurl easy handle prepared for a Request, and the Result it produces: the blocking
// Perform. Internal to httpclient.
#pragma once

#include <curl/curl.h>

#include <string>

#include "httpclient/httpclient.h"

namespace httpclient {

// Largest answer body kept; a bigger one is a failed read, never unbounded memory.
inline constexpr std::size_t kMaxBody = 8u << 20;

void GlobalInit();

class Transfer {
 public:
  Transfer(const Request& request, long timeout_ms);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Handle() const { return easy_; }
  // Empty when the handle could be set up; otherwise why not.
  const std::string& SetupError() const { return setup_error_; }
  // The outcome once curl has finished with `code`.
  Result Finish(CURLcode code);

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string setup_error_;
  char error_buf_[CURL_ERROR_SIZE] = {};
  Result result_;
  bool body_too_big_ = false;
};

}  // namespace httpclient
