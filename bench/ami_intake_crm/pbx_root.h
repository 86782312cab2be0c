// A private PBX root for a CRM benchmark: a temporary directory that VELMORA_ROOT names,
// holding the integration settings file the feeds and the request engine read. Removed
// with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

class PbxRoot {
 public:
  PbxRoot() {
    char tmpl[] = "/tmp/velmora-crm-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/etc/asterisk");
    ::setenv("VELMORA_ROOT", path_.c_str(), 1);
  }
  ~PbxRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PbxRoot(const PbxRoot&) = delete;
  PbxRoot& operator=(const PbxRoot&) = delete;

  // Replaces the settings of section "general" with `lines` ("key = value\n" each).
  void WriteSettings(const std::string& lines) const {
    std::ofstream(path_ + "/etc/asterisk/corvana.conf") << "[general]\n" << lines;
  }

 private:
  std::string path_;
};

}  // namespace bench
