// The collection request of the PMS link: reads the body, collects and answers; what the
// answer held is settled once it has reached the PMS (collection.cpp).
#include <memory>
#include <nlohmann/json.hpp>

#include "api/admin/charpmslink/handlers.h"
#include "api/response.h"
#include "http_server/json_body.h"
#include "utils/json_text.h"
#include "utils/metrics.h"

namespace charpmslink {

using adminModel::TextSMDRinfo;

void pmslinkGetSMDR(http_server::Context& ctx, const Stores& stores) {
  adminModel::TextPmsHmobileRoom req;
  std::string err;
  if (!adminModel::ReadTextPmsHmobileRoom(ctx.Body(), &req, &err)) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  if (req.Action != "GET_SMDR") {
    api::kResponse.Error(ctx, 400, "Action error");
    return;
  }
  if (req.HotelId.empty()) {
    api::kResponse.Error(ctx, 400, "HotelId NULL");
    return;
  }
  // "batch": the client confirms batches; its value is the token of the last batch it got.
  std::optional<std::string> confirm;
  {
    http_server::JsonBody body;
    std::string ignored;
    if (body.Parse(ctx.Body(), &ignored) && body.Has("batch")) {
      confirm = body.String("batch", &err);
      if (!err.empty()) {
        api::kResponse.Error(ctx, 400, err);
        return;
      }
    }
  }
  std::vector<TextSMDRinfo> records;
  auto held = std::make_shared<Collection>();
  std::string token;
  if (err = Collect(stores, req.HotelId, confirm, &records, held.get(), &token); !err.empty()) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  nlohmann::ordered_json answer;
  answer["code"] = 0;
  answer["description"] = "data";
  answer["SMDR"] = nlohmann::ordered_json::array();
  for (const auto& r : records) answer["SMDR"].push_back(adminModel::ToJson(r));
  if (confirm) answer["batch"] = token;
  ctx.Write(200, "application/json; charset=utf-8", utils::JsonHtmlEscape(answer.dump()));
  utils::metrics::SmdrCollected(req.HotelId, records.size());
  if (held->Holds()) ctx.on_delivered = [held](bool delivered) { held->Finish(delivered); };
}

}  // namespace charpmslink
