// The coordinator's process entry: a maintenance command, or the service.
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/coordinator/closing.h"
#include "cmd/coordinator/commands.h"
#include "cmd/coordinator/components.h"
#include "cmd/coordinator/serve.h"
#include "cmd/coordinator/server_choice.h"
#include "cmd/coordinator/signals.h"
#include "core/client_address.h"
#include "core/config.h"
#include "core/log.h"

namespace velnor {
namespace {

constexpr std::string_view kService = "coordinator";

constexpr std::string_view kKEKFinding =
    "audit finding: certificate-authority private keys must not be kept in plaintext at rest";

// CA keys are wrapped with the key-encryption key; without one the SSH CA
// key stays in plaintext on disk, which production refuses.
void ApplyKEKPolicy(core::Logger& logger, const core::Config& cfg) {
  if (!TrimSpace(cfg.ca_kek).empty()) return;
  if (cfg.require_ca_kek) {
    logger.Fatal("sshca_kek_required_production_mode",
                 {{"reason", "RequireCAKEK is enabled but CAKEK is empty — refusing to start with a plaintext SSHCA on disk"},
                  {"recovery",
                   "set VELNOR_COORDINATOR_CA_KEK (or --ca-kek) to a 32-byte base64-encoded key; the installer keeps "
                   "it in /etc/velnor/coordinator.kek. An existing plaintext sshca.key is re-encrypted with "
                   "--migrate-sshca"},
                  {"finding", kKEKFinding}});
  }
  logger.Warn("sshca_kek_not_configured",
              {{"reason", "CAKEK is empty — SSHCA will be stored in PLAINTEXT on disk. Acceptable for dev, not for production."},
               {"remediation",
                "set VELNOR_COORDINATOR_CA_KEK to a 32-byte base64-encoded key and "
                "VELNOR_COORDINATOR_REQUIRE_CA_KEK=true (the installer does both)"},
               {"finding", kKEKFinding}});
}

int RunService(const std::vector<std::string>& args) {
  core::Logger logger{std::string(kService)};

  auto loaded = core::Load(kService, "0.0.0.0:8080", args);
  if (!loaded) logger.Fatal("config_error", {{"error", loaded.error()}});
  const core::Config cfg = std::move(*loaded);
  if (auto st = core::Validate(cfg, kService); !st) logger.Fatal("config_error", {{"error", st.error()}});
  // Validate has parsed the list already.
  if (auto proxies = core::http::TrustedProxies::Parse(cfg.trusted_proxies)) {
    core::http::SetTrustedProxies(std::move(*proxies));
  }

  ApplyKEKPolicy(logger, cfg);

  // Nothing has started a thread yet, so every later thread inherits the
  // blocked shutdown signals.
  auto signals = ShutdownSignals::Install();
  const Context& ctx = signals->context();
  ClosingSteps closing;
  closing.Add("restore signal handling", [&signals] { signals->Restore(); });

  std::unique_ptr<Components> components = StartComponents(logger, cfg, ctx, closing, CoordinatorDependencies());
  const core::http::Handler& handler = components->chain;

  Status served;
  switch (ChooseServerVariant(cfg)) {
    case ServerVariant::kACME:
      served = RunACME(ctx, kService, cfg.listen_addr, cfg.acme_http_addr, ParseDomains(cfg.acme_domains),
                       cfg.acme_cache_dir, cfg.acme_email, handler, logger, cfg.mesh_ca_cert, cfg.relay_max_conns,
                       components->run_inline);
      break;
    case ServerVariant::kTLS:
      served = RunTLS(ctx, kService, cfg.listen_addr, handler, logger, cfg.tls_cert, cfg.tls_key, cfg.mesh_ca_cert,
                      cfg.relay_max_conns, components->run_inline);
      break;
    case ServerVariant::kPlain:
      served = RunPlain(ctx, kService, cfg.listen_addr, handler, logger, cfg.relay_max_conns, components->run_inline);
      break;
    case ServerVariant::kNone:
      logger.Fatal("tls_required", {{"error", "tls is required"}});
  }
  if (!served) logger.Fatal("server_error", {{"error", served.error()}});

  // Among the steps is the wait for the store's closure behind its last
  // save; restoring the signals comes last. A last save that failed loses
  // what it held: not a clean stop.
  closing.RunAll();
  return components->store_close_failed->load() ? 1 : 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  // Answers of megabytes (the ingress document) are built per request. By
  // default glibc gives such memory back to the kernel after each one and
  // faults it in again, page by page, on the next: a third of the time of
  // such a request. An arena now keeps up to 64 MiB free; malloc_trim
  // (after a snapshot import) still returns it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    if (const auto* cmd = velnor::FindMaintenanceCommand(args[0])) {
      return velnor::RunMaintenanceCommand(*cmd, std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  return velnor::RunService(args);
}
