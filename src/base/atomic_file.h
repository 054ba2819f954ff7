// Files that hold keys, certificates or backups are replaced whole: a
// reader, and the disk after a crash, sees either the old file or all of
// the new one, and the new file is never readable by others, not even for
// a moment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor {

// A new version of a file, written beside it (path + ".tmp") and put in
// place by Commit. Not thread-safe.
//
//   VELNOR_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path));
//   VELNOR_RETURN_IF_ERROR(f.Write(data));
//   VELNOR_RETURN_IF_ERROR(f.Commit());
class AtomicFile {
 public:
  // How far the replacement got; after a failure, the step that failed.
  enum class Stage {
    kWrite,       // the temporary file: path is as it was
    kRename,      // putting it in place failed: path is as it was
    kSyncFolder,  // path holds the new file, which may not survive a crash
    kDone,
  };

  // Creates the temporary file with mode from its first byte (a file an
  // earlier run left there is removed first). Errors: "create \"tmp\": ...".
  // Every error's cause is the system's error.
  static Result<AtomicFile> Create(std::string path, mode_t mode = 0600);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a successful Commit the temporary file is removed and the
  // file at path stays as it was.
  ~AtomicFile();

  // Appends data. Errors: "write \"tmp\": <reason>".
  Status Write(std::string_view data);

  // Syncs and closes the temporary file, renames it over path and syncs the
  // folder; stage() then tells how far it got. Errors: "sync \"tmp\"",
  // "close \"tmp\"", "rename \"tmp\" -> \"path\"", "sync folder \"dir\"".
  // Called once.
  Status Commit();

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return tmp_; }
  Stage stage() const { return stage_; }

 private:
  AtomicFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void Discard();

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  bool done_ = false;
  Stage stage_ = Stage::kWrite;
};

// Replaces path by data with an AtomicFile; *stage, when given, is where it
// stopped (Create failing counts as kWrite).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       AtomicFile::Stage* stage = nullptr);

namespace testing {
// Called by Commit after the temporary file is synced and closed, before
// the rename; tests stop the process there to show a crash. Not
// thread-safe; set it only in tests.
void SetBeforeRenameHook(std::function<void(const std::string& tmp_path)> hook);
}  // namespace testing

}  // namespace velnor
