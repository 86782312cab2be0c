#pragma once
#include "http_server/context.h"

namespace httpclient {
class Engine;
}

namespace zoho {

// Registers POST "/zoho/gettoken" (getToken) and "/zoho/refresh-token" (refreshToken), in
// that order, on the "/pbx" group; they relay through `requests`, the API's CRM request
// engine, which must outlive the routes.
void AddRouter(http_server::RouterGroup& group, httpclient::Engine& requests);

// Device-code exchange and token refresh relayed to Zoho's OAuth server. Zoho's answer,
// which holds the tokens, goes to the caller as the "data" string and nowhere else; a
// failure is the error envelope (code 400) with a message free of secrets.
void getToken(httpclient::Engine& requests, http_server::Context& ctx);
void refreshToken(httpclient::Engine& requests, http_server::Context& ctx);

}  // namespace zoho
