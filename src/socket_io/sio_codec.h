// Socket.IO protocol 5 packets: pure codecs, no I/O.
//
// Text form: <type>[<attachments>-][<namespace>,][<ack id>][<JSON payload>]. Binary
// events and acks carry {"_placeholder":true,"num":N} in the JSON and send their N
// attachments as separate binary Engine.IO messages right after the text packet.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace socket_io::sio {

using Json = nlohmann::ordered_json;

enum class PacketType : int {
  Connect = 0,
  Disconnect = 1,
  Event = 2,
  Ack = 3,
  ConnectError = 4,
  BinaryEvent = 5,
  BinaryAck = 6,
};

struct Packet {
  PacketType type = PacketType::Event;
  std::string nsp = "/";
  std::optional<uint64_t> id;
  std::optional<Json> data;  // absent when the packet carries no payload
};

struct Encoded {
  std::string text;
  std::vector<std::string> attachments;
};

// Encodes a packet; an Event or Ack whose data holds binary values becomes a binary packet
// with placeholders and attachments.
Encoded Encode(const Packet& packet);

// The EVENT packet ["event", <arg>] for an argument that is already JSON text, so that a
// broadcast is encoded once without parsing.
std::string EncodeEventRaw(std::string_view nsp, std::string_view event, std::string_view arg_json);

// JSON text of a value, never throwing on strings that are not valid UTF-8.
std::string Dump(const Json& value);

// Parses JSON text nested no deeper than a fixed limit (deeper input would exhaust the
// stack of a recursive parser); nullopt when invalid.
std::optional<Json> ParseJson(std::string_view text);

// What a client may make the server hold for one binary packet while it is reassembled.
// The reference server allows 10 attachments; the bytes of all of them together are capped
// as well, or a client could park up to ten full-size messages per packet.
struct DecoderLimits {
  std::size_t max_attachments = 10;
  std::size_t max_attachment_bytes = 1000000;  // all attachments of one packet together
};

// Reassembles packets from Engine.IO messages. Not thread-safe; one per connection. It
// reassembles one packet at a time, so what a connection holds is bounded by the limits.
class Decoder {
 public:
  enum class Status { Ready, NeedMore, Error };

  explicit Decoder(DecoderLimits limits = {}) : limits_(limits) {}

  // On Ready the packet is in *out; on Error the reason is in *err and the decoder
  // is reset (the caller closes the connection).
  Status FeedText(std::string_view text, Packet* out, std::string* err);
  Status FeedBinary(std::string_view bytes, Packet* out, std::string* err);
  bool Reconstructing() const { return pending_.has_value(); }
  // The namespace of the packet being reassembled (Reconstructing() only).
  const std::string& PendingNsp() const { return pending_->nsp; }

 private:
  Status Finish(Packet* out, std::string* err);

  DecoderLimits limits_;
  std::optional<Packet> pending_;
  std::size_t expected_ = 0;
  std::size_t buffered_bytes_ = 0;
  std::vector<std::string> buffers_;
};

}  // namespace socket_io::sio
