// The trust-remediation window: arm, clear or show it. A running
// coordinator reads it at every renewal decision, so no restart is needed.
#include "base/strings.h"
#include "cmd/coordinator/commands_common.h"

namespace velnor::commands {

namespace {

// The read, the upsert and the delete below all find the window by this key, so renaming it leaves
// a window that is already stored out of this command's reach.
constexpr std::string_view kKey = "trust_remediation_until";

// The stored text, trimmed; "" without a row or on a failed read.
std::string StoredWindow(store::SQLiteDB& db) {
  auto row = db.QueryRow(Context::Background(), "SELECT value FROM config WHERE key = $1", {kKey});
  if (!row) return "";
  auto v = row->Text(0);
  return v ? std::string(TrimSpace(*v)) : "";
}

}  // namespace

int RunTrustRemediationUntil(const std::vector<std::string>& args, CommandIO& io) {
  Out out("trust-remediation-until", io);
  core::FlagSet fs("trust-remediation-until");
  std::string store_path;
  fs.String("store", &store_path, std::string(kDefaultStorePath), kStoreHelp);
  if (auto status = ParseFlags(fs, out, args)) return *status;
  // Only the first positional argument is looked at. Without one arg is "", which the code below
  // treats like "status", so a bare call never changes the window.
  std::string arg = fs.Args().empty() ? "" : std::string(TrimSpace(fs.Args()[0]));

  auto db = OpenSideStore(out, store_path);
  if (!db) return db.error();
  const Context& ctx = Context::Background();
  std::string current = StoredWindow(**db);
  // Taken from io, not from the system, so a test can place the command on either side of a
  // deadline.
  Time now = io.clock->Now();

  if (arg == "clear") {
    // The row is deleted, not blanked: no row is the state that status shows as NOT SET.
    if (auto r = (*db)->Exec(ctx, "DELETE FROM config WHERE key = $1", {kKey}); !r) {
      return out.Fail(1, fmt::format("clear: {}", r.error().message()));
    }
    out.Say("cleared — epoch gate enforcing (refuses pre-rotation token renewals)");
    return 0;
  }
  if (arg.empty() || arg == "status") {
    out.Say("current state");
    if (current.empty()) {
      out.Line("  window:      NOT SET (epoch gate enforcing)");
    } else {
      auto until = ParseRFC3339(current);
      // Strictly before the deadline: with 00:00:00Z stored, 23:59:59 is open and 00:00:00 is
      // closed. A stored text that doesn't parse leaves until empty and counts as closed, while
      // its raw text is still printed below.
      bool open = until && now.Before(*until);
      out.Line(fmt::format("  window:      {}", open ? "OPEN (gate bypassing pre-rotation tokens, logged)"
                                                     : "CLOSED (past deadline — gate enforcing)"));
      out.Line(fmt::format("  until:       {}", current));
    }
    out.Line("  arm:         velnor-coordinator --trust-remediation-until <RFC3339>");
    out.Line("  clear:       velnor-coordinator --trust-remediation-until clear");
    out.Line("  visibility:  GET /v1/security/trust-health → trust_remediation_until");
    return 0;
  }
  // Parsed before the write, so a refused argument leaves the stored window as it was. It returns
  // 2, while the failed writes return 1.
  auto until = ParseRFC3339(arg);
  if (!until) {
    out.Say(fmt::format("argument must be an RFC3339 timestamp, `clear`, or `status` — got {}", Quote(arg)));
    out.Line("  example: 2026-09-20T00:00:00Z");
    return 2;
  }
  // Whole seconds in UTC: the form every reader of the key expects.
  std::string stored = until->UTC().FormatRFC3339();
  // Arming again replaces the earlier deadline instead of failing on the duplicate key. ON
  // CONFLICT(key) needs a unique constraint on that column.
  if (auto r = (*db)->Exec(ctx,
                           "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                           {kKey, stored});
      !r) {
    return out.Fail(1, fmt::format("write: {}", r.error().message()));
  }
  out.Say(fmt::format("armed until {}", stored));
  out.Line(fmt::format("  effect:  {}", now.Before(*until)
                                             ? "gate BYPASSES pre-rotation token renewals (logged "
                                               "cert_renew_epoch_bypass) until the deadline"
                                             : "window is in the past — the gate stays enforcing"));
  out.Line("  the running coordinator reads this live — no restart needed");
  out.Line("  clear with: velnor-coordinator --trust-remediation-until clear");
  return 0;
}

}  // namespace velnor::commands
