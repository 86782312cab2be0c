// libFuzzer target for the Engine.IO and Socket.IO decoders. The input is a polling body;
// its packets are fed to a Socket.IO decoder as a connection would feed them. Every packet
// the decoder accepts must survive encoding and decoding again unchanged, and base64 must
// round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socket_io/eio_codec.h"
#include "socket_io/sio_codec.h"

namespace eio = socket_io::eio;
namespace sio = socket_io::sio;

namespace {

bool Same(const sio::Packet& a, const sio::Packet& b) {
  if (a.type != b.type || a.nsp != b.nsp || a.id != b.id || a.data.has_value() != b.data.has_value()) return false;
  return !a.data || sio::Dump(*a.data) == sio::Dump(*b.data);
}

void RoundTrip(const sio::Packet& packet) {
  sio::Encoded enc = sio::Encode(packet);
  sio::Decoder again;
  sio::Packet back;
  std::string err;
  auto st = again.FeedText(enc.text, &back, &err);
  for (const auto& a : enc.attachments) {
    if (st != sio::Decoder::Status::NeedMore) break;
    st = again.FeedBinary(a, &back, &err);
  }
  if (st != sio::Decoder::Status::Ready || !Same(packet, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = eio::Base64Decode(eio::Base64Encode(bytes)); !decoded || *decoded != bytes) std::abort();
  eio::Base64Decode(bytes);
  eio::DecodeText(bytes);
  if (auto json = sio::ParseJson(bytes)) sio::Dump(*json);

  auto packets = eio::DecodePayload(bytes);
  if (!packets) return 0;
  sio::Decoder decoder;
  for (const auto& p : *packets) {
    if (p.type != eio::PacketType::Message) continue;
    sio::Packet out;
    std::string err;
    auto st = p.binary ? decoder.FeedBinary(p.data, &out, &err) : decoder.FeedText(p.data, &out, &err);
    if (st == sio::Decoder::Status::Error && err.empty()) std::abort();
    if (st == sio::Decoder::Status::Ready) RoundTrip(out);
  }
  return 0;
}
