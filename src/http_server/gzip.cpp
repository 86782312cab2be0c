/*
 * Compresses answers on their way back out through the middleware chain. The request is judged
 * before the rest of the chain runs, the response only afterwards, when its body exists. The
 * packed bytes go into a separate string, so a zlib failure leaves the plain answer untouched.
 */
#include "http_server/gzip.h"

#include <zlib.h>

#include <array>

namespace http_server {

namespace http = boost::beast::http;

namespace {
bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A dot counts only after the last slash: "/v1.2/list" yields nothing, while "/img/a.png" yields
// ".png", dot included.
std::string_view Extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}
}  // namespace

bool ShouldCompress(const HttpRequest& req) {
  if (!Contains(req[http::field::accept_encoding], "gzip")) return false;
  if (Contains(req[http::field::connection], "Upgrade")) return false;
  if (Contains(req[http::field::accept], "text/event-stream")) return false;
  std::string_view target = req.target();
  auto ext = Extension(target.substr(0, target.find('?')));
  static constexpr std::array<std::string_view, 4> kExcluded = {".png", ".gif", ".jpeg", ".jpg"};
  for (auto e : kExcluded)
    if (ext == e) return false;
  return true;
}

bool GzipCompress(std::string_view in, std::string* out) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The output is sized to zlib's upper bound up front, so a single Z_FINISH call can end the
  // stream; any result but Z_STREAM_END counts as failure.
  out->resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

Middleware Gzip() {
  return [](Context& ctx, const Next& next) {
    if (!ShouldCompress(ctx.request)) return next();
    next();
    // A deferred answer leaves through its Reply, not through ctx.response, so there is nothing
    // here to compress.
    if (ctx.Deferred()) return;
    auto& res = ctx.response;
    if (res.body().empty() || res.count(http::field::content_encoding)) return;
    std::string packed;
    if (!GzipCompress(res.body(), &packed)) return;
    res.body() = std::move(packed);
    res.set(http::field::content_encoding, "gzip");
    res.set(http::field::vary, "Accept-Encoding");
  };
}

}  // namespace http_server
