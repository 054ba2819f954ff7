/*
 * Holds the steps the maintenance commands share, in the order they use them: parse the flags,
 * obtain the KEK, open the side store. Each step writes its own message through Out and hands back
 * an exit status when the command must end, so callers just return that status. Secret buffers are
 * overwritten with OPENSSL_cleanse, which is not optimised away as a plain memset before a free
 * can be.
 */
#include "cmd/coordinator/commands_common.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"

namespace velnor::commands {

void Out::Say(std::string_view text) { io_.err(fmt::format("{}: {}\n", name_, text)); }

void Out::Line(std::string_view text) { io_.err(fmt::format("{}\n", text)); }

std::optional<int> ParseFlags(core::FlagSet& fs, Out& out, const std::vector<std::string>& args) {
  // The callback holds out by reference, so out must outlive any output from fs.
  fs.SetOutput([&out](std::string_view text) { out.io().err(text); });
  Status st = fs.Parse(args);
  if (st) return std::nullopt;
  // Asking for help is not an error, so it ends with 0.
  return st.error().Is(core::ErrHelp) ? 0 : 2;
}

std::optional<int> CheckKEKOptions(Out& out, const core::FlagSet& fs, const KEKOptions& o) {
  if (o.kek_stdin && !o.kek.empty()) return out.Fail(2, "--kek-stdin and --kek are mutually exclusive");
  if (!o.kek_stdin && o.kek.empty()) {
    out.Say("--kek (or --kek-stdin) is required");
    out.io().err(fs.Usage());
    return 2;
  }
  return std::nullopt;
}

// Usage mistakes and malformed keys give status 2, a failed read of standard input gives 1. A good
// key comes back as 44 characters, the padded base64 of 32 bytes.
Outcome<std::string> ObtainKEK(Out& out, const core::FlagSet& fs, const KEKOptions& o,
                               std::string_view empty_stdin) {
  if (auto status = CheckKEKOptions(out, fs, o)) return std::unexpected(*status);
  std::string text = o.kek;
  if (o.kek_stdin) {
    auto in = out.io().read_stdin();
    if (!in) return std::unexpected(out.Fail(1, fmt::format("read kek from stdin: {}", in.error().message())));
    // Trimming removes the line feed that a piped key usually ends with.
    text = std::string(TrimSpace(*in));
    OPENSSL_cleanse(in->data(), in->size());
    if (text.empty()) return std::unexpected(out.Fail(2, empty_stdin));
  }
  auto raw = Base64Decode(text);
  // Wiped before the result is checked, so a failed decode leaves no copy in text either.
  OPENSSL_cleanse(text.data(), text.size());
  if (!raw) return std::unexpected(out.Fail(2, fmt::format("kek base64 decode failed: {}", raw.error().message())));
  if (raw->size() != 32) {
    size_t n = raw->size();
    OPENSSL_cleanse(raw->data(), raw->size());
    return std::unexpected(out.Fail(2, fmt::format("kek must decode to 32 bytes, got {}", n)));
  }
  // The SSH CA derives its key from the text itself, so every command hands
  // on one canonical form.
  std::string canonical = Base64Encode(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  return canonical;
}

Outcome<std::unique_ptr<store::SQLiteDB>> OpenSideStore(Out& out, const std::string& path) {
  struct stat st{};
  // Only a missing file is refused here; after any other stat error the attempt goes on and Ping
  // reports what fails.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(out.Fail(
        1, fmt::format("open db: {} does not exist (give --store the coordinator's SQLite file; a maintenance "
                       "command never creates one)",
                       Quote(path))));
  }
  auto db = std::make_unique<store::SQLiteDB>(path);
  const Context& ctx = Context::Background();
  if (auto p = db->Ping(ctx); !p) return std::unexpected(out.Fail(1, fmt::format("ping db: {}", p.error().message())));
  // The busy timeout first, so that the switch to WAL waits for a running
  // coordinator as every later statement does.
  for (std::string_view pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"}) {
    if (auto r = db->Exec(ctx, pragma); !r) {
      return std::unexpected(out.Fail(1, fmt::format("open db: {}", r.error().message())));
    }
  }
  return db;
}

ScopedWipe::~ScopedWipe() { OPENSSL_cleanse(s_.data(), s_.size()); }

// The result points into s and is valid only as long as s is.
std::string_view Head(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace velnor::commands
