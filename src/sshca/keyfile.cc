/*
 * Keeps a private key on disk and brings it back, either as raw bytes or encrypted under a KEK
 * text. A save goes from SaveEncryptedToFile through KeyFileText, which calls EncryptPrivateKey
 * when a KEK is given, to ReplaceFile. A load starts in ReadKeyFile, which calls DecryptPrivateKey
 * for the wrapped form, and ends either in an SSHCA object or, for a rotation, in the raw bytes.
 * The file text and the blob differ only in their prefix, which KeyFileText and ReadKeyFile swap
 * in opposite directions. Derived AES keys are wiped straight after their single use, on failure
 * as well as success.
 */
#include "sshca/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "core/crypto.h"

namespace velnor::sshca {

const Error ErrKeyFileNotFound("no such file or directory");

namespace {

// Names this wrapping scheme and its version in the key derivation.
constexpr std::string_view kHKDFInfo = "velnor-sshca-v1";
// The label is an input to the key derivation, so any edit to it makes existing wrapped files fail
// to decrypt. The assertion turns a change of its length into a build error.
static_assert(kHKDFInfo.size() == 15);
// Also the offset of the nonce when a blob is taken apart, so another value would misread blobs
// already written.
constexpr size_t kSaltSize = 16;

// A read error; a missing file is recognisable by ErrKeyFileNotFound.
Error OSError(int err) {
  // The shared constant, not strerror's text, is what lets a caller recognise a missing file with
  // Is() after ReadKeyFile has wrapped the error.
  if (err == ENOENT) return ErrKeyFileNotFound;
  return Error(std::strerror(err));
}

// Stretches the KEK text and the blob's salt into the 32 bytes AES-256 needs. Both directions go
// through here, so they cannot drift apart in label or length.
Result<std::string> DeriveKEK(std::string_view kek, std::string_view salt) {
  auto key = core::HKDFSHA256(kek, salt, kHKDFInfo, 32);
  if (!key) return Fail(Wrap(key.error(), "hkdf"));
  return key;
}

// Works from the leaf upwards until it meets an existing folder, then creates the missing ones on
// the way back. With only "/a" present, "/a/b/c" creates "/a/b" and then "/a/b/c". Folders that
// already exist keep their mode.
Status MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  VELNOR_RETURN_IF_ERROR(MakeDirs(filepath::Dir(dir)));
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errorf("mkdir {}: {}", dir, strerror(errno)));
  return Ok();
}

}  // namespace

std::string SSHCAFilePath(std::string_view sqlite_path) {
  if (sqlite_path.empty()) return "";
  size_t slash = sqlite_path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(sqlite_path.substr(0, slash + 1));
  // The kept slash doubles with the added one and Clean removes it: "/c.db" gives "//sshca.key",
  // then "/sshca.key".
  return filepath::Clean(dir + "/" + std::string(kKeyFileName));
}

// Each call draws a new salt and nonce, so wrapping the same key twice gives different blobs. Any
// non-empty key is accepted here; the 64-byte rule is enforced by SaveEncryptedToFile and by the
// readers.
Result<std::string> EncryptPrivateKey(std::string_view key, std::string_view kek) {
  if (key.empty()) return Fail("private key is empty");
  if (kek.empty()) return Fail("kek source is empty");
  auto salt = core::RandomBytes(kSaltSize);
  if (!salt) return Fail(Wrap(salt.error(), "salt"));
  auto aes = DeriveKEK(kek, *salt);
  if (!aes) return Fail(Wrap(aes.error(), "derive kek"));
  auto nonce = core::RandomBytes(core::kGCMNonceSize);
  if (!nonce) {
    OPENSSL_cleanse(aes->data(), aes->size());
    return Fail(Wrap(nonce.error(), "nonce"));
  }
  auto sealed = core::SealAES256GCM(*aes, *nonce, key);
  // Wiped before the result is looked at, so a failed seal leaves no derived key behind either.
  OPENSSL_cleanse(aes->data(), aes->size());
  if (!sealed) return Fail(sealed.error());
  // DecryptPrivateKey cuts this by fixed offsets, so the order and sizes are part of the format. A
  // 64-byte key gives 16 + 12 + 64 + 16 (tag) = 108 bytes.
  std::string body = *salt + *nonce + *sealed;
  return std::string(kBlobPrefix) + Base64Encode(body);
}

Result<std::string> DecryptPrivateKey(std::string_view blob, std::string_view kek) {
  if (kek.empty()) return Fail("kek source is empty");
  // The prefix alone, with nothing after it, is refused here with the same message as a wrong
  // prefix.
  if (blob.size() <= kBlobPrefix.size() || !blob.starts_with(kBlobPrefix)) {
    return Fail(Errorf("not an sshca-encrypted blob (missing prefix {})", Quote(kBlobPrefix)));
  }
  // Dropping line breaks lets a file that gained a trailing line feed still load. Other white
  // space stays in and makes the decoder fail.
  std::string clean;
  for (char c : blob.substr(kBlobPrefix.size())) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  auto body = Base64Decode(clean);
  if (!body) return Fail(Wrap(body.error(), "base64 decode"));
  // Guards the fixed cuts below: salt and nonce need 28 bytes, so 27 is refused.
  if (body->size() < kSaltSize + core::kGCMNonceSize) return Fail(Errorf("blob too short: got {} bytes", body->size()));
  std::string_view b = *body;
  auto aes = DeriveKEK(kek, b.substr(0, kSaltSize));
  if (!aes) return Fail(Wrap(aes.error(), "derive kek"));
  // Bytes 0 to 15 are the salt, 16 to 27 the nonce, and the rest is the ciphertext with its tag.
  auto key = core::OpenAES256GCM(*aes, b.substr(kSaltSize, core::kGCMNonceSize), b.substr(kSaltSize + core::kGCMNonceSize));
  OPENSSL_cleanse(aes->data(), aes->size());
  if (!key) return Fail(Wrap(key.error(), "gcm open"));
  return key;
}

// The leading bytes alone decide the form: the file prefix means wrapped, anything else must be
// exactly kPrivateKeySize bytes. The KEK plays no part in that choice.
Result<KeyFileContent> ReadKeyFile(std::string_view path_view, std::string_view kek) {
  std::string path(path_view);
  std::string data;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Wrap(OSError(errno), fmt::format("read sshca file {}", Quote(path))));
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(Wrap(OSError(err), fmt::format("read sshca file {}", Quote(path))));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (data.empty()) return Fail(Errorf("sshca file {} is empty", Quote(path)));
  KeyFileContent out;
  if (data.size() >= kFilePrefix.size() && std::string_view(data).starts_with(kFilePrefix)) {
    if (kek.empty()) {
      return Fail(Errorf("sshca file {} is encrypted but no kek source was provided (set --ca-kek)", Quote(path)));
    }
    // DecryptPrivateKey knows only the blob prefix, so the file prefix is exchanged for it; the
    // base64 body is the same in both.
    std::string blob = std::string(kBlobPrefix) + data.substr(kFilePrefix.size());
    auto key = DecryptPrivateKey(blob, kek);
    if (!key) return Fail(Wrap(key.error(), fmt::format("decrypt sshca file {}", Quote(path))));
    out.private_key = std::move(*key);
    out.wrapped = true;
    return out;
  }
  // No line feed is tolerated in the plain form, since any byte value can belong to the key: 64
  // bytes plus "\n" is refused as 65.
  if (data.size() != kPrivateKeySize) {
    size_t n = data.size();
    OPENSSL_cleanse(data.data(), data.size());
    return Fail(Errorf("sshca file {}: plaintext but length is {} (expected 64 ed25519 bytes)", Quote(path), n));
  }
  out.private_key = std::move(data);
  return out;
}

Result<std::shared_ptr<const SSHCA>> LoadSSHCAFromFile(std::string_view path, std::string_view kek,
                                                       const Clock& clock) {
  if (path.empty()) return Fail("sshca load: empty path");
  VELNOR_ASSIGN_OR_RETURN(KeyFileContent content, ReadKeyFile(path, kek));
  // The result is held rather than returned at once, so that the raw key is wiped whether or not
  // the authority could be built.
  auto ca = LoadSSHCA(content.private_key, clock);
  OPENSSL_cleanse(content.private_key.data(), content.private_key.size());
  return ca;
}

Result<std::string> ReadSSHCAFromFileForRotation(std::string_view path, std::string_view kek) {
  if (path.empty()) return Fail("ReadSSHCAFromFileForRotation: empty path");
  VELNOR_ASSIGN_OR_RETURN(KeyFileContent content, ReadKeyFile(path, kek));
  // Only a wrapped file can fail this, as ReadKeyFile has already checked the length of a plain
  // one.
  if (content.private_key.size() != kPrivateKeySize) {
    return Fail(Errorf("decrypted sshca has invalid size: got {} want {}", content.private_key.size(),
                       kPrivateKeySize));
  }
  return std::move(content.private_key);
}

Result<std::string> KeyFileText(std::string_view private_key, std::string_view kek) {
  if (kek.empty()) return std::string(private_key);
  auto blob = EncryptPrivateKey(private_key, kek);
  if (!blob) return Fail(Wrap(blob.error(), "encrypt sshca private key"));
  // Checked because the substr below cuts the prefix off by length alone and would otherwise drop
  // part of the body.
  if (blob->size() <= kBlobPrefix.size() || !blob->starts_with(kBlobPrefix)) {
    return Fail(Errorf("unexpected encrypted format from EncryptPrivateKey: missing {} prefix", Quote(kBlobPrefix)));
  }
  return std::string(kFilePrefix) + blob->substr(kBlobPrefix.size());
}

Status ReplaceFile(std::string_view path_view, std::string_view data) {
  std::string path(path_view);
  AtomicFile::Stage stage;
  Status st = WriteFileAtomic(path, data, 0600, &stage);
  if (st) return Ok();
  // Takes one layer off WriteFileAtomic's error, so the messages below carry this module's wording
  // around the underlying cause. The reference points into st, which must outlive the switch.
  const Error& cause = st.error().cause() ? *st.error().cause() : st.error();
  switch (stage) {
    case AtomicFile::Stage::kWrite:
      return Fail(Wrap(cause, fmt::format("write sshca tmp {}", Quote(path + ".tmp"))));
    case AtomicFile::Stage::kRename:
      return Fail(Wrap(cause, fmt::format("rename sshca {} -> {}", Quote(path + ".tmp"), Quote(path))));
    // The stage after the rename: path already holds the new data although an error is returned.
    default:
      return Fail(Wrap(cause, fmt::format("sync sshca dir {}", Quote(filepath::Dir(path)))));
  }
}

Status SaveEncryptedToFile(const SSHCA* ca, std::string_view path, std::string_view kek) {
  if (ca == nullptr) return Fail("sshca save: nil ca");
  if (path.empty()) return Fail("sshca save: empty path");
  // A second copy of the key, wiped below as soon as the file text exists.
  std::string key = ca->PrivateKeyBytes();
  if (key.size() != kPrivateKeySize) {
    return Fail(Errorf("sshca save: invalid private key length {} (expected 64)", key.size()));
  }
  auto text = KeyFileText(key, kek);
  OPENSSL_cleanse(key.data(), key.size());
  if (!text) return Fail(text.error());
  std::string dir = filepath::Dir(path);
  if (auto st = MakeDirs(dir); !st) {
    // With an empty KEK the text is the raw key itself, so it is wiped on this early return as
    // well as after the write.
    OPENSSL_cleanse(text->data(), text->size());
    return Fail(Wrap(st.error(), fmt::format("create sshca dir {}", Quote(dir))));
  }
  Status st = ReplaceFile(path, *text);
  OPENSSL_cleanse(text->data(), text->size());
  return st;
}

namespace testing {
void SetBeforeRenameHook(std::function<void(const std::string& tmp_path)> hook) {
  // The full qualification is needed: an unqualified name would find this very function and
  // recurse.
  velnor::testing::SetBeforeRenameHook(std::move(hook));
}
}  // namespace testing

}  // namespace velnor::sshca
