// The extension state cache client.
//
// One hiredis connection shared by every thread behind one mutex: each call is a single
// round trip (an address-list update is one EVALSHA), so the lock is held only for the
// time Redis takes to answer one command, and no caller holds it while waiting on anything
// else. When a command fails on the connection (Redis restarted, socket closed, time-out)
// the connection is thrown away and the next command dials again, authenticates, selects
// database 0 and reloads the scripts. A command that fails is dropped: callers hear
// nothing, as the cache is a best-effort mirror that the next event or sync repairs.
//
// The address-list read-modify-write runs as a Lua script on the server so that the event
// thread and the start-up sync, which may update the same list at once, never lose each
// other's change.
#include "storage/redis/redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/signal.h"
#include "utils/json_text.h"

namespace redis {

namespace {

// Stores the contact of an extension and adds its address to the address list unless the
// list already holds it anywhere as a substring (an empty address therefore never adds).
// KEYS: uri key, roundtrip key, list key. ARGV: uri, address, roundtrip.
constexpr const char* kSetScript = R"lua(
redis.call('SET', KEYS[1], ARGV[1])
redis.call('SET', KEYS[2], ARGV[3])
local cur = redis.call('GET', KEYS[3])
if not cur then cur = '' end
if not string.find(cur, ARGV[2], 1, true) then
  redis.call('SET', KEYS[3], cur .. ARGV[2] .. '[' .. ARGV[3] .. ']\n')
end
return 0
)lua";

// Deletes the contact of an extension and every line of its address list that contains
// the address. The piece after the last line feed is empty and survives, so a list that
// keeps lines keeps its closing line feed; a list whose lines all go becomes "".
// KEYS: uri key, roundtrip key, list key. ARGV: address.
constexpr const char* kDelScript = R"lua(
redis.call('DEL', KEYS[1], KEYS[2])
local cur = redis.call('GET', KEYS[3])
if not cur or cur == '' then return 0 end
local out = {}
local pos = 1
while true do
  local nl = string.find(cur, '\n', pos, true)
  local piece
  if nl then piece = string.sub(cur, pos, nl - 1) else piece = string.sub(cur, pos) end
  if not string.find(piece, ARGV[1], 1, true) then out[#out + 1] = piece end
  if not nl then break end
  pos = nl + 1
end
redis.call('SET', KEYS[3], table.concat(out, '\n'))
return 0
)lua";

constexpr timeval kDialTimeout{5, 0};
constexpr timeval kCommandTimeout{3, 0};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

}  // namespace

class Client {
 public:
  Client(std::string host, int port, std::string secret)
      : host_(std::move(host)), port_(port), secret_(std::move(secret)) {}

  // Runs one command. On success returns the reply (which may be a Redis error reply);
  // on a connection failure returns nullopt with *err set, and drops the connection.
  std::optional<Reply> Run(const std::vector<std::string>& args, std::string* err) {
    std::lock_guard lock(mu_);
    if (!ctx_ && !Dial(err)) return std::nullopt;
    Reply r = Exec(args);
    if (!r) {
      if (err) *err = ctx_->errstr[0] ? ctx_->errstr : "redis: connection lost";
      ctx_.reset();
      return std::nullopt;
    }
    return r;
  }

  // Runs one of the loaded scripts; a NOSCRIPT answer (a server flushed its scripts
  // without our noticing) loads them again and retries once.
  void RunScript(int which, std::vector<std::string> keys_and_args, int nkeys) {
    std::lock_guard lock(mu_);
    if (!ctx_ && !Dial(nullptr)) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<std::string> args{"EVALSHA", sha_[which], std::to_string(nkeys)};
      args.insert(args.end(), keys_and_args.begin(), keys_and_args.end());
      Reply r = Exec(args);
      if (!r) {
        ctx_.reset();
        return;
      }
      if (r->type == REDIS_REPLY_ERROR && std::string_view(r->str, r->len).starts_with("NOSCRIPT") &&
          attempt == 0 && LoadScripts()) {
        continue;
      }
      return;
    }
  }

 private:
  Reply Exec(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(
        redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  }

  bool Dial(std::string* err) {
    Context c(redisConnectWithTimeout(host_.c_str(), port_, kDialTimeout));
    if (!c || c->err) {
      if (err) *err = c ? c->errstr : "redis: cannot allocate context";
      return false;
    }
    redisSetTimeout(c.get(), kCommandTimeout);
    ctx_ = std::move(c);
    if (!secret_.empty() && !Expect({"AUTH", secret_}, err)) return false;
    if (!Expect({"SELECT", "0"}, err)) return false;
    if (!LoadScripts()) {
      if (err && err->empty()) *err = "redis: cannot load scripts";
      ctx_.reset();
      return false;
    }
    return true;
  }

  bool Expect(const std::vector<std::string>& args, std::string* err) {
    Reply r = Exec(args);
    if (!r || r->type == REDIS_REPLY_ERROR) {
      if (err) *err = r ? std::string(r->str, r->len) : std::string(ctx_->errstr);
      ctx_.reset();
      return false;
    }
    return true;
  }

  bool LoadScripts() {
    const char* scripts[] = {kSetScript, kDelScript};
    for (int i = 0; i < 2; ++i) {
      Reply r = Exec({"SCRIPT", "LOAD", scripts[i]});
      if (!r || r->type != REDIS_REPLY_STRING) return false;
      sha_[i].assign(r->str, r->len);
    }
    return true;
  }

  std::mutex mu_;
  std::string host_;
  int port_;
  std::string secret_;
  Context ctx_;
  std::string sha_[2];
};

void ClientDeleter::operator()(Client* client) const { delete client; }

namespace {

std::optional<Reply> Run(Client& client, const std::vector<std::string>& args, std::string* err = nullptr) {
  return client.Run(args, err);
}

void Set(Client& client, const std::string& key, const std::string& value) { Run(client, {"SET", key, value}); }

constexpr int kSet = 0;
constexpr int kDel = 1;

}  // namespace

ClientPtr Open(const std::string& host, const std::string& port, const std::string& secret, std::string* err) {
  int port_number = 0;
  try {
    port_number = std::stoi(port);
  } catch (const std::exception&) {
    *err = fmt::format("dial tcp {}:{}: invalid port", host, port);
    return nullptr;
  }
  ClientPtr client(new Client(host, port_number, secret));
  auto r = client->Run({"PING"}, err);
  if (!r) {
    if (err->empty()) *err = "redis: no answer";
  } else if ((*r)->type == REDIS_REPLY_ERROR) {
    *err = std::string((*r)->str, (*r)->len);
  }
  return client;
}

std::string Ping(Client& client) {
  std::string err;
  auto r = Run(client, {"PING"}, &err);
  if (!r) return err.empty() ? "redis: no answer" : err;
  if ((*r)->type == REDIS_REPLY_ERROR) return std::string((*r)->str, (*r)->len);
  return "";
}

ClientPtr OpenFromConfig() {
  const auto& conf = configs::Conf();
  std::string err;
  auto client = Open(conf.redisDBHost, conf.redisDBPort, conf.redisDBSecret, &err);
  if (err.empty()) return client;
  logging::NewLogger().Error("redis ping error" + err);
  utils::FailStart();
  return client;
}

void ExtensionClean(Client& client) {
  std::string err;
  auto r = Run(client, {"KEYS", "extension-*"}, &err);
  if (r && (*r)->type == REDIS_REPLY_ERROR) err.assign((*r)->str, (*r)->len);
  if (!r || (*r)->type != REDIS_REPLY_ARRAY) {
    logging::NewLogger().Error("get redis keys error" + err);
    return;
  }
  if ((*r)->elements == 0) return;
  std::vector<std::string> del{"DEL"};
  for (size_t i = 0; i < (*r)->elements; ++i) {
    const redisReply* e = (*r)->element[i];
    if (e->type == REDIS_REPLY_STRING) del.emplace_back(e->str, e->len);
  }
  Run(client, del);
}

void ExtensionSet(Client& client, const std::string& exten, const std::string& uri, const std::string& addr,
                  const std::string& roundtrip) {
  client.RunScript(kSet,
                   {"extension-contact-uri-" + exten, "extension-contact-roundtripusec-" + exten,
                    "extension-contact-addr_delay-" + exten, uri, addr, roundtrip},
                   3);
}

void ExtensionDel(Client& client, const std::string& exten, const std::string&, const std::string& addr,
                  const std::string&) {
  client.RunScript(kDel,
                   {"extension-contact-uri-" + exten, "extension-contact-roundtripusec-" + exten,
                    "extension-contact-addr_delay-" + exten, addr},
                   3);
}

std::string EncodeExtensionStatus(const ExtensionStatus& status) {
  nlohmann::ordered_json j;
  j["event"] = status.Event;
  j["extension"] = status.Exten;
  j["context"] = status.Context;
  j["hint"] = status.Hint;
  j["status"] = status.Status;
  j["statusText"] = status.StatusText;
  // Bytes that are not UTF-8 (a SIP peer can send anything) become U+FFFD instead of
  // failing the whole record.
  return utils::JsonHtmlEscape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ExtensionSetStatus(Client& client, const ExtensionStatus& status) {
  Set(client, "extension-status-" + status.Exten, EncodeExtensionStatus(status));
}

void ExtensionDNDSet(Client& client, const std::string& exten, const std::string& value) {
  Set(client, "extension-dnd-" + exten, value);
}

void ExtensionDNDDel(Client& client, const std::string& exten) { Run(client, {"DEL", "extension-dnd-" + exten}); }

}  // namespace redis

namespace redis {

namespace {
constexpr const char* kWakeupResults = "velmora-pms-wakeup-results";
constexpr const char* kWakeupLastPrefix = "velmora-panel-wakeup-";
// Results nobody collects (a hotel whose PMS never polls) must not grow Redis for ever.
constexpr const char* kMaxWakeupResults = "9999";
}  // namespace

std::string WakeupResultPush(Client& client, const std::string& json) {
  std::string err;
  if (!Run(client, {"RPUSH", kWakeupResults, json}, &err)) return err;
  Run(client, {"LTRIM", kWakeupResults, std::string("-") + kMaxWakeupResults, "-1"});
  return "";
}

std::string WakeupResults(Client& client, std::vector<std::string>* out) {
  std::string err;
  auto reply = Run(client, {"LRANGE", kWakeupResults, "0", "-1"}, &err);
  if (!reply) return err;
  if ((*reply)->type != REDIS_REPLY_ARRAY) return "redis: LRANGE answered no list";
  for (std::size_t i = 0; i < (*reply)->elements; ++i) {
    const redisReply* e = (*reply)->element[i];
    if (e->type == REDIS_REPLY_STRING) out->emplace_back(e->str, e->len);
  }
  return "";
}

std::string WakeupResultRemove(Client& client, const std::string& json) {
  std::string err;
  if (!Run(client, {"LREM", kWakeupResults, "1", json}, &err)) return err;
  return "";
}

std::string WakeupLastSet(Client& client, const std::string& room, const std::string& json) {
  return SetValue(client, kWakeupLastPrefix + room, json);
}

std::string WakeupLast(Client& client, const std::vector<std::string>& rooms, std::vector<std::string>* out) {
  std::vector<std::string> keys;
  keys.reserve(rooms.size());
  for (const auto& room : rooms) keys.push_back(kWakeupLastPrefix + room);
  return GetValues(client, keys, out);
}

}  // namespace redis

namespace redis {

std::string GetValues(Client& client, const std::vector<std::string>& keys, std::vector<std::string>* out) {
  out->assign(keys.size(), "");
  if (keys.empty()) return "";
  std::vector<std::string> args{"MGET"};
  args.insert(args.end(), keys.begin(), keys.end());
  std::string err;
  auto reply = Run(client, args, &err);
  if (!reply) return err.empty() ? "redis: no answer" : err;
  if ((*reply)->type == REDIS_REPLY_ERROR) return std::string((*reply)->str, (*reply)->len);
  if ((*reply)->type != REDIS_REPLY_ARRAY) return "redis: MGET answered no list";
  for (std::size_t i = 0; i < (*reply)->elements && i < keys.size(); ++i) {
    const redisReply* e = (*reply)->element[i];
    if (e->type == REDIS_REPLY_STRING) (*out)[i].assign(e->str, e->len);
  }
  return "";
}

std::string SetValue(Client& client, const std::string& key, const std::string& value) {
  std::string err;
  auto reply = Run(client, {"SET", key, value}, &err);
  if (!reply) return err.empty() ? "redis: no answer" : err;
  if ((*reply)->type == REDIS_REPLY_ERROR) return std::string((*reply)->str, (*reply)->len);
  return "";
}

}  // namespace redis
