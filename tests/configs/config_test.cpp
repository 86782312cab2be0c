/*
 * Exercises the reading and writing of the settings files, the INI reader and the UUID generator,
 * mostly against real files in a fresh temporary directory. The fixture sends the log to a
 * temporary stream, so a test can check both the resulting values and what was logged. The main
 * configuration is process-wide state: Decode() sets ConfigPath() and then calls DecodeConfig(),
 * after which the values are read through Conf(). The integration settings are looked up under
 * VELMORA_ROOT instead, so the tests that load them set that variable first and clear it at their
 * end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/uuid.h"

namespace {

namespace fs = std::filesystem;

// The exact order in which a write-back puts its keys, one line each. The first test compares the
// whole list, so a new setting has to be entered here at the place where it is written.
const char* const kKeyOrder[] = {
    "identityKey", "pbxnumber",   "asteriskAMIHost", "asteriskAMIPort", "asteriskAMIUser", "asteriskAMISecret",
    "mysqlDBHost", "mysqlDBUser", "mysqlDBSecret",   "mysqlDBName",     "redisDBHost",     "redisDBPort",
    "redisDBSecret", "logInfoPath", "logErrorPath",  "storagePath",     "logoPath",        "webtype",
    "webhost",     "webport",     "allowOrigin",     "pushConfig",      "i18nPath",        "loglevel",
    "amiWithoutCrm", "sioMaxPending", "sioMaxPendingPerAddress", "webTLSCert", "webTLSKey", "webRedirectPort"};

// Lower-case hex digits only, with 4 as the version digit and 8, 9, a or b as the variant digit.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp() fills in the X's in place, hence the writable array. The umask is fixed at 022,
  // under which a plainly created file would get mode 0644; a 0600 seen by a test therefore comes
  // from the code that wrote the file.
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-configs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::umask(022);
    console_ = std::tmpfile();
    logging::SetOutput(console_);
  }
  void TearDown() override {
    // Points the logger back at stderr before the stream it was using is closed.
    logging::SetOutput(stderr);
    std::fclose(console_);
    fs::remove_all(dir_);
  }
  fs::path Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    auto p = dir_ / name;
    // The temporary stream object is closed at the end of this statement, so the text is complete
    // in the file before the mode is set and before a test reads it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Returns everything logged since SetUp(), not just the newest part, because it rewinds first.
  // Reading on to the end leaves the position there, so later log lines are appended.
  std::string Console() {
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console_)) > 0;) out.append(buf, n);
    return out;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // Both the path and the decoded configuration outlive a test, which is why the tests that only
  // write start from a fresh Config{}.
  static void Decode(const fs::path& p) {
    configs::ConfigPath() = p;
    configs::DecodeConfig();
  }

  fs::path dir_;
  std::FILE* console_ = nullptr;
};

TEST_F(ConfigTest, IdentityKeyIsGeneratedOnceAndWrittenInKeyOrder) {
  auto path = Write("config.yaml",
                    "# a comment that the write-back drops\n"
                    "webport: 8090\n"
                    "mysqlDBHost: 127.0.0.1\n"
                    "asteriskAMIPort: 5038\n"
                    "unknownKey: gone\n"
                    "loglevel: 3\n"
                    "redisDBSecret: 'true'\n",
                    0640);
  // No identityKey is given, so this decode makes one and rewrites the file: all keys in the fixed
  // order, without the comment and the unknown key, and with the mode tightened from 0640 to 0600.
  Decode(path);
  ASSERT_TRUE(configs::HaveConfig());
  const auto& c = configs::Conf();
  EXPECT_TRUE(std::regex_match(c.identityKey, kUuid)) << c.identityKey;
  EXPECT_EQ(c.asteriskAMIPort, "5038");
  EXPECT_EQ(c.webport, 8090);
  EXPECT_EQ(c.LogLevel, 3u);

  std::string written = Read(path);
  std::vector<std::string> keys;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder))) << written;
  EXPECT_EQ(written.find("unknownKey"), std::string::npos);
  EXPECT_EQ(written.find("comment"), std::string::npos);
  EXPECT_EQ(Mode(path), 0600u) << "the file holds passwords";
  EXPECT_EQ(configs::ConfigFileExposure(), "");

  // Read back: the same values, the text that looks like a number or a boolean still text,
  // and no second write.
  std::string key = c.identityKey;
  auto before = fs::last_write_time(path);
  ::chmod(path.c_str(), 0440);
  // The second decode finds the key and so has nothing to write. The unchanged modification time
  // proves that, which equal text alone would not.
  Decode(path);
  EXPECT_EQ(configs::Conf().identityKey, key);
  EXPECT_EQ(configs::Conf().asteriskAMIPort, "5038");
  EXPECT_EQ(configs::Conf().redisDBSecret, "true");
  EXPECT_EQ(configs::Conf().webport, 8090);
  EXPECT_EQ(Read(path), written);
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(ConfigTest, NewFileIsPrivateToItsOwner) {
  configs::Conf() = configs::Config{};
  configs::Conf().mysqlDBSecret = "pw";
  configs::ConfigPath() = dir_ / "new.yaml";
  // The file does not exist yet, so its mode comes from EncodeConfig() alone; the umask of 022
  // would have let others read it.
  EXPECT_EQ(configs::EncodeConfig(), "");
  EXPECT_EQ(Mode(dir_ / "new.yaml"), 0600u);

  configs::ConfigPath() = dir_ / "missing-dir" / "x.yaml";
  // A failed write is reported twice, as the returned text and as a log line.
  EXPECT_NE(configs::EncodeConfig(), "");
  EXPECT_NE(Console().find("save config file open "), std::string::npos);
}

// A write that fails half-way (here a file size limit, as a full disk would) leaves the old
// file as it was, with no temporary file beside it; a link is followed, not replaced.
TEST_F(ConfigTest, WriteBackIsWholeOrNothing) {
  const std::string old_text = "mysqlDBHost: db.example\nmysqlDBSecret: old-secret\n";
  auto path = Write("config.yaml", old_text, 0644);
  configs::Conf() = configs::Config{};
  // A secret of 4096 bytes makes the file larger than the limit of 1024 set below, so the write
  // has to break off part-way.
  configs::Conf().mysqlDBSecret = std::string(4096, 's');
  configs::ConfigPath() = path;

  // Going over the file size limit raises SIGXFSZ, whose default action ends the process; when it
  // is ignored, the write fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
  // hard limit, as is done right after the call.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err = configs::EncodeConfig();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_NE(err, "");
  EXPECT_EQ(Read(path), old_text);
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_NE(configs::ConfigFileExposure().find("readable by other users (mode 0644)"), std::string::npos);
  EXPECT_NE(Console().find("save config file write "), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "no temporary file left";

  // Through a symbolic link: the target gets the new text, the link stays a link.
  fs::create_symlink(path, dir_ / "link.yaml");
  configs::ConfigPath() = dir_ / "link.yaml";
  EXPECT_EQ(configs::EncodeConfig(), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.yaml"));
  EXPECT_NE(Read(path).find(std::string(4096, 's')), std::string::npos);
  EXPECT_EQ(Mode(path), 0600u);
}

// The owner of an existing file stays (the daemon runs as root, the file may belong to the
// PBX's user).
TEST_F(ConfigTest, WriteBackKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto path = Write("config.yaml", "webport: 1\n", 0640);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  configs::Conf() = configs::Config{};
  configs::ConfigPath() = path;
  EXPECT_EQ(configs::EncodeConfig(), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mode is tightened from 0640 to 0600 although owner and group are kept.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, WrongTypeKeepsTheRestAndWritesNothing) {
  std::string text =
      "mysqlDBHost: [a, b]\n"
      "mysqlDBUser: pbx\n"
      "mysqlDBSecret: {secret: hunter2}\n"
      "webport: not-a-number\n"
      "redisDBPort: 6379\n";
  auto path = Write("config.yaml", text);
  // A list, a map and a word stand where text or a number is expected. Those fields keep their
  // empty or zero value while the others are decoded. After such an error no identityKey is
  // generated, and the file stays as it is; a write-back would replace the user's text with
  // half-read values.
  Decode(path);
  ASSERT_TRUE(configs::HaveConfig());
  const auto& c = configs::Conf();
  EXPECT_EQ(c.mysqlDBHost, "");
  EXPECT_EQ(c.mysqlDBUser, "pbx");
  EXPECT_EQ(c.redisDBPort, "6379");
  EXPECT_EQ(c.webport, 0);
  EXPECT_EQ(c.identityKey, "");
  EXPECT_EQ(Read(path), text);
  std::string out = Console();
  EXPECT_NE(out.find("Unmarshal config file"), std::string::npos) << out;
  EXPECT_NE(out.find("mysqlDBHost"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << "secrets never reach a log line";

  Write("broken.yaml", "a: [unclosed\n");
  Decode(dir_ / "broken.yaml");
  // Even text that is no valid YAML leaves a configuration in place, unlike a file that is missing
  // or cannot be read.
  EXPECT_TRUE(configs::HaveConfig());
  EXPECT_NE(Console().find("Unmarshal config file"), std::string::npos);
}

TEST_F(ConfigTest, AmiWithoutCrmIsABooleanThatSurvivesTheWriteBack) {
  struct Case {
    const char* yaml;
    bool want;
    bool error;
  } cases[] = {
      {"", false, false},
      {"amiWithoutCrm: true\n", true, false},
      {"amiWithoutCrm: yes\n", true, false},
      {"amiWithoutCrm: false\n", false, false},
      {"amiWithoutCrm:\n", false, false},
      {"amiWithoutCrm: maybe\n", false, true},
      {"amiWithoutCrm: [true]\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The identityKey is given so that these decodes have no reason to rewrite the file.
    auto path = Write("flag.yaml", std::string("identityKey: k\nwebport: 1\n") + c.yaml);
    // Console() returns the whole log, so its length beforehand marks where this case's messages
    // begin.
    std::size_t seen = Console().size();
    Decode(path);
    EXPECT_EQ(configs::Conf().amiWithoutCrm, c.want);
    EXPECT_EQ(configs::Conf().webport, 1) << "the other keys are decoded all the same";
    std::string said = Console().substr(seen);
    EXPECT_EQ(said.find("amiWithoutCrm") != std::string::npos, c.error) << said;
  }
  // An identity key generated at start rewrites the file: the setting must come back.
  auto path = Write("flag.yaml", "amiWithoutCrm: true\n");
  // Without an identityKey the decode writes the file again; the second decode then reads that
  // output.
  Decode(path);
  EXPECT_NE(Read(path).find("amiWithoutCrm: true"), std::string::npos) << Read(path);
  Decode(path);
  EXPECT_TRUE(configs::Conf().amiWithoutCrm);
}

TEST_F(ConfigTest, MissingOrUnreadableFileMakesNoRecord) {
  Decode(dir_ / "absent.yaml");
  EXPECT_FALSE(configs::HaveConfig());
  EXPECT_NE(Console().find("config file not exist stat "), std::string::npos);
  // A directory exists but cannot be read as a file, so it gets past the existence check and fails
  // at the reading, with another message.
  Decode(dir_);
  EXPECT_FALSE(configs::HaveConfig());
  EXPECT_NE(Console().find("read config file "), std::string::npos) << Console();
}

TEST_F(ConfigTest, PushConfigKeysIgnoreCase) {
  struct Case {
    const char* text;  // nullptr: no file
    std::vector<std::string> events;
    std::string url;
  } cases[] = {
      {R"({"EVENTS":["Newchannel","Hangup"],"alleventpushurl":"http://x/y"})", {"Newchannel", "Hangup"}, "http://x/y"},
      {R"({"events":["a"]})", {"a"}, ""},
      {R"({"events":["a",1,"b"],"allEventPushUrl":5,"other":true})", {"a", "", "b"}, ""},
      {R"({"events":["a"], "allEventPushUrl": "u")", {}, ""},
      {R"([1,2])", {}, ""},
      {nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    configs::Conf().pushConfig = c.text ? Write("push.json", c.text).string() : (dir_ / "none.json").string();
    // A stale event is put in first, so that the cases expecting none prove that the list is
    // cleared. An entry that is no string becomes "" and keeps its place, and JSON that is cut
    // short yields nothing, not even the events before the break.
    configs::Push().events = {"stale"};
    configs::GetPushConfig();
    EXPECT_EQ(configs::Push().events, c.events) << (c.text ? c.text : "missing");
    EXPECT_EQ(configs::Push().allEventPushUrl, c.url) << (c.text ? c.text : "missing");
  }
}

TEST_F(ConfigTest, IntegrationSettingsReadAfreshWithCaseSensitiveKeys) {
  ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
  std::string err;
  EXPECT_FALSE(configs::LoadIntegrationSettings(&err));
  EXPECT_FALSE(err.empty());
  fs::create_directories(dir_ / "etc/asterisk");
  std::ofstream(dir_ / "etc/asterisk/corvana.conf") << "[general]\nenable=1\napitype=CRM_zoho\nZohoUrl=http://z\n";
  auto ini = configs::LoadIntegrationSettings(&err);
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->Get("general", "apitype"), "CRM_zoho");
  // The file spells the key ZohoUrl, so this spelling finds nothing; a key or section that is not
  // there gives an empty string.
  EXPECT_EQ(ini->Get("general", "zohoUrl"), "");
  EXPECT_EQ(ini->Get("other", "enable"), "");

  std::ofstream(dir_ / "etc/asterisk/corvana.conf") << "[general]\nenable=\n";
  EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "apitype"), "");
  // Parsed copies are reused between uses; a rewrite of the same length, at once (within
  // one tick of the file clock, so only the watch tells them apart), must still be seen by
  // the very next use.
  for (const char* v : {"aaaa", "bbbb", "cccc"}) {
    std::ofstream(dir_ / "etc/asterisk/corvana.conf") << "[general]\nenable=" << v << "\n";
    EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), v);
  }
  // A change seen within a bounded wait (the cases the watch cannot see).
  auto seen = [&](const std::string& want) {
    // Polls every 5 ms and gives up after 5 s, well above the one second that the periodic look
    // may take.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto now = configs::LoadIntegrationSettings(&err);
      if (now && now->Get("general", "enable") == want) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // An editor's save: a new file renamed over the old one.
  std::ofstream(dir_ / "etc/asterisk/.corvana.conf.swp") << "[general]\nenable=renamed\n";
  fs::rename(dir_ / "etc/asterisk/.corvana.conf.swp", dir_ / "etc/asterisk/corvana.conf");
  EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "renamed");
  // A change made through a hard link in another directory escapes the watch: the
  // once-a-second look finds it.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_hard_link(dir_ / "etc/asterisk/corvana.conf", dir_ / "elsewhere/link.conf");
  std::ofstream(dir_ / "elsewhere/link.conf") << "[general]\nenable=through the link\n";
  EXPECT_TRUE(seen("through the link"));
  // The file as a symbolic link to one kept elsewhere: every use looks at it.
  fs::remove(dir_ / "etc/asterisk/corvana.conf");
  std::ofstream(dir_ / "elsewhere/real.conf") << "[general]\nenable=real\n";
  fs::create_symlink(dir_ / "elsewhere/real.conf", dir_ / "etc/asterisk/corvana.conf");
  EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "real");
  std::ofstream(dir_ / "elsewhere/real.conf") << "[general]\nenable=real, edited\n";
  EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "real, edited");

  fs::remove(dir_ / "etc/asterisk/corvana.conf");
  EXPECT_FALSE(configs::LoadIntegrationSettings(&err));
  EXPECT_NE(err.find("/etc/asterisk/corvana.conf"), std::string::npos) << err;
  // The message names the path without the VELMORA_ROOT prefix.
  EXPECT_EQ(err.find(dir_.string()), std::string::npos) << err;
  ::unsetenv("VELMORA_ROOT");
}

TEST_F(ConfigTest, IntegrationSettingsBatchLooksOnceForWhatArrivedTogether) {
  ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
  fs::create_directories(dir_ / "etc/asterisk");
  std::ofstream(dir_ / "etc/asterisk/corvana.conf") << "[general]\nenable=before\n";
  std::string err;
  {
    // While this object lives, loads on this thread keep returning what the first one found; once
    // it is gone, the next load looks at the file again.
    configs::IntegrationSettingsBatch batch;
    EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "before");
    std::ofstream(dir_ / "etc/asterisk/corvana.conf") << "[general]\nenable=after\n";
    EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "before");
    // Another thread is not in the batch.
    std::string other;
    std::thread([&] { other = configs::LoadIntegrationSettings(&err)->Get("general", "enable"); }).join();
    EXPECT_EQ(other, "after");
  }
  EXPECT_EQ(configs::LoadIntegrationSettings(&err)->Get("general", "enable"), "after");
  {
    // A failure is answered the same way, with its error text, for the whole batch.
    fs::remove(dir_ / "etc/asterisk/corvana.conf");
    configs::IntegrationSettingsBatch batch;
    for (int i = 0; i < 2; ++i) {
      // Cleared each time round, so the second, repeated answer has to supply the text again.
      err.clear();
      EXPECT_FALSE(configs::LoadIntegrationSettings(&err));
      EXPECT_NE(err.find("/etc/asterisk/corvana.conf"), std::string::npos) << err;
    }
  }
  ::unsetenv("VELMORA_ROOT");
}

// The reader of the PBX's INI files, case by case: what is read, and which lines are named
// as unreadable while the rest of the file is still read.
TEST(IniReader, SectionsKeysCommentsAndBadLines) {
  using Keys = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, Keys> want;
    std::vector<std::string> errors;
  } cases[] = {
      {"sections, both delimiters, trimming, the last key wins",
       "top=1\n[general]\n  enable = yes  \r\napitype:CRM_zoho\nenable=again\n[empty]\n",
       {{"", {{"top", "1"}}}, {"general", {{"enable", "again"}, {"apitype", "CRM_zoho"}}}, {"empty", {}}},
       {}},
      {"comments whole-line and inline; a ';' inside a word stays",
       "; c1\n# c2\n[general] ; the section\nurl = https://crm/x;y=1 ; trailing\nk=v#not a comment\n",
       {{"general", {{"url", "https://crm/x;y=1"}, {"k", "v#not a comment"}}}},
       {}},
      {"case-sensitive names, URL values keep their colons",
       "[general]\nZohoUrl=a\nzohoUrl = https://zoho.example:8443/p?a=b\n",
       {{"general", {{"ZohoUrl", "a"}, {"zohoUrl", "https://zoho.example:8443/p?a=b"}}}},
       {}},
      {"indented keys are keys, not continuations of the key above",
       "[general]\nusername=pms\n    password = secret\n\tvtigerUrl=http://v\n",
       {{"general", {{"username", "pms"}, {"password", "secret"}, {"vtigerUrl", "http://v"}}}},
       {}},
      {"bad lines named by their own number, the rest read",
       "\xEF\xBB\xBF[general]\nenable=1\njust words\n[broken\n= nameless\napitype=CRM_vtiger\n",
       {{"general", {{"enable", "1"}, {"apitype", "CRM_vtiger"}}}},
       {"syntax error on line 3: no '=' after the key", "syntax error on line 4: section without ']'",
        "syntax error on line 5: no key before '='"}},
  };
  for (const auto& c : cases) {
    auto ini = configs::ParseIni(c.text);
    // Copied into ordered maps so that the whole result can be compared at once, whatever
    // container the sections use. A section without keys has to appear too, as [empty] does.
    std::map<std::string, Keys> got;
    for (const auto& [sec, keys] : ini.sections) got[sec] = Keys(keys.begin(), keys.end());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ini.errors, c.errors) << c.name;
  }
}

// A long value (a Zoho refresh token, a CRM address) is read whole, lines after it keep
// their numbers, and the accounts around it are still there.
TEST_F(ConfigTest, IntegrationSettingsWithLongLinesAndABadLine) {
  ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
  fs::create_directories(dir_ / "etc/asterisk");
  const std::string token(64 * 1024, 't');
  std::ofstream(dir_ / "etc/asterisk/corvana.conf")
      << "[general]\nusername=pms\nzohoRefreshToken=" << token << "\n  password = pw\nnot a key\nenable=1\n";
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  ASSERT_TRUE(ini) << err;
  EXPECT_EQ(ini->Get("general", "zohoRefreshToken"), token);
  EXPECT_EQ(ini->Get("general", "username"), "pms");
  EXPECT_EQ(ini->Get("general", "password"), "pw");
  EXPECT_EQ(ini->Get("general", "enable"), "1");
  std::string out = Console();
  EXPECT_NE(out.find("/etc/asterisk/corvana.conf: syntax error on line 5: no '=' after the key"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(dir_.string()), std::string::npos);
  ::unsetenv("VELMORA_ROOT");
}

TEST(Uuid, VersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto u = utils::NewUUIDv4();
    ASSERT_TRUE(std::regex_match(u, kUuid)) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so a size of 2000 means that no value came twice.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
