#pragma once
#include "http_server/context.h"

namespace vtiger {
// GET /pbx/vtiger/lookup: caller look-up relayed to vtiger.
void contactsInfo(http_server::Context& ctx);
}  // namespace vtiger
