/*
 * Answers the front-desk page's requests: embedded files go out as they are, and the state request
 * is assembled from the database and Redis. State reads the room and wake-up rows first, sorts one
 * hotel's rooms, then asks the two Redis-backed owners for the same extensions in that order, so
 * that one index joins all three lists. A database error ends the request, while a Redis error
 * only blanks the live fields. AddRouter ties these handlers to the engine's routes. ClientMount
 * stands apart: it builds its whole HTTP answer by hand, because a mount gets the raw request
 * instead of a Context.
 */
#include "panel/panel.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "ami/extension_state.h"
#include "api/admin/adminModel/tables.h"
#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/response.h"
#include "http_server/basic_auth.h"
#include "http_server/gzip.h"
#include "logging/logging.h"

namespace panel {

// Generated at build time from resources/panel and the pinned socket.io-client package.
std::optional<std::string_view> PanelFile(std::string_view name);
std::optional<std::string_view> SocketIoClientFile(std::string_view name);

namespace {

namespace http = boost::beast::http;

// The page talks only to its own origin; nothing else may frame or script it.
void SetPageHeaders(http_server::HttpResponse& res) {
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  // With default-src at 'none', a kind of resource not listed here is blocked, so a new one on the
  // page (a font, say) needs its own directive. The ws: and wss: sources are listed because not
  // every browser lets 'self' cover WebSocket addresses.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
          "connect-src 'self' ws: wss:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
}

// The handler outlives this call, so it owns the name and type. The file is looked up at each
// request, and a missing one gives a 404 without the page headers.
http_server::Handler ServeFile(std::string name, std::string content_type) {
  return [name = std::move(name), content_type = std::move(content_type)](http_server::Context& ctx) {
    auto file = PanelFile(name);
    if (!file) {
      ctx.Write(404, "text/plain", "404 page not found");
      return;
    }
    ctx.Write(200, content_type, std::string(*file));
    SetPageHeaders(ctx.response);
  };
}

// A check-out outweighs names still left in the row. Otherwise one filled name is enough, and so
// is "CHKI" with both names empty.
bool CheckedIn(const adminModel::TabPmsHmobileRoom& room) {
  if (room.Action == "CHKO") return false;
  return !room.GuestName.empty() || !room.GuestSurname.empty() || room.Action == "CHKI";
}

// Extensions sort as numbers when they are numbers ("99" before "100").
bool ExtensionLess(const std::string& a, const std::string& b) {
  // Comparing lengths first gives numeric order without parsing, and text order decides between
  // equal lengths. A leading zero counts as length, so "099" sorts after "99". Equal ids give
  // false both ways, as std::sort requires.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

nlohmann::ordered_json ParseOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  // The third argument turns exceptions off: malformed text comes back as a discarded value and
  // becomes null, so one bad entry costs one field and not the whole answer.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::ordered_json(nullptr) : j;
}

void StateHandler(http_server::Context& ctx, const Sources& sources, bool live) {
  nlohmann::ordered_json data;
  std::string err = State(sources, ctx.Query("hotel_id"), live, &data);
  if (!err.empty()) {
    api::kResponse.Error(ctx, 400, err);
  } else {
    api::kResponse.Success(ctx, data);
  }
  // Set after both branches, so an error answer is not stored by a cache either.
  ctx.response.set(http::field::cache_control, "no-store");
}

}  // namespace

// The result is built in a local and moved to `out` as the last step, so an error return leaves
// `out` as it was.
std::string State(const Sources& sources, const std::string& hotel_id, bool live, nlohmann::ordered_json* out) {
  auto& db = sources.db;
  std::vector<adminModel::TabPmsHmobileRoom> all;
  if (auto err = db.FindAll(&all); !err.empty()) return err;

  std::set<std::string> hotels;
  for (const auto& r : all) hotels.insert(r.HotelId);
  std::string hotel = hotel_id;
  // The set is sorted, so the default is the smallest id in text order. With no rooms at all the
  // hotel stays empty and the answer is a success with an empty list.
  if (hotel.empty() && !hotels.empty()) hotel = *hotels.begin();
  if (!hotel_id.empty() && !hotels.count(hotel_id)) return "hotel_id: unknown hotel \"" + hotel_id + "\"";

  // These point into `all`, which must not grow or be reordered from here on.
  std::vector<const adminModel::TabPmsHmobileRoom*> rooms;
  for (const auto& r : all)
    if (r.HotelId == hotel) rooms.push_back(&r);
  // This order is final: extensions, mirrored and last_wakeup below are all matched to the rooms
  // by index.
  std::sort(rooms.begin(), rooms.end(),
            [](auto* a, auto* b) { return ExtensionLess(a->ExtensionId, b->ExtensionId); });

  // The next wake-up call of each room: the earliest set call not yet due. PMS times are
  // zero-padded, so they compare as text.
  std::string now = charpmslink::NowPmsTime();
  std::vector<adminModel::TabPmsWakeup> wakeups;
  if (auto err = db.Find("wake_action = ? and wake_time >= ?", {std::string("S"), now}, std::nullopt, &wakeups);
      !err.empty())
    return err;
  std::map<std::string, std::string> next_wakeup;
  for (const auto& w : wakeups) {
    // A new key starts as an empty string, which stands for "none yet" and would otherwise compare
    // as the earliest time.
    auto& slot = next_wakeup[w.ExtensionId];
    if (slot.empty() || w.WakeTime < slot) slot = w.WakeTime;
  }

  // The extension mirror (its owner reads it in one round trip), then the last wake-up
  // result of every room (its owner keeps one per room for the panel).
  std::vector<std::string> extensions;
  extensions.reserve(rooms.size());
  for (auto* r : rooms) extensions.push_back(r->ExtensionId);
  std::vector<ami::ExtensionMirror::Room> mirrored;
  std::vector<std::string> last_wakeup;
  bool mirror = true;
  std::string redis_err = sources.mirror.Read(extensions, &mirrored);
  // Asked only when the first read worked, so the text that gets logged belongs to the first
  // failure.
  if (redis_err.empty()) redis_err = sources.wakeup_results.Last(extensions, &last_wakeup);
  if (!redis_err.empty()) {
    // The rooms are still worth showing; the page says the live part is missing.
    logging::NewLogger().Warning("panel state: redis: " + redis_err);
    // The loop below indexes both lists, so both get full length again. If only the second read
    // failed, the mirror data already read is dropped too.
    mirrored.assign(rooms.size(), {});
    last_wakeup.assign(rooms.size(), "");
    mirror = false;
  }

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const auto& r = *rooms[i];
    nlohmann::ordered_json room;
    room["extension_id"] = r.ExtensionId;
    room["extension_name"] = r.ExtensionName;
    room["guest_name"] = r.GuestName;
    room["guest_surname"] = r.GuestSurname;
    room["checked_in"] = CheckedIn(r);
    room["action"] = r.Action;
    room["arrival_date"] = r.ArrivalDate;
    room["departure_date"] = r.DepartureDate;
    room["language"] = r.Language;
    room["vip_level"] = r.VipLevel;
    room["cos"] = r.Cos;
    room["message_waiting"] = r.WaitingMessage;
    room["dnd"] = r.Dnd;
    // Sent beside "dnd", which comes from the database row; the two can differ, and this one is
    // the default value when Redis could not be read.
    room["live_dnd"] = mirrored[i].dnd;
    room["status"] = ParseOrNull(mirrored[i].status_json);
    auto next = next_wakeup.find(r.ExtensionId);
    room["wakeup_next"] = next == next_wakeup.end() ? "" : next->second;
    room["wakeup_last"] = ParseOrNull(last_wakeup[i]);
    list.push_back(std::move(room));
  }

  nlohmann::ordered_json data;
  data["hotels"] = hotels;
  data["hotel_id"] = hotel;
  // False when either no session feeds the mirror or this request failed to read Redis.
  data["live"] = live && mirror;
  data["time"] = now;
  data["rooms"] = std::move(list);
  *out = std::move(data);
  return "";
}

void AddRouter(http_server::Engine& engine, const Sources& sources, std::shared_ptr<const std::atomic<bool>> live,
               http_server::Gate api_gate) {
  auto& site = engine.NewGroup("");
  site.GET("/", [](http_server::Context& ctx) {
    ctx.response.result(http::status::found);
    ctx.response.set(http::field::location, "/panel/");
  });
  site.GET("/panel/", ServeFile("index.html", "text/html; charset=utf-8"));
  site.GET("/panel/panel.js", ServeFile("panel.js", "application/javascript; charset=utf-8"));
  site.GET("/panel/panel.css", ServeFile("panel.css", "text/css; charset=utf-8"));

  auto& api = engine.NewGroup("/pbx", std::move(api_gate));
  // Copying Sources copies references, so the handler still uses the caller's objects. A null
  // `live` pointer counts as not live.
  api.GET("/panel/state", [sources, live = std::move(live)](http_server::Context& ctx) {
    StateHandler(ctx, sources, live && live->load());
  });
}

http_server::Mount ClientMount() {
  http_server::Mount m;
  m.prefix = "/socket.io/socket.io.js";
  m.on_request = [](http_server::HttpRequest&& req, http_server::Reply reply) {
    http_server::HttpResponse res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    std::string_view target = req.target();
    // Without a '?' find returns npos and the whole target is kept. The exact comparison below
    // refuses longer paths under the same prefix, such as "/socket.io/socket.io.js.map".
    std::string_view path = target.substr(0, target.find('?'));
    auto file = SocketIoClientFile("socket.io.min.js");
    bool method_ok = req.method() == http::verb::get || req.method() == http::verb::head;
    if (path != "/socket.io/socket.io.js" || !method_ok || !file) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain");
      res.body() = "404 page not found";
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/javascript; charset=utf-8");
      res.set(http::field::cache_control, "no-cache");
      res.set("X-Content-Type-Options", "nosniff");
      // Compressed once: the bundle is the largest thing the server sends.
      static const std::string gz = [&] {
        std::string out;
        return http_server::GzipCompress(*file, &out) ? out : std::string();
      }();
      if (!gz.empty() && http_server::ShouldCompress(req)) {
        res.set(http::field::content_encoding, "gzip");
        res.set(http::field::vary, "Accept-Encoding");
        res.body() = gz;
      } else {
        res.body() = std::string(*file);
      }
    }
    if (req.method() == http::verb::head) {
      // HEAD must announce the length GET would send, so the size is taken before the body is
      // cleared; prepare_payload would announce 0.
      std::size_t size = res.body().size();
      res.body().clear();
      res.content_length(size);
    } else {
      res.prepare_payload();
    }
    reply(std::move(res));
  };
  return m;
}

}  // namespace panel
