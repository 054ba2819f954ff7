// The certificate authorities as the running binary keeps them: what
// start-up builds and keeps across restarts, the key-encryption key rules,
// and the maintenance commands beside the service's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "core/pem.h"
#include "meshca/ca_records.h"
#include "meshca/keywrap.h"
#include "meshca/service.h"
#include "metrics/self_metrics.h"
#include "sshca/keyfile.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sqlite_file.h"

namespace velnor::e2e {
namespace {

// A key-encryption key in the form the flags and the environment take it: 44 base64 characters
// ending in one "=", so 11 * 3 - 1 = 32 bytes. UsageErrorsAndRefusals cuts it to 43 characters to
// get text that fails to decode, so its length and padding matter there.
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// A file that is absent or can't be opened reads as the empty string, without a failure.
// CommandsTest::Files relies on this for a WAL file that isn't there; tests that need the file to
// exist check its prefix or contents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes are written out
// before a command or a service started next reads the file.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// One run of the service up to its listening line, then a graceful stop;
// the log lines of the whole run.
std::vector<json::Value> ServeOnce(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // Appended after the caller's flags. The port is picked per run, so that consecutive runs in one
  // test don't depend on a fixed port being free.
  args.insert(args.end(), {"--insecure-http", "--listen", FreeLoopbackAddr()});
  auto p = Process::Start({.args = args, .env = std::move(env)});
  if (!p) {
    // A failed start is recorded here and gives an empty log. Find then returns null on it, which
    // is why callers assert on the pointer before they dereference it.
    ADD_FAILURE() << p.error().message();
    return {};
  }
  // The last line of output goes into the message, since a start-up that failed usually says why
  // there. The check for empty output comes first because back() on an empty vector is undefined.
  EXPECT_TRUE((*p)->WaitForLog("http_listening")) << ((*p)->StdoutLines().empty() ? "" : (*p)->StdoutLines().back());
  (*p)->Signal(SIGTERM);
  // The order matters: signal, wait for the exit, then wait for the output to close. Reading the
  // log sooner could miss lines written during shutdown, and the tests also conclude things from
  // lines that are absent.
  auto status = (*p)->Wait(Duration::Seconds(60));
  (*p)->WaitOutputClosed();
  EXPECT_EQ(status, 0) << (*p)->Stderr() << ((*p)->StdoutLines().empty() ? "" : (*p)->StdoutLines().back());
  // Parsed only now, so the result covers start-up and shutdown alike.
  return (*p)->Logs();
}

// Gives the first entry with this message, or null. The pointer leads into logs, so the caller has
// to keep the vector in a variable for as long as it uses the entry.
const json::Value* Find(const std::vector<json::Value>& logs, std::string_view msg) {
  for (const auto& l : logs) {
    if (LogText(l, "msg") == msg) return &l;
  }
  return nullptr;
}

// ------------------------------------------------------- start-up wiring

TEST(TrustStartupTest, AuthoritiesAreBuiltWrappedAndKeptAcrossRestarts) {
  TempDir dir("velnor-trust");
  const std::string db = dir.File("coordinator.db");
  // No flag names this path. The service is expected to put the key file beside the store, and the
  // "path" field checked below confirms it.
  const std::string key_file = dir.File("sshca.key");
  const std::map<std::string, std::string> env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}};

  auto first = ServeOnce({"--store", db, "--require-ca-kek"}, env);
  EXPECT_EQ(Find(first, "mesh_ca_init_failed"), nullptr);
  const json::Value* persisted = Find(first, "sshca_persisted");
  // An assertion, not an expectation, because the next lines dereference the pointer.
  ASSERT_NE(persisted, nullptr);
  EXPECT_EQ(LogText(*persisted, "encryption"), "encrypted");
  EXPECT_EQ(LogText(*persisted, "path"), key_file);
  std::string cert, key;
  {
    // Opened in its own block so that this connection is closed before the second start uses the
    // same database.
    SQLiteFile f(db);
    // A missing row becomes an empty string, which then fails the prefix checks below with a
    // readable message.
    cert = f.Text("SELECT cert FROM mesh_ca WHERE id = 1").value_or("");
    key = f.Text("SELECT key FROM mesh_ca WHERE id = 1").value_or("");
  }
  EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----")) << cert;
  EXPECT_TRUE(key.starts_with("enc:v3:")) << "the mesh CA key is wrapped at rest";
  std::string ssh_key = ReadFile(key_file);
  EXPECT_TRUE(ssh_key.starts_with("enc:sshca-file:v1:"));
  // Masked to the permission bits and compared for equality, so the file must be exactly 0600: one
  // extra bit for group or others fails, and so does a missing owner bit.
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A restart loads both, rewrapping nothing.
  auto second = ServeOnce({"--store", db, "--require-ca-kek"}, env);
  const json::Value* loaded = Find(second, "sshca_loaded_from_disk");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(LogText(*loaded, "encryption"), "encrypted");
  EXPECT_EQ(Find(second, "sshca_plaintext_key_file"), nullptr);
  EXPECT_EQ(Find(second, "mesh_ca_init_failed"), nullptr);
  SQLiteFile f(db);
  // The stored text is compared as it stands, not what it decrypts to. A restart that wrapped the
  // same key again into different bytes would therefore fail here. A row that has gone yields an
  // empty optional, which doesn't equal the string either.
  EXPECT_EQ(f.Text("SELECT cert FROM mesh_ca WHERE id = 1"), cert);
  EXPECT_EQ(f.Text("SELECT key FROM mesh_ca WHERE id = 1"), key);
  EXPECT_EQ(ReadFile(key_file), ssh_key);
}

TEST(TrustStartupTest, ClearSSHKeyFileWarnsAtEveryStartAndRequireKEKRefusesIt) {
  TempDir dir("velnor-trust");
  const std::string db = dir.File("coordinator.db");
  const std::string key_file = dir.File("sshca.key");
  const std::map<std::string, std::string> env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}};
  std::string clear(64, '\0');
  // Gives 64 different bytes, since 7 is odd and the values repeat only after 256 steps: 1, 8, 15
  // and so on, up to 253 at i = 36, then 260 wraps to 4. A file that was cut, shifted or reordered
  // can't compare equal to it.
  for (size_t i = 0; i < clear.size(); i++) clear[i] = static_cast<char>(i * 7 + 1);
  WriteFile(key_file, clear);

  // Two runs, because the second one shows that the first neither wrapped the file nor silenced
  // the warning. A KEK is set in both, so its mere presence must not cause a rewrite.
  for (int run = 0; run < 2; run++) {
    auto logs = ServeOnce({"--store", db}, env);
    const json::Value* loaded = Find(logs, "sshca_loaded_from_disk");
    ASSERT_NE(loaded, nullptr) << run;
    EXPECT_NE(LogText(*loaded, "encryption"), "encrypted");
    EXPECT_NE(Find(logs, "sshca_plaintext_key_file"), nullptr) << "run " << run;
  }
  EXPECT_EQ(ReadFile(key_file), clear) << "a clear file is never rewritten behind the operator";

  // require-ca-kek reaches the SSH CA: the clear file is refused, the
  // service starts without an SSH CA, and the file stays as it was.
  auto logs = ServeOnce({"--store", db, "--require-ca-kek"}, env);
  const json::Value* failed = Find(logs, "sshca_load_failed_fail_closed");
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(LogText(*failed, "error").find("require-ca-kek"), std::string::npos) << LogText(*failed, "error");
  // Together with the next check this pins how far the refusal reaches: the SSH CA isn't loaded,
  // yet the mesh CA in the same process comes up. ServeOnce has already required that the service
  // listened and exited with 0.
  EXPECT_EQ(Find(logs, "sshca_loaded_from_disk"), nullptr);
  EXPECT_EQ(Find(logs, "mesh_ca_init_failed"), nullptr);
  EXPECT_EQ(ReadFile(key_file), clear);
}


// ------------------------------------------------------ maintenance commands

struct CommandRun {
  // Empty when the process couldn't be started. An empty optional compares unequal to every
  // number, so a test that expects a status fails then, even one that expects 0.
  std::optional<int> status;
  std::vector<std::string> out;  // standard output lines
  // Kept as one text, unlike out, so that tests can match line ends, exact whole messages and the
  // order of parts.
  std::string err;
};

// Runs the binary with args, standard input from in (empty: none).
CommandRun RunCommand(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
  StartOptions o;
  if (in) {
    // The shell makes the pipe: "$0" is the binary and "$@" its arguments, both quoted so that
    // spaces and empty strings survive. The input travels in an environment variable, which spares
    // it any shell quoting, and printf '%s' adds no newline, so " \n" arrives as exactly those two
    // characters. A pipeline's status is that of its last command, so the status seen is the
    // binary's.
    o.binary = "/bin/sh";
    o.args = {"-c", "printf '%s' \"$VELNOR_TEST_STDIN\" | \"$0\" \"$@\"", CoordinatorPath()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"VELNOR_TEST_STDIN", *in}};
  } else {
    o.args = std::move(args);
  }
  auto p = Process::Start(std::move(o));
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  CommandRun r;
  // As in ServeOnce, the output is read only after the process has ended and its pipes have
  // closed; otherwise the exact comparisons of standard error could see half a message.
  r.status = (*p)->Wait(Duration::Seconds(120));
  (*p)->WaitOutputClosed();
  r.out = (*p)->StdoutLines();
  r.err = (*p)->Stderr();
  return r;
}

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A store and key file as a first start of the service leaves them, made
// once and copied into each test's folder.
class CommandsTest : public ::testing::Test {
 protected:
  // Starting the service costs far more than copying files, so it happens once per suite. Tests
  // change only their copies in dir_, never the seed, and so don't depend on the order they run
  // in.
  static void SetUpTestSuite() {
    seed_ = new TempDir("velnor-trust");
    // Run with a KEK, so both keys in the seed are wrapped. The log is dropped: a failed start is
    // reported within ServeOnce, and SetUp stops each test if there is no store.
    ServeOnce({"--store", seed_->File("coordinator.db")}, {{"VELNOR_COORDINATOR_CA_KEK", kKEK}});
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }
  void SetUp() override {
    // The WAL is copied too, since committed rows may still be in it and not in the main file.
    for (const char* f : {"coordinator.db", "coordinator.db-wal", "sshca.key"}) {
      std::error_code ec;
      // The error_code overload keeps a file that doesn't exist, such as the WAL after a clean
      // shutdown, from throwing. The result is ignored on purpose; the one file that must be there
      // is asserted below.
      std::filesystem::copy_file(seed_->File(f), dir_.File(f), ec);
    }
    ASSERT_TRUE(std::filesystem::exists(db_)) << "the seed start made no store";
    // Everything in the main file, so that comparing files compares state.
    SQLiteFile(db_).Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The bytes of the installation's files.
  std::string Files() {
    // Each file's name goes in before its bytes, so content moving from one file to another shows
    // as a change. The WAL is included because a command's write could sit there while the main
    // file stays the same.
    std::string all;
    for (const char* f : {"coordinator.db", "coordinator.db-wal", "sshca.key"}) all += f + std::string(":") + ReadFile(dir_.File(f)) + "\n";
    return all;
  }
  std::string Row(const std::string& sql) { return SQLiteFile(db_).Text(sql).value_or("<none>"); }

  // Shared by the suite; set in SetUpTestSuite and freed in TearDownTestSuite.
  static TempDir* seed_;
  // Must stay declared before db_ and key_: members are initialised in order of declaration, and
  // both paths are built from it.
  TempDir dir_{"velnor-trust"};
  const std::string db_ = dir_.File("coordinator.db");
  const std::string key_ = dir_.File("sshca.key");
};
TempDir* CommandsTest::seed_ = nullptr;

// Runs the commands through bad flags, bad keys and bad values, checking exit status and message.
// In the table 2 goes with a malformed call, 1 with a well-formed one that is refused, and 0 with
// a request for help. The installation's files are compared once, before and after the whole
// table.
TEST_F(CommandsTest, UsageErrorsAndRefusals) {
  // Not even the folder exists here, in contrast to typo below.
  const std::string missing = dir_.File("nowhere/coordinator.db");
  const std::string kek43(std::string(kKEK).substr(0, 43));
  // 31 bytes also encode to 44 characters, the same length as a good key, so this gets past a
  // check of the text's length and is caught only by counting the decoded bytes.
  const std::string kek31 = Base64Encode(std::string(31, 'x'));
  struct Case {
    std::vector<std::string> args;
    // Text for standard input. Leaving it empty runs the binary directly, without the shell pipe.
    std::optional<std::string> in;
    int status;
    // Pieces, not whole messages, because some hold text that varies, such as a library's error or
    // the usage listing.
    std::vector<std::string> err;  // parts of standard error, in order
  } cases[] = {
      {{"--migrate-sshca"}, {}, 2, {"migrate-sshca: --input and --output are required\n", "Usage of migrate-sshca:"}},
      {{"--migrate-sshca", "-input", "a", "-output", "b", "--kek-stdin", "--kek", kKEK}, {}, 2,
       {"migrate-sshca: --kek-stdin and --kek are mutually exclusive\n"}},
      {{"--migrate-sshca", "-input", "a", "-output", "b"}, {}, 2,
       {"migrate-sshca: --kek (or --kek-stdin) is required\n", "Usage of migrate-sshca:", "-kek-stdin"}},
      {{"--migrate-sshca", "-input", "a", "-output", "b", "-kek-stdin"}, " \n", 2, {"migrate-sshca: stdin was empty\n"}},
      {{"--migrate-sshca", "-bogus"}, {}, 2, {"flag provided but not defined: -bogus", "Usage of migrate-sshca:"}},
      {{"--rotate-meshca", "-h"}, {}, 0, {"Usage of rotate-meshca:", "-grace-days", "(default 7)"}},
      {{"--rotate-meshca", "--kek", kek43, "--store", db_}, {}, 2, {"rotate-meshca: kek base64 decode failed: "}},
      {{"--rotate-meshca", "--kek", kek31, "--store", db_}, {}, 2,
       {"rotate-meshca: kek must decode to 32 bytes, got 31\n"}},
      {{"--rotate-meshca", "--kek-stdin", "--store", db_}, kek31, 2,
       {"rotate-meshca: kek must decode to 32 bytes, got 31\n"}},
      // Checked before anything else, even the missing key.
      {{"--rotate-meshca", "--grace-days", "6"}, {}, 1,
       {"rotate-meshca: REFUSING — grace window is 6 days but the recommended minimum is 7.\n",
        "\n  If this is a lab or a deliberate emergency short window, re-run with --i-know-what-im-doing.\n"}},
      {{"--rotate-sshca", "--grace-days", "-1"}, {}, 1,
       {"rotate-sshca: REFUSING — grace window is -1 days", "\n  grace_until with a stale pin must be re-enrolled.\n"}},
      {{"--rotate-meshca", "--grace-days", "-1", "--i-know-what-im-doing", "--kek", kKEK, "--store", db_}, {}, 1,
       {"rotate-meshca: generate new CA: grace_days must be >= 0 (got -1)\n"}},
      {{"--rotate-meshca", "--grace-days", "366", "--kek", kKEK, "--store", db_}, {}, 1,
       {"rotate-meshca: generate new CA: grace_days must be <= 365 (got 366"}},
      {{"--rotate-sshca", "--grace-days", "366", "--kek", kKEK, "--store", db_, "--sshca-path", key_}, {}, 1,
       {"rotate-sshca: generate new SSHCA: graceDays must be <= 365, got 366\n"}},
      {{"--rotate-sshca", "--kek", Base64Encode(std::string(32, '\x09')), "--store", db_, "--sshca-path", key_}, {}, 1,
       {"rotate-sshca: read current sshca.key: decrypt sshca file", "(the SSHCA file may be missing, the KEK may be wrong, "
                                                                    "or the file may be corrupt)\n"}},
      {{"--migrate-meshca-table", "--api-token-stdin", "--kek-stdin", "--store", db_}, "token", 2,
       {"migrate-meshca-table: kek stdin was empty\n"}},
      {{"--migrate-meshca-table", "--api-token", "t", "--api-token-stdin", "--kek", kKEK}, {}, 2,
       {"migrate-meshca-table: --api-token-stdin and --api-token are mutually exclusive\n"}},
      {{"--migrate-meshca-table", "--kek", kKEK}, {}, 2,
       {"migrate-meshca-table: --api-token (or --api-token-stdin) is required\n", "Usage of migrate-meshca-table:"}},
      {{"--migrate-meshca-table", "--api-token", "t", "--kek", Base64Encode(std::string(32, '\x09')), "--store", db_},
       {}, 1,
       {"migrate-meshca-table: mesh_ca.key has v3 prefix but does not decrypt with the supplied KEK — refusing to "
        "migrate (verify /etc/velnor/coordinator.kek is correct)\n"}},
      {{"--rotate-meshca", "--kek", Base64Encode(std::string(32, '\x09')), "--store", db_}, {}, 1,
       {"rotate-meshca: decrypt current mesh_ca.key with KEK: decrypt v3: ",
        "(the KEK file at /etc/velnor/coordinator.kek may be wrong or corrupted)\n"}},
      {{"--trust-remediation-until", "--store", db_, "tomorrow"}, {}, 2,
       {"trust-remediation-until: argument must be an RFC3339 timestamp, `clear`, or `status` — got \"tomorrow\"\n"
        "  example: 2026-09-20T00:00:00Z\n"}},
      {{"--trust-remediation-until", "--store", db_, "CLEAR"}, {}, 2, {"got \"CLEAR\"\n"}},
      {{"--migrate-meshca", "--kek", kKEK}, {}, 1,
       {"migrate-meshca: the migrate-meshca command is deprecated and disabled.\n",
        "\n  Use --migrate-meshca-table instead. The flag set is identical.\n"}},
      {{"--prune-stale-host-keys", "--store", db_ + ".missing"}, {}, 1,
       {"prune-stale-host-keys: open db: ", "does not exist"}},
  };
  const std::string before = Files();
  for (const auto& c : cases) {
    // The first two arguments are enough to tell most rows apart in a failure message; many rows
    // share the first one.
    std::string name = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    CommandRun r = RunCommand(c.args, c.in);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    // Errors and usage belong on standard error, even for -h, so that a script reading standard
    // output gets nothing unexpected.
    EXPECT_TRUE(r.out.empty()) << name << ": standard output stays empty";
    // Each search starts where the previous match ended, which enforces the order. In the first
    // row the usage text has to come after the "are required" line; the same two pieces the other
    // way round would fail. After a miss the position stays put, so the remaining pieces are still
    // looked for and reported.
    size_t at = 0;
    for (const auto& part : c.err) {
      size_t found = r.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << name << ": wants " << part << "\ngot:\n" << r.err;
      if (found != std::string::npos) at = found + part.size();
    }
  }
  EXPECT_EQ(Files(), before) << "no refusal writes anything";

  // Mended: a store path where no file exists is refused, and no empty
  // database is left there.
  const std::string typo = dir_.File("typo.db");
  // One entry for each command that opens the store, with its other arguments valid so that the
  // store path is what gets refused. Even the read-only "status" has to refuse.
  const std::vector<std::vector<std::string>> store_commands = {
      {"--migrate-meshca-table", "--api-token", "t", "--kek", kKEK, "--store", missing},
      {"--rotate-meshca", "--kek", kKEK, "--store", missing},
      {"--rotate-sshca", "--kek", kKEK, "--store", missing, "--sshca-path", key_},
      {"--trust-remediation-until", "--store", missing, "status"},
      {"--trust-remediation-until", "--store", typo, "2030-01-01T00:00:00Z"},
  };
  for (const auto& args : store_commands) {
    CommandRun r = RunCommand(args);
    EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "open db: \"")) << r.err;
    EXPECT_TRUE(Has(r.err, "does not exist")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(typo));
}


TEST_F(CommandsTest, MigrateSSHCA) {
  std::string raw(64, '\0');
  // Runs from 255 down to 192, so each byte has its high bit set. None of it can be mistaken for
  // the ASCII prefix of a wrapped file, and handling the key as text would show up as a different
  // key.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<char>(255 - i);
  const std::string in = dir_.File("plain.key"), out = dir_.File("wrapped.key");
  WriteFile(in, raw);

  // The key comes with a trailing newline, as it would when piped from a file, and has to be
  // trimmed before decoding.
  CommandRun r = RunCommand({"--migrate-sshca", "--input", in, "--output", out, "--kek-stdin"}, std::string(kKEK) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "silent without --verbose";
  std::string wrapped = ReadFile(out);
  EXPECT_TRUE(wrapped.starts_with("enc:sshca-file:v1:"));
  // No temporary file may stay beside the output after a success.
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  // With separate paths the input is left as it was; the in-place run further down depends on it
  // still being clear.
  EXPECT_EQ(ReadFile(in), raw);
  // The service loads it with the same key text, and it is the same key.
  auto from_wrapped = sshca::LoadSSHCAFromFile(out, kKEK);
  auto from_plain = sshca::LoadSSHCAFromFile(in, "");
  // Both must have loaded before either is dereferenced. from_plain also serves as the reference
  // for the key id below, after the clear file it came from has been overwritten.
  ASSERT_TRUE(from_wrapped && from_plain);
  // The public line follows from the private key, so equal lines mean that wrapping kept the key,
  // which the prefix alone can't show.
  EXPECT_EQ((*from_wrapped)->PublicKeyLine(), (*from_plain)->PublicKeyLine());

  // In place, verbosely.
  r = RunCommand({"--migrate-sshca", "--input", in, "--output", in, "--kek", kKEK, "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "migrate-sshca: wrote ")) << r.err;
  // The id reported must be that of the key loaded before the rewrite, so the command read back
  // the same key and not merely something loadable.
  EXPECT_TRUE(Has(r.err, "migrate-sshca: verified loadable, key_id=" + (*from_plain)->KeyID() + "\n")) << r.err;
  EXPECT_TRUE(ReadFile(in).starts_with("enc:sshca-file:v1:"));

  // The sizes sit on both sides of 64. The real wrapped file is refused for its length, which
  // shows that the length is checked before the prefix. The last row gets past that check, its
  // prefix being 15 characters and 15 + 49 = 64, and is then caught by the prefix.
  struct Case {
    std::string data;
    std::string err;
  } refused[] = {
      {std::string(63, 'a'), "is not 64 bytes (got 63) — refusing to migrate a non-ed25519 file\n"},
      {std::string(65, 'a'), "is not 64 bytes (got 65)"},
      {wrapped, "is not 64 bytes (got " + std::to_string(wrapped.size()) + ")"},
      {"enc:sshca-file:" + std::string(49, 'a'), "is already encrypted (prefix enc:sshca-file:v1:) — nothing to do\n"},
  };
  for (const auto& c : refused) {
    WriteFile(in, c.data);
    // Clears the output of the previous run; otherwise the check below that nothing was written
    // would be looking at an old file.
    std::filesystem::remove(out);
    r = RunCommand({"--migrate-sshca", "--input", in, "--output", out, "--kek", kKEK});
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(Has(r.err, "migrate-sshca: input " + in + " " + c.err)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  r = RunCommand({"--migrate-sshca", "--input", dir_.File("absent"), "--output", out, "--kek", kKEK});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "migrate-sshca: read " + dir_.File("absent") + ": No such file or directory\n")) << r.err;
}

TEST_F(CommandsTest, MigrateMeshCATable) {
  // The row as a coordinator without a KEK once kept it: plaintext PEM.
  std::string wrapped_key = Row("SELECT key FROM mesh_ca WHERE id = 1");
  // Unwrapped here in the test, so that the row can be put back in its older clear form and later
  // compared with what the command wrote.
  auto pem = meshca::DecryptCAKeyV3(wrapped_key, kKEK);
  ASSERT_TRUE(pem);
  const std::string cert = Row("SELECT cert FROM mesh_ca WHERE id = 1");

  CommandRun r = RunCommand({"--migrate-meshca-table", "--api-token", "t", "--kek", kKEK, "--store", db_});
  EXPECT_EQ(r.status, 0) << r.err;
  // Running the command on a store that is already done is a success and not an error, so it can
  // be repeated. The whole text is compared, so no other output may appear.
  EXPECT_EQ(r.err, "migrate-meshca-table: mesh_ca.key is already v3+KEK encrypted — nothing to do\n");

  // PEM text holds no single quotes, so it can be set directly into the SQL literal.
  SQLiteFile(db_).Exec("UPDATE mesh_ca SET key = '" + *pem + "' WHERE id = 1");
  // Taken after the row has been made clear, so the comparison covers the dry run and not this
  // preparation.
  const std::string before = Files();
  // Also mixes "--dry-run" with "-verbose": one dash and two are both accepted.
  r = RunCommand({"--migrate-meshca-table", "--api-token-stdin", "--kek", kKEK, "--store", db_, "--dry-run", "-verbose"},
                 "some-token");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "migrate-meshca-table: plaintext PEM length: ")) << r.err;
  // The check that the new text decrypts is made in a dry run too, so the run tells whether the
  // real one would work.
  EXPECT_TRUE(Has(r.err, "migrate-meshca-table: verified new encryption is loadable with the same KEK, plaintext matches\n"));
  EXPECT_TRUE(Has(r.err, "migrate-meshca-table: --dry-run set, not writing. Old prefix: -----BEGIN")) << r.err;
  EXPECT_EQ(Files(), before) << "a dry run changes nothing";

  r = RunCommand({"--migrate-meshca-table", "--api-token", "t", "--kek", kKEK, "--store", db_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("migrate-meshca-table: SUCCESS — mesh_ca.key re-encrypted with v3+KEK\n  old prefix: "))
      << r.err;
  EXPECT_TRUE(Has(r.err, "\n  mesh_ca row id=1 updated; restart the coordinator to load the new encrypted key\n"));
  std::string now_key = Row("SELECT key FROM mesh_ca WHERE id = 1");
  EXPECT_TRUE(now_key.starts_with("enc:v3:"));
  // The decrypted text is compared with the original PEM; the prefix by itself would also fit a
  // row that wraps the wrong key. A failed decryption becomes an empty string and fails here.
  EXPECT_EQ(meshca::DecryptCAKeyV3(now_key, kKEK).value_or(""), *pem);
  // Only the key column may change: a different certificate would no longer match the key and the
  // nodes that trust it.
  EXPECT_EQ(Row("SELECT cert FROM mesh_ca WHERE id = 1"), cert);

  // Neither value is PEM nor v3. The second is the key encrypted with the token "t", the same
  // token the command is given, and it is still refused: this command converts clear PEM and not
  // the v2 form.
  struct Case {
    std::string key;
    std::string err;
  } refused[] = {
      {"", "mesh_ca.key is plaintext but does not look like a PEM (first 32 chars: \"\") — refusing to migrate\n"},
      {*meshca::EncryptCAKey(*pem, "t"), "mesh_ca.key is plaintext but does not look like a PEM (first 32 chars: \"enc:v2:"},
  };
  for (const auto& c : refused) {
    SQLiteFile(db_).Exec("UPDATE mesh_ca SET key = '" + c.key + "' WHERE id = 1");
    r = RunCommand({"--migrate-meshca-table", "--api-token", "t", "--kek", kKEK, "--store", db_});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "migrate-meshca-table: " + c.err)) << r.err;
    // Each refusal must leave the very value it refused, including the empty string, which Row
    // keeps apart from a missing one.
    EXPECT_EQ(Row("SELECT key FROM mesh_ca WHERE id = 1"), c.key);
  }
  // Removes the row altogether, a different case from the empty key above and one with its own
  // message.
  SQLiteFile(db_).Exec("DELETE FROM mesh_ca");
  r = RunCommand({"--migrate-meshca-table", "--api-token", "t", "--kek", kKEK, "--store", db_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "migrate-meshca-table: no mesh_ca row with id=1 (nothing to migrate)\n");
}

// Returns the exit code, or -1 if the command didn't exit normally, for example when a signal
// ended it. Output is discarded, so callers judge by the code alone.
int Shell(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The side store as a restarted coordinator opens it, with the mesh CA it
// loads.
struct Restarted {
  std::shared_ptr<store::HybridStore> store;
  std::shared_ptr<meshca::MeshCAService> ca;
  // The CA service holds a plain pointer to this member, so a Restarted must stay at one address;
  // Restart therefore builds it on the heap and fills it in there.
  metrics::EnhancedMetrics metrics;
  // The CA goes first, as it uses both the store and the metrics. Left to the implicit order,
  // metrics would be destroyed before it, being declared last.
  ~Restarted() {
    ca.reset();
    if (store) store->Close().IgnoreError("test cleanup");
  }
};

// Builds the store and the CA service in the test's own process, so that a test can choose the
// time. The clock is held by pointer and has to outlive the result. On failure the result comes
// back with ca null, so callers assert on ca before they use it.
std::unique_ptr<Restarted> Restart(const std::string& db, const Clock& clock) {
  auto r = std::make_unique<Restarted>();
  // The same records object goes to the store as its hook and to the HybridCAStore below, which is
  // how the CA service reaches the rows the store handles. Two separate objects would not be
  // connected.
  auto records = std::make_shared<meshca::CARecords>();
  store::HybridStoreConfig c;
  c.sqlite_path = db;
  c.ca_kek = kKEK;
  c.clock = &clock;
  c.hooks.ca = records;
  auto s = store::NewHybridStore(std::move(c));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  // The failure is already recorded above; returning early avoids dereferencing a store that was
  // never opened.
  if (!s) return r;
  r->store = *s;
  meshca::MeshCAServiceOptions o;
  o.clock = &clock;
  o.metrics = &r->metrics;
  auto svc = meshca::MeshCAService::New(std::make_shared<meshca::HybridCAStore>(r->store, records), o);
  EXPECT_TRUE(svc) << (svc ? "" : svc.error().message());
  if (svc) r->ca = *svc;
  return r;
}

TEST_F(CommandsTest, RotateMeshCAKeepsOldCertificatesThroughTheGraceWindow) {
  // A node certificate of the authority as it stands.
  std::string old_cert_pem, node_cert;
  {
    // Issued under the real clock, because the openssl checks of this certificate further down use
    // the present time.
    auto before = Restart(db_, SystemClock());
    ASSERT_TRUE(before->ca);
    old_cert_pem = before->ca->ca()->ca_cert_pem();
    auto issued = before->ca->IssueNodeCert("node-1", "100.64.0.1");
    ASSERT_TRUE(issued);
    node_cert = dir_.File("node.pem");
    WriteFile(node_cert, issued->cert_pem);
  }
  // Taken after the block has closed the store, so that only the dry run lies between the two
  // readings.
  const std::string files = Files();
  CommandRun r = RunCommand({"--rotate-meshca", "--kek", kKEK, "--store", db_, "--dry-run", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "rotate-meshca: current key decrypted (")) << r.err;
  EXPECT_TRUE(Has(r.err, "rotate-meshca: --dry-run set, not writing.\n  old cert prefix: -----BEGIN CERTIFICATE-----\n")) << r.err;
  // No grace period was given, so this also pins the default of 7 days, the smallest value
  // accepted without an override.
  EXPECT_TRUE(Has(r.err, "\n  grace_days: 7 (grace_until = ")) << r.err;
  EXPECT_EQ(Files(), files) << "a dry run changes nothing";

  // The dry run took the key as a flag, this run takes it from standard input. The 10 days differ
  // from the default, so the message below shows that the flag was used.
  r = RunCommand({"--rotate-meshca", "--kek-stdin", "--store", db_, "--grace-days", "10"}, kKEK);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("rotate-meshca: SUCCESS — mesh CA rotated, new keypair active\n  old cert prefix: "))
      << r.err;
  EXPECT_TRUE(Has(r.err, "(previous CA cert remains trusted for 10 days)\n"
                         "  mesh_ca:        new cert + v3+KEK encrypted key written\n"
                         "  mesh_ca_prev:   old cert + grace_until + rotated_at written\n"
                         "\nPOST-ROTATION CHECKLIST (mesh CA)\n"
                         "  1. Restart the coordinator so the new mesh CA goes live (in-memory state is per-process):\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "     converged=true and stale=0 means the fleet trusts the new mesh CA.\n"));
  EXPECT_TRUE(r.err.ends_with("\n\n  restart the coordinator to load the new CA (the in-memory meshCAKeyCache is per-process)\n"))
      << r.err;
  // A single rotation gives 1, so the dry run before it didn't count.
  EXPECT_EQ(Row("SELECT rotation_seq FROM mesh_ca WHERE id = 1"), "1");
  // The previous authority is kept by its certificate, which is enough to verify what it issued.
  EXPECT_EQ(Row("SELECT cert FROM mesh_ca_prev WHERE id = 1"), old_cert_pem);
  EXPECT_TRUE(Row("SELECT key FROM mesh_ca WHERE id = 1").starts_with("enc:v3:"));

  // The service restarts on the rotated store.
  auto logs = ServeOnce({"--store", db_}, {{"VELNOR_COORDINATOR_CA_KEK", kKEK}});
  // Checks the rotated key through the real start-up as well: it must unwrap with the same KEK and
  // load.
  EXPECT_EQ(Find(logs, "mesh_ca_init_failed"), nullptr);

  // Restarted: the renewal bundle carries both authorities until the grace
  // end, so the old node certificate keeps verifying; a new one verifies
  // too. Past the grace end only the new authority is handed out.
  Time grace_until = *ParseRFC3339(Row("SELECT grace_until FROM mesh_ca_prev WHERE id = 1"));
  // One minute before the end of the window, computed from the stored deadline rather than from
  // the present, so the test neither waits nor depends on how long it has been running.
  FakeClock clock(grace_until.Add(-Duration::Minutes(1)));
  {
    auto after = Restart(db_, clock);
    ASSERT_TRUE(after->ca);
    EXPECT_NE(after->ca->ca()->ca_cert_pem(), old_cert_pem);
    auto bundle = after->ca->GetCertRenewResponseWithPrev();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->ca_cert_prev, old_cert_pem);
    // Two trust files: one with both authorities and one with the new one alone. The second shows
    // that the old node certificate verifies thanks to the previous authority and not by accident.
    const std::string both = dir_.File("both.pem"), current = dir_.File("current.pem");
    // PEM blocks can simply be joined; openssl reads each certificate in a CA file.
    WriteFile(both, bundle->ca_cert + bundle->ca_cert_prev);
    WriteFile(current, bundle->ca_cert);
    // The exit code decides: 0 when the chain verifies, something else when it doesn't. No time is
    // given, so the present applies, which suits a certificate issued moments ago.
    EXPECT_EQ(Shell("openssl verify -CAfile " + both + " " + node_cert), 0);
    EXPECT_NE(Shell("openssl verify -CAfile " + current + " " + node_cert), 0);
    auto fresh = after->ca->IssueNodeCert("node-2", "100.64.0.2");
    ASSERT_TRUE(fresh);
    WriteFile(dir_.File("fresh.pem"), fresh->cert_pem);
    // Issued at the clock's time, so checked at it.
    EXPECT_EQ(Shell(fmt::format("openssl verify -attime {} -CAfile {} {}", clock.Now().Unix(), both,
                                dir_.File("fresh.pem"))),
              0);
  }
  // Set to the deadline itself, not past it. With the check a minute earlier this fixes the
  // boundary: the old authority is handed out before grace_until and no longer at that instant.
  clock.Set(grace_until);
  auto later = Restart(db_, clock);
  ASSERT_TRUE(later->ca);
  auto bundle = later->ca->GetCertRenewResponseWithPrev();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->ca_cert_prev, "");

  // Refusals leave the rows alone.
  struct Case {
    std::string sql;
    std::string err;
  } refused[] = {
      {"UPDATE mesh_ca SET key = 'plain' WHERE id = 1",
       "rotate-meshca: current mesh_ca.key is not v3+KEK encrypted (got prefix: plain) — refusing to rotate from an "
       "unencrypted state."},
      {"UPDATE mesh_ca SET cert = '', key = '' WHERE id = 1",
       "rotate-meshca: mesh_ca row has empty cert or key (run the coordinator once to initialize the CA first)\n"},
      {"DELETE FROM mesh_ca", "rotate-meshca: no mesh_ca row with id=1 (cannot rotate a CA that doesn't exist)\n"},
  };
  // Closes the store held by this process before the rows are edited and the command opens the
  // same file.
  later.reset();
  for (const auto& c : refused) {
    SQLiteFile(db_).Exec(c.sql);
    // Read after the row was damaged, so it records the state the command must leave alone. An
    // aggregate yields one row even over an emptied table, so the same query also serves the
    // delete case. mesh_ca_prev is included because a rotation writes there too.
    const std::string rows = Row("SELECT group_concat(cert || key || rotation_seq) FROM mesh_ca") +
                             Row("SELECT group_concat(cert || grace_until) FROM mesh_ca_prev");
    r = RunCommand({"--rotate-meshca", "--kek", kKEK, "--store", db_});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_EQ(Row("SELECT group_concat(cert || key || rotation_seq) FROM mesh_ca") +
                  Row("SELECT group_concat(cert || grace_until) FROM mesh_ca_prev"),
              rows);
  }
}

TEST_F(CommandsTest, RotateSSHCA) {
  // Loaded before anything changes, and kept as the reference for what must end up in sshca_prev.
  auto old_ca = sshca::LoadSSHCAFromFile(key_, kKEK);
  ASSERT_TRUE(old_ca);
  const std::string files = Files();
  CommandRun r = RunCommand({"--rotate-sshca", "--kek", kKEK, "--store", db_, "--sshca-path", key_, "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The line is cut to its first 32 characters, followed by "...".
  EXPECT_TRUE(Has(r.err, "rotate-sshca: --dry-run set, not writing.\n  old cert prefix: " +
                             (*old_ca)->PublicKeyLine().substr(0, 32) + "...\n"))
      << r.err;
  EXPECT_EQ(Files(), files) << "a dry run changes nothing";

  // From a clear key file: rotated, and the new file is wrapped.
  auto clear = sshca::ReadSSHCAFromFileForRotation(key_, kKEK);
  ASSERT_TRUE(clear);
  // Puts the same key back in clear, so the previous authority recorded by the rotation is still
  // old_ca.
  WriteFile(key_, *clear);
  r = RunCommand({"--rotate-sshca", "--kek", kKEK, "--store", db_, "--sshca-path", key_, "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "rotate-sshca: current SSHCA private key read (64 bytes)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "rotate-sshca: SUCCESS — SSHCA rotated, new keypair active\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  sshca.key:     new ed25519 keypair written (v1+KEK encrypted)\n"
                         "  sshca_prev:    old cert + grace_until + rotated_at written\n"
                         "\nPOST-ROTATION CHECKLIST (SSHCA)\n"));
  EXPECT_TRUE(r.err.ends_with("  restart the coordinator to load the new SSHCA (the in-memory SSHCA is per-process)\n"));
  // The clear input doesn't carry over: the new key is written wrapped whatever form the old file
  // had.
  EXPECT_TRUE(ReadFile(key_).starts_with("enc:sshca-file:v1:"));
  auto new_ca = sshca::LoadSSHCAFromFile(key_, kKEK);
  ASSERT_TRUE(new_ca);
  // Guards against a command that merely wrapped the old key and reported success, which the
  // prefix check would let through.
  EXPECT_NE((*new_ca)->PublicKeyLine(), (*old_ca)->PublicKeyLine());
  // The dry run above took no number, so the first real rotation has 1.
  EXPECT_EQ(Row("SELECT rotation_id FROM sshca_rotation WHERE id = 1"), "1");
  EXPECT_EQ(Row("SELECT cert FROM sshca_prev WHERE id = 1"), (*old_ca)->PublicKeyLine());

  // The restarted service loads the new key.
  auto logs = ServeOnce({"--store", db_}, {{"VELNOR_COORDINATOR_CA_KEK", kKEK}});
  // The service is started without a key path and still finds the rotated file beside the store.
  const json::Value* loaded = Find(logs, "sshca_loaded_from_disk");
  ASSERT_NE(loaded, nullptr);
  // Matches the id of the new key, so the service runs on the rotated key and not on one it made
  // for itself.
  EXPECT_EQ(LogText(*loaded, "key_id"), (*new_ca)->KeyID());
}

TEST_F(CommandsTest, TrustRemediationWindow) {
  // The argument is an operand and goes last, after the flags.
  auto run = [&](std::string arg) { return RunCommand({"--trust-remediation-until", "--store", db_, arg}); };
  // Compared in full, because this text is what an operator reads and copies commands from.
  const std::string not_set =
      "trust-remediation-until: current state\n"
      "  window:      NOT SET (epoch gate enforcing)\n"
      "  arm:         velnor-coordinator --trust-remediation-until <RFC3339>\n"
      "  clear:       velnor-coordinator --trust-remediation-until clear\n"
      "  visibility:  GET /v1/security/trust-health → trust_remediation_until\n";
  // With no operand the command reports the state, the same as "status"; neither changes it.
  CommandRun r = RunCommand({"--trust-remediation-until", "--store", db_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, not_set);
  // Blanks around the word are trimmed. Its case does matter: "CLEAR" is among the refusals above.
  EXPECT_EQ(run(" status ").err, not_set);

  // Tests normalisation: 02:00:00.5 at +02:00 is 00:00:00.5 UTC, and the fraction is dropped,
  // giving 2099-09-20T00:00:00Z in both the message and the stored value.
  r = run("2099-09-20T02:00:00.5+02:00");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "trust-remediation-until: armed until 2099-09-20T00:00:00Z\n"
            "  effect:  gate BYPASSES pre-rotation token renewals (logged cert_renew_epoch_bypass) until the deadline\n"
            "  the running coordinator reads this live — no restart needed\n"
            "  clear with: velnor-coordinator --trust-remediation-until clear\n");
  EXPECT_EQ(Row("SELECT value FROM config WHERE key = 'trust_remediation_until'"), "2099-09-20T00:00:00Z");
  EXPECT_TRUE(Has(run("status").err, "  window:      OPEN (gate bypassing pre-rotation tokens, logged)\n"
                                     "  until:       2099-09-20T00:00:00Z\n"));

  // A value that isn't a time counts as closed, so a damaged entry leaves the gate enforcing and
  // doesn't open it. It is shown with its blanks trimmed so that the operator can see what is
  // stored.
  SQLiteFile(db_).Exec("UPDATE config SET value = ' soon ' WHERE key = 'trust_remediation_until'");
  EXPECT_TRUE(Has(run("status").err, "  window:      CLOSED (past deadline — gate enforcing)\n  until:       soon\n"));

  for (int i = 0; i < 2; i++) {  // clearing an absent window succeeds too
    r = run("clear");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "trust-remediation-until: cleared — epoch gate enforcing (refuses pre-rotation token renewals)\n");
  }
  // Clearing deletes the entry; it doesn't store an empty one. Row returns the count as text.
  EXPECT_EQ(Row("SELECT count(*) FROM config WHERE key = 'trust_remediation_until'"), "0");
}

// ------------------------------------------------------------- the routes

constexpr const char* kAdminToken = "trust-admin-0123456789";
// Each token stands for one level of access: the admin token is passed with --api-token, these two
// with a scope in --api-tokens. The guard table relies on them being different.
constexpr const char* kReadToken = "trust-read-0123456789";
constexpr const char* kSupervisorToken = "trust-supervisor-0123456789";

// A running service on a store folder, reached over loopback.
class Service {
 public:
  // Scoped tokens are given as "scope:token" pairs joined by commas. Returns false after recording
  // the failure, so that the caller can assert and stop the test.
  bool Start(const std::string& db) {
    auto s = Serve({.args = {"--store", db, "--api-token", kAdminToken, "--api-tokens",
                             std::string("read:") + kReadToken + ",supervisor:" + kSupervisorToken},
                    .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    proc_ = std::move(s->proc);
    addr_ = s->addr;
    return true;
  }
  // Can be called twice: after the first call proc_ is null, and the destructor's call does
  // nothing. The exit status is checked here, so an unclean shutdown fails the test that started
  // the service.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(Duration::Seconds(60)), 0);
    proc_->WaitOutputClosed();
    proc_.reset();
  }
  // Stops the process when a failed assertion leaves the test early, too. In the rotation test the
  // end of a block is what shuts down the first service.
  ~Service() { Stop(); }

  // status and body; token "" sends no credential.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const char* token,
                                   const std::string& body = "") {
    // The caller passes the path alone; the address changes with each start.
    HttpRequest req{.method = method, .url = "http://" + addr_ + path, .body = body};
    if (*token != '\0') req.headers.emplace_back("Authorization", std::string("Bearer ") + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = Fetch(req);
    // Reached when there is no response at all. An error status such as 401 is a normal result and
    // goes back to the caller; 0 stands for no answer and matches no status the tests expect.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return {0, ""};
    }
    return {r->status, r->body};
  }

 private:
  std::string addr_;
  std::unique_ptr<Process> proc_;
};

// Returns "" alike for a body that isn't a JSON object, a missing field and a field that isn't a
// string. A test that expects "" therefore accepts a field left out as well as an empty one.
std::string StringField(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// Returns -1 when there is no such integer, so a counter that really is 0 can be told from a
// missing one.
int64_t IntField(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return -1;
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_int64() ? f->as_int64() : -1;
}

// What an operator does across a mesh CA rotation, over the binary's own
// routes: the authority from "/v1/mesh-ca", certificates issued by hand,
// openssl verifying them against either generation while the grace window
// is open, and the trust-health view following the rotation.
TEST(TrustRoutesTest, MeshCAAcrossARotationAndTheTrustView) {
  TempDir dir("velnor-trust");
  const std::string db = dir.File("coordinator.db");
  const std::string issue =
      R"({"name":"node-1","ip":"100.64.0.1","mesh_ipv6":"fd76:656c:6e6f::1"})";
  std::string old_ca;
  {
    // Lives in this block only, so the service has stopped and closed the store before the
    // rotation command opens it.
    Service svc;
    ASSERT_TRUE(svc.Start(db));
    // The guards: a credential is needed; reading takes a read scope,
    // issuing the supervisor scope. A static token lacking the scope is
    // refused as unknown (only a found session lacking it is forbidden).
    struct Case {
      std::string method, path;
      // An empty string, not null, means no credential: Call looks at the first character.
      const char* token;
      int status;
    } guards[] = {
        {"GET", "/v1/mesh-ca", "", 401},
        {"GET", "/v1/mesh-ca", kReadToken, 200},
        {"POST", "/v1/mesh-ca", kReadToken, 401},
        {"POST", "/v1/mesh-ca", kAdminToken, 401},
        {"PUT", "/v1/mesh-ca", kReadToken, 401},
        {"PUT", "/v1/mesh-ca", kAdminToken, 405},
        {"HEAD", "/v1/mesh-ca", kReadToken, 405},
        {"GET", "/v1/system/sshca-pubkey", "", 401},
        {"GET", "/v1/system/sshca-pubkey", kReadToken, 200},
        {"POST", "/v1/system/sshca-pubkey", kReadToken, 405},
        {"GET", "/v1/security/trust-health", "", 401},
        {"GET", "/v1/security/trust-health", kReadToken, 200},
        {"POST", "/v1/security/trust-health", kReadToken, 405},
    };
    // The two PUT rows show the order of the checks on "/v1/mesh-ca": with the read token the
    // answer is 401 and with the admin token 405, so access is settled before the method. The POST
    // rows are refused or not allowed, so the table issues no certificate.
    for (const auto& c : guards) {
      auto [got, body] = svc.Call(c.method, c.path, c.token, c.method == "POST" ? issue : "");
      EXPECT_EQ(got, c.status) << c.method << " " << c.path << " " << c.token;
      if (c.status == 401) {
        // The body is the same whether the credential is missing or lacks the scope, so the answer
        // doesn't tell the caller which it was.
        EXPECT_EQ(body, "{\"error\":\"unauthorized\",\"message\":\"unauthorized\"}\n") << c.method << " " << c.path;
      }
    }

    auto [status, body] = svc.Call("GET", "/v1/mesh-ca", kReadToken);
    old_ca = StringField(body, "ca_cert");
    ASSERT_TRUE(old_ca.starts_with("-----BEGIN CERTIFICATE-----")) << body;
    std::tie(status, body) = svc.Call("POST", "/v1/mesh-ca", kSupervisorToken, issue);
    ASSERT_EQ(status, 200) << body;
    // The answer to an issue request carries the authority too, and it has to be the one that GET
    // hands out.
    EXPECT_EQ(StringField(body, "ca_cert"), old_ca);
    WriteFile(dir.File("old-ca.pem"), old_ca);
    WriteFile(dir.File("node-1.pem"), StringField(body, "cert"));
    EXPECT_EQ(Shell("openssl verify -CAfile " + dir.File("old-ca.pem") + " " + dir.File("node-1.pem")), 0);

    auto [ssh_status, line] = svc.Call("GET", "/v1/system/sshca-pubkey", kReadToken);
    EXPECT_TRUE(line.starts_with("ssh-ed25519 ") && line.ends_with("\n")) << line;

    std::tie(status, body) = svc.Call("GET", "/v1/security/trust-health", kReadToken);
    // The id is computed here from the PEM the route returned, which ties the view to the
    // authority actually in use.
    EXPECT_EQ(StringField(body, "current_ca_id"), core::CAIdentityFromPEM(old_ca)) << body;
    EXPECT_EQ(StringField(body, "prev_ca_id"), "");
    EXPECT_EQ(IntField(body, "ca_rotation_seq"), 0);
    EXPECT_TRUE(Has(body, R"("nodes":[])")) << body;
    // With no nodes the view reports false: an empty fleet doesn't count as converged.
    EXPECT_TRUE(Has(body, R"("converged":false)")) << body;
  }

  // Runs while no service is up. The new authority takes effect when a process loads it, hence the
  // fresh start below.
  CommandRun r = RunCommand({"--rotate-meshca", "--kek", kKEK, "--store", db, "--grace-days", "10"});
  ASSERT_EQ(r.status, 0) << r.err;

  // A second object for a new process. It stays up until the end of the test, where its destructor
  // stops it.
  Service svc;
  ASSERT_TRUE(svc.Start(db));
  auto [status, body] = svc.Call("GET", "/v1/mesh-ca", kReadToken);
  const std::string new_ca = StringField(body, "ca_cert");
  ASSERT_TRUE(new_ca.starts_with("-----BEGIN CERTIFICATE-----")) << body;
  // The new certificate has to differ from the old one; otherwise the pairs below would verify for
  // the wrong reason.
  EXPECT_NE(new_ca, old_ca);
  EXPECT_FALSE(Has(body, "ca_cert_prev")) << "the route hands out the current authority alone";
  std::tie(status, body) = svc.Call("POST", "/v1/mesh-ca", kSupervisorToken, issue);
  ASSERT_EQ(status, 200) << body;
  WriteFile(dir.File("new-ca.pem"), new_ca);
  // Both generations in one file, as a node would hold them during the window.
  WriteFile(dir.File("bundle.pem"), new_ca + old_ca);
  WriteFile(dir.File("node-1-new.pem"), StringField(body, "cert"));
  // Within the grace window a bundle of both generations verifies the
  // certificates of either; each generation verifies only its own.
  struct Verify {
    const char* ca;
    const char* cert;
    // The expected outcome. The two false rows matter most: they show that the authorities have
    // different keys, without which the rows for the bundle would prove nothing.
    bool ok;
  } verify[] = {
      {"bundle.pem", "node-1.pem", true},      {"bundle.pem", "node-1-new.pem", true},
      {"old-ca.pem", "node-1.pem", true},      {"new-ca.pem", "node-1-new.pem", true},
      {"new-ca.pem", "node-1.pem", false},     {"old-ca.pem", "node-1-new.pem", false},
  };
  for (const auto& v : verify) {
    // The exit code is reduced to success or failure before the comparison, as openssl's failure
    // codes themselves don't matter here.
    EXPECT_EQ(Shell("openssl verify -CAfile " + dir.File(v.ca) + " " + dir.File(v.cert)) == 0, v.ok)
        << v.ca << " " << v.cert;
  }

  std::tie(status, body) = svc.Call("GET", "/v1/security/trust-health", kReadToken);
  EXPECT_EQ(StringField(body, "current_ca_id"), core::CAIdentityFromPEM(new_ca)) << body;
  // The id the view gave as current before the rotation is now the previous one.
  EXPECT_EQ(StringField(body, "prev_ca_id"), core::CAIdentityFromPEM(old_ca)) << body;
  EXPECT_NE(StringField(body, "prev_grace_until"), "") << body;
  // Went from 0 to 1 across the restart, so the number is read from the store and isn't counted
  // per process.
  EXPECT_EQ(IntField(body, "ca_rotation_seq"), 1) << body;
}

}  // namespace
}  // namespace velnor::e2e
