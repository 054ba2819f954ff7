// Test helpers of the certificate-authority areas: a temporary folder and
// running the external checkers (openssl, ssh-keygen).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"

namespace velnor::catest {

// The error text of a failed Status or Result, "" on success.
template <typename T>
std::string Message(const std::expected<T, Error>& r) {
  return r ? "" : r.error().message();
}

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info ? info->test_suite_name() : "x") + "." + (info ? info->name() : "y");
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("velnor_ca_" + std::to_string(::getpid()) + "_" + name + "_" + std::to_string(seq++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes data to name and returns the path.
  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << data;
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAllFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CommandResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// Runs a shell command (arguments are the caller's, never outside input).
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace velnor::catest
