#include "api/admin/vtiger/vtiger.h"
#include "api/response.h"
namespace vtiger {
void contactsInfo(http_server::Context& ctx) { api::kResponse.Success(ctx); }
}  // namespace vtiger
