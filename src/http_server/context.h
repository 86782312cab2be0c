// What a route handler sees: the request and the response it fills. Handlers run on the
// worker pool, never on an I/O thread, so they may block on the database or a script.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http_server/mount.h"

namespace http_server {

struct Context {
  const HttpRequest& request;
  HttpResponse response;  // status 200 and an empty body until the handler sets them

  explicit Context(const HttpRequest& req) : request(req) {}
  // The request path without the query.
  std::string Path() const;
  // A decoded query parameter ("" when absent).
  std::string Query(std::string_view key) const;
  const std::string& Body() const { return request.body(); }
  // Sets status, content type and body.
  void Write(unsigned status, std::string_view content_type, std::string body);
};

using Handler = std::function<void(Context&)>;

// A route group: every route registered on it has the group's prefix and passes the
// group's middleware (basic authentication for "/pbx").
class RouterGroup {
 public:
  virtual ~RouterGroup() = default;
  virtual void GET(const std::string& path, Handler handler) = 0;
  virtual void POST(const std::string& path, Handler handler) = 0;
};

}  // namespace http_server
