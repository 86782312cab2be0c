#include "api/admin/openapi/openapi.h"

#include <optional>
#include <string>
#include <string_view>

namespace openapi {

// Generated at build time from docs/openapi.yaml.
std::optional<std::string_view> OpenApiFile(std::string_view name);

void AddRouter(http_server::RouterGroup& group) {
  group.GET("/openapi.json", [](http_server::Context& ctx) {
    auto doc = OpenApiFile("openapi.json");
    if (!doc) {
      ctx.Write(404, "text/plain", "404 page not found");
      return;
    }
    ctx.Write(200, "application/json; charset=utf-8", std::string(*doc));
    // A console that cached an older description would show routes of an older program.
    ctx.response.set(boost::beast::http::field::cache_control, "no-cache");
  });
}

}  // namespace openapi
