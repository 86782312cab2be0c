// The message bundle: translated texts for the PBX's spreadsheet exports, in Chinese and
// English, loaded once at start from the directory `i18nPath` or, for a language whose
// file is not there, from the copies built into the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace i18n {

// Loads the bundle: for "zh_CN" then "en_US", the file `i18nPath`/<lang>.json when it exists
// (a file that cannot be loaded leaves that language empty and logs "load i18n file ..."),
// otherwise the built-in copy. Replaces what an earlier call loaded.
void InitBundle();

// The text of message `id` (for example "bill_call_duration") in `lang`; for a language
// without that message, the default language English; "" when neither has it.
std::string Message(const std::string& lang, const std::string& id);

// How many messages `lang` holds.
std::size_t MessageCount(const std::string& lang);

// A file built into the program ("resources/en_US.json", "resources/zh_CN.json",
// "resources/no_logo.png"), or nullopt.
std::optional<std::string_view> BuiltinFile(std::string_view name);

}  // namespace i18n
