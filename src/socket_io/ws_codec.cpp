/*
 * Writes WebSocket frame headers for outgoing data and parses the client's byte stream
 * incrementally. Reader::Feed keeps partial headers, frames and fragmented messages in its
 * members, so input may be split at any byte. It returns as soon as one item is complete, and the
 * caller feeds the unconsumed rest again. A protocol failure or a close frame ends the reader for
 * good.
 */
#include "socket_io/ws_codec.h"

#include <algorithm>
#include <cstring>

namespace socket_io::ws {

// Picks the shortest of the three length forms, as the protocol demands. A payload of 5 takes 2
// bytes; 300 takes 4, with 126 as marker and then 0x01 0x2c. The buffer must have room for
// kMaxHeader bytes.
std::size_t EncodeHeader(std::uint8_t opcode, std::uint64_t payload_size, char* out) {
  out[0] = static_cast<char>(0x80 | (opcode & 0x0f));
  if (payload_size < 126) {
    out[1] = static_cast<char>(payload_size);
    return 2;
  }
  if (payload_size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<char>(payload_size >> 8);
    out[3] = static_cast<char>(payload_size);
    return 4;
  }
  out[1] = 127;
  // Network byte order: i = 0 shifts by 56 and writes the highest byte first.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(payload_size >> (56 - 8 * i));
  return 10;
}

// The payload is just the code, high byte first: 1000 gives 88 02 03 e8 in hex.
std::string CloseFrame(std::uint16_t code) {
  std::string f(4, '\0');
  f[0] = static_cast<char>(0x80 | kClose);
  f[1] = 2;
  f[2] = static_cast<char>(code >> 8);
  f[3] = static_cast<char>(code & 0xff);
  return f;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs are the common case: skip eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit in any of the eight bytes means non-ASCII, which the bytewise path below
      // handles.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    // Leads 0xc0 and 0xc1 could only start overlong forms and those above 0xf4 exceed U+10FFFF, so
    // they fall through to the refusal.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so one cut off at the end is invalid.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    p += n + 1;
  }
  return true;
}

namespace {

// Codes a peer may send: the registered ones (1004-1006 and 1015 are reserved for reports,
// never for the wire; 1016-2999 are reserved for future protocol revisions) and the ranges
// of libraries and applications.
bool ValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

}  // namespace

std::size_t Reader::Fail(Item& item, std::uint16_t code) {
  failed_ = true;
  item.kind = Kind::Error;
  item.close_code = code;
  return 0;
}

std::size_t Reader::Feed(std::string_view in, Item& item) {
  item = Item{};
  // Also reached after a close frame, since that sets failed_ too. All input is swallowed so that
  // a caller looping over it still ends.
  if (failed_) {
    item.kind = Kind::Error;
    item.close_code = kProtocolError;
    return in.size();
  }
  std::size_t used = 0;
  while (used < in.size()) {
    if (!in_frame_) {
      // Gather the two fixed bytes, then the rest of the header they announce.
      std::size_t need = 2;
      if (head_have_ >= 2) {
        std::uint8_t len7 = head_[1] & 0x7f;
        // At most 2 + 8 + 4 = 14 bytes, the size of head_.
        need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      }
      std::size_t take = std::min(need - head_have_, in.size() - used);
      std::memcpy(head_ + head_have_, in.data() + used, take);
      head_have_ += take;
      used += take;
      // The input ran out inside the header; head_have_ keeps the position for the next call.
      if (head_have_ < need) continue;
      if (need == 2 && head_have_ == 2) {
        std::uint8_t len7 = head_[1] & 0x7f;
        std::size_t full = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        if (full > 2) continue;  // loop again for the extended length and mask
      }
      // The header is complete.
      head_have_ = 0;
      const std::uint8_t b0 = head_[0], b1 = head_[1];
      fin_ = (b0 & 0x80) != 0;
      opcode_ = b0 & 0x0f;
      if (b0 & 0x70) return Fail(item, kProtocolError);  // no extension was agreed
      if (!(b1 & 0x80)) return Fail(item, kProtocolError);  // clients must mask
      std::uint8_t len7 = b1 & 0x7f;
      std::size_t at = 2;
      std::uint64_t len = len7;
      if (len7 == 126) {
        len = (std::uint64_t{head_[2]} << 8) | head_[3];
        at = 4;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
        // The protocol requires the top bit of a 64-bit length to be zero.
        if (len >> 63) return Fail(item, kProtocolError);
        at = 10;
      }
      std::memcpy(mask_, head_ + at, 4);
      mask_pos_ = 0;
      remaining_ = len;
      const bool control = (opcode_ & 0x08) != 0;
      if (control) {
        if (opcode_ != kClose && opcode_ != kPing && opcode_ != kPong) return Fail(item, kProtocolError);
        // Control frames may not be fragmented and carry at most 125 bytes, which also bounds
        // control_.
        if (!fin_ || len > 125) return Fail(item, kProtocolError);
        // Control frames have their own buffer because they may arrive between the fragments of a
        // message, which must stay intact in message_.
        control_.clear();
      } else if (opcode_ == kContinuation) {
        if (!in_message_) return Fail(item, kProtocolError);
      } else if (opcode_ == kText || opcode_ == kBinary) {
        if (in_message_) return Fail(item, kProtocolError);
        in_message_ = true;
        message_binary_ = opcode_ == kBinary;
        message_.clear();
      } else {
        return Fail(item, kProtocolError);
      }
      // Tested on the announced length before any payload is stored, and across fragments: with a
      // limit of 1000 and 600 held, a frame of 401 is refused.
      if (!control && message_.size() + len > max_message_) return Fail(item, kTooBig);
      // Falls through to the payload step in the same pass, so an empty frame completes even when
      // its header ends the input.
      in_frame_ = true;
    }
    // Payload.
    const bool control = (opcode_ & 0x08) != 0;
    std::string& dest = control ? control_ : message_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
    std::size_t base = dest.size();
    dest.append(in.data() + used, take);
    // mask_pos_ carries the key's phase across calls: if 5 bytes were already unmasked, the next
    // one uses mask_[1].
    for (std::size_t i = 0; i < take; ++i) dest[base + i] = static_cast<char>(dest[base + i] ^ mask_[(mask_pos_ + i) & 3]);
    mask_pos_ += take;
    remaining_ -= take;
    used += take;
    if (remaining_ > 0) continue;
    in_frame_ = false;
    if (control) {
      if (opcode_ == kClose) {
        // A close payload is either empty, leaving code 0, or starts with a two-byte code; a
        // single byte is neither.
        if (control_.size() == 1) return Fail(item, kProtocolError);
        std::uint16_t code = 0;
        if (control_.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                            static_cast<unsigned char>(control_[1]));
          if (!ValidCloseCode(code)) return Fail(item, kProtocolError);
          if (!ValidUtf8(std::string_view(control_).substr(2))) return Fail(item, kInvalidPayload);
        }
        item.kind = Kind::Close;
        item.close_code = code;
        failed_ = true;  // nothing after a close frame counts
        return used;
      }
      item.kind = opcode_ == kPing ? Kind::Ping : Kind::Pong;
      item.data = std::move(control_);
      control_.clear();
      return used;
    }
    // More fragments follow; in_message_ stays true so that the next data frame has to be a
    // continuation.
    if (!fin_) continue;
    in_message_ = false;
    // Checked on the whole message because a character may be split between two fragments.
    if (!message_binary_ && !ValidUtf8(message_)) return Fail(item, kInvalidPayload);
    item.kind = Kind::Message;
    item.binary = message_binary_;
    item.data = std::move(message_);
    message_.clear();
    return used;
  }
  // The input is used up with nothing complete, so item.kind is still None.
  return used;
}

}  // namespace socket_io::ws
