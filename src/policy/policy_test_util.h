// Test doubles of the services access policy uses: a ban manager that
// records what it is asked, and a quarantine list in memory. For tests
// only; production never keeps bans or containments this way.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "policy/ban_manager.h"
#include "policy/quarantine.h"

namespace velnor::policy::testing {

class RecordingBanManager : public BanManager {
 public:
  struct Ban {
    std::string address;
    Duration duration;
    std::string label;
  };

  Status AddBan(std::string_view address, Duration duration, std::string_view label) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Fail(fail);
    added.push_back({std::string(address), duration, std::string(label)});
    return Ok();
  }
  Result<bool> IsBanned(std::string_view address) override {
    std::lock_guard lock(mu_);
    for (const auto& b : added) {
      if (b.address == address) return true;
    }
    return false;
  }
  Result<std::vector<types::BanEntry>> ListBans() override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Fail(fail);
    std::vector<types::BanEntry> out;
    for (const auto& b : added) out.push_back({b.address, b.duration, "f2b_bans", Time::Date(2026, 1, 1), Time()});
    return out;
  }
  Status RemoveBan(std::string_view address) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) return Fail(fail);
    removed.emplace_back(address);
    return Ok();
  }

  std::vector<Ban> added;
  std::vector<std::string> removed;
  std::string fail;  // when set, every call fails with it

 private:
  std::mutex mu_;
};

class MemoryQuarantine : public Quarantine {
 public:
  Status Contain(const types::QuarantineEntry& entry) override {
    std::lock_guard lock(mu_);
    entries_[entry.peer_id] = entry;
    return Ok();
  }
  std::vector<types::QuarantineEntry> Snapshot(Time now) override {
    std::lock_guard lock(mu_);
    std::vector<types::QuarantineEntry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->second.expires_at.IsZero() && it->second.expires_at.Before(now)) {
        it = entries_.erase(it);
        continue;
      }
      out.push_back(it->second);
      ++it;
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return out;
  }
  void MarkDelivered(std::string_view peer_id, Time now) override {
    std::lock_guard lock(mu_);
    delivered[std::string(peer_id)] = now;
  }

  std::map<std::string, Time> delivered;

 private:
  std::mutex mu_;
  std::map<std::string, types::QuarantineEntry> entries_;
};

}  // namespace velnor::policy::testing
