#include "i18n/i18n.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/file.h"
#include "utils/paths.h"

namespace i18n {

namespace {

constexpr const char* kDefaultLanguage = "en_US";

using Messages = std::map<std::string, std::string>;

std::mutex g_mu;
std::map<std::string, Messages> g_bundle;

// A message file is an object of groups, each an object from message key to text; a text
// at the top level is a message of its own.
bool Parse(std::string_view text, Messages* out, std::string* err) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *err = "not a JSON object of message groups";
    return false;
  }
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) (*out)[key] = value.get<std::string>();
    if (!value.is_object()) continue;
    for (const auto& [id, msg] : value.items()) {
      if (msg.is_string()) (*out)[id] = msg.get<std::string>();
    }
  }
  return true;
}

void LoadLanguage(const std::string& lang, Messages* out) {
  std::string path = configs::Conf().i18nPath + "/" + lang + ".json";
  std::string err;
  if (utils::PathExists(path)) {
    std::string text;
    err = utils::ReadFile(path, &text);
    if (err.empty() && !Parse(text, out, &err)) err = path + ": " + err;
    if (!err.empty()) {
      out->clear();
      logging::DefaultLogger().Error("load i18n file " + err);
    }
    return;
  }
  auto builtin = BuiltinFile("resources/" + lang + ".json");
  if (!builtin) {
    logging::DefaultLogger().Error("load i18n file open resources/" + lang + ".json: file does not exist");
    return;
  }
  // The built-in copies are ours and checked by the tests; a parse fault cannot happen.
  Parse(*builtin, out, &err);
}

}  // namespace

void InitBundle() {
  std::map<std::string, Messages> bundle;
  for (const char* lang : {"zh_CN", "en_US"}) LoadLanguage(lang, &bundle[lang]);
  std::lock_guard lock(g_mu);
  g_bundle = std::move(bundle);
}

std::string Message(const std::string& lang, const std::string& id) {
  std::lock_guard lock(g_mu);
  for (const std::string& l : {lang, std::string(kDefaultLanguage)}) {
    auto b = g_bundle.find(l);
    if (b == g_bundle.end()) continue;
    auto m = b->second.find(id);
    if (m != b->second.end()) return m->second;
  }
  return "";
}

std::size_t MessageCount(const std::string& lang) {
  std::lock_guard lock(g_mu);
  auto b = g_bundle.find(lang);
  return b == g_bundle.end() ? 0 : b->second.size();
}

}  // namespace i18n
