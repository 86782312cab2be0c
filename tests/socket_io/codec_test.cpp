// Engine.IO and Socket.IO packet codecs: tables of wire bytes, input split at every
// position, and malformed input.
#include <gtest/gtest.h>

#include <set>

#include "socket_io/eio_codec.h"
#include "socket_io/random_id.h"
#include "socket_io/sio_codec.h"

namespace socket_io {
namespace {

using eio::PacketType;
using sio::Json;

// Checks the Engine.IO payload codec, its Base64 helpers, the Socket.IO packet codec and the id
// generator against literal wire text. Engine.IO tests split a body into typed records and join
// records back into a body. Socket.IO tests hand a packet's text to a Decoder and then its binary
// attachments one at a time, until it reports Ready or Error. The decoder keeps state between
// calls, so the order of feeding is part of what is tested, as is its recovery after an error.
// Encoder output is compared as text and then decoded again.
TEST(EioCodec, DecodesPayloadsOfTextAndBinaryRecords) {
  struct Case {
    std::string body;
    std::vector<eio::Packet> want;
  };
  // Records are separated by the byte 0x1e. A record starts with its type digit, or with "b" for a
  // binary message in Base64: "bAQID" gives the bytes 1, 2, 3. The literals are split after \x1e
  // because a hex escape would otherwise swallow a following digit or a letter from a to f.
  const std::vector<Case> cases = {
      {"4hello", {{PacketType::Message, "hello", false}}},
      {"2", {{PacketType::Ping, "", false}}},
      {"3probe", {{PacketType::Pong, "probe", false}}},
      {"4a\x1e" "4b\x1e" "1", {{PacketType::Message, "a", false}, {PacketType::Message, "b", false}, {PacketType::Close, "", false}}},
      {"bAQID", {{PacketType::Message, std::string("\x01\x02\x03", 3), true}}},
      {"4x\x1e" "bAAE=\x1e" "4", {{PacketType::Message, "x", false}, {PacketType::Message, std::string("\x00\x01", 2), true}, {PacketType::Message, "", false}}},
      {"4\xc3\xa9t\xc3\xa9", {{PacketType::Message, "\xc3\xa9t\xc3\xa9", false}}},
  };
  for (const auto& c : cases) {
    auto got = eio::DecodePayload(c.body);
    ASSERT_TRUE(got) << c.body;
    // The sizes must match before the loop, which indexes both lists by the same i.
    ASSERT_EQ(got->size(), c.want.size()) << c.body;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].type, c.want[i].type) << c.body;
      EXPECT_EQ((*got)[i].data, c.want[i].data) << c.body;
      EXPECT_EQ((*got)[i].binary, c.want[i].binary) << c.body;
    }
  }
}

TEST(EioCodec, RejectsMalformedPayloads) {
  // An empty body, an unknown type digit and an empty record at the start, middle or end are all
  // errors. "bA" fails because one Base64 character carries 6 bits, less than a byte.
  for (std::string body : {"", "7", "x", "4a\x1e", "\x1e" "4a", "4a\x1e\x1e" "4b", "b!!!", "bA", "9hello"}) {
    EXPECT_FALSE(eio::DecodePayload(body)) << body;
  }
}

TEST(EioCodec, EncodesPayloadsThatDecodeBack) {
  std::string body;
  eio::AppendToPayload(body, "42[\"a\"]", false);
  // Binary data gets the "b" prefix and Base64 here: ff 00 10 becomes "/wAQ". Text must already
  // carry its type digit, and the separator is written only between records.
  eio::AppendToPayload(body, std::string("\xff\x00\x10", 3), true);
  eio::AppendToPayload(body, eio::EncodeText(PacketType::Close), false);
  EXPECT_EQ(body, "42[\"a\"]\x1e" "b/wAQ\x1e" "1");
  auto back = eio::DecodePayload(body);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[1].data, std::string("\xff\x00\x10", 3));
}

TEST(EioCodec, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto enc = eio::Base64Encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = eio::Base64Decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, bytes);
    // Growing by one byte per pass covers lengths 0 to 69, and so all three padding cases. The
    // factor 37 brings in bytes above 127, from n = 4 (148) on.
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(eio::Base64Encode("Man"), "TWFu");
  EXPECT_EQ(*eio::Base64Decode("TWE"), "Ma");  // unpadded input is accepted
}

// Feeds a whole text packet and its attachments; returns the status of the last step.
sio::Decoder::Status Feed(sio::Decoder& d, const std::string& text, const std::vector<std::string>& bins,
                          sio::Packet* out, std::string* err) {
  auto st = d.FeedText(text, out, err);
  for (const auto& b : bins) {
    // Stops at the first status other than NeedMore, so an error in the text is not masked by a
    // later step, and surplus attachments are not fed. With too few attachments the result stays
    // NeedMore.
    if (st != sio::Decoder::Status::NeedMore) return st;
    st = d.FeedBinary(b, out, err);
  }
  return st;
}

TEST(SioCodec, DecodesEveryPacketShape) {
  struct Case {
    std::string text;
    std::vector<std::string> attachments;
    sio::PacketType type;
    std::string nsp;
    // Optional because 0 is a valid id: "30[]" is an acknowledgement with id 0, while "2[1]" has
    // none.
    std::optional<uint64_t> id;
    std::string data;  // JSON text; empty when absent
  };
  // After the type digit come, where present, an attachment count closed by "-", a namespace
  // starting with "/" and closed by a comma, an id and the JSON. "62-/custom,3[...]" is thus a
  // binary acknowledgement with two attachments, namespace /custom and id 3. Without a namespace
  // it is "/". The row with z before b requires object keys to keep their order.
  const std::vector<Case> cases = {
      {"0", {}, sio::PacketType::Connect, "/", {}, ""},
      {"0{\"token\":\"x\"}", {}, sio::PacketType::Connect, "/", {}, "{\"token\":\"x\"}"},
      {"0/admin,", {}, sio::PacketType::Connect, "/admin", {}, ""},
      {"0/admin", {}, sio::PacketType::Connect, "/admin", {}, ""},
      {"1/admin,", {}, sio::PacketType::Disconnect, "/admin", {}, ""},
      {"2[\"chat\",\"hi\"]", {}, sio::PacketType::Event, "/", {}, "[\"chat\",\"hi\"]"},
      {"2/custom,12[\"a\",{\"z\":1,\"b\":2}]", {}, sio::PacketType::Event, "/custom", 12, "[\"a\",{\"z\":1,\"b\":2}]"},
      {"2[1]", {}, sio::PacketType::Event, "/", {}, "[1]"},
      {"30[]", {}, sio::PacketType::Ack, "/", 0, "[]"},
      {"3/custom,7[\"x\",null]", {}, sio::PacketType::Ack, "/custom", 7, "[\"x\",null]"},
      {"4{\"message\":\"no\"}", {}, sio::PacketType::ConnectError, "/", {}, "{\"message\":\"no\"}"},
      {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]", {"\x01\x02"}, sio::PacketType::BinaryEvent, "/", {}, ""},
      {"62-/custom,3[{\"_placeholder\":true,\"num\":1},{\"_placeholder\":true,\"num\":0}]", {"A", "B"},
       sio::PacketType::BinaryAck, "/custom", 3, ""},
      {"50-[\"none\"]", {}, sio::PacketType::BinaryEvent, "/", {}, "[\"none\"]"},
  };
  for (const auto& c : cases) {
    sio::Decoder d;
    sio::Packet p;
    std::string err;
    ASSERT_EQ(Feed(d, c.text, c.attachments, &p, &err), sio::Decoder::Status::Ready) << c.text << ": " << err;
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.nsp, c.nsp) << c.text;
    EXPECT_EQ(p.id, c.id) << c.text;
    // Rows with attachments leave data empty and skip both checks, since their payload holds
    // binary values; the next test looks into such a payload.
    if (!c.data.empty()) EXPECT_EQ(sio::Dump(*p.data), c.data) << c.text;
    if (c.data.empty() && c.attachments.empty()) EXPECT_FALSE(p.data) << c.text;
  }
}

TEST(SioCodec, ReconstructsAttachmentsInPlaceholderOrder) {
  sio::Decoder d;
  sio::Packet p;
  std::string err;
  // num selects the attachment by index, not by where the placeholder stands. The first
  // placeholder asks for 1 and gets "second"; the nested one asks for 0 and gets "first".
  ASSERT_EQ(Feed(d, "62-/custom,3[{\"_placeholder\":true,\"num\":1},{\"k\":[{\"_placeholder\":true,\"num\":0}]}]",
                 {"first", "second"}, &p, &err),
            sio::Decoder::Status::Ready);
  const auto& data = *p.data;
  // get_binary throws on a value of another type, so the type is asserted first.
  ASSERT_TRUE(data[0].is_binary());
  EXPECT_EQ(std::string(data[0].get_binary().begin(), data[0].get_binary().end()), "second");
  ASSERT_TRUE(data[1]["k"][0].is_binary());
  EXPECT_EQ(std::string(data[1]["k"][0].get_binary().begin(), data[1]["k"][0].get_binary().end()), "first");
}

TEST(SioCodec, RejectsMalformedPackets) {
  struct Case {
    std::string text;
    std::vector<std::string> attachments;
  };
  // An error may come from the text or from a later attachment, and Feed reports either. The long
  // id fits in uint64_t but lies above 2^53 - 1, the largest integer a JavaScript number holds
  // exactly along with all smaller ones. In the placeholder rows, index 3 points past the one
  // attachment, and "0" is a string instead of a number.
  const std::vector<Case> cases = {
      {"", {}},
      {"7", {}},
      {"a[\"x\"]", {}},
      {"2", {}},                         // event without payload
      {"2{\"a\":1}", {}},                // event payload not an array
      {"2[]", {}},                       // event without a name
      {"2[{}]", {}},                     // event name neither string nor number
      {"2[\"disconnect\"]", {}},         // reserved name
      {"2[\"a\"", {}},                   // bad JSON
      {"2[\"a\"]trailing", {}},
      {"3", {}},                         // ack without payload
      {"3{}", {}},
      {"0[1]", {}},                      // connect payload not an object
      {"1{}", {}},                       // disconnect with payload
      {"4", {}},                         // connect error without payload
      {"5[\"a\"]", {}},                  // binary without count
      {"5x-[\"a\"]", {}},
      {"5999999-[\"a\"]", {}},           // absurd attachment count
      {"2999999999999999999[\"a\"]", {}},  // ack id beyond exact JavaScript numbers
      {"51-[\"a\",{\"_placeholder\":true,\"num\":3}]", {"x"}},
      {"51-[\"a\",{\"_placeholder\":true,\"num\":\"0\"}]", {"x"}},
      {"2" + std::string(1000, '[') + std::string(1000, ']'), {}},  // nested too deep for the stack
  };
  for (const auto& c : cases) {
    sio::Decoder d;
    sio::Packet p;
    std::string err;
    EXPECT_EQ(Feed(d, c.text, c.attachments, &p, &err), sio::Decoder::Status::Error) << c.text;
    EXPECT_FALSE(err.empty()) << c.text;
  }
}

TEST(SioCodec, AttachmentCountAndBytesAreCapped) {
  // Builds a binary event whose placeholders match its count: packet(2) starts with 52- and has
  // placeholders 0 and 1 after the name "a".
  auto packet = [](std::size_t n) {
    std::string text = "5" + std::to_string(n) + "-[\"a\"";
    for (std::size_t i = 0; i < n; ++i) text += ",{\"_placeholder\":true,\"num\":" + std::to_string(i) + "}";
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> attachments;
    sio::Decoder::Status want;
  };
  // The byte cap applies to the sum over one packet and is inclusive: 10 * 100 = 1000 passes, 600
  // + 401 = 1001 fails. Eleven attachments are refused from the count in the text, before any
  // bytes arrive, so that row supplies none.
  const std::vector<Case> cases = {
      {"ten attachments at the byte cap", packet(10), std::vector<std::string>(10, std::string(100, 'x')),
       sio::Decoder::Status::Ready},
      {"eleven attachments", packet(11), {}, sio::Decoder::Status::Error},
      {"one byte over the cap", packet(2), {std::string(600, 'x'), std::string(401, 'y')},
       sio::Decoder::Status::Error},
      {"a single attachment over the cap", packet(1), {std::string(1001, 'x')}, sio::Decoder::Status::Error},
  };
  // At most 10 attachments and 1000 bytes. One decoder serves all cases, so state left over from a
  // refused packet would show in the following one.
  sio::Decoder d(sio::DecoderLimits{10, 1000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sio::Packet p;
    std::string err;
    EXPECT_EQ(Feed(d, c.text, c.attachments, &p, &err), c.want);
    // Whatever happened, the same decoder takes the next packet afresh.
    EXPECT_EQ(d.FeedText("2[\"b\"]", &p, &err), sio::Decoder::Status::Ready);
  }
}

TEST(SioCodec, RejectsDataOutOfSequence) {
  sio::Decoder d;
  sio::Packet p;
  std::string err;
  // Binary data is valid only while a text packet is waiting for attachments.
  EXPECT_EQ(d.FeedBinary("x", &p, &err), sio::Decoder::Status::Error);
  ASSERT_EQ(d.FeedText("51-[\"a\",{\"_placeholder\":true,\"num\":0}]", &p, &err), sio::Decoder::Status::NeedMore);
  // A text packet while an attachment is still due is an error. It discards the waiting packet and
  // is itself not decoded, which is why the same text has to be fed again below.
  EXPECT_EQ(d.FeedText("2[\"b\"]", &p, &err), sio::Decoder::Status::Error);
  // After an error the decoder starts afresh.
  EXPECT_EQ(d.FeedText("2[\"b\"]", &p, &err), sio::Decoder::Status::Ready);
}

TEST(SioCodec, EncodesPacketsAndDecodesThemBack) {
  struct Case {
    sio::Packet packet;
    std::string text;
    std::size_t attachments;
  };
  // Typed as a plain Event, yet expected on the wire as "52-": the encoder finds the binary
  // values, switches to the binary type and moves them out as attachments. They are numbered in
  // document order, nested ones included, so {1, 2} is 0 and {3} is 1.
  sio::Packet bin;
  bin.type = sio::PacketType::Event;
  bin.nsp = "/custom";
  bin.id = 4;
  bin.data = Json::array({"up", Json::binary({1, 2}), Json{{"b", Json::binary({3})}}});
  const std::vector<Case> cases = {
      {{sio::PacketType::Connect, "/", {}, Json{{"sid", "abc"}}}, "0{\"sid\":\"abc\"}", 0},
      {{sio::PacketType::ConnectError, "/x", {}, Json{{"message", "Invalid namespace"}}},
       "4/x,{\"message\":\"Invalid namespace\"}", 0},
      {{sio::PacketType::Disconnect, "/", {}, std::nullopt}, "1", 0},
      {{sio::PacketType::Ack, "/", 0, Json::array({""})}, "30[\"\"]", 0},
      {{sio::PacketType::Event, "/", {}, Json::array({"reply", "have <b>"})}, "2[\"reply\",\"have <b>\"]", 0},
      {bin,
       "52-/custom,4[\"up\",{\"_placeholder\":true,\"num\":0},{\"b\":{\"_placeholder\":true,\"num\":1}}]", 2},
  };
  for (const auto& c : cases) {
    auto enc = sio::Encode(c.packet);
    EXPECT_EQ(enc.text, c.text);
    ASSERT_EQ(enc.attachments.size(), c.attachments);
    sio::Decoder d;
    sio::Packet back;
    std::string err;
    ASSERT_EQ(Feed(d, enc.text, enc.attachments, &back, &err), sio::Decoder::Status::Ready) << c.text << err;
    // The type is left out of the comparison because it can change on the way: bin goes in as
    // Event and its text reads back as BinaryEvent.
    EXPECT_EQ(back.nsp, c.packet.nsp);
    EXPECT_EQ(back.id, c.packet.id);
    EXPECT_EQ(back.data, c.packet.data) << c.text;
  }
  // The last argument is JSON text that is inserted as it stands, so the caller must pass valid
  // JSON. The event name, in contrast, is escaped, as the quote in the next line shows.
  EXPECT_EQ(sio::EncodeEventRaw("/", "CustomBridgeEvent", "{\"a\":1}"), "2[\"CustomBridgeEvent\",{\"a\":1}]");
  EXPECT_EQ(sio::EncodeEventRaw("/n", "e\"v", "[]"), "2/n,[\"e\\\"v\",[]]");
}

TEST(SioCodec, SurvivesEveryTruncationOfValidPackets) {
  // Each prefix of a valid packet is either a valid packet or an error; never a crash.
  for (std::string text : {"2/custom,12[\"a\",{\"z\":[1,2,\"\\\"]\"]}]", "51-/n,3[\"a\",{\"_placeholder\":true,\"num\":0}]"}) {
    // Runs from the empty text up to the full packet. NeedMore is also a fair outcome, as for the
    // complete "51-" text, whose attachment is not fed here.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      sio::Decoder d;
      sio::Packet p;
      std::string err;
      auto st = d.FeedText(text.substr(0, n), &p, &err);
      if (st == sio::Decoder::Status::Error) EXPECT_FALSE(err.empty());
    }
  }
}

TEST(RandomId, IsUrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = GenerateId();
    ASSERT_EQ(id.size(), 20u);
    // The 64 characters listed need no escaping in a URL; npos means that no other character
    // occurs.
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace socket_io
