/*
 * Converts between Engine.IO packets and their text and long-polling forms. DecodePayload splits a
 * polling body and passes each record to Base64Decode or DecodeText; EncodeText and
 * AppendToPayload build the opposite direction. Decoders return nullopt on bad input, and one bad
 * record rejects the whole body.
 */
#include "socket_io/eio_codec.h"

#include <array>

namespace socket_io::eio {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. -1 marks foreign characters, since 0 is the valid value of
// 'A'.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

std::optional<Packet> DecodeText(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet p;
  // The enum values are the digit characters themselves, so the range check above makes this cast
  // valid.
  p.type = static_cast<PacketType>(text[0]);
  p.data.assign(text.substr(1));
  return p;
}

std::optional<std::vector<Packet>> DecodePayload(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::vector<Packet> out;
  while (true) {
    auto end = body.find(kRecordSeparator);
    std::string_view record = body.substr(0, end);
    if (!record.empty() && record[0] == 'b') {
      auto bytes = Base64Decode(record.substr(1));
      if (!bytes) return std::nullopt;
      out.push_back(Packet{PacketType::Message, std::move(*bytes), true});
    } else {
      // An empty record fails here, so a leading, doubled or trailing separator makes the body
      // malformed.
      auto p = DecodeText(record);
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

std::string EncodeText(PacketType type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 1);
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

void AppendToPayload(std::string& body, std::string_view packet, bool binary) {
  // The separator goes between packets only, as DecodePayload expects.
  if (!body.empty()) body.push_back(kRecordSeparator);
  if (binary) {
    body.push_back('b');
    body.append(Base64Encode(packet));
  } else {
    body.append(packet);
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Browsers pad; some encoders do not. Both are accepted, anything else is not.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top harmlessly, as only the lowest ones are read. "TWE" holds 18
    // bits: two bytes, "Ma", come out and the last two bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace socket_io::eio
