/*
 * Pins down the accepted option forms, the exact error messages and the layout of the usage text.
 * Tests of ordinary parsing build a fresh `Fixture`, which registers three options and captures
 * printed text in `out`, then run a command line and compare the variables, the leftover arguments
 * and the output. The number and boolean parsers are also called directly. The exit path runs in a
 * child process, because it ends the process that takes it.
 */
#include "base/flags.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fault.h"

namespace fenwox::base {
namespace {

// A flag set with one option of each type, output captured.
struct Fixture {
  FlagSet flags{"prog", ErrorHandling::ContinueOnError};
  StringWriter out;
  // Starts as the opposite of the registered default, so a test can tell that registration wrote
  // the variable.
  bool verbose = true;
  int64_t port = 0;
  std::string addr;
  Fixture() {
    flags.setOutput(&out);
    flags.boolVar(&verbose, "verbose", false, "Talk more");
    flags.intVar(&port, "port", 8081, "Port to listen on");
    flags.stringVar(&addr, "addr", "auto", "Address to use");
  }
  Result<void> parse(std::vector<std::string> args) { return flags.parse(args); }
};

TEST(FlagsTest, RegistrationSetsDefaults) {
  Fixture f;
  EXPECT_FALSE(f.verbose);
  EXPECT_EQ(f.port, 8081);
  EXPECT_EQ(f.addr, "auto");
  EXPECT_FALSE(f.flags.parsed());
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    int64_t port;
    std::string addr;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, 8081, "auto", {}},
      {{"-port", "9"}, false, 9, "auto", {}},
      {{"-port=9"}, false, 9, "auto", {}},
      {{"--port", "9"}, false, 9, "auto", {}},
      {{"--port=9"}, false, 9, "auto", {}},
      {{"-verbose"}, true, 8081, "auto", {}},
      {{"-verbose=true"}, true, 8081, "auto", {}},
      {{"-verbose=false"}, false, 8081, "auto", {}},
      {{"--verbose=T"}, true, 8081, "auto", {}},
      {{"-verbose=0"}, false, 8081, "auto", {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-verbose", "false", "-port", "1"}, true, 8081, "auto", {"false", "-port", "1"}},
      {{"-addr", "::1", "-port", "-1"}, false, -1, "::1", {}},
      {{"-addr="}, false, 8081, "", {}},
      {{"-addr=a=b"}, false, 8081, "a=b", {}},
      {{"-addr", "-port"}, false, 8081, "-port", {}},
      // The last occurrence wins.
      {{"-port", "1", "-port", "2"}, false, 2, "auto", {}},
      // Parsing stops at the first argument that is not an option.
      {{"-port", "3", "x", "-port", "4"}, false, 3, "auto", {"x", "-port", "4"}},
      {{"-", "-port", "4"}, false, 8081, "auto", {"-", "-port", "4"}},
      {{"--", "-port", "4"}, false, 8081, "auto", {"-port", "4"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_TRUE(f.parse(c.args)) << shown;
    EXPECT_EQ(f.verbose, c.verbose) << shown;
    EXPECT_EQ(f.port, c.port) << shown;
    EXPECT_EQ(f.addr, c.addr) << shown;
    EXPECT_EQ(f.flags.args(), c.rest) << shown;
    EXPECT_TRUE(f.out.text.empty()) << shown;
    EXPECT_TRUE(f.flags.parsed());
  }
}

TEST(FlagsTest, IntegerSyntax) {
  struct Case {
    std::string text;
    int64_t value;
    std::string error;  // empty: valid
  };
  // The limits differ by sign: 9223372036854775808 is too large, yet with a minus it is the
  // smallest valid value. `08` fails because a leading 0 selects octal, and `0x_ff` passes because
  // an underscore may follow the prefix.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"x", 0, "parse error"},
      {"+", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseFlagInt(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(FlagsTest, BooleanSyntax) {
  // A failed result compares unequal to either boolean, so this checks success and value at once.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseFlagBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseFlagBool(t), false) << t;
  // The spellings are matched whole and in exact case, so `tRUE` and a leading blank are both
  // refused.
  for (const char* t : {"", "yes", "tRUE", "2", " true"}) {
    auto r = parseFlagBool(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

// Compared in full with both error and help output, so a change to the fixture's options or help
// texts must be made here as well.
constexpr std::string_view kUsage =
    "Usage of prog:\n"
    "  -addr string\n"
    "    \tAddress to use (default \"auto\")\n"
    "  -port int\n"
    "    \tPort to listen on (default 8081)\n"
    "  -verbose\n"
    "    \tTalk more\n";

TEST(FlagsTest, ErrorsPrintProblemThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // Options are reported with a single hyphen however they were typed, and without the value:
  // `--nope=1` gives `-nope`. Syntax errors are the exception and repeat the argument unchanged.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port=x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-port=\t"}, "invalid value \"\\t\" for flag -port: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.parse(c.args);
    ASSERT_FALSE(r) << c.problem;
    EXPECT_EQ(r.error().message(), c.problem);
    EXPECT_EQ(f.out.text, c.problem + "\n" + std::string(kUsage));
  }
}

// Parsing does not roll back: `-port 7` has been stored and marked by the time `-bad` fails.
// `addr` holds its default but is not marked, which sets the two states apart.
TEST(FlagsTest, OptionsBeforeAnErrorStaySet) {
  Fixture f;
  ASSERT_FALSE(f.parse({"-port", "7", "-bad"}));
  EXPECT_EQ(f.port, 7);
  EXPECT_TRUE(f.flags.isSet("port"));
  EXPECT_FALSE(f.flags.isSet("addr"));
}

TEST(FlagsTest, HelpPrintsUsageOnly) {
  // `-help=1` counts too, since the value is split off before the name is looked up.
  for (const char* h : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Fixture f;
    // The arguments around the help request show where parsing stops: the port becomes 1, and the
    // later 2 is not read.
    auto r = f.parse({"-port=1", h, "-port=2"});
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().is(ErrHelp)) << h;
    EXPECT_EQ(f.out.text, kUsage) << h;
    EXPECT_EQ(f.port, 1);
  }
}

// The option map is searched before the built-in help names are considered, so a registered `h`
// simply sets its variable.
TEST(FlagsTest, RegisteredHelpIsAnOrdinaryOption) {
  FlagSet flags("prog", ErrorHandling::ContinueOnError);
  bool help = false;
  flags.boolVar(&help, "h", false, "Show help");
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
}

// `-x` has no type and makes a line of four characters, so its help follows a tab. `-n` is as
// short, but the added type pushes its help to the next line. The names come out sorted although
// they are registered in another order.
TEST(FlagsTest, UsageLayout) {
  FlagSet flags("prog", ErrorHandling::ContinueOnError);
  bool b1 = false, b2 = false;
  int64_t i0 = 0, i1 = 0;
  std::string s0, s1;
  flags.boolVar(&b1, "x", false, "One-letter boolean");
  flags.boolVar(&b2, "on", true, "Defaults to true");
  flags.intVar(&i0, "zero", 0, "Zero default is not shown");
  flags.intVar(&i1, "n", -1, "Two\nlines");
  flags.stringVar(&s0, "empty", "", "Empty default is not shown");
  flags.stringVar(&s1, "file", "a \"b\"\n", "Read from `path`");
  EXPECT_EQ(flags.usageText(),
            "Usage of prog:\n"
            "  -empty string\n"
            "    \tEmpty default is not shown\n"
            "  -file path\n"
            "    \tRead from path (default \"a \\\"b\\\"\\n\")\n"
            "  -n int\n"
            "    \tTwo\n"
            "    \tlines (default -1)\n"
            "  -on\n"
            "    \tDefaults to true (default true)\n"
            "  -x\tOne-letter boolean\n"
            "  -zero int\n"
            "    \tZero default is not shown\n");
}

// `set` takes the same number syntax as the command line, so `0x10` stores 16. A bad value yields
// the parser's bare text, without the prefix that `parse` adds.
TEST(FlagsTest, SetByName) {
  Fixture f;
  ASSERT_TRUE(f.flags.set("port", "0x10"));
  EXPECT_EQ(f.port, 16);
  EXPECT_TRUE(f.flags.isSet("port"));
  auto bad = f.flags.set("port", "z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse error");
  auto missing = f.flags.set("nope", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such flag -nope");
}

TEST(FlagsTest, RedefinitionIsAFault) {
  Fixture f;
  int64_t other = 0;
  // The name alone decides: a different variable and default do not make it a new option.
  EXPECT_THROW(f.flags.intVar(&other, "port", 1, "again"), Fault);
}

TEST(FlagsDeathTest, ExitOnErrorEndsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first element names its type so that the list's element type can be deduced; the bare
  // braces after it give none.
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-h"}, {"-n=x"}}) {
    // No output is set, so the usage text goes to standard error, where the death test matches it
    // as a regular expression; hence the escaped parentheses. The pattern may match anywhere in
    // the output, so it fits `-h`, which prints the usage alone, as well as the two errors that
    // print a problem first.
    EXPECT_EXIT(
        {
          FlagSet flags("prog", ErrorHandling::ExitOnError);
          int64_t n = 0;
          flags.intVar(&n, "n", 1, "A number");
          (void)flags.parse(args);
        },
        ::testing::ExitedWithCode(2), "Usage of prog:\n  -n int\n    \tA number \\(default 1\\)\n");
  }
}

}  // namespace
}  // namespace fenwox::base
