#include "client/cmd/fenwox-client/settings.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace fenwox::client::cmd::fenwox_client {
namespace {

TEST(SettingsTest, DefaultsInTableOrder) {
  base::FlagSet flags("fenwox-client", base::ErrorHandling::ContinueOnError);
  Settings s;
  // No parse call follows: registration alone must fill in the defaults.
  registerFlags(flags, s);
  EXPECT_EQ(s.extaddr, "auto");
  EXPECT_EQ(s.extport, -1);
  EXPECT_EQ(s.intport, 8081);
  EXPECT_EQ(s.intiface, "127.0.0.1");
  EXPECT_EQ(s.resourcedir, "auto");
  EXPECT_EQ(s.fenwoxurl, "http://127.0.0.1:8090/");
  EXPECT_FALSE(s.logOxel);
  EXPECT_EQ(s.numUnmatchedBids, 1);
  EXPECT_EQ(s.numTransmittingBids, 4);
  EXPECT_EQ(s.trustedAccount, DefaultTrustedAccount);
}

TEST(SettingsTest, ProcessSettingsStartWithTheDefaults) {
  Settings d = defaultSettings();
  EXPECT_EQ(d.intport, 8081);
  EXPECT_EQ(d.extport, -1);
  EXPECT_EQ(d.fenwoxurl, DefaultFenwoxURL);
  // Derived values have no option behind them, so they stay empty until start-up sets them.
  EXPECT_EQ(d.marketBaseURL, "");
  // Reads the shared object, so this holds only while no earlier test in the process has left it
  // changed.
  EXPECT_EQ(settings().intiface, "127.0.0.1");
  EXPECT_EQ(settings().numTransmittingBids, 4);
}

TEST(SettingsTest, EveryOptionParses) {
  base::FlagSet flags("fenwox-client", base::ErrorHandling::ContinueOnError);
  Settings s;
  registerFlags(flags, s);
  // Mixes the accepted spellings: one or two dashes, and the value after "=" or as the next
  // argument. The boolean stands alone and must not take the following argument as its value.
  // "rest" is not an option and is left over in args().
  std::vector<std::string> args = {"-extaddr", "example.org", "--extport=8082", "-intport", "9000",
                                   "-intiface=0.0.0.0", "-resourcedir", "/r", "-fenwoxurl", "http://m",
                                   "-log-oxel", "-num-unmatched-bids=2", "-num-transmitting-bids", "8",
                                   "-trusted-account", "1abc", "rest"};
  ASSERT_TRUE(flags.parse(args));
  EXPECT_EQ(s.extaddr, "example.org");
  EXPECT_EQ(s.extport, 8082);
  EXPECT_EQ(s.intport, 9000);
  EXPECT_EQ(s.intiface, "0.0.0.0");
  EXPECT_EQ(s.resourcedir, "/r");
  // Parsing keeps the URL as typed; adding the final "/" is a separate step.
  EXPECT_EQ(s.fenwoxurl, "http://m");
  EXPECT_TRUE(s.logOxel);
  EXPECT_EQ(s.numUnmatchedBids, 2);
  EXPECT_EQ(s.numTransmittingBids, 8);
  EXPECT_EQ(s.trustedAccount, "1abc");
  EXPECT_EQ(flags.args(), std::vector<std::string>{"rest"});
}

TEST(SettingsTest, UsageText) {
  base::FlagSet flags("fenwox-client", base::ErrorHandling::ContinueOnError);
  Settings s;
  registerFlags(flags, s);
  EXPECT_EQ(flags.usageText(),
            "Usage of fenwox-client:\n"
            "  -datadir string\n"
            "    \tFolder that holds the node's key file (empty: .fenwox-client in the user's home)\n"
            "  -extaddr string\n"
            "    \tIP address or name this host can be reached under from the internet (default \"auto\")\n"
            "  -extiface string\n"
            "    \tNetwork interface on which to listen for connections from other hosts (empty: every interface)\n"
            "  -extport int\n"
            "    \tPort that can be reached from the Internet (-1 disables incoming connections) (default -1)\n"
            "  -fenwoxurl string\n"
            "    \tURL to contact the fenwox service at (default \"http://127.0.0.1:8090/\")\n"
            "  -intiface string\n"
            "    \tNetwork interface on which to listen for internal connections (UI and workers) (default "
            "\"127.0.0.1\")\n"
            "  -intport int\n"
            "    \tNetwork port on which to listen for internal connections (UI and workers) (default 8081)\n"
            "  -log-oxel\n"
            "    \tEnable logging for content-addressable file storage\n"
            "  -num-transmitting-bids int\n"
            "    \tMaximum number of transmissions at the same time (default 4)\n"
            "  -num-unmatched-bids int\n"
            "    \tMaximum number of unmatched bids for an article on server (default 1)\n"
            "  -resourcedir string\n"
            "    \tDirectory where the fenwox client loads resources from (default \"auto\")\n"
            "  -trusted-account string\n"
            "    \tAccount to trust when verifying deposit information. (default "
            "\"1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4T\")\n"
            "  -version\n"
            "    \tPrint the program's name and version, then exit\n");
}

TEST(SettingsTest, MarketValues) {
  EXPECT_EQ(marketUserAgent(), "FenwoxClient/0.7.0");
  struct Case {
    const char* in;
    const char* out;
  };
  // A path without a final slash gains one and an existing slash is not doubled.
  for (auto c : {Case{"http://127.0.0.1:8090", "http://127.0.0.1:8090/"}, Case{"http://m/", "http://m/"},
                 Case{"http://m/api", "http://m/api/"}, Case{"", "/"}}) {
    EXPECT_EQ(normaliseMarketURL(c.in), c.out) << c.in;
  }
}

// Base58 decoding for the check below; the product's codec lives elsewhere.
std::string decodeBase58(std::string_view text) {
  constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> num;  // big-endian
  for (char c : text) {
    size_t digit = alphabet.find(c);
    if (digit == std::string_view::npos) return {};
    // For each character the number becomes number * 58 + digit, worked from the last byte to the
    // first. For "21" the digits are 1 and 0, so the bytes go from {1} to {58}.
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      carry += 58u * *it;
      *it = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    // What is left over after the top byte becomes a new leading byte; this also stores the first
    // nonzero digit.
    while (carry > 0) {
      num.insert(num.begin(), static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out;
  // A leading "1" is the digit zero and adds nothing to the number, so each one is written as a
  // zero byte here.
  for (char c : text) {
    if (c != '1') break;
    out.push_back('\0');
  }
  out.append(num.begin(), num.end());
  return out;
}

TEST(SettingsTest, TrustedAccountIsAMainNetAddress) {
  std::string_view address = DefaultTrustedAccount;
  EXPECT_EQ(address.size(), 33u);
  std::string raw = decodeBase58(address);
  // Stops the test on a wrong length, since the index and substr(21) below rely on it: 1 + 20 + 4
  // = 25.
  ASSERT_EQ(raw.size(), 25u);  // version, 20-byte hash, checksum
  EXPECT_EQ(raw[0], '\0');
  unsigned char once[SHA256_DIGEST_LENGTH], twice[SHA256_DIGEST_LENGTH];
  // The checksum is the first four bytes of SHA-256 applied twice to the leading 21 bytes, version
  // and hash.
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), 21, once);
  SHA256(once, sizeof once, twice);
  // The explicit length 4 keeps any zero byte in the digest from ending the string early.
  EXPECT_EQ(raw.substr(21), std::string(reinterpret_cast<const char*>(twice), 4));
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
