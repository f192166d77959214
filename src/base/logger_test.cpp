/*
 * Captures what loggers write and compares it with the timestamp cut off, since the clock makes
 * that part unpredictable. The cases cover context paths, spacing between printed values and lines
 * from four tasks at once.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <regex>

#include "base/task.h"
#include "testing/log_capture.h"

namespace fenwox::base {
namespace {

using fenwox::testing::LogCapture;

// Drops the "yyyy/mm/dd hh:mm:ss " prefix after checking its shape.
std::string withoutTimestamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The stamp is 20 characters long: 10 for the date, a blank, 8 for the time and a blank.
  return line.substr(20);
}

TEST(Logger, ContextPathsAndLineEnds) {
  LogCapture log;
  Logger root = log.logger();
  struct Case {
    Logger logger;
    std::string message;
    std::string want;
  } cases[] = {
      {root, "plain", "plain\n"},
      {root.New("A").Newf("B {}", 1), "msg", "[A/B 1] msg\n"},
      {root.New("Buy #", 3).New("request missing chunks"), "x", "[Buy #3/request missing chunks] x\n"},
      {root.New(""), "no brackets", "no brackets\n"},
      {root.New("A").New(""), "slash", "[A/] slash\n"},
      {root, "already ended\n", "already ended\n"},
  };
  for (const auto& c : cases) {
    c.logger.Print(c.message);
    EXPECT_EQ(withoutTimestamp(log.drain()), c.want);
  }
}

TEST(Logger, PrintSemantics) {
  LogCapture log;
  Logger root = log.logger();
  root.Print("Buy #", 7);  // a text and a number: no blank
  EXPECT_EQ(withoutTimestamp(log.drain()), "Buy #7\n");
  root.Print(1, 2, "x", 3);  // blanks only between two non-texts
  EXPECT_EQ(withoutTimestamp(log.drain()), "1 2x3\n");
  root.Println("count", 5);  // exactly one line feed
  EXPECT_EQ(withoutTimestamp(log.drain()), "count 5\n");
  root.Printf("{} of {}", 1, "two");
  EXPECT_EQ(withoutTimestamp(log.drain()), "1 of two\n");
  EXPECT_EQ(root.New("A").New(1, 2).context(), "A/1 2");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  LogCapture log;
  Logger root = log.logger();
  std::vector<Task> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(spawn("logger", [root, t] {
      Logger l = root.Newf("T{}", t);
      for (int i = 0; i < 50; ++i) l.Print(std::string(100, static_cast<char>('a' + t)));
    }));
  }
  std::string all;
  for (auto& t : tasks) {
    t.join();
    // The pieces are joined before splitting, so a line cut between two drains is whole again.
    all += log.drain();
  }
  all += log.drain();
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  // The backreference demands 99 more copies of the captured letter, 100 in all.
  static const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[T(\d)\] ([a-d])\2{99}$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // Ties the letter to the context number: T2 must carry c, since both differences are 2.
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0');
    ++count;
  }
  // Four tasks print 50 lines each; without the count a lost line would go unnoticed.
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace fenwox::base
