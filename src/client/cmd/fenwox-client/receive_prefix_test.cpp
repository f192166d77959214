/*
 * Checks the prefix text for IPv6, IPv4 and host names, and that the second function takes its
 * port from the process settings.
 */
#include "client/cmd/fenwox-client/receive_prefix.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/cmd/fenwox-client/settings.h"

namespace fenwox::client::cmd::fenwox_client {
namespace {

TEST(ReceivePrefixTest, BracketsOnlyForIPv6) {
  struct Case {
    const char* address;
    int64_t port;
    const char* prefix;
  };
  const Case cases[] = {
      {"::1", 8082, "http://[::1]:8082/"},
      {"2001:db8::7", 443, "http://[2001:db8::7]:443/"},
      {"192.0.2.10", 8082, "http://192.0.2.10:8082/"},
      {"node.example.org", 1, "http://node.example.org:1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(receiveManagerPrefixFor(c.address, c.port), c.prefix) << c.address;
}

TEST(ReceivePrefixTest, UsesTheExternalPortSetting) {
  // The settings are shared by the whole process, so the copy is put back at the end. EXPECT does
  // not stop the test, so a mismatch still reaches the restore.
  Settings saved = settings();
  mutableSettings().extport = 8082;
  EXPECT_EQ(getReceiveManagerPrefix("::1"), "http://[::1]:8082/");
  EXPECT_EQ(getReceiveManagerPrefix("10.1.2.3"), "http://10.1.2.3:8082/");
  mutableSettings() = saved;
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client
