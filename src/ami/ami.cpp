#include "ami/ami.h"

namespace ami {
void StartAMI(std::function<void()>, std::vector<EventHandler>, const std::string&) {}
}  // namespace ami
