/*
 * Turns packets into Socket.IO text plus attachments and back. Encode lifts binary values out of
 * the JSON and leaves numbered placeholders. Decoder::FeedText parses the text and, when
 * attachments are announced, parks the packet in pending_. FeedBinary then collects buffers until
 * the announced count is reached and Finish puts them back by number. The buffers must therefore
 * arrive in the order Encode numbered them, with no text packet in between.
 */
#include "socket_io/sio_codec.h"

#include <array>
#include <charconv>

namespace socket_io::sio {

namespace {

// Deepest nesting ParseJson accepts: 128 open brackets pass, the 129th is refused.
constexpr int kMaxDepth = 128;
// Ack ids round-trip through JavaScript numbers; beyond 2^53 they are no longer exact.
constexpr uint64_t kMaxAckId = (uint64_t{1} << 53) - 1;
// Names the client libraries use for their own lifecycle events; a packet carrying one could be
// mistaken for a local event.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts open brackets in one pass without recursion, so the check itself uses constant stack.
// Brackets inside strings don't count: ["[["] has depth 1. It does not check that brackets match;
// that is left to the parser.
bool DepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Checks the payload's shape for its type, so a packet that passes as an event has a non-empty
// array with a name in front.
bool PayloadValid(const Packet& p) {
  const auto& d = p.data;
  switch (p.type) {
    case PacketType::Connect:
      return !d || d->is_object();
    case PacketType::Disconnect:
      return !d;
    case PacketType::ConnectError:
      return d && (d->is_string() || d->is_object());
    case PacketType::Event:
    case PacketType::BinaryEvent: {
      if (!d || !d->is_array() || d->empty()) return false;
      const auto& name = (*d)[0];
      // Numeric event names are accepted and cannot clash with the reserved strings.
      if (name.is_number()) return true;
      if (!name.is_string()) return false;
      for (auto r : kReservedEvents)
        if (name.get_ref<const std::string&>() == r) return false;
      return true;
    }
    case PacketType::Ack:
    case PacketType::BinaryAck:
      return d && d->is_array();
  }
  return false;
}

bool HasBinary(const Json& v) {
  if (v.is_binary()) return true;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (HasBinary(e)) return true;
  }
  return false;
}

// Returns a copy of the tree with each binary value replaced by a placeholder, appending its bytes
// to attachments. ["a", <x>, {"k": <y>}] becomes ["a", {num 0}, {"k": {num 1}}], because the walk
// is depth first in element order.
Json Deconstruct(const Json& v, std::vector<std::string>& attachments) {
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    attachments.emplace_back(bin.begin(), bin.end());
    // The bytes were appended just above, so size minus one is their own index.
    return Json{{"_placeholder", true}, {"num", attachments.size() - 1}};
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Deconstruct(e, attachments));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Deconstruct(it.value(), attachments);
    return out;
  }
  return v;
}

// The inverse of Deconstruct, done in place. On false the tree may be partly replaced, so the
// caller must discard it.
bool Reconstruct(Json& v, std::vector<std::string>& buffers) {
  if (v.is_object()) {
    auto ph = v.find("_placeholder");
    if (ph != v.end() && ph->is_boolean() && ph->get<bool>()) {
      auto num = v.find("num");
      if (num == v.end() || !num->is_number_integer()) return false;
      auto n = num->get<int64_t>();
      // The index comes from the peer; the sign is tested before the cast so that -1 cannot turn
      // into a huge unsigned value.
      if (n < 0 || static_cast<uint64_t>(n) >= buffers.size()) return false;
      const auto& b = buffers[static_cast<std::size_t>(n)];
      v = Json::binary(std::vector<uint8_t>(b.begin(), b.end()));
      return true;
    }
  }
  if (v.is_array() || v.is_object()) {
    for (auto& e : v)
      if (!Reconstruct(e, buffers)) return false;
  }
  return true;
}

}  // namespace

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> ParseJson(std::string_view text) {
  // Has to run before the parse, since the limit is there to keep deep input away from it.
  if (!DepthWithin(text, kMaxDepth)) return std::nullopt;
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Encoded Encode(const Packet& packet) {
  Encoded out;
  PacketType type = packet.type;
  std::optional<Json> data = packet.data;
  if (data && (type == PacketType::Event || type == PacketType::Ack) && HasBinary(*data)) {
    // Must come before the header is written: the type digit and the attachment count both depend
    // on the result.
    data = Deconstruct(*data, out.attachments);
    type = type == PacketType::Event ? PacketType::BinaryEvent : PacketType::BinaryAck;
  }
  out.text.push_back(static_cast<char>('0' + static_cast<int>(type)));
  if (type == PacketType::BinaryEvent || type == PacketType::BinaryAck) {
    out.text += std::to_string(out.attachments.size());
    out.text.push_back('-');
  }
  // The root namespace is left out, and FeedText falls back to "/" when none is present. Event
  // ["a"] with id 7 in /admin gives 2/admin,7["a"], in the root 27["a"].
  if (packet.nsp != "/" && !packet.nsp.empty()) {
    out.text += packet.nsp;
    out.text.push_back(',');
  }
  if (packet.id) out.text += std::to_string(*packet.id);
  if (data) out.text += Dump(*data);
  return out;
}

// Pastes arg_json in unchecked, so it must be exactly one valid JSON value. Event "e" with {"a":1}
// in the root namespace gives 2["e",{"a":1}].
std::string EncodeEventRaw(std::string_view nsp, std::string_view event, std::string_view arg_json) {
  std::string out = "2";
  if (nsp != "/" && !nsp.empty()) {
    out.append(nsp);
    out.push_back(',');
  }
  out += "[";
  out += Dump(Json(std::string(event)));
  out += ",";
  out.append(arg_json);
  out += "]";
  return out;
}

Decoder::Status Decoder::FeedText(std::string_view text, Packet* out, std::string* err) {
  // Attachments must follow their packet directly, so text arriving now abandons the half-built
  // one.
  if (pending_) {
    pending_.reset();
    *err = "got plaintext data when reconstructing a packet";
    return Status::Error;
  }
  auto fail = [err](const char* why) {
    *err = why;
    return Status::Error;
  };
  // The accepted digits match the PacketType values 0 to 6, which keeps the cast below within the
  // enum.
  if (text.empty() || text[0] < '0' || text[0] > '6') return fail("unknown packet type");
  Packet p;
  p.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;
  std::size_t attachments = 0;
  if (p.type == PacketType::BinaryEvent || p.type == PacketType::BinaryAck) {
    std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // At least one digit and the dash are required, even for a count of zero.
    if (i == start || i >= text.size() || text[i] != '-') return fail("illegal attachments");
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, attachments);
    // from_chars reports overflow through ec, so an overlong count is refused instead of wrapping.
    if (ec != std::errc() || attachments > limits_.max_attachments) return fail("illegal attachments");
    ++i;
  }
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    // Without a comma the rest of the text is the namespace, as in 0/admin, and there is neither
    // id nor payload.
    if (comma == std::string_view::npos) {
      p.nsp.assign(text.substr(i));
      i = text.size();
    } else {
      p.nsp.assign(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  // Digits here are read as the ack id: valid payloads start with a bracket, brace or quote, so
  // 212["a"] is type 2 with id 12.
  if (i < text.size() && IsDigit(text[i])) {
    std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, id);
    if (ec != std::errc() || id > kMaxAckId) return fail("invalid ack id");
    p.id = id;
  }
  if (i < text.size()) {
    auto json = ParseJson(text.substr(i));
    if (!json) return fail("invalid payload");
    p.data = std::move(*json);
  }
  if (!PayloadValid(p)) return fail("invalid payload");
  if (attachments == 0) {
    *out = std::move(p);
    return Status::Ready;
  }
  // The packet waits here and *out stays untouched until the last attachment has arrived.
  pending_ = std::move(p);
  expected_ = attachments;
  buffers_.clear();
  buffered_bytes_ = 0;
  return Status::NeedMore;
}

Decoder::Status Decoder::FeedBinary(std::string_view bytes, Packet* out, std::string* err) {
  if (!pending_) {
    *err = "got binary data when not reconstructing a packet";
    return Status::Error;
  }
  // buffered_bytes_ never exceeds the limit, so the subtraction cannot wrap. With a limit of
  // 1000000 and 900000 held, 100000 more bytes fit and 100001 do not.
  if (bytes.size() > limits_.max_attachment_bytes - buffered_bytes_) {
    pending_.reset();
    buffers_.clear();
    buffered_bytes_ = 0;
    *err = "attachments too large";
    return Status::Error;
  }
  buffered_bytes_ += bytes.size();
  buffers_.emplace_back(bytes);
  if (buffers_.size() < expected_) return Status::NeedMore;
  return Finish(out, err);
}

// Needs pending_ to be set, which FeedBinary has checked. The decoder is emptied whether or not
// the placeholders resolve, so it is ready for the next packet either way.
Decoder::Status Decoder::Finish(Packet* out, std::string* err) {
  Packet p = std::move(*pending_);
  pending_.reset();
  bool ok = !p.data || Reconstruct(*p.data, buffers_);
  buffers_.clear();
  buffered_bytes_ = 0;
  if (!ok) {
    *err = "illegal attachments";
    return Status::Error;
  }
  *out = std::move(p);
  return Status::Ready;
}

}  // namespace socket_io::sio
