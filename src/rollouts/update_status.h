// GET /v1/system/update-status: the installed version (a local version
// manifest, else the build information), the latest one from the release
// manifest, and whether an update is available. Every answer says the
// update is a manual step on the host; nothing is cached.
//
// The release manifest is fetched off the request's worker: the handler
// hands its detached answer to the fetch, whose callback completes it
// (HTTPS with the certificate verified, 5 seconds in all, at most 1 MiB).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"

namespace velnor::rollouts {

struct VersionManifest {
  std::string version;
  std::string commit;
  std::string channel;
  std::string date;
  std::string changelog;
};
VELNOR_JSON(VersionManifest,
            F("version", &VersionManifest::version),
            F("commit", &VersionManifest::commit),
            F("channel", &VersionManifest::channel),
            F("date", &VersionManifest::date),
            F("changelog", &VersionManifest::changelog))

struct SystemUpdateStatusResponse {
  Time checked_at;
  std::string current_version;
  std::string current_channel;
  std::string current_release_date;
  std::string latest_version;
  std::string latest_channel;
  std::string latest_release_date;
  std::string changelog_url;
  bool update_available = false;
  bool repo_reachable = false;
  std::string check_error;
  std::string update_method = "manual_host_terminal";
  bool manual_update_required = true;
};
VELNOR_JSON(SystemUpdateStatusResponse,
            F("checked_at", &SystemUpdateStatusResponse::checked_at),
            F("current_version", &SystemUpdateStatusResponse::current_version),
            F("current_channel", &SystemUpdateStatusResponse::current_channel),
            F("current_release_date", &SystemUpdateStatusResponse::current_release_date, kOmitEmpty),
            F("latest_version", &SystemUpdateStatusResponse::latest_version, kOmitEmpty),
            F("latest_channel", &SystemUpdateStatusResponse::latest_channel, kOmitEmpty),
            F("latest_release_date", &SystemUpdateStatusResponse::latest_release_date, kOmitEmpty),
            F("changelog_url", &SystemUpdateStatusResponse::changelog_url, kOmitEmpty),
            F("update_available", &SystemUpdateStatusResponse::update_available),
            F("repo_reachable", &SystemUpdateStatusResponse::repo_reachable),
            F("check_error", &SystemUpdateStatusResponse::check_error, kOmitEmpty),
            F("update_method", &SystemUpdateStatusResponse::update_method),
            F("manual_update_required", &SystemUpdateStatusResponse::manual_update_required))

// An HTTP answer of the release server.
struct FetchedBody {
  long status = 0;
  std::string body;
};
// Starts a GET of url with the overall limit timeout and at most max_body
// bytes of body; done runs once, on any thread, and must not block.
using ManifestFetcher = std::function<void(const std::string& url, Duration timeout, size_t max_body,
                                           std::function<void(Result<FetchedBody>)> done)>;

inline constexpr Duration kManifestFetchTimeout = Duration::Seconds(5);
inline constexpr size_t kManifestMaxBytes = 1 << 20;

// "unexpected status code: <code>".
Error HTTPStatusError(long code);

// Candidate files "<dir>/packaging/version.json", lexically cleaned and
// without repeats: the working directory and up to five ancestors, then the
// executable's directory and up to three ancestors (either may be absent).
std::vector<std::string> versionManifestCandidatePaths(std::optional<std::string> cwd,
                                                       std::optional<std::string> exe_dir);
// The first candidate that reads, decodes and has a version; else the
// error of a missing file.
Result<VersionManifest> loadLocalVersionManifest(const std::vector<std::string>& candidates);
// The build's version (trimmed), channel "dev" for "dev" else "stable",
// date ("unknown" becomes empty) and commit.
VersionManifest buildInfoVersionManifest(std::string_view version, std::string_view commit, std::string_view date);
// Decodes a fetched answer: a status other than 200 is HTTPStatusError, a
// body that does not decode its decoder error.
Result<VersionManifest> DecodeRemoteVersionManifest(const FetchedBody& fetched);

// 1 when a is newer than b, -1 when older, 0 when equal: dotted numbers
// (missing places are 0, non-numbers 0), then the suffix after the first
// "-", "+" or "~" (none is newer than any; equal stems compare their
// trailing numbers; else byte order).
int compareSemanticVersion(std::string_view a, std::string_view b);

struct UpdateStatusOptions {
  std::string manifest_url;
  ManifestFetcher fetch;
  const Clock* clock = &SystemClock();
  // The local candidates and the build texts; empty: the process's.
  std::function<std::vector<std::string>()> candidates;
  std::optional<VersionManifest> build;
  core::StructuredLogger* logger = nullptr;  // may be null
};

// The handler: GET only (else a bare 405); always 200 with the report.
core::http::Handler handleSystemUpdateStatus(UpdateStatusOptions options);

// The process's working directory and executable directory.
std::vector<std::string> ProcessVersionManifestCandidates();

}  // namespace velnor::rollouts
