#include "common/identity/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>

#include "base/crypto_rand.h"
#include "base/format.h"
#include "base/line_logger.h"
#include "base/scope_guard.h"
#include "common/bitcoin/wif.h"

namespace fenwox::common::identity {

using bitcoin::KeyPair;

namespace {

// An identity file holds one WIF text of 51 or 52 characters; anything far
// larger is not one, and is not read into memory.
constexpr size_t kMaxIdentityFileSize = 64 * 1024;

[[noreturn]] void exitWith(std::string_view message) {
  base::logLine(message);
  // The node cannot run without an identity. No destructors or exit
  // handlers run: other tasks may already exist.
  std::_Exit(1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

base::Error openError(std::string_view path, int err) {
  base::Error e = base::pathError("open", path, err);
  if (err == ENOENT) return base::Error::wrapping(e.message(), ErrNotExist);
  return e;
}

// An identity file that is not a regular file, as a read error. A directory
// reads as reading one fails; other kinds are named.
base::Error notRegular(const std::string& path, mode_t mode) {
  std::string reason;
  if (S_ISDIR(mode)) {
    reason = base::pathError("read", path, EISDIR).message();
  } else {
    const char* kind = S_ISFIFO(mode) ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "of another kind";
    reason = fmt::format("{} is {}, not a regular file", path, kind);
  }
  return base::errorf("error reading from {}: {}", base::quote(path), reason);
}

// Creates the directory and missing parents with `mode`; an existing
// directory is fine.
base::Result<void> makeDirs(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return base::ok();
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();
    return base::fail(base::pathError("mkdir", dir, ENOTDIR));
  }
  if (err == ENOENT) {
    size_t slash = dir.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
      if (auto r = makeDirs(dir.substr(0, slash), mode); !r) return r;
      if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return base::ok();
      err = errno;
    }
  }
  return base::fail(base::pathError("mkdir", dir, err));
}

base::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::ok();
}

}  // namespace

base::Result<std::string> getMainConfigDir(std::string_view programName) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::fail(base::wrap("Failed to query current user from OS: {}", base::errnoError(rc)));
  if (found == nullptr) {
    return base::fail(base::errorf("Failed to query current user from OS: user: unknown userid {}", ::getuid()));
  }
  if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return base::fail(base::errorf("Failed to query current user from OS: user {} has no home directory", pw.pw_name));
  }
  std::string name(".");
  name += programName;
  return joinPath(pw.pw_dir, name);
}

base::Result<KeyPairPtr> LoadIdentityFrom(const std::string& path, uint8_t addrVersion) {
  // Opening does not wait (a FIFO would block until a writer came) and takes
  // no controlling terminal; a regular file reads as ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // A socket cannot be opened at all; say what it is rather than why.
    struct stat st{};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return base::fail(notRegular(path, st.st_mode));
    }
    return base::fail(openError(path, err));
  }
  base::ScopeGuard closeFile([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    base::Error e = base::pathError("stat", path, errno);
    return base::fail(base::wrapf(e, "error reading from {}: {}", base::quote(path), e.message()));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(notRegular(path, st.st_mode));

  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error e = base::pathError("read", path, errno);
      return base::fail(base::wrapf(e, "error reading from {}: {}", base::quote(path), e.message()));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    if (content.size() > kMaxIdentityFileSize) {
      return base::fail(base::errorf("error reading from {}: file larger than {} bytes", base::quote(path),
                                     kMaxIdentityFileSize));
    }
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  base::ScopeGuard wipe([&content] { OPENSSL_cleanse(content.data(), content.size()); });
  auto key = KeyPair::FromPrivateKeyWIF(content, addrVersion);
  // The file is named, its text never: the decoder's messages give only its
  // length and what is wrong with it.
  if (!key) return base::fail(base::wrapf(key.error(), "error loading key from {}: {}", base::quote(path), key.error()));
  return key;
}

base::Result<void> makeConfigDirs(const std::string& dir) { return makeDirs(dir, 0700); }

base::Result<void> saveIdentity(const std::string& configDir, const KeyPair& key) {
  if (auto r = makeDirs(configDir, 0700); !r) {
    return base::fail(
        base::wrapf(r.error(), "couldn't create configuration directory [{}]: {}", configDir, r.error().message()));
  }
  return saveKeyFile(joinPath(configDir, IdentityFileName), key);
}

base::Result<void> saveKeyFile(const std::string& path, const KeyPair& key) {
  // Exclusive creation: an identity that appeared meanwhile is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error e = openError(path, errno);
    return base::fail(base::wrapf(e, "couldn't create configuration file [{}]: {}", path, e.message()));
  }
  bool open = true;
  base::ScopeGuard closeFile([&] {
    if (open) ::close(fd);
  });
  // A file this call created and could not fill would block every later
  // start; it holds no key yet, so it goes.
  bool complete = false;
  base::ScopeGuard removeIncomplete([&] {
    if (!complete) ::unlink(path.c_str());
  });

  auto wif = key.GetPrivateKeyWIF();
  if (!wif) return base::fail(wif.error());
  base::ScopeGuard wipe([&wif] { OPENSSL_cleanse(wif->data(), wif->size()); });
  if (auto r = writeAll(fd, *wif, path); !r) return base::fail(base::wrap("Couldn't write to file: {}", r.error()));
  // The identity is the node's account: make it durable before reporting success.
  if (::fsync(fd) != 0) {
    return base::fail(base::wrap("Couldn't write to file: {}", base::pathError("sync", path, errno)));
  }
  complete = true;
  open = false;
  if (::close(fd) != 0) return base::fail(base::pathError("close", path, errno));
  return base::ok();
}

LoadedIdentity LoadOrCreateIdentityIn(const std::string& configDir, uint8_t addrVersion) {
  std::string path = joinPath(configDir, IdentityFileName);
  auto loaded = LoadIdentityFrom(path, addrVersion);
  if (loaded) return {std::move(*loaded), {}};
  if (!loaded.error().is(ErrNotExist)) return {nullptr, loaded.error()};

  std::string secret(32, '\0');
  base::ScopeGuard wipe([&secret] { OPENSSL_cleanse(secret.data(), secret.size()); });
  if (auto r = base::readFull(base::cryptoRand(), std::span<char>(secret.data(), secret.size())); !r) {
    exitWith(fmt::format("Error generating random key: {}", r.error()));
  }
  auto key = KeyPair::FromPrivateKeyRaw(secret, true, addrVersion);
  if (!key) exitWith(fmt::format("Error creating key: {}", key.error()));
  base::Error stored;
  if (auto r = saveIdentity(configDir, **key); !r) stored = r.error();
  return {std::move(*key), stored};
}

LoadedIdentity LoadOrCreateIdentity(std::string_view programName, uint8_t addrVersion) {
  auto dir = getMainConfigDir(programName);
  if (!dir) exitWith(dir.error().message());
  return LoadOrCreateIdentityIn(*dir, addrVersion);
}

KeyPairPtr MustLoadOrCreateIdentityIn(const std::string& configDir, uint8_t addrVersion) {
  auto r = LoadOrCreateIdentityIn(configDir, addrVersion);
  if (r.Error) exitWith(r.Error.message());
  return std::move(r.Key);
}

KeyPairPtr MustLoadOrCreateIdentity(std::string_view programName, uint8_t addrVersion) {
  auto r = LoadOrCreateIdentity(programName, addrVersion);
  if (r.Error) exitWith(r.Error.message());
  return std::move(r.Key);
}

}  // namespace fenwox::common::identity
