// The API's OpenAPI description (docs/openapi.yaml), converted to JSON at build time and
// carried inside the program, served to integrators and API consoles.
#pragma once

#include "http_server/context.h"

namespace openapi {

// GET "/openapi.json" on the group it is given, behind that group's authentication.
void AddRouter(http_server::RouterGroup& group);

}  // namespace openapi
