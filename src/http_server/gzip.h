// Response compression for the whole engine.
#pragma once

#include <string>
#include <string_view>

#include "http_server/engine.h"

namespace http_server {

// True when the request allows a gzip answer: Accept-Encoding contains "gzip", Connection
// does not contain "Upgrade", Accept does not contain "text/event-stream", and the path
// does not end in ".png", ".gif", ".jpeg" or ".jpg".
bool ShouldCompress(const HttpRequest& req);

// Compresses `in` as one gzip member at zlib's default level; false on a zlib failure.
bool GzipCompress(std::string_view in, std::string* out);

// Compresses the answer (when the request allows it and the answer has a body) and marks
// it with "Content-Encoding: gzip" and "Vary: Accept-Encoding". Bodiless answers (401,
// 500, redirects) stay bodiless.
Middleware Gzip();

}  // namespace http_server
