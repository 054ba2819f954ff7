/*
 * Puts the host's nftables ban sets behind the policy layer's BanManager interface. Calls are
 * forwarded to a shared BanSetManager, and failures pass through one helper that decides what is
 * logged and what the caller is told. One factory wraps a given manager, while the other builds
 * and configures the nftables one first.
 */
#include "api/host_bans.h"

#include <string>

#include "hostfw/nftables.h"

namespace velnor::api {
namespace {

// Shares ownership of the ban sets but only borrows the logger, which may be null and otherwise
// must outlive this object.
class HostBanManager : public policy::BanManager {
 public:
  HostBanManager(std::shared_ptr<hostfw::BanSetManager> bans, core::StructuredLogger* logger)
      : bans_(std::move(bans)), logger_(logger) {}

  Status AddBan(std::string_view address, Duration duration, std::string_view label) override {
    Status st = bans_->AddBan(address, duration, label);
    if (!st) return Fail(Told(st.error(), "add", address));
    return Ok();
  }
  Result<bool> IsBanned(std::string_view address) override {
    auto banned = bans_->IsBanned(address);
    if (!banned) return Fail(Told(banned.error(), "check", address));
    return *banned;
  }
  Result<std::vector<types::BanEntry>> ListBans() override {
    auto bans = bans_->ListBans();
    if (!bans) return Fail(Told(bans.error(), "list", ""));
    std::vector<types::BanEntry> out;
    out.reserve(bans->size());
    for (hostfw::BanEntry& b : *bans) {
      // The fields are matched by position, so this order must follow the members of
      // types::BanEntry. The strings are moved out because the fetched list is discarded
      // afterwards.
      out.push_back({std::move(b.ip), b.duration, std::move(b.jail), b.banned_at, b.expires_at});
    }
    return out;
  }
  Status RemoveBan(std::string_view address) override {
    Status st = bans_->RemoveBan(address);
    if (!st) return Fail(Told(st.error(), "remove", address));
    return Ok();
  }

 private:
  // The manager's messages are "<what failed>: <nft's error>"; only the
  // first part is the manager's own. An address refusal names the
  // caller's own input and stays whole.
  Error Told(const Error& e, std::string_view op, std::string_view address) const {
    const std::string& text = e.message();
    // Checked before logging, so a mistyped address produces no host_ban_failed line.
    if (text.starts_with("invalid IP address: ")) return e;
    if (logger_ != nullptr) logger_->Warn("host_ban_failed", {{"op", op}, {"ip", address}, {"error", e}});
    // Cuts at the first separator, so "failed to add ban to f2b_bans: Error: ..." becomes "failed
    // to add ban to f2b_bans". A text without one is returned whole.
    size_t colon = text.find(": ");
    return Error(colon == std::string::npos ? text : text.substr(0, colon));
  }

  std::shared_ptr<hostfw::BanSetManager> bans_;
  core::StructuredLogger* logger_;
};

}  // namespace

std::shared_ptr<policy::BanManager> NewHostBanManager(std::shared_ptr<hostfw::BanSetManager> bans,
                                                      core::StructuredLogger* logger) {
  return std::make_shared<HostBanManager>(std::move(bans), logger);
}

std::shared_ptr<policy::BanManager> NewNftablesBanManager(core::StructuredLogger* logger) {
  auto bans = std::make_shared<hostfw::BanSetManager>(logger, std::make_shared<hostfw::NftablesExecutor>(logger));
  // The nft commands address this table, as in "add element inet velnor f2b_bans".
  bans->SetTableName("velnor");
  bans->SetTimeout(Duration::Seconds(10));
  return NewHostBanManager(std::move(bans), logger);
}

}  // namespace velnor::api
