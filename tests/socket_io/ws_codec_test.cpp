// WebSocket framing: client frames as a browser would mask them, fed whole, byte by byte and
// at every split; the violations a server must refuse with the right close code; and the
// headers of what we send, read back by the same rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "socket_io/ws_codec.h"

namespace socket_io::ws {
namespace {

using Kind = Reader::Kind;

// One client frame: masked (unless told not to), with the given first byte.
std::string ClientFrame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(b0));
  // The top bit of the second byte says that a mask follows; the low seven bits hold the length
  // itself or the marker 126 or 127.
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Picks the shortest length form: 125 bytes fit in the second byte, while 126 bytes give the
  // marker 126 and then 00 7e.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    // The 64-bit length goes out highest byte first, so 70000 becomes 00 00 00 00 00 01 11 70.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  // No byte of the key is zero, so masking changes every payload byte and a reader that forgot to
  // unmask could not pass.
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  // The key index starts again at 0 for each frame, so a reader must restart it too when a frame
  // begins.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return f;
}

// Cuts the wire into pieces of chunk bytes and collects what one Reader reports, in order. chunk
// must not be 0, or the outer loop would never advance.
std::vector<Reader::Item> FeedInChunks(Reader& r, const std::string& wire, std::size_t chunk) {
  std::vector<Reader::Item> out;
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    std::string_view in = std::string_view(wire).substr(at, chunk);
    // Feed may stop before the end of the piece, at a finished item, so the remainder is offered
    // again. That is how several frames in one piece give several items.
    while (!in.empty()) {
      Reader::Item item;
      std::size_t used = r.Feed(in, item);
      in.remove_prefix(used);
      if (item.kind != Kind::None) out.push_back(item);
      // A close or an error ends the stream, so such an item is the last one in the result and the
      // rest of the wire is left unread.
      if (item.kind == Kind::Error || item.kind == Kind::Close) return out;
    }
  }
  return out;
}

TEST(WsReader, AssemblesMessagesAndControlFramesAtEverySplit) {
  const std::string big(70000, 'b');  // 64-bit length form
  const std::string mid(300, 'm');    // 16-bit length form
  // In the first byte 0x80 marks the final fragment and the low four bits are the opcode: 0
  // continuation, 1 text, 2 binary, 8 close, 9 ping, 0xa pong. The ten frames make nine items,
  // because 0x01 and 0x80 join into one message.
  const std::string wire = ClientFrame(0x81, "42[\"hi\"]") +
                           // A fragmented text message with a ping between its fragments.
                           ClientFrame(0x01, "4caf\xc3") + ClientFrame(0x89, "p") + ClientFrame(0x80, "\xa9!") +
                           ClientFrame(0x82, std::string("\x00\x01\x02", 3)) + ClientFrame(0x81, mid) +
                           ClientFrame(0x82, big) + ClientFrame(0x8a, "") + ClientFrame(0x81, "") +
                           ClientFrame(0x88, std::string("\x03\xe8" "bye", 5));
  // One piece puts all frames in a single call, and single bytes split every header and mask. 3
  // and 7 share no factor with the four-byte key, so payload pieces start at changing key
  // positions.
  for (std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Reader r(1000000);
    auto items = FeedInChunks(r, wire, chunk);
    // Fatal on a mismatch, since the checks below index up to items[8].
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[0].kind, Kind::Message);
    EXPECT_EQ(items[0].data, "42[\"hi\"]");
    EXPECT_FALSE(items[0].binary);
    // The ping is reported before the message that surrounds it, because items come out in the
    // order they are completed.
    EXPECT_EQ(items[1].kind, Kind::Ping);
    EXPECT_EQ(items[1].data, "p");
    EXPECT_EQ(items[2].data, "4caf\xc3\xa9!");  // a code point split across fragments
    EXPECT_TRUE(items[3].binary);
    EXPECT_EQ(items[3].data, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(items[4].data, mid);
    EXPECT_EQ(items[5].data, big);
    EXPECT_EQ(items[6].kind, Kind::Pong);
    // An empty text frame is still a message, distinct from Kind::None, which means nothing is
    // complete yet.
    EXPECT_EQ(items[7].kind, Kind::Message);
    EXPECT_EQ(items[7].data, "");
    EXPECT_EQ(items[8].kind, Kind::Close);
    EXPECT_EQ(items[8].close_code, 1000);
  }
}

TEST(WsReader, RefusesViolationsWithTheirCloseCodes) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint16_t code;
  };
  // 0xc1 is 0x81 with a reserved bit added, and 0x09 is a ping without the final bit. The body 03
  // ed is close code 1005. The last case is written by hand because ClientFrame can only declare a
  // payload's real length.
  const std::vector<Case> cases = {
      {"unmasked client frame", ClientFrame(0x81, "4x", false), kProtocolError},
      {"reserved bit without an extension", ClientFrame(0xc1, "4x"), kProtocolError},
      {"unknown data opcode", ClientFrame(0x83, "x"), kProtocolError},
      {"unknown control opcode", ClientFrame(0x8b, "x"), kProtocolError},
      {"fragmented control frame", ClientFrame(0x09, "x"), kProtocolError},
      {"control frame over 125 bytes", ClientFrame(0x89, std::string(126, 'x')), kProtocolError},
      {"continuation with no message", ClientFrame(0x80, "x"), kProtocolError},
      {"new message inside a fragmented one", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), kProtocolError},
      {"text that is not UTF-8", ClientFrame(0x81, "4\xff"), kInvalidPayload},
      {"text with an overlong form", ClientFrame(0x81, "\xc0\xaf"), kInvalidPayload},
      {"text with a surrogate", ClientFrame(0x81, "\xed\xa0\x80"), kInvalidPayload},
      {"message over the limit", ClientFrame(0x82, std::string(101, 'x')), kTooBig},
      {"fragments over the limit together", ClientFrame(0x02, std::string(60, 'x')) + ClientFrame(0x80, std::string(60, 'x')), kTooBig},
      {"close with a one-byte body", ClientFrame(0x88, "\x03"), kProtocolError},
      {"close with a reserved code", ClientFrame(0x88, std::string("\x03\xed", 2)), kProtocolError},
      {"close reason that is not UTF-8", ClientFrame(0x88, std::string("\x03\xe8\xff", 3)), kInvalidPayload},
      {"64-bit length with the top bit set", std::string("\x82\xff\x80\0\0\0\0\0\0\0\0\0\0\0", 14), kProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 100, a 101-byte frame is too big at once, while two fragments of 60 each fit
    // but add up to 120.
    Reader r(100);
    auto items = FeedInChunks(r, c.wire, c.wire.size());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, Kind::Error);
    EXPECT_EQ(items.back().close_code, c.code);
    // Nothing more is read after a violation.
    Reader::Item after;
    // This frame is valid by itself, so the error it gets can only come from the state the reader
    // kept.
    r.Feed(ClientFrame(0x81, "4x"), after);
    EXPECT_EQ(after.kind, Kind::Error);
  }
}

TEST(WsReader, CloseCodesAcceptedOrRefused) {
  // Registered codes and the library/application ranges come through as a close (which the
  // engine echoes); codes reserved for reports or for future use are a protocol error.
  const std::vector<std::pair<std::uint16_t, bool>> cases = {
      {0, false},    {999, false},  {1000, true},  {1001, true},  {1003, true},  {1004, false},
      {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1014, true},  {1015, false},
      {1016, false}, {1100, false}, {2000, false}, {2999, false}, {3000, true},  {4999, true},
      {5000, false}, {65535, false},
  };
  for (const auto& [code, valid] : cases) {
    SCOPED_TRACE(code);
    // The code travels high byte first: 1000 is 03 e8.
    const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    Reader r(100);
    auto items = FeedInChunks(r, ClientFrame(0x88, std::string(body, 2)), 64);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, valid ? Kind::Close : Kind::Error);
    // For a refused code the item carries the code to answer with, not the one received.
    EXPECT_EQ(items[0].close_code, valid ? code : std::uint16_t{kProtocolError});
  }
}

TEST(WsCodec, HeadersUseTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::string header;
  };
  // Sizes sit on both sides of each switch, 125/126 and 65535/65536. Strings with zero bytes are
  // given a length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    char out[kMaxHeader];
    std::size_t n = EncodeHeader(kText, c.size, out);
    EXPECT_EQ(std::string(out, n), c.header) << c.size;
  }
  // The body is just the code, 0x03f1 or 1009, with no reason text.
  EXPECT_EQ(CloseFrame(kTooBig), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WsCodec, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Here e2 82 is refused because the text ends inside a character, though the reader must accept
  // such a cut between two fragments.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII that runs past eight bytes", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xe0\x80\xaf", false},                         // overlong
      {"abcdefgh\x80", false},                         // stray continuation after a fast run
      {"\xe2\x82", false},                             // truncated
      {"\xc3\x28", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace socket_io::ws
