/*
 * Answers a GET with the installed version, the latest one in the release repository and whether
 * that is newer. The installed version comes from the first usable packaging/version.json near the
 * working directory or the executable, otherwise from the build's own data. It is settled before
 * the remote manifest is fetched; the fetch's outcome then completes the answer, in a callback on
 * a detached response or while the worker waits. A failed lookup on either side becomes text in
 * the answer, which is still sent as 200.
 */
#include "rollouts/update_status.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/filepath.h"
#include "base/strings.h"
#include "core/health.h"

namespace velnor::rollouts {

namespace http = core::http;

namespace {

// The text lower-cased, without one leading "v", trimmed.
std::string Bare(std::string_view v) {
  std::string s = AsciiLower(v);
  // The "v" goes before the trim, so " v1.2" comes back as "v1.2"; normalizeVersionParts applies
  // Bare again and removes it there.
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  return std::string(TrimSpace(s));
}

// The main part and the suffix after the first "+", "-" or "~".
std::pair<std::string, std::string> splitPreRelease(std::string_view v) {
  std::string s = Bare(v);
  size_t p = s.find_first_of("+-~");
  if (p == std::string::npos) return {s, ""};
  return {s.substr(0, p), s.substr(p + 1)};
}

// A decimal integer that fits, else 0.
int64_t PieceValue(std::string_view piece) {
  piece = TrimSpace(piece);
  if (piece.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (piece[0] == '+' || piece[0] == '-') {
    negative = piece[0] == '-';
    i = 1;
    if (piece.size() == 1) return 0;
  }
  int64_t v = 0;
  for (; i < piece.size(); i++) {
    char c = piece[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Tested before the multiplication, because signed overflow is undefined behaviour.
    if (v > (INT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// "1.2.x" becomes {1, 2, 0}. Empty text gives no parts, which compareSemanticVersion treats like
// zeros.
std::vector<int64_t> normalizeVersionParts(std::string_view main) {
  std::string s = Bare(main);
  s = s.substr(0, s.find_first_of("-+~"));
  std::vector<int64_t> out;
  if (s.empty()) return out;
  for (const std::string& piece : Split(s, ".")) out.push_back(PieceValue(piece));
  return out;
}

// The stem and the trailing number; the number counts only when its digits
// are neither absent nor the whole suffix and it fits.
std::pair<std::string_view, int64_t> splitTrailingNumber(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') i--;
  // "rc10" splits into "rc" and 10, but "10" stays whole with number 0. The returned stem is a
  // view into the argument.
  if (i == s.size() || i == 0) return {s, 0};
  int64_t v = 0;
  for (size_t k = i; k < s.size(); k++) {
    int d = s[k] - '0';
    if (v > (INT64_MAX - d) / 10) return {s, 0};
    v = v * 10 + d;
  }
  return {s.substr(0, i), v};
}

// No suffix ranks above any suffix, so a release is newer than its candidates. With equal stems
// the numbers decide: "rc" counts as 0 and is older than "rc1". Everything else falls to byte
// order, including "rc01" against "rc1", whose numbers are equal.
int comparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto [sa, na] = splitTrailingNumber(a);
  auto [sb, nb] = splitTrailingNumber(b);
  if (sa == sb && na != nb) return na > nb ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

std::optional<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ExecutableDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length must come from n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return filepath::Dir(std::string_view(buf, static_cast<size_t>(n)));
}

// Adds dir itself and up to the given number of parents. A path already listed keeps its earlier,
// higher-priority place, and the walk goes on past it.
void AddAncestors(std::vector<std::string>& out, std::string dir, int ancestors) {
  for (int i = 0; i <= ancestors; i++) {
    std::string candidate = filepath::Clean(filepath::Join({dir, "packaging", "version.json"}));
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    std::string parent = filepath::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
}

void Finish(const std::shared_ptr<http::ResponseStream>& out, const SystemUpdateStatusResponse& resp,
            core::StructuredLogger* logger) {
  // Encoding comes before any header is written, so a failure can still be answered with 500.
  auto body = json::Encode(resp);
  if (!body) {
    if (logger) logger->Error("system_update_status_encode_error", {{"error", body.error()}});
    out->WriteHeader(500);
    out->Close();
    return;
  }
  out->header().Set("Content-Type", "application/json");
  out->WriteHeader(200);
  out->Write(*body + "\n");
  out->Close();
}

}  // namespace

Error HTTPStatusError(long code) { return Errorf("unexpected status code: {}", code); }

int compareSemanticVersion(std::string_view a, std::string_view b) {
  auto [ma, sa] = splitPreRelease(a);
  auto [mb, sb] = splitPreRelease(b);
  std::vector<int64_t> pa = normalizeVersionParts(ma), pb = normalizeVersionParts(mb);
  // The shorter list is padded with zeros, so 1.2 equals 1.2.0; the suffixes count only when all
  // the numbers match.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return comparePreRelease(sa, sb);
}

std::vector<std::string> versionManifestCandidatePaths(std::optional<std::string> cwd,
                                                       std::optional<std::string> exe_dir) {
  std::vector<std::string> out;
  if (cwd && !cwd->empty()) AddAncestors(out, *cwd, 5);
  if (exe_dir && !exe_dir->empty()) AddAncestors(out, *exe_dir, 3);
  return out;
}

std::vector<std::string> ProcessVersionManifestCandidates() {
  return versionManifestCandidatePaths(WorkingDirectory(), ExecutableDirectory());
}

// A file that is missing, too large, malformed or without a version is skipped, not reported, so a
// broken manifest nearby does not hide a good one further on. The error text is the same whatever
// the cause.
Result<VersionManifest> loadLocalVersionManifest(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > kManifestMaxBytes) continue;
    VersionManifest m;
    if (!json::Decode(text, m) || m.version.empty()) continue;
    return m;
  }
  return Fail("open packaging/version.json: no such file or directory");
}

VersionManifest buildInfoVersionManifest(std::string_view version, std::string_view commit, std::string_view date) {
  VersionManifest m;
  m.version = std::string(TrimSpace(version));
  // An empty version returns an otherwise empty manifest; the handler reads that as an unknown
  // installed version.
  if (m.version.empty()) return m;
  m.channel = m.version == "dev" ? "dev" : "stable";
  m.date = std::string(TrimSpace(date));
  if (m.date == "unknown") m.date.clear();
  m.commit = std::string(TrimSpace(commit));
  return m;
}

Result<VersionManifest> DecodeRemoteVersionManifest(const FetchedBody& fetched) {
  if (fetched.status != 200) return Fail(HTTPStatusError(fetched.status));
  VersionManifest m;
  VELNOR_RETURN_IF_ERROR(json::Decode(fetched.body, m));
  return m;
}

http::Handler handleSystemUpdateStatus(UpdateStatusOptions o) {
  // Shared ownership, because the fetch callback can run after the handler has returned.
  auto opts = std::make_shared<const UpdateStatusOptions>(std::move(o));
  return [opts](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    SystemUpdateStatusResponse resp;
    resp.checked_at = opts->clock->Now().UTC();
    auto local = loadLocalVersionManifest(opts->candidates ? opts->candidates() : ProcessVersionManifestCandidates());
    VersionManifest installed;
    if (local) {
      installed = std::move(*local);
    } else {
      const http::BuildInfo& b = http::CurrentBuildInfo();
      installed = opts->build ? *opts->build : buildInfoVersionManifest(b.version, b.commit, b.date);
      if (installed.version.empty()) {
        resp.check_error = "failed to determine the currently installed version";
        if (opts->logger) opts->logger->Warn("system_update_local_manifest_error", {{"error", local.error()}});
      }
    }
    if (!installed.version.empty()) {
      resp.current_version = installed.version;
      resp.current_channel = installed.channel;
      resp.current_release_date = installed.date;
    }

    // Completes the answer with the fetch's outcome, on whichever thread
    // the fetch ends.
    auto complete = [opts](SystemUpdateStatusResponse resp, const Result<FetchedBody>& fetched) {
      Result<VersionManifest> latest = fetched ? DecodeRemoteVersionManifest(*fetched)
                                               : Result<VersionManifest>(Fail(fetched.error()));
      if (!latest) {
        resp.repo_reachable = false;
        // An earlier failure to find the installed version keeps its text. The client sees only
        // this fixed sentence; the cause goes to the log.
        if (resp.check_error.empty()) resp.check_error = "failed to fetch the latest version manifest from the repository";
        if (opts->logger) {
          opts->logger->Warn("system_update_remote_manifest_error",
                             {{"error", latest.error()}, {"url", opts->manifest_url}});
        }
        return resp;
      }
      resp.repo_reachable = true;
      resp.latest_version = latest->version;
      resp.latest_channel = latest->channel;
      resp.latest_release_date = latest->date;
      resp.changelog_url = latest->changelog;
      // Without both versions there is nothing to compare: an empty text would count as 0 and make
      // any release look newer.
      if (!resp.current_version.empty() && !resp.latest_version.empty()) {
        resp.update_available = compareSemanticVersion(resp.latest_version, resp.current_version) == 1;
      }
      return resp;
    };
    // The two refusals call done at once on the calling thread, so both paths below must cope with
    // a callback that runs before fetch returns.
    auto fetch = [opts](std::function<void(Result<FetchedBody>)> done) {
      if (!opts->fetch) return done(Fail("no release manifest client"));
      if (!opts->manifest_url.starts_with("https://")) {
        return done(Fail("the release manifest address must be an https address"));
      }
      opts->fetch(opts->manifest_url, kManifestFetchTimeout, kManifestMaxBytes, std::move(done));
    };

    // A detached response outlives this call, so the callback captures copies of everything it
    // uses.
    auto out = w.Detach();
    if (out) {
      // No worker waits for the release server.
      return fetch([out, resp, complete, opts](Result<FetchedBody> fetched) {
        Finish(out, complete(resp, fetched), opts->logger);
      });
    }
    // The promise and flag are shared with the callback, so a late second call still finds them
    // alive.
    auto done = std::make_shared<std::promise<Result<FetchedBody>>>();
    auto once = std::make_shared<std::once_flag>();
    fetch([done, once](Result<FetchedBody> fetched) {
      // Setting a promise twice throws, so only the first outcome counts.
      std::call_once(*once, [&] { done->set_value(std::move(fetched)); });
    });
    // Blocks this worker until the callback runs; the fetch must therefore report every outcome,
    // failures included.
    SystemUpdateStatusResponse full = complete(resp, done->get_future().get());
    auto body = json::Encode(full);
    if (!body) {
      if (opts->logger) opts->logger->Error("system_update_status_encode_error", {{"error", body.error()}});
      return w.WriteHeader(500);
    }
    http::WriteJSONText(w, 200, *body);
  };
}

}  // namespace velnor::rollouts
