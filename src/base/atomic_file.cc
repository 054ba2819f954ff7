#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/filepath.h"
#include "base/strings.h"

namespace velnor {
namespace {

std::function<void(const std::string&)>& BeforeRenameHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The cause stays the system's text, so callers can word their own errors.
std::unexpected<Error> SysFail(std::string_view step, const std::string& path, int err) {
  return Fail(Wrap(Error(std::strerror(err)), fmt::format("{} {}", step, Quote(path))));
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(std::string path, mode_t mode) {
  std::string tmp = path + ".tmp";
  // A file an earlier run left may be wider open or a link elsewhere: it
  // goes, and ours is made new.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysFail("create", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysFail("create", tmp, errno);
  // The umask may have narrowed the mode asked for.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysFail("create", tmp, err);
  }
  return AtomicFile(std::move(path), std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)), stage_(other.stage_) {}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view data) {
  if (done_) return Fail(Errorf("write {}: already committed or failed", Quote(tmp_)));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      Discard();
      return SysFail("write", tmp_, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status AtomicFile::Commit() {
  if (done_) return Fail(Errorf("commit {}: already committed or failed", Quote(tmp_)));
  if (::fsync(fd_) != 0) {
    int err = errno;
    Discard();
    return SysFail("sync", tmp_, err);
  }
  // A failed close may mean lost data (NFS reports write errors here).
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) {
    int err = errno;
    Discard();
    return SysFail("close", tmp_, err);
  }
  if (auto& hook = BeforeRenameHook()) hook(tmp_);
  stage_ = Stage::kRename;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    Discard();
    return Fail(Wrap(Error(std::strerror(err)), fmt::format("rename {} -> {}", Quote(tmp_), Quote(path_))));
  }
  done_ = true;
  stage_ = Stage::kSyncFolder;
  // The rename itself is durable only once the folder is synced.
  std::string dir = filepath::Dir(path_);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysFail("sync folder", dir, errno);
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return SysFail("sync folder", dir, err);
  stage_ = Stage::kDone;
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicFile::Stage* stage) {
  AtomicFile::Stage ignored;
  if (stage == nullptr) stage = &ignored;
  *stage = AtomicFile::Stage::kWrite;
  VELNOR_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::Create(path, mode));
  Status st = file.Write(data);
  if (st) st = file.Commit();
  *stage = file.stage();
  return st;
}

namespace testing {
void SetBeforeRenameHook(std::function<void(const std::string& tmp_path)> hook) {
  BeforeRenameHook() = std::move(hook);
}
}  // namespace testing

}  // namespace velnor
