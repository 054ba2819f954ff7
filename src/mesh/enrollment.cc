/*
 * Turns an identity document into JSON and back, and keeps it in a file. Loading decodes the whole
 * file and then insists on an id. Saving encodes first, so an encoding error leaves the disk
 * untouched, then creates missing folders and hands the text to the atomic write. The key
 * functions work only on values: after EnsureE2EKeys returns true, the caller has to save the
 * result to keep the new pair.
 */
#include "mesh/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "mesh/hybrid_crypto.h"

namespace velnor::mesh {

namespace {

// Reads the whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent. Any other reason, such as denied permission, is an
    // error, so an existing identity is not mistaken for none.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is kept first.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status MakeFolders(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Ok();
  VELNOR_RETURN_IF_ERROR(MakeFolders(filepath::Dir(dir)));
  // Someone else may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Errorf("create folder {}: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

std::string EncodeEnrollment(const Enrollment& e) {
  auto text = json::Encode(e);
  // A failed encoding becomes an empty text here, which is why SaveEnrollment calls json::Encode
  // itself.
  return text ? *text : std::string();
}

Result<Enrollment> DecodeEnrollment(std::string_view text) {
  Enrollment e;
  VELNOR_RETURN_IF_ERROR(json::Decode(text, e));
  return e;
}

Result<std::optional<Enrollment>> LoadEnrollment(std::string_view path) {
  if (path.empty()) return std::optional<Enrollment>();
  VELNOR_ASSIGN_OR_RETURN(auto text, ReadIfExists(std::string(path)));
  if (!text) return std::optional<Enrollment>();
  VELNOR_ASSIGN_OR_RETURN(Enrollment e, DecodeEnrollment(*text));
  if (e.id.empty()) return Fail("identity missing id");
  return std::optional<Enrollment>(std::move(e));
}

Status SaveEnrollment(std::string_view path, const Enrollment& e) {
  if (path.empty()) return Ok();
  std::string p(path);
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(e));
  VELNOR_RETURN_IF_ERROR(MakeFolders(filepath::Dir(p)));
  return WriteFileAtomic(p, text, 0600);
}

Result<E2EKeypair> GenerateE2EKeypair() {
  VELNOR_ASSIGN_OR_RETURN(auto kp, hybrid::GenerateX25519KeyPair());
  return E2EKeypair{Base64Encode(kp.public_key), Base64Encode(kp.private_key)};
}

Result<std::pair<Enrollment, bool>> EnsureE2EKeys(Enrollment e) {
  // One half alone is not enough: both are replaced, since a new private key would not match the
  // old public key.
  if (!e.e2e_public_key.empty() && !e.e2e_private_key.empty()) return std::make_pair(std::move(e), false);
  VELNOR_ASSIGN_OR_RETURN(E2EKeypair kp, GenerateE2EKeypair());
  e.e2e_public_key = std::move(kp.public_key);
  e.e2e_private_key = std::move(kp.private_key);
  return std::make_pair(std::move(e), true);
}

}  // namespace velnor::mesh
