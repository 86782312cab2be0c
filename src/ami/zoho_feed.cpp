#include "ami/consumers.h"
namespace ami {
void callNotify(Event&) {}
}  // namespace ami
