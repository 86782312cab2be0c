#include "ami/consumers.h"
namespace ami {
void handleAMI(Event&) {}
}  // namespace ami
