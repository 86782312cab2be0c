// libFuzzer target for the WebSocket frame reader. The first byte of the input picks a
// chunk size; the rest is fed in chunks of that size, as reads from a socket would come.
// The reader must never hand out a message over its limit, a control payload over 125
// bytes, or text that is not UTF-8, and after an error or a close it must stay spent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "socket_io/ws_codec.h"

namespace ws = socket_io::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kMax = 4096;
  ws::Reader reader(kMax);
  bool spent = false;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::string_view in = input.substr(at, chunk);
    while (!in.empty()) {
      ws::Reader::Item item;
      std::size_t used = reader.Feed(in, item);
      if (used > in.size()) std::abort();
      in.remove_prefix(used);
      using Kind = ws::Reader::Kind;
      if (spent && item.kind != Kind::Error) std::abort();
      switch (item.kind) {
        case Kind::Message:
          if (item.data.size() > kMax) std::abort();
          if (!item.binary && !ws::ValidUtf8(item.data)) std::abort();
          break;
        case Kind::Ping:
        case Kind::Pong:
          if (item.data.size() > 125) std::abort();
          break;
        case Kind::Close:
        case Kind::Error:
          spent = true;
          break;
        case Kind::None:
          if (used == 0 && !in.empty()) std::abort();  // no progress
          break;
      }
    }
  }
  return 0;
}
