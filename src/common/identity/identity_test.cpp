#include "common/identity/identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/bitcoin/keypair.h"
#include "common/bitcoin/wif.h"
#include "testing/file.h"
#include "testing/temp_dir.h"

namespace fenwox::common::identity {
namespace {

namespace fs = std::filesystem;
using fenwox::common::bitcoin::KeyPair;

using fenwox::testing::readFile;
using fenwox::testing::TempDir;
using fenwox::testing::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every test works in a fresh temporary directory, never in a real home.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/.fenwox-client";
    file_ = dir_ + "/privatekey.wif";
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    // The scratch directory can then be removed with everything in it.
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  TempDir tmp_{"identity"};
  std::string root_, dir_, file_;
  mode_t oldMask_ = 0;
};

TEST_F(IdentityTest, FirstStartCreatesSecondStartLoads) {
  auto first = LoadOrCreateIdentityIn(dir_, 0);
  ASSERT_FALSE(first.Error) << first.Error.message();
  ASSERT_TRUE(first.Key);
  EXPECT_TRUE(first.Key->Compressed());
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  std::string content = readFile(file_);
  EXPECT_EQ(content.size(), 52u);
  EXPECT_EQ(content.find('\n'), std::string::npos);
  EXPECT_EQ(content, *first.Key->GetPrivateKeyWIF());

  auto second = LoadOrCreateIdentityIn(dir_, 0);
  ASSERT_FALSE(second.Error) << second.Error.message();
  EXPECT_EQ(second.Key->GetAddress(), first.Key->GetAddress());
  EXPECT_EQ(readFile(file_), content);
  EXPECT_EQ(MustLoadOrCreateIdentityIn(dir_, 0)->GetAddress(), first.Key->GetAddress());

  // Another directory gets another identity.
  auto other = LoadOrCreateIdentityIn(root_ + "/nested/deeper/.other", 0);
  ASSERT_FALSE(other.Error) << other.Error.message();
  EXPECT_NE(other.Key->GetAddress(), first.Key->GetAddress());
}

TEST_F(IdentityTest, OnlyTheIdentityFileIsRead) {
  auto key = *KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x09", true, 0);
  fs::create_directories(dir_);
  writeFile(dir_ + "/privatekey.wif.bak", "not a key");
  writeFile(dir_ + "/notes.txt", "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf");
  fs::create_directory(dir_ + "/sub");
  writeFile(file_, *key->GetPrivateKeyWIF());
  auto loaded = LoadOrCreateIdentityIn(dir_, 0);
  ASSERT_FALSE(loaded.Error) << loaded.Error.message();
  EXPECT_EQ(loaded.Key->GetAddress(), key->GetAddress());
}

TEST_F(IdentityTest, UncompressedFileGivesUncompressedKey) {
  auto key = *KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x01", false, 0);
  fs::create_directories(dir_);
  writeFile(file_, *key->GetPrivateKeyWIF());
  ASSERT_EQ(readFile(file_).size(), 51u);
  auto loaded = LoadIdentityFrom(file_, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)->Compressed());
  EXPECT_EQ((*loaded)->GetAddress(), "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm");
}

// A corrupt or foreign file is reported by its name and left exactly as it
// was; no part of its text reaches the message.
TEST_F(IdentityTest, CorruptFilesAreNeverReplaced) {
  std::string wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
  std::string key = std::string(31, '\0') + "\x01";
  const std::string loading = "error loading key from \"" + file_ + "\": ";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {wif + "\n", "Checksum test failed for Wallet Import Format data: <secret text of 53 characters>"},
      {"", "Invalid Wallet Import Format data: \"\""},
      {" " + wif, "Checksum test failed for Wallet Import Format data: <secret text of 53 characters>"},
      {wif.substr(0, 20), "Invalid Wallet Import Format data: <secret text of 20 characters>"},
      {"5Kb8kLf9zgWQnogidDA76MzPL6TsZZY36hWXMssSzNydYXYB9KF garbage",
       "Checksum test failed for Wallet Import Format data: <secret text of 59 characters>"},
      {fenwox::common::bitcoin::EncodeWIF(239, key), "Wrong version id 239. Expected: 128"},
      {fenwox::common::bitcoin::EncodeWIF(128, key + std::string("\x01\x00", 2)),
       "Wrong payload length 34. Expected: 32 or 33"},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    writeFile(file_, c.content);
    auto r = LoadOrCreateIdentityIn(dir_, 0);
    EXPECT_FALSE(r.Key);
    EXPECT_EQ(r.Error.message(), loading + c.message);
    const std::string shown = r.Error.message().substr(loading.size());
    for (size_t i = 0; i + 6 <= c.content.size(); ++i) {
      EXPECT_EQ(shown.find(c.content.substr(i, 6)), std::string::npos) << "shows part of the file: " << shown;
    }
    EXPECT_EQ(readFile(file_), c.content);
    EXPECT_EXIT(MustLoadOrCreateIdentityIn(dir_, 0), ::testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} error loading key from ");
  }
}

TEST_F(IdentityTest, LoadErrors) {
  auto missing = LoadIdentityFrom(file_, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + file_ + ": No such file or directory");

  fs::create_directories(file_);  // a directory where the file belongs
  auto isDir = LoadIdentityFrom(file_, 0);
  ASSERT_FALSE(isDir);
  EXPECT_FALSE(isDir.error().is(ErrNotExist));
  EXPECT_EQ(isDir.error().message(),
            "error reading from \"" + file_ + "\": read " + file_ + ": Is a directory");
  // Not a missing file, so nothing is created.
  auto r = LoadOrCreateIdentityIn(dir_, 0);
  EXPECT_FALSE(r.Key);
  EXPECT_EQ(r.Error.message(), isDir.error().message());
  fs::remove(file_);

  // A file where the directory belongs is not a missing identity either.
  writeFile(root_ + "/plain", "x");
  auto notDir = LoadOrCreateIdentityIn(root_ + "/plain", 0);
  EXPECT_FALSE(notDir.Key);
  EXPECT_EQ(notDir.Error.message(), "open " + root_ + "/plain/privatekey.wif: Not a directory");
  EXPECT_EQ(readFile(root_ + "/plain"), "x");

  writeFile(file_, std::string(100000, 'K'));
  auto huge = LoadIdentityFrom(file_, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "error reading from \"" + file_ + "\": file larger than 65536 bytes");
}

// Runs `load`, which may open `path`. Should it block there (on a FIFO), a
// writer comes by after a while and lets it go on, so that a test fails
// instead of hanging.
template <typename Load>
auto withoutHanging(const std::string& path, Load load) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto result = load();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  writer.join();
  return result;
}

// An identity file that is not a regular file is refused at once (a FIFO
// would block the start for ever), on the path of the other load errors,
// and left as it is.
TEST_F(IdentityTest, OnlyARegularFileIsAnIdentity) {
  fs::create_directories(dir_);
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  const struct {
    const char* what;
    std::function<void()> make;
    std::string kind;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "a named pipe"},
      {"link to a FIFO", [&] { fs::create_symlink(fifo, file_); }, "a named pipe"},
      {"socket",
       [&] {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(file_.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, file_.c_str(), file_.size() + 1);
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       "a socket"},
      {"link to /dev/null", [&] { fs::create_symlink("/dev/null", file_); }, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto before = fs::symlink_status(file_).type();
    const std::string expected =
        "error reading from \"" + file_ + "\": " + file_ + " is " + c.kind + ", not a regular file";
    auto direct = withoutHanging(file_, [&] { return LoadIdentityFrom(file_, 0); });
    ASSERT_FALSE(direct);
    EXPECT_FALSE(direct.error().is(ErrNotExist));
    EXPECT_EQ(direct.error().message(), expected);
    auto r = withoutHanging(file_, [&] { return LoadOrCreateIdentityIn(dir_, 0); });
    EXPECT_FALSE(r.Key);
    EXPECT_EQ(r.Error.message(), expected);
    EXPECT_EQ(fs::symlink_status(file_).type(), before) << "not replaced";
    fs::remove(file_);
  }
  ::close(sock);

  // A start on a FIFO ends at once with the message, as on any bad identity.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        ::alarm(20);  // a start that blocks fails here instead of hanging
        MustLoadOrCreateIdentityIn(dir_, 0);
      },
      ::testing::ExitedWithCode(1), "[0-9:]{8} error reading from .*privatekey.wif is a named pipe, not a regular file");
  EXPECT_TRUE(fs::is_fifo(file_));
  fs::remove(file_);

  // A link to a regular file is fine.
  auto key = *KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x07", true, 0);
  writeFile(root_ + "/real.wif", *key->GetPrivateKeyWIF());
  fs::create_symlink(root_ + "/real.wif", file_);
  auto viaLink = LoadOrCreateIdentityIn(dir_, 0);
  ASSERT_FALSE(viaLink.Error) << viaLink.Error.message();
  EXPECT_EQ(viaLink.Key->GetAddress(), key->GetAddress());
}

TEST_F(IdentityTest, StoringNeverOverwrites) {
  auto key = *KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x02", true, 0);
  fs::create_directories(dir_);
  writeFile(file_, "existing");
  auto r = saveIdentity(dir_, *key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "couldn't create configuration file [" + file_ + "]: open " + file_ + ": File exists");
  EXPECT_EQ(readFile(file_), "existing");
}

// When the identity cannot be stored, a fresh key comes back with the error,
// and the strict form ends the process.
TEST_F(IdentityTest, StoringFailsWhereNoDirectoryCanBeMade) {
  // The configuration directory is a dangling symbolic link: there is no
  // file, and no directory can be made.
  fs::create_symlink(root_ + "/missing/target", dir_);
  auto r = LoadOrCreateIdentityIn(dir_, 0);
  ASSERT_TRUE(r.Key);
  EXPECT_EQ(r.Error.message(),
            "couldn't create configuration directory [" + dir_ + "]: mkdir " + dir_ + ": Not a directory");
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
  EXPECT_EXIT(MustLoadOrCreateIdentityIn(dir_, 0), ::testing::ExitedWithCode(1),
              "[0-9:]{8} couldn't create configuration directory");
  fs::remove(dir_);

}

// In a directory the process may not write to, a fresh key comes back with
// the error and nothing is left behind. The superuser is not bound by
// permissions, so then the checks run in a child that drops its privileges.
TEST_F(IdentityTest, StoringFailsInReadOnlyDirectory) {
  fs::create_directories(dir_);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string expected =
      "couldn't create configuration file [" + file_ + "]: open " + file_ + ": Permission denied";
  auto dropPrivileges = [] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
  };
  auto check = [&] {
    dropPrivileges();
    auto r = LoadOrCreateIdentityIn(dir_, 0);
    if (!r.Key) std::_Exit(4);
    if (r.Error.message() != expected) std::_Exit(5);
    if (fs::exists(file_)) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        dropPrivileges();
        MustLoadOrCreateIdentityIn(dir_, 0);
      },
      ::testing::ExitedWithCode(1), "[0-9:]{8} couldn't create configuration file .*: Permission denied");
  EXPECT_FALSE(fs::exists(file_));
}

// The directory comes from the user database, not from $HOME.
TEST(ConfigDir, FromUserDatabase) {
  auto dir = getMainConfigDir("fenwox-client");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->ends_with("/.fenwox-client")) << *dir;
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/nonexistent-home-for-test", 1);
  auto again = getMainConfigDir("fenwox-client");
  if (oldHome) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(*getMainConfigDir("x"), dir->substr(0, dir->size() - std::string("fenwox-client").size()) + "x");
}

}  // namespace
}  // namespace fenwox::common::identity
