#include "ami/consumers.h"
namespace ami {
void handleSocketIO(Event&) {}
}  // namespace ami
