/*
 * Checks the built-in resources and how InitBundle chooses between them and files in the
 * configured directory. The first test reads resources straight through BuiltinFile. The second
 * runs InitBundle three times on one temporary directory and adds a file before each rerun, so its
 * steps depend on their order. Both rely on a total of 161 messages per language.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "configs/config.h"
#include "i18n/i18n.h"

namespace {

namespace fs = std::filesystem;

TEST(Builtin, MessageFilesHoldTheSameKeysInTheirGroups) {
  // A message added to or removed from both languages must change its group's count here and the
  // total of 161 below, which is the sum of these counts.
  const std::map<std::string, std::size_t> groups = {{"weblog", 13},   {"pincode", 5},   {"exten_digital", 43},
                                                     {"did", 11},      {"phonebook", 8}, {"blacklist", 6},
                                                     {"trunk", 41},    {"bill", 34}};
  std::set<std::string> keys[2];
  int i = 0;
  for (const char* name : {"resources/en_US.json", "resources/zh_CN.json"}) {
    auto file = i18n::BuiltinFile(name);
    ASSERT_TRUE(file) << name;
    auto doc = nlohmann::json::parse(*file);
    ASSERT_EQ(doc.size(), groups.size()) << name;
    for (const auto& [group, count] : groups) {
      ASSERT_TRUE(doc.contains(group)) << name << " " << group;
      EXPECT_EQ(doc[group].size(), count) << name << " " << group;
      for (const auto& [key, text] : doc[group].items()) {
        // The group prefix keeps equal names in different groups apart once they share one set.
        EXPECT_TRUE(key.starts_with(group + "_")) << key;
        EXPECT_FALSE(text.get<std::string>().empty()) << key;
        keys[i].insert(key);
      }
    }
    ++i;
  }
  EXPECT_EQ(keys[0].size(), 161u);
  EXPECT_EQ(keys[0], keys[1]);

  auto png = i18n::BuiltinFile("resources/no_logo.png");
  ASSERT_TRUE(png);
  std::ifstream in(fs::path(VELMORA_SOURCE_DIR) / "resources/no_logo.png", std::ios::binary);
  EXPECT_EQ(*png, std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_FALSE(i18n::BuiltinFile("resources/fr_FR.json"));
}

TEST(InitBundle, DirectoryFilesWinPerLanguage) {
  char tmpl[] = "/tmp/velmora-i18n-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  configs::Conf().i18nPath = dir;

  i18n::InitBundle();  // no files there: both built in
  EXPECT_EQ(i18n::MessageCount("zh_CN"), 161u);
  EXPECT_EQ(i18n::MessageCount("en_US"), 161u);
  EXPECT_EQ(i18n::Message("zh_CN", "bill_call_duration"), "通话时长(秒)");

  // The temporary stream closes at the end of this statement, so the text is written out before
  // InitBundle reads it.
  std::ofstream(dir / "zh_CN.json") << R"({"bill": {"bill_call_duration": "时长"}})";
  i18n::InitBundle();
  // One message, not 161: the file replaces the built-in Chinese set as a whole and is not merged
  // over it.
  EXPECT_EQ(i18n::MessageCount("zh_CN"), 1u);
  EXPECT_EQ(i18n::Message("zh_CN", "bill_call_duration"), "时长");
  EXPECT_EQ(i18n::Message("zh_CN", "trunk_host"), "Host") << "English is the default language";
  EXPECT_EQ(i18n::MessageCount("en_US"), 161u);

  // A file that cannot be loaded leaves its language empty; the built-in copy is no substitute.
  std::ofstream(dir / "en_US.json") << "{ not json";
  i18n::InitBundle();
  EXPECT_EQ(i18n::MessageCount("en_US"), 0u);
  EXPECT_EQ(i18n::MessageCount("zh_CN"), 1u);
  fs::remove_all(dir);
}

}  // namespace
