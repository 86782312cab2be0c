// Server side of WebSocket framing (RFC 6455) without extensions: frame headers for what we
// send, and an incremental reader for what clients send.
//
// We frame messages ourselves rather than through a stream class so that every frame queued
// for a client can go out in one gathered write, and, when the socket is idle, straight from
// the thread that queues it (a broadcast to hundreds of clients is then one system call per
// client and nothing else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace socket_io::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes we send.
enum CloseCode : std::uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kInvalidPayload = 1007,
  kTooBig = 1009,
};

constexpr std::size_t kMaxHeader = 10;  // server frames are never masked

// Writes the header of one final, unmasked frame into `out`; returns its length.
std::size_t EncodeHeader(std::uint8_t opcode, std::uint64_t payload_size, char* out);

// A whole close frame with a status code (and no reason).
std::string CloseFrame(std::uint16_t code);

bool ValidUtf8(std::string_view s);

// Feeds bytes from a client; hands out whole messages and control frames.
class Reader {
 public:
  enum class Kind { None, Message, Ping, Pong, Close, Error };
  struct Item {
    Kind kind = Kind::None;
    bool binary = false;
    std::string data;            // message or control payload
    std::uint16_t close_code = 0;  // Close: the peer's code (0 when none); Error: ours to send
  };

  explicit Reader(std::size_t max_message) : max_message_(max_message) {}

  // Consumes what it can of `in` (returns the count) and fills `item` when one is complete.
  // After an Error the reader is spent.
  std::size_t Feed(std::string_view in, Item& item);

 private:
  std::size_t Fail(Item& item, std::uint16_t code);

  std::size_t max_message_;
  // Header being read.
  unsigned char head_[14];
  std::size_t head_have_ = 0;
  // Frame being read.
  bool in_frame_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::uint64_t remaining_ = 0;
  unsigned char mask_[4] = {0, 0, 0, 0};
  std::uint64_t mask_pos_ = 0;
  std::string control_;
  // Message being assembled from data frames.
  bool in_message_ = false;
  bool message_binary_ = false;
  std::string message_;
  bool failed_ = false;
};

}  // namespace socket_io::ws
