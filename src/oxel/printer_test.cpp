/*
 * Checks the line feed that writerPrinter adds and the kibibyte figures of UsageInfo::String.
 */
#include "oxel/printer.h"

#include <gtest/gtest.h>

#include "oxel/usage_info.h"

namespace fenwox::oxel {
namespace {

TEST(WriterPrinterTest, OneLinePerCall) {
  base::StringWriter w;
  writerPrinter p(w);
  // The writer's text accumulates, so each expectation repeats the output of the calls before it.
  p.Printf("a");
  EXPECT_EQ(w.text, "a\n");
  p.Printf("a\n");
  EXPECT_EQ(w.text, "a\na\n");
  p.Printf("{} and {}", 1, "two");
  EXPECT_EQ(w.text, "a\na\n1 and two\n");
  // A line feed inside a value does not count as the format's own.
  p.Printf("{}", "x\n");
  EXPECT_EQ(w.text, "a\na\n1 and two\nx\n\n");
  p.Printf("two\nlines");
  EXPECT_EQ(w.text, "a\na\n1 and two\nx\n\ntwo\nlines\n");
}

TEST(UsageInfoTest, StringRoundsUpToKibibytes) {
  struct Case {
    UsageInfo u;
    std::string text;
  };
  // Each count rounds up on its own: 1025 used bytes give 2 kb, 1023 locked bytes give 1 kb, and
  // 1610612736 is exactly 1572864 kb.
  const Case cases[] = {
      {{1, 1024, 0}, "1 of 1 kb used with 0 kb locked"},
      {{1025, 4096, 1024}, "2 of 4 kb used with 1 kb locked"},
      {{0, 0, 0}, "0 of 0 kb used with 0 kb locked"},
      {{1610612736, 1610612736, 1023}, "1572864 of 1572864 kb used with 1 kb locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.String(), c.text);
}

}  // namespace
}  // namespace fenwox::oxel
