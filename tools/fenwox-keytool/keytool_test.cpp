// Runs fenwox-keytool as a process, with key files in a temporary directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/format.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"
#include "common/identity/identity.h"
#include "testing/file.h"
#include "testing/temp_dir.h"

// Checks the key tool's command line from outside: what it prints on each output stream and how it
// exits. For each test the fixture sets up a fixed key, saved in a temporary directory, and its
// run helper spawns the tool with the three standard streams bound to files there, waits for it
// and returns the exit status with both outputs. Addresses and signatures are checked against the
// key library in this process. Each run overwrites the stream files of the one before, so runs
// must not overlap.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fenwox::common::bitcoin::KeyPair;

using fenwox::testing::readFile;
using fenwox::testing::TempDir;

struct Outcome {
  // Stays -1 when the process could not be started, a value that no exit status or signal can
  // produce.
  int status = -1;
  std::string out, err;
};

class KeytoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // The 32 raw bytes are 31 zeros and 0x2a, the number 42, so the key and its address are the
    // same in every run.
    auto key = KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x2a", true, 0);
    ASSERT_TRUE(key);
    key_ = *key;
    ASSERT_TRUE(fenwox::common::identity::saveIdentity(root_ + "/id", *key_));
    keyFile_ = root_ + "/id/privatekey.wif";
  }

  // The program with `args`, `input` on standard input.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string in = root_ + "/stdin", out = root_ + "/stdout", err = root_ + "/stderr";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files, unlike pipes, cannot fill up and block the child while the parent waits for it to
    // exit.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {KEYTOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must not change until the spawn is
    // done.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    Outcome r;
    int rc = posix_spawn(&pid, KEYTOOL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // Without a child, `pid` was never set and must not be waited for.
    if (rc != 0) return r;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A death by signal is reported as shells do it: signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  TempDir tmp_{"keytool"};
  std::string root_, keyFile_;
  fenwox::common::bitcoin::KeyPairPtr key_;
};

TEST_F(KeytoolTest, AddressOfKeyFile) {
  auto r = run({"address", "-key", keyFile_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, key_->GetAddress() + "\n");
  auto eq = run({"address", "--key=" + keyFile_});
  EXPECT_EQ(eq.out, key_->GetAddress() + "\n");
}

TEST_F(KeytoolTest, SignThenVerifyExactBytes) {
  // Trailing line feeds and binary bytes are part of the message.
  for (std::string message : {std::string("document\n"), std::string("\0\x01\xff text", 8), std::string(300, 'x'),
                              std::string()}) {
    auto signed_ = run({"sign", "-key", keyFile_}, message);
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    // A signature of 65 bytes is 88 characters in Base64 (22 groups of 4), and the line feed makes
    // 89.
    ASSERT_EQ(signed_.out.size(), 89u);
    std::string sig = signed_.out.substr(0, 88);
    EXPECT_TRUE(fenwox::common::bitcoin::VerifySignatureBase64(message, key_->GetAddress(), sig));

    auto ok = run({"verify", "-address", key_->GetAddress(), "-signature", sig}, message);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "valid\n");
    // The failure goes to standard error and does not repeat the document.
    auto bad = run({"verify", "-address", key_->GetAddress(), "-signature", sig}, message + "!");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    // Comparing the whole text proves that the quoted document was cut from the end of the
    // library's message.
    EXPECT_EQ(bad.err, "fenwox-keytool: Signature doesn't match document\n");
  }
}

TEST_F(KeytoolTest, VerificationErrors) {
  auto sig = *key_->SignMessage("doc");
  auto decoded = fenwox::base::base64Decode(sig);
  ASSERT_TRUE(decoded);
  std::string raw = *decoded;
  // `output` is the text expected after the program's prefix. Each case spoils one thing: the
  // signature's length, the address or the Base64.
  struct Case {
    std::string address, signature, output;
  } cases[] = {
      {key_->GetAddress(), fenwox::base::base64Encode(raw.substr(0, 64)), "Bad signature length 64 (should be 65 bytes)\n"},
      {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMJ", sig,
       "Checksum test failed for bitcoin address: \"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMJ\"\n"},
      {key_->GetAddress(), "%%%", "illegal base64 data at input byte 0\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"verify", "-address", c.address, "-signature", c.signature}, "doc");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fenwox-keytool: " + c.output);
  }
}

TEST_F(KeytoolTest, UsageAndKeyErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errContains;
  } cases[] = {
      {{}, 2, "missing command"},
      {{"export"}, 2, "unknown command export"},
      {{"sign", "-key"}, 2, "flag needs an argument: -key"},
      {{"sign", "-wif", "5Hxx"}, 2, "flag provided but not defined: -wif"},
      {{"address", "extra"}, 2, "unexpected argument extra"},
      {{"verify", "-signature", "x"}, 2, "verify needs -address"},
      {{"verify", "-address", "x"}, 2, "verify needs -signature"},
      {{"address", "-key", root_ + "/none"}, 1, "open " + root_ + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, "");
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only a part is compared, because usage problems are reported together with the usage text.
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A mistyped key path must not leave a new identity behind.
  EXPECT_FALSE(fs::exists(root_ + "/none"));
}

// -h and -version as the other companion programs answer them.
TEST_F(KeytoolTest, HelpAndVersion) {
  for (const char* h : {"-h", "-help", "--help", "help"}) {
    auto r = run({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, "") << h;
    EXPECT_TRUE(r.err.starts_with("Usage of fenwox-keytool:\n")) << r.err;
    EXPECT_NE(r.err.find("fenwox-keytool verify -address A -signature S"), std::string::npos) << r.err;
  }
  for (const char* v : {"-version", "--version"}) {
    auto r = run({v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "fenwox-keytool 0.7.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// The secret never appears in anything the tool prints, even for a damaged file.
TEST_F(KeytoolTest, NeverPrintsThePrivateKey) {
  std::string wif = readFile(keyFile_);
  std::string damaged = root_ + "/damaged.wif";
  // The added line feed alone makes the key fail its checksum.
  std::ofstream(damaged) << wif << "\n";
  // A braced list is evaluated from left to right, so the runs follow each other and index 2 is
  // the first one with the damaged file.
  std::vector<Outcome> runs = {run({"address", "-key", keyFile_}), run({"sign", "-key", keyFile_}, "m"),
                           run({"address", "-key", damaged}), run({"sign", "-key", damaged}, "m"), run({"help"})};
  EXPECT_EQ(runs[2].status, 1);
  EXPECT_NE(runs[2].err.find("error loading key from " + fenwox::base::quote(damaged) + ": Checksum test failed"), std::string::npos) << runs[2].err;
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(wif), std::string::npos);
    EXPECT_EQ(r.err.find(wif), std::string::npos);
  }
  // The tool must leave a damaged key file as it found it.
  EXPECT_EQ(readFile(damaged), wif + "\n");
}

}  // namespace
