#pragma once
#include "http_server/context.h"

namespace charpmslink {
// Registers the PMS link routes on the "/pbx" group.
void AddRouter(http_server::RouterGroup& group);
}  // namespace charpmslink
