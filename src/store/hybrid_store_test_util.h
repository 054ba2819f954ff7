// Helpers for the store's tests: a fresh directory per test, a store on a
// real SQLite file with a memory log, and test doubles of the hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/time.h"
#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"

namespace velnor::store::testing {

// A directory removed at the end of the test.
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
            ("velnor_store_" + std::to_string(::getpid()) + "_" + name + "_" + std::to_string(seq++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Named by the build where it can: __FILE__ is relative to the build
// folder when ccache rewrites paths, and tests run in another folder.
inline std::filesystem::path TestdataDir() {
#ifdef VELNOR_STORE_TESTDATA
  return VELNOR_STORE_TESTDATA;
#else
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
#endif
}

// Wraps keys visibly, so tests can see which wrap was used.
class FakeCAHooks : public CertificateAuthorityHooks {
 public:
  Result<MeshCAMaterial> GetMeshCALocked(HybridStore&) override {
    if (fail_read) return Fail("mesh ca key is not wrapped");
    return MeshCAMaterial{cert, key};
  }
  Result<std::string> EncryptCAKeyV3(std::string_view pem, std::string_view kek) override {
    if (fail_wrap) return Fail("decode kek: illegal base64 data at input byte 0");
    if (pem.empty() || kek.empty()) return std::string(pem);
    return "enc:v3:" + Base64Encode(std::string(kek) + "|" + std::string(pem));
  }
  Result<std::string> EncryptCAKey(std::string_view pem, std::string_view token) override {
    if (fail_wrap) return Fail("cipher failed");
    return "enc:v2:" + Base64Encode(std::string(token) + "|" + std::string(pem));
  }

  std::string cert = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nSECRET\n-----END PRIVATE KEY-----\n";
  bool fail_read = false;
  bool fail_wrap = false;
};

inline types::Node TestNode(std::string id, std::string mesh_ip) {
  types::Node n;
  n.id = std::move(id);
  n.name = n.id;
  n.mesh_ip = std::move(mesh_ip);
  n.dns_name = n.id + ".velnor.mesh";
  n.registered_at = Time::Date(2026, 1, 1);
  n.endpoints = std::vector<std::string>{"203.0.113.7:51820"};
  return n;
}

// A store on dir's "store.db" logging into sink.
inline HybridStoreConfig TestConfig(const TempDir& dir, core::MemorySink* sink, const Clock* clock = &SystemClock()) {
  HybridStoreConfig c;
  c.sqlite_path = dir.File("store.db");
  c.api_token = "internal-token";
  c.logger = std::make_shared<core::Logger>("coordinator", sink, clock);
  c.clock = clock;
  return c;
}

// Lines of sink whose "msg" is event.
inline std::vector<std::string> LinesWith(core::MemorySink& sink, std::string_view event) {
  std::vector<std::string> out;
  std::string needle = "\"msg\":\"" + std::string(event) + "\"";
  for (auto& l : sink.Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Puts node into the memory state and signals the change, as a node
// operation would.
inline void PutNode(HybridStore& store, const types::Node& node) {
  store::StoreWriteLock lock(store.mu());
  store.MemoryLocked().nodes[node.id] = node;
  store.NotifyLocked();
}

}  // namespace velnor::store::testing
