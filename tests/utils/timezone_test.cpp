/*
 * Checks how the PBX's zone name is read from ntp.conf under a temporary root and how a zone is
 * applied to the process. Zone and remembered name are process-wide, so the order of steps
 * matters: every case without a name must come before the first successful read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "utils/timezone.h"

namespace {

namespace fs = std::filesystem;

// Seconds east of UTC. localtime_r need not reread TZ, so the zone must already have been applied.
long OffsetNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

TEST(TimeZone, NameFromNtpSettingsIsReadOnceFound) {
  // mkdtemp fills in the X's in place, hence a writable array.
  char tmpl[] = "/tmp/velmora-tz-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("VELMORA_ROOT", root.c_str(), 1);
  bool absent = false;
  EXPECT_EQ(utils::GetLocationName(&absent), "") << "no file";
  EXPECT_TRUE(absent);
  // No ntp.conf is a PBX in UTC, whatever the machine's own zone.
  utils::SetLocalZone("Asia/Shanghai");
  utils::LoadLocalZone();
  EXPECT_EQ(OffsetNow(), 0);
  fs::create_directories(root / "etc/asterisk");
  // A directory where the file should be cannot be read: the operating system's zone stays.
  fs::create_directories(root / "etc/asterisk/ntp.conf");
  // The load above left UTC, so Shanghai is set again to make an unchanged zone visible.
  utils::SetLocalZone("Asia/Shanghai");
  utils::LoadLocalZone();
  EXPECT_EQ(OffsetNow(), 8 * 3600);
  fs::remove(root / "etc/asterisk/ntp.conf");
  std::ofstream(root / "etc/asterisk/ntp.conf") << "[ntp]\nTZNAME=\nSERVER=pool.ntp.org\n";
  EXPECT_EQ(utils::GetLocationName(&absent), "") << "empty name";
  EXPECT_FALSE(absent);
  // Only the [ntp] section counts, so Berlin under [general] is passed over. The empty name found
  // before was not remembered, or this read would return it.
  std::ofstream(root / "etc/asterisk/ntp.conf") << "[general]\nTZNAME=Europe/Berlin\n[ntp]\nTZNAME=Asia/Shanghai\n";
  EXPECT_EQ(utils::GetLocationName(), "Asia/Shanghai");
  std::ofstream(root / "etc/asterisk/ntp.conf") << "[ntp]\nTZNAME=Europe/Berlin\n";
  EXPECT_EQ(utils::GetLocationName(), "Asia/Shanghai") << "remembered once read";
  ::unsetenv("VELMORA_ROOT");
  fs::remove_all(root);
}

TEST(TimeZone, UnknownZoneMeansUtc) {
  utils::SetLocalZone("Asia/Shanghai");
  EXPECT_EQ(OffsetNow(), 8 * 3600);
  utils::SetLocalZone("");  // no name: the zone stays as it is
  EXPECT_EQ(OffsetNow(), 8 * 3600);
  utils::SetLocalZone("Nowhere/Atlantis");
  EXPECT_EQ(OffsetNow(), 0);
  EXPECT_STREQ(std::getenv("TZ"), "UTC0");
  for (const char* bad : {"../../etc/passwd", "/etc/localtime", "Asia/../Asia/Shanghai"}) {
    EXPECT_FALSE(utils::ZoneExists(bad)) << bad;
  }
  EXPECT_TRUE(utils::ZoneExists("UTC"));
  EXPECT_TRUE(utils::ZoneExists("America/New_York"));
}

}  // namespace
