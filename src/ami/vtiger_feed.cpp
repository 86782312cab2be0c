#include "ami/consumers.h"
namespace ami {
void phoneCalls(Event&) {}
}  // namespace ami
