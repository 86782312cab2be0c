// Engine.IO protocol 4 packets: pure codecs, no I/O.
//
// A text packet is one type digit followed by its data ("4hello"). A binary message is
// carried as a WebSocket binary frame or, over long-polling, as "b" + base64. Polling
// bodies join packets with the record separator 0x1e.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base64.h"

namespace socket_io::eio {

enum class PacketType : char {
  Open = '0',
  Close = '1',
  Ping = '2',
  Pong = '3',
  Message = '4',
  Upgrade = '5',
  Noop = '6',
};

struct Packet {
  PacketType type = PacketType::Message;
  std::string data;
  bool binary = false;  // only for Message
};

inline constexpr char kRecordSeparator = '\x1e';

// One text packet (a WebSocket text frame or one polling record). nullopt when malformed.
std::optional<Packet> DecodeText(std::string_view text);

// A polling request body. nullopt when any record is malformed or the body is empty.
std::optional<std::vector<Packet>> DecodePayload(std::string_view body);

// The text form of a packet; binary messages are not encoded here (see AppendToPayload).
std::string EncodeText(PacketType type, std::string_view data = {});

// Appends one packet (text form, or binary bytes) to a polling body being built.
void AppendToPayload(std::string& body, std::string_view packet, bool binary);

using utils::Base64Encode;
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace socket_io::eio
