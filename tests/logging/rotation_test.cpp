#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "logging/rotating_file.h"

namespace {

namespace fs = std::filesystem;
using logging::RotatingFile;
using logging::RotationLimits;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-rotation-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clock that moves one second per reading, so every rotation gets a name of its own.
  RotatingFile::Clock SteppingClock() {
    return [this] { return start_ + std::chrono::seconds(ticks_++); };
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "info.log") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  int ticks_ = 0;
};

TEST_F(RotationTest, FullFileMovesToItsUtcNameAndNewFilesGetTheirModes) {
  // The logs hold guest data: 0640 and the directory's group (the package gives
  // /var/log/velmora the group adm) whatever the umask, for the new file after a rotation
  // as for the first one, and the rotated file keeps both.
  const bool root = ::geteuid() == 0;
  const gid_t adm = 4;
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ::umask(mask);
    auto logs = dir_ / ("logs-" + std::to_string(mask));
    auto path = logs / "info.log";
    RotatingFile f(path, RotationLimits{.max_size = 20, .max_backups = 5, .max_age_days = 7});
    EXPECT_EQ(f.Write("0123456789\n"), "");
    f.Close();
    struct stat st;
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (root) {
      ASSERT_EQ(::chown(logs.c_str(), 0, adm), 0);
    }
    EXPECT_EQ(f.Write("abcdefghi\n"), "");  // 21 bytes would pass the limit
    f.Close();
    ::umask(022);
    EXPECT_EQ(Read(path), "abcdefghi\n");
    std::vector<std::string> rotated;
    for (const auto& e : fs::directory_iterator(logs)) {
      if (e.path() != path) rotated.push_back(e.path().filename());
    }
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(info-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
        << rotated[0];
    EXPECT_EQ(Read(logs / rotated[0]), "0123456789\n");

    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the new file";
    if (root) {
      EXPECT_EQ(st.st_gid, adm) << "the new file takes the directory's group";
    }
    ASSERT_EQ(::stat((logs / rotated[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rotated file";
    if (root) {
      EXPECT_EQ(st.st_gid, 0u) << "made before the directory changed group, and kept";
    }
    // Writing again to the same file keeps it as it is.
    EXPECT_EQ(f.Write("x\n"), "");
    f.Close();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  RotatingFile f(dir_ / "logs" / "info.log");
  auto t = std::chrono::system_clock::from_time_t(1709618829) + std::chrono::milliseconds(123);
  EXPECT_EQ(f.BackupName(t), (dir_ / "logs" / "info-2024-03-05T06-07-09.123.log").string());
}

TEST_F(RotationTest, SizeLimitBoundaries) {
  auto path = dir_ / "info.log";
  RotatingFile f(path, RotationLimits{.max_size = 10, .max_backups = 5, .max_age_days = 7});
  EXPECT_NE(f.Write("0123456789A"), "") << "an entry longer than the limit is refused";
  EXPECT_FALSE(fs::exists(path));
  // Opening a file that the entry would fill exactly rotates it first.
  std::ofstream(path) << "012345";
  EXPECT_EQ(f.Write("abc"), "");  // 9: appended
  f.Close();
  EXPECT_EQ(Read(path), "012345abc");
  EXPECT_EQ(f.Write("d"), "");  // 10 reaches the limit: rotated
  EXPECT_EQ(Read(path), "d");
  EXPECT_EQ(Backups().size(), 1u);
  // While open, a write that fills the file exactly stays in it.
  EXPECT_EQ(f.Write("123456789"), "");
  EXPECT_EQ(Read(path), "d123456789");
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(RotationTest, KeepsFiveNewestAndDropsOldOnes) {
  auto path = dir_ / "info.log";
  // A week-old rotation and a stray file that only looks like one.
  std::ofstream(dir_ / "info-2001-01-01T00-00-00.000.log") << "old";
  std::ofstream(dir_ / "info-notatime.log") << "keep";
  RotatingFile f(path, RotationLimits{.max_size = 4, .max_backups = 5, .max_age_days = 7}, SteppingClock());
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(f.Write(std::to_string(i) + "xyz"), "");
    f.Close();
    // With two rotated files the count is no reason yet: only age removes it.
    if (i == 1) {
      EXPECT_FALSE(fs::exists(dir_ / "info-2001-01-01T00-00-00.000.log"));
    }
  }
  auto names = Backups();
  std::set<std::string> contents;
  int rotations = 0;
  for (const auto& n : names) {
    if (n == "info-notatime.log") continue;
    ++rotations;
    contents.insert(Read(dir_ / n));
  }
  EXPECT_EQ(rotations, 5);
  EXPECT_EQ(contents, (std::set<std::string>{"1xyz", "2xyz", "3xyz", "4xyz", "5xyz"}));
  EXPECT_EQ(Read(path), "6xyz");
  EXPECT_TRUE(fs::exists(dir_ / "info-notatime.log"));
}

TEST_F(RotationTest, StampBeyond2038IsNotPrunedAsAncient) {
  // Where time_t has 32 bits this name is no representable time; it must not be taken for
  // the oldest rotation. Where it has 64, it is a rotation from the future: not too old.
  auto path = dir_ / "info.log";
  std::ofstream(dir_ / "info-2040-01-01T00-00-00.000.log") << "future";
  RotatingFile f(path, RotationLimits{.max_size = 4, .max_backups = 0, .max_age_days = 7}, SteppingClock());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.Write(std::to_string(i) + "xyz"), "");
  }
  f.Close();
  EXPECT_TRUE(fs::exists(dir_ / "info-2040-01-01T00-00-00.000.log"));
  EXPECT_EQ(Backups().size(), 3u);
}

}  // namespace
