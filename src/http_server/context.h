// What a route handler sees: the request and the response it fills. Handlers run on the
// worker pool, never on an I/O thread, so they may block on the database or a script.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http_server/mount.h"

namespace http_server {

// Told, on a worker thread, whether an answer reached the client: true once all of it was
// written to a connection the client still held, false when the client was gone first,
// the write failed or the server stopped before writing.
using Delivered = std::function<void(bool delivered)>;

struct Context {
  const HttpRequest& request;
  HttpResponse response;  // status 200 and an empty body until the handler sets them
  // Set by a handler whose work must be undone unless its answer gets through.
  Delivered on_delivered;

  explicit Context(const HttpRequest& req) : request(req) {}
  // For a handler that answers later from another thread (an outgoing request): the
  // handler returns at once, freeing its worker, and the answer goes out when the returned
  // callback is called (exactly once, from any thread). Middleware after the handler does
  // not see that answer.
  Reply Defer();
  bool Deferred() const { return deferred_; }
  // Installed by the connection before the handler runs.
  std::function<Reply()> make_reply;
  // The request path without the query, percent-decoded (the path the router matched).
  std::string Path() const;
  // A decoded query parameter ("" when absent).
  std::string Query(std::string_view key) const;
  const std::string& Body() const { return request.body(); }
  // Sets status, content type and body.
  void Write(unsigned status, std::string_view content_type, std::string body);

 private:
  bool deferred_ = false;
};

// A decoded parameter of an address's query ("" when absent); `target` may also be a
// form body with "?" in front.
std::string UrlParam(std::string_view target, std::string_view key);

// An empty request, for building a deferred answer with the helpers that fill a Context.
const HttpRequest& NoRequest();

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
