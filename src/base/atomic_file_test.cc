#include "base/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velnor-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

  std::string dir_;
};

// Runs the write in a child, so a case may limit or end the process; the
// parent gets the child's error text ("" for success, "exited" when the
// child stopped on its own).
std::string WriteInChild(const std::function<void()>& prepare, const std::string& path, const std::string& data) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    Status st = WriteFileAtomic(path, data);
    std::string text = st ? "" : st.error().message();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "exited";
  return out;
}

// Each step that can be made to fail for real leaves the old file whole
// and no temporary file behind (a crash leaves the whole new one there).
TEST_F(AtomicFileTest, FailureAtAStepKeepsTheOldFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> setup;  // in the parent
    std::function<void()> in_child;
    std::string error_prefix;  // "exited": the child ended before the rename
    bool temp_left = false;
  };
  const std::string big(1 << 16, 'n');
  std::vector<Case> cases = {
      {"temporary name taken by a folder",
       [this](const std::string&) { fs::create_directories(File("key.tmp/inside")); }, [] {}, "create", true},
      {"file size limit reached while writing", [](const std::string&) {},
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit lim{1024, 1024};
         ::setrlimit(RLIMIT_FSIZE, &lim);
       },
       "write"},
      {"crash before the rename", [](const std::string&) {},
       [] { testing::SetBeforeRenameHook([](const std::string&) { ::_exit(0); }); }, "exited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string path = File("key");
    Put(path, "old");
    c.setup(path);
    std::string err = WriteInChild(c.in_child, path, big);
    EXPECT_TRUE(err.starts_with(c.error_prefix)) << err;
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(fs::exists(File("key.tmp")), c.temp_left);
    if (c.name == "crash before the rename") {
      EXPECT_EQ(Read(File("key.tmp")), big);
    }
  }
}

// A path that cannot be replaced reports the rename and leaves nothing
// behind.
TEST_F(AtomicFileTest, RenameOntoAFolderFails) {
  std::string path = File("key");
  fs::create_directories(path + "/inside");
  AtomicFile::Stage stage = AtomicFile::Stage::kDone;
  Status st = WriteFileAtomic(path, "new", 0600, &stage);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename")) << st.error().message();
  EXPECT_EQ(stage, AtomicFile::Stage::kRename);
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
  EXPECT_FALSE(fs::exists(File("key.tmp")));
}

// The new file has exactly the mode asked for whatever the umask and a
// leftover temporary file (wider open, or a link to another file) say.
TEST_F(AtomicFileTest, NewFileIsPrivateAndLeftoversAreReplaced) {
  Put(File("victim"), "victim");
  struct Case {
    std::string name;
    std::function<void()> leftover;
    mode_t mode;
  };
  std::vector<Case> cases = {
      {"none", [] {}, 0600},
      {"world-readable leftover", [this] { Put(File("key.tmp"), "stale");
         fs::permissions(File("key.tmp"), fs::perms::all); }, 0600},
      {"link to another file", [this] { fs::create_symlink(File("victim"), File("key.tmp")); }, 0600},
      {"wider mode asked for", [] {}, 0644},
  };
  mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File("key"));
    c.leftover();
    ASSERT_TRUE(WriteFileAtomic(File("key"), "new " + c.name, c.mode));
    struct stat st {};
    ASSERT_EQ(::stat(File("key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Read(File("key")), "new " + c.name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(File("key.tmp"))));
  }
  // Private before the first byte is written.
  auto open = AtomicFile::Create(File("key"));
  ASSERT_TRUE(open);
  struct stat st {};
  ASSERT_EQ(::stat(open->temp_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
  EXPECT_EQ(Read(File("victim")), "victim");
}

// Pieces written one after another make the file; one not committed
// leaves the old file and no temporary one.
TEST_F(AtomicFileTest, StreamedWriteAndAbandonedFile) {
  std::string path = File("backup");
  Put(path, "old");
  {
    auto f = AtomicFile::Create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("half"));
  }
  EXPECT_EQ(Read(path), "old");
  EXPECT_FALSE(fs::exists(File("backup.tmp")));
  auto f = AtomicFile::Create(path);
  ASSERT_TRUE(f);
  for (const char* piece : {"a", "bc", "", "def"}) ASSERT_TRUE(f->Write(piece));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Read(path), "abcdef");
  EXPECT_FALSE(f->Commit());
}

}  // namespace
}  // namespace velnor
