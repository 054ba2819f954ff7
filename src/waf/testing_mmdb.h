// Test helper: the two small MaxMind DB files of testdata/write_mmdb.pl,
// written into a fresh temporary folder that is removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace velnor::waf {

class TestMMDB {
 public:
  TestMMDB() {
    char tmpl[] = "/tmp/velnor-mmdb-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::string cmd = std::string("perl ") + WAF_TESTDATA + "/write_mmdb.pl " + dir_;
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~TestMMDB() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string asn() const { return dir_ + "/asn.mmdb"; }
  std::string country() const { return dir_ + "/country.mmdb"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace velnor::waf
