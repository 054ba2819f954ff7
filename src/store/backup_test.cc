#include "store/backup.h"

#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "store/pg_test_util.h"
#include "store/postgres_schema.h"

namespace velnor::store {
namespace {

namespace fs = std::filesystem;
const Context kBg;

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real SQLite side store file opened with the C API.
class SideStore {
 public:
  explicit SideStore(std::string path) : path_(std::move(path)) { Open(); }
  ~SideStore() { Close(); }
  void Open() {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  }
  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  Status Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "error";
      sqlite3_free(err);
      return Fail(m);
    }
    return Ok();
  }
  Status VacuumInto(const std::string& target) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, target.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
    return Ok();
  }
  std::string Value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velnor-backup-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "backups";
    side_ = std::make_unique<SideStore>((tmp_ / "side.db").string());
    ASSERT_TRUE(side_->Exec("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT); INSERT INTO config VALUES ('k', 'v1')"));
    logger_ = std::make_unique<core::Logger>("test", &sink_);
  }
  void TearDown() override {
    side_.reset();
    fs::remove_all(tmp_);
  }
  BackupStore SQLiteOnly() {
    BackupStore s;
    s.has_sqlite = [] { return true; };
    s.vacuum_into = [this](const std::string& p) { return side_->VacuumInto(p); };
    s.restore_sqlite = [this](const std::string& p) {
      return RestoreSQLiteFile(
          p, side_->path(),
          [this] {
            side_->Close();
            return Status(Ok());
          },
          [this] {
            side_->Open();
            return Status(Ok());
          });
    };
    return s;
  }
  BackupConfig Config() {
    BackupConfig c;
    c.backup_dir = root_.string();
    return c;
  }
  int LinesWith(std::string_view event) {
    int n = 0;
    for (const auto& l : sink_.Lines()) n += l.find(event) != std::string::npos;
    return n;
  }

  fs::path tmp_, root_;
  std::unique_ptr<SideStore> side_;
  core::MemorySink sink_;
  std::unique_ptr<core::Logger> logger_;
};

TEST(BackupStampTest, NamesAreUtcStampsAndOnlyTheyParse) {
  Time t = Time::Date(2026, 12, 31, 23, 59, 59).WithOffset(2 * 3600);
  EXPECT_EQ(BackupStamp(t), "20261231-235959");
  EXPECT_EQ(ParseBackupStamp("20261231-235959"), Time::Date(2026, 12, 31, 23, 59, 59));
  EXPECT_EQ(ParseBackupStamp("20261231-235959-2"), Time::Date(2026, 12, 31, 23, 59, 59));
  for (std::string bad : {"manual", "20261340-000000", "20261231-2359", "20261231_235959", "20261231-235959-",
                          "20261231-235959x", "x0261231-235959"}) {
    EXPECT_FALSE(ParseBackupStamp(bad).has_value()) << bad;
  }
}

TEST(BackupPasswordTest, PasswordLeavesTheConnectionString) {
  auto a = SplitPassword("postgres://app:s3cr%27t@db.local:5433/main?sslmode=require");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, "s3cr't");
  EXPECT_EQ(a->first.find("s3cr"), std::string::npos);
  EXPECT_NE(a->first.find("host='db.local'"), std::string::npos);
  EXPECT_NE(a->first.find("sslmode='require'"), std::string::npos);
  auto b = SplitPassword("host=h dbname=d user=u");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second, "");
  EXPECT_FALSE(SplitPassword("postgres://[bad"));
}

TEST_F(BackupTest, RunWithoutPostgresIsPrivateAndDescribed) {
  FakeClock clock(Time::Date(2026, 12, 31, 23, 59, 59));
  Backups b(SQLiteOnly(), Config(), logger_.get(), &clock);
  auto info = b.PerformBackup();
  ASSERT_TRUE(info) << info.error().message();
  fs::path dir = root_ / "20261231-235959";
  EXPECT_EQ(info->path, dir.string());
  EXPECT_EQ(info->status, "success");
  EXPECT_EQ(info->pg_size, 0);
  EXPECT_GT(info->sql_size, 0);
  EXPECT_FALSE(fs::exists(dir / "postgres.dump"));
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "sqlite.db"), 0600u);
  EXPECT_EQ(ModeOf(dir / "backup.json"), 0600u);
  std::string meta = ReadFile(dir / "backup.json");
  EXPECT_EQ(meta, fmt::format("{{\n  \"timestamp\": \"2026-12-31T23:59:59Z\",\n  \"pg_size\": 0,\n  \"sql_size\": {},\n"
                              "  \"duration\": \"{}\",\n  \"status\": \"success\"\n}}",
                              info->sql_size, info->duration.String()));
  ASSERT_TRUE(b.GetLastBackup().has_value());
  EXPECT_EQ(b.GetLastBackup()->path, dir.string());

  // A second run in the same second leaves the first one alone.
  auto again = b.PerformBackup();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, (root_ / "20261231-235959-1").string());
  auto list = b.ListBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].status, "success");
  EXPECT_EQ((*list)[0].timestamp, Time::Date(2026, 12, 31, 23, 59, 59));
  EXPECT_EQ((*list)[0].sql_size, info->sql_size);
}

TEST_F(BackupTest, FailedPartsRemoveTheRunAndJoinTheirErrors) {
  FakeClock clock(Time::Date(2026, 5, 1));
  BackupStore s = SQLiteOnly();
  auto pool = PgPool::Open("postgres://u@127.0.0.1:1/x");
  ASSERT_TRUE(pool);
  s.pg = *pool;
  s.pg_url = "postgres://u@127.0.0.1:1/x";
  BackupConfig cfg = Config();
  cfg.pg_dump_path = "false";
  Backups b(s, cfg, logger_.get(), &clock);
  std::optional<BackupInfo> record;
  auto r = b.PerformBackup(&record);
  ASSERT_FALSE(r);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(record->error, "PostgreSQL backup failed: pg_dump failed: exit status 1, output: ");
  EXPECT_EQ(r.error().message(), "backup completed with errors: " + record->error);
  EXPECT_FALSE(fs::exists(record->path));
  EXPECT_FALSE(b.GetLastBackup().has_value());

  s.vacuum_into = [](const std::string&) { return Status(Fail("disk full")); };
  Backups both(s, cfg, logger_.get(), &clock);
  auto r2 = both.PerformBackup(&record);
  ASSERT_FALSE(r2);
  EXPECT_EQ(record->error,
            "PostgreSQL backup failed: pg_dump failed: exit status 1, output: ; "
            "SQLite backup failed: VACUUM INTO failed: disk full");
  EXPECT_EQ(LinesWith("backup_sqlite_failed"), 1);

  // A failed scheduled run prunes nothing.
  fs::create_directories(root_ / "20000101-000000");
  cfg.retention_days = 7;
  both.SetBackupConfig(cfg);
  both.RunScheduledBackup();
  EXPECT_TRUE(fs::exists(root_ / "20000101-000000"));
  EXPECT_EQ(LinesWith("backup_scheduled_failed"), 1);
}

TEST_F(BackupTest, ListingAndPruningTouchOnlyRunFolders) {
  FakeClock clock(Time::Date(2026, 6, 15, 12));
  Backups b(SQLiteOnly(), Config(), logger_.get(), &clock);
  auto missing = b.ListBackups();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  Backups unconfigured(SQLiteOnly(), BackupConfig{}, nullptr, &clock);
  auto none = unconfigured.ListBackups();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "backup directory not configured");

  std::string eight = BackupStamp(clock.Now().AddDate(0, 0, -8));
  std::string six = BackupStamp(clock.Now().AddDate(0, 0, -6));
  fs::create_directories(root_ / eight);
  fs::create_directories(root_ / six);
  fs::create_directories(root_ / "manual");
  std::ofstream(root_ / eight / "sqlite.db") << "12345";
  std::ofstream(root_ / "stray-file") << "x";
  // An operator's folder, however old, is not ours to delete.
  fs::last_write_time(root_ / "manual", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  auto list = b.ListBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].path, (root_ / eight).string());
  EXPECT_EQ((*list)[0].status, "unknown");
  EXPECT_EQ((*list)[0].sql_size, 5);
  EXPECT_EQ((*list)[0].timestamp, *ParseBackupStamp(eight));
  EXPECT_EQ((*list)[2].path, (root_ / "manual").string());
  EXPECT_TRUE((*list)[2].timestamp.IsZero());

  ASSERT_TRUE(b.CleanOldBackups(7));
  EXPECT_FALSE(fs::exists(root_ / eight));
  EXPECT_TRUE(fs::exists(root_ / six));
  EXPECT_TRUE(fs::exists(root_ / "manual"));
  EXPECT_TRUE(fs::exists(root_ / "stray-file"));
  EXPECT_EQ(LinesWith("\"backup_cleaned\""), 1);
  EXPECT_EQ(LinesWith("\"retentionDays\":7"), 1);
}

TEST_F(BackupTest, SQLiteRestoreReplacesTheFileSafely) {
  Backups b(SQLiteOnly(), Config(), logger_.get());
  fs::path copy = tmp_ / "copies" / "one.db";
  ASSERT_TRUE(b.BackupSQLite(copy.string()));
  EXPECT_EQ(ModeOf(copy), 0600u);
  EXPECT_EQ(ModeOf(copy.parent_path()), 0700u);
  // VACUUM INTO refuses a file with content.
  EXPECT_FALSE(b.BackupSQLite(copy.string()));

  ASSERT_TRUE(side_->Exec("UPDATE config SET value = 'v2'; INSERT INTO config VALUES ('extra', 'x')"));
  auto missing = b.RestoreSQLite((tmp_ / "nope.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup file not found: " + (tmp_ / "nope.db").string());
  EXPECT_EQ(side_->Value("SELECT value FROM config WHERE key = 'k'"), "v2");

  ASSERT_TRUE(b.RestoreSQLite(copy.string()));
  EXPECT_EQ(side_->Value("SELECT value FROM config WHERE key = 'k'"), "v1");
  EXPECT_EQ(side_->Value("SELECT count(*) FROM config"), "1");
  EXPECT_EQ(ModeOf(side_->path()), 0600u);

  Backups none(BackupStore{}, Config(), nullptr);
  EXPECT_EQ(none.BackupSQLite(copy.string()).error().message(), "SQLite is not configured");
  EXPECT_EQ(none.RestorePostgreSQL(copy.string()).error().message(), "PostgreSQL is not configured");
}

// A copy that fails part way (here the file size limit) leaves the file it
// was to replace whole; one that succeeds replaces it, private.
TEST_F(BackupTest, FailedCopyKeepsTheTarget) {
  fs::path source = tmp_ / "source.db", target = tmp_ / "target.db";
  std::ofstream(source, std::ios::binary) << std::string(1 << 18, 's');
  std::ofstream(target, std::ios::binary) << "old";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1 << 16, 1 << 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(CopyFile(source, target) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the limited copy reported success";
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(tmp_ / "target.db.tmp"));

  ASSERT_TRUE(CopyFile(source, target));
  EXPECT_EQ(ReadFile(target), ReadFile(source));
  EXPECT_EQ(ModeOf(target), 0600u);
}

// A write cut short (here by the file size limit, as a full disk or a crash
// would) leaves the earlier record, or none, never a torn one.
TEST_F(BackupTest, FailedMetaWriteLeavesNoTornRecord) {
  BackupInfo info;
  info.timestamp = Time::Date(2026, 12, 15, 20, 0, 0);
  info.sql_size = 4096;
  info.duration = Duration::Seconds(3);
  info.status = "completed";
  info.error = std::string(512, 'e');
  struct Case {
    const char* name;
    const char* before;  // nullptr: no earlier file
  } cases[] = {{"over an earlier record", "{\"status\": \"old\"}"}, {"new record", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path meta = tmp_ / "backup.json";
    fs::remove(meta);
    if (c.before) std::ofstream(meta) << c.before;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::_exit(SaveBackupMeta(meta.string(), info) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut write reported success";
    if (c.before) {
      EXPECT_EQ(ReadFile(meta), c.before);
    } else {
      EXPECT_FALSE(fs::exists(meta));
    }
    EXPECT_FALSE(fs::exists(tmp_ / "backup.json.tmp"));

    ASSERT_TRUE(SaveBackupMeta(meta.string(), info));
    EXPECT_EQ(ModeOf(meta), 0600u);
    auto back = LoadBackupMeta(meta.string());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->status, "completed");
    EXPECT_EQ(back->error, info.error);
    EXPECT_EQ(back->sql_size, 4096);
  }
}

TEST_F(BackupTest, SchedulerReportsItsSettings) {
  Backups b(SQLiteOnly(), Config(), logger_.get());
  b.StartBackupScheduler(kBg);
  EXPECT_EQ(LinesWith("backup_scheduler_disabled"), 1);
  BackupConfig cfg = Config();
  cfg.enabled = true;
  b.SetBackupConfig(cfg);
  auto c = WithCancel(kBg);
  c.cancel();
  b.StartBackupScheduler(c.ctx);
  EXPECT_EQ(LinesWith("\"interval\":\"24h0m0s\""), 1);
  EXPECT_EQ(LinesWith("backup_scheduler_stopped"), 1);
  EXPECT_EQ(LinesWith("backup_scheduled_start"), 0);
}

TEST_F(BackupTest, HostProgramsGetThePasswordOnlyThroughTheEnvironment) {
  fs::path log = tmp_ / "args.log";
  fs::path fake = tmp_ / "fake-pg-dump";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log.string()
                      << "\necho \"PGPASSWORD=$PGPASSWORD\" >> " << log.string() << "\n";
  fs::permissions(fake, fs::perms::owner_all);
  BackupStore s;
  s.pg = *PgPool::Open("postgres://app:hunter2@127.0.0.1:1/main");
  s.pg_url = "postgres://app:hunter2@127.0.0.1:1/main";
  BackupConfig cfg = Config();
  cfg.pg_dump_path = fake.string();
  Backups b(s, cfg, nullptr);
  fs::create_directories(root_);
  ASSERT_TRUE(b.BackupPostgreSQL((root_ / "x.dump").string()));
  std::string args = ReadFile(log);
  auto lines = Split(args, "\n");
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "-Fc");
  EXPECT_EQ(lines[1], "--no-acl");
  EXPECT_EQ(lines[2], "--no-owner");
  EXPECT_EQ(lines[3], "-f");
  EXPECT_EQ(lines[4], (root_ / "x.dump").string());
  EXPECT_EQ(lines[5].find("hunter2"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "PGPASSWORD=hunter2");
  EXPECT_EQ(ModeOf(root_ / "x.dump"), 0600u);
}

TEST_F(BackupTest, PostgresDumpAndRestoreRoundTrip) {
  VELNOR_REQUIRE_PG();
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  auto pool = db.Pool();
  ASSERT_TRUE(InitPostgresSchema(pool.get(), nullptr));
  ASSERT_TRUE(pool->ExecScript(kBg, "INSERT INTO users (id, email, name, password_hash) VALUES "
                                    "('user-1', 'a@x', 'A', 'h1'), ('user-2', 'b@x', 'B', 'h2');"
                                    "SELECT setval('coordinator_user_seq', 2);"));
  PgStatement count = pool->Register("SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM users");
  ASSERT_TRUE(pool->Exec(kBg, count));

  BackupStore s;
  s.pg = pool;
  s.pg_url = db.url();
  Backups b(s, Config(), logger_.get());
  fs::create_directories(root_);
  std::string dump = (root_ / "postgres.dump").string();
  ASSERT_TRUE(b.BackupPostgreSQL(dump));
  EXPECT_GT(fs::file_size(dump), 0u);

  ASSERT_TRUE(pool->ExecScript(kBg, "DELETE FROM users WHERE id = 'user-1'; UPDATE users SET name = 'changed';"
                                    "INSERT INTO users (id, email, name, password_hash) VALUES ('user-9', 'z@x', 'Z', 'h');"
                                    "SELECT nextval('coordinator_user_seq'); SELECT nextval('coordinator_user_seq');"));
  // A transaction that is still open when the restore starts is waited for.
  auto tx = pool->Begin(kBg);
  ASSERT_TRUE(tx);
  std::thread finisher([&] { ASSERT_TRUE(tx->Commit(kBg)); });
  auto st = b.RestorePostgreSQL(dump);
  finisher.join();
  ASSERT_TRUE(st) << st.error().message();

  auto after = pool->Exec(kBg, count);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Text(0, 0), "user-1:A,user-2:B");
  auto seq = pool->Exec(kBg, "SELECT nextval('coordinator_user_seq')");
  EXPECT_EQ(seq->Text(0, 0), "3");

  // A broken archive changes nothing.
  std::ofstream(root_ / "broken.dump") << "not an archive";
  auto bad = b.RestorePostgreSQL((root_ / "broken.dump").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("pg_restore failed: exit status 1, output: ")) << bad.error().message();
  EXPECT_EQ(pool->Exec(kBg, count)->Text(0, 0), "user-1:A,user-2:B");
  pool->Close().IgnoreError("test cleanup");
}

}  // namespace
}  // namespace velnor::store
