// libFuzzer target for the AMI codec (cmake -DVELMORA_FUZZ=ON with clang). The first byte
// picks a split point so that carried-over partial lines are exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ami/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  ami::Parser parser(data[0] & 1, 4096);
  std::vector<ami::Message> out;
  if (parser.Feed(bytes.substr(0, cut), out)) parser.Feed(bytes.substr(cut), out);
  return 0;
}
