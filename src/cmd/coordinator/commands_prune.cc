// Deletes SSH host-key pins whose node has not been seen for a while, so a
// rebuilt or removed node does not keep an old pin. It works beside a
// running coordinator through SQLite's own locking and touches only the
// pin table.
#include "base/strings.h"
#include "cmd/coordinator/commands_common.h"

namespace velnor::commands {

namespace {

// Go's duration notation, or a whole number of days with "d".
Result<Duration> ParseOlderThan(std::string_view text) {
  // "7d" gives the digits "7" and so 24 * 7 = 168 hours. A bare "d", or a form such as "1.5d", is
  // not taken here and goes on to ParseDuration.
  if (text.size() > 1 && text.back() == 'd') {
    std::string_view digits = text.substr(0, text.size() - 1);
    bool all = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all && digits.size() <= 6) return Duration::Hours(24 * std::stoll(std::string(digits)));
  }
  return ParseDuration(text);
}

}  // namespace

// Lists the pins older than a cutoff, then deletes by that same cutoff unless this is a dry run.
// An empty list ends with 0 before any delete is tried.
int RunPruneStaleHostKeys(const std::vector<std::string>& args, CommandIO& io) {
  Out out("prune-stale-host-keys", io);
  core::FlagSet fs("prune-stale-host-keys");
  std::string store_path, older_than;
  bool dry_run = false, verbose = false;
  fs.String("store", &store_path, std::string(kDefaultStorePath), kStoreHelp);
  fs.String("older-than", &older_than, "24h",
            "delete rows with last_seen_at older than this duration (e.g. 30m, 2h, 24h, 7d)");
  fs.Bool("dry-run", &dry_run, false, "list rows that would be deleted, but don't write");
  fs.Bool("verbose", &verbose, false, kVerboseHelp);
  if (auto status = ParseFlags(fs, out, args)) return *status;

  auto age = ParseOlderThan(older_than);
  if (!age) {
    return out.Fail(2, fmt::format("--older-than {} is not a valid duration (e.g. 30m, 2h, 24h, 7d): {}",
                                   Quote(older_than), age.error().message()));
  }
  // A zero age would put the cutoff at the present and a negative one in the future, so pins of
  // nodes seen just now would match as well.
  if (*age <= Duration()) return out.Fail(2, fmt::format("--older-than must be positive, got {}", age->String()));
  // At 10:00 UTC an age of 2h gives a cutoff of 08:00 UTC.
  Time cutoff = io.clock->Now().UTC().Add(Duration::Nanoseconds(-age->count()));
  if (verbose) out.Say(fmt::format("cutoff = {} (now - {})", cutoff.FormatRFC3339(), age->String()));
  // The layout SQLite's datetime() writes, year first and with fixed widths, so comparing such
  // texts in the query orders them by time.
  std::string cutoff_text = cutoff.Format("2006-01-02 15:04:05");

  auto db = OpenSideStore(out, store_path);
  if (!db) return db.error();
  const Context& ctx = Context::Background();
  // The comparison is strict: a pin last seen exactly at the cutoff is kept.
  auto rows = (*db)->Query(ctx,
                           "SELECT node_id, last_seen_at, status FROM remote_ssh_host_keys "
                           "WHERE last_seen_at < $1 ORDER BY last_seen_at ASC",
                           {cutoff_text});
  if (!rows) return out.Fail(1, fmt::format("query candidates: {}", rows.error().message()));
  struct Candidate {
    std::string nodeID, lastSeen, status;
  };
  // Collected in full before anything is listed or deleted, so a row that cannot be read ends the
  // command with no pin removed.
  std::vector<Candidate> candidates;
  for (const auto& row : *rows) {
    auto id = row.Text(0), seen = row.Text(1), status = row.Text(2);
    if (!id || !seen || !status) {
      // Takes the error of the first column that failed; a column that was read has none to ask
      // for.
      const Error& e = !id ? id.error() : !seen ? seen.error() : status.error();
      return out.Fail(1, fmt::format("scan candidate: {}", e.message()));
    }
    candidates.push_back({*id, *seen, *status});
  }
  if (candidates.empty()) {
    out.Say(fmt::format("no rows older than {} \u2014 nothing to do", cutoff_text));
    return 0;
  }
  out.Say(fmt::format("{} candidate row(s) older than {}:", candidates.size(), cutoff_text));
  for (const auto& c : candidates) {
    out.Line(fmt::format("  - {} (last_seen_at={}, status={})", c.nodeID, c.lastSeen, c.status));
  }
  if (dry_run) {
    out.Say("--dry-run set, not deleting");
    return 0;
  }
  // Repeats the condition instead of deleting the listed ids, so a node seen again since the query
  // keeps its pin. The count reported below can therefore differ from the number of candidates.
  auto del = (*db)->Exec(ctx, "DELETE FROM remote_ssh_host_keys WHERE last_seen_at < $1", {cutoff_text});
  if (!del) return out.Fail(1, fmt::format("delete: {}", del.error().message()));
  out.Say(fmt::format("deleted {} row(s) from remote_ssh_host_keys", del->rows_affected));
  return 0;
}

}  // namespace velnor::commands
