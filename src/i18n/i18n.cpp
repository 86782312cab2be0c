#include "i18n/i18n.h"
namespace i18n {
void InitBundle() {}
}  // namespace i18n
