#include "ami/consumers.h"
namespace ami {
void handleAMIBridge(Event&) {}
void ClearBridge() {}
}  // namespace ami
