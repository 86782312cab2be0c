#include "status/status.h"
namespace status {
void InitAsterisk() {}
}  // namespace status
