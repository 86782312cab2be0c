// A private PBX root (VELMORA_ROOT) holding /etc/asterisk/corvana.conf, rewritten by each
// test, and a helper to wait for an asynchronous outcome without sleeping blindly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace crmtest {

class PbxRoot {
 public:
  PbxRoot() {
    char tmpl[] = "/tmp/velmora-crm-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/etc/asterisk");
    setenv("VELMORA_ROOT", root_.c_str(), 1);
  }
  ~PbxRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void WriteSettings(const std::map<std::string, std::string>& general) {
    std::ofstream f(root_ + "/etc/asterisk/corvana.conf", std::ios::trunc);
    f << "[general]\n";
    for (const auto& [k, v] : general) f << k << " = " << v << "\n";
  }
  void RemoveSettings() { std::filesystem::remove(root_ + "/etc/asterisk/corvana.conf"); }

 private:
  std::string root_;
};

// Holds one value handed over from another thread.
template <typename T>
class Slot {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace crmtest
