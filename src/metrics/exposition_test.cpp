/*
 * Checks the text format from both sides: what the formatter writes, compared character by
 * character, and what the scrape helpers sampleValue and sampleNumber read back from it. The first
 * tests take escaping, names and values one at a time through tables of cases. The later ones
 * build whole families, so that order, suffixes and label placement are checked together.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "metrics/scrape.h"

namespace fenwox::metrics {
namespace {

// Each row gives one input and its two escaped forms. They differ only in the row with double
// quotes, which are escaped in a label value and left alone in a HELP text.
TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},  // a backslash before an n stays two characters
      {"tab\tand ünïcode", "tab\tand ünïcode", "tab\tand ünïcode"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
  }
}

// Metric and label names differ over the colon: "ns:sub:metric" is a good metric name, while "a:b"
// is a bad label name. The empty string is bad for both, which also covers the check made before
// the first character is read.
TEST(ExpositionTest, NamesFollowTheFormat) {
  for (const char* good : {"fenwox_trades_started_total", "a", "_x", "ns:sub:metric", "A1_b2"}) {
    EXPECT_TRUE(validMetricName(good)) << good;
  }
  for (const char* bad : {"", "1abc", "with-dash", "with space", "ümlaut", "a{b}"}) {
    EXPECT_FALSE(validMetricName(bad)) << bad;
  }
  for (const char* good : {"type", "mode", "_x", "a_1"}) EXPECT_TRUE(validLabelName(good)) << good;
  for (const char* bad : {"", "__reserved", "1a", "a:b", "a-b"}) EXPECT_FALSE(validLabelName(bad)) << bad;
}

// Families and samples come out in the order given, each family with its
// HELP and TYPE lines first; labels in their order; a family without
// samples keeps its two lines.
TEST(ExpositionTest, WritesFamiliesInOrderWithTypes) {
  // z_total stands before a_bytes so that any sorting by name would show. Bare integers such as 3
  // become the int64_t alternative of Value. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it comes out intact only if integers are never converted to double on the way.
  std::vector<Family> families = {
      {"z_total", "Last in name, first in order.", MetricType::counter,
       {{{{"type", "buy"}, {"mode", "remote"}}, 3}, {{{"type", "sell"}, {"mode", "local"}}, 0}}},
      {"a_bytes", "A gauge\nwith a \\ in its help.", MetricType::gauge, {{{}, -5}, {{{"port", "in\"t"}}, 9007199254740993}}},
      {"empty_total", "No samples yet.", MetricType::counter, {}},
  };
  EXPECT_EQ(formatExposition(families),
            "# HELP z_total Last in name, first in order.\n"
            "# TYPE z_total counter\n"
            "z_total{type=\"buy\",mode=\"remote\"} 3\n"
            "z_total{type=\"sell\",mode=\"local\"} 0\n"
            "# HELP a_bytes A gauge\\nwith a \\\\ in its help.\n"
            "# TYPE a_bytes gauge\n"
            "a_bytes -5\n"
            "a_bytes{port=\"in\\\"t\"} 9007199254740993\n"
            "# HELP empty_total No samples yet.\n"
            "# TYPE empty_total counter\n");
  // No families give an empty text, without even a line feed.
  EXPECT_EQ(formatExposition({}), "");
}

// The expected texts pin both alternatives of Value: 3.0 loses its fraction and is written "3",
// like an integer, while 1e-05 keeps its exponent.
TEST(ExpositionTest, ValuesAreWrittenAsTheyReadBack) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {int64_t{0}, "0"},          {int64_t{-7}, "-7"},      {int64_t{9007199254740993}, "9007199254740993"},
      {0.25, "0.25"},             {3.0, "3"},               {1e-05, "1e-05"},
      {1234.5678, "1234.5678"},   {-0.0, "-0"},             {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},    {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatValue(c.v), c.text);
    // Index 1 is the double alternative. NaN is left out because it compares unequal even to
    // itself, so the read-back check could not pass. For -0.0 that check cannot see the sign,
    // since -0.0 equals 0.0; the text comparison above covers it.
    if (c.v.index() == 1 && !std::isnan(std::get<double>(c.v))) {
      EXPECT_EQ(std::strtod(c.text, nullptr), std::get<double>(c.v)) << c.text;
    }
  }
}

// A histogram's samples carry their suffix after the family's name.
TEST(ExpositionTest, HistogramSamplesTakeTheirSuffix) {
  // The bucket values are already cumulative, as the formatter does no adding: one value up to 0.5
  // and two in total, so "+Inf" and "_count" both say 2.
  std::vector<Family> families = {{"d_seconds", "Durations.", MetricType::histogram,
                                   {{{{"type", "buy"}, {"le", "0.5"}}, int64_t{1}, "_bucket"},
                                    {{{"type", "buy"}, {"le", "+Inf"}}, int64_t{2}, "_bucket"},
                                    {{{"type", "buy"}}, 2.75, "_sum"},
                                    {{{"type", "buy"}}, int64_t{2}, "_count"}}}};
  EXPECT_EQ(formatExposition(families),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{type=\"buy\",le=\"0.5\"} 1\n"
            "d_seconds_bucket{type=\"buy\",le=\"+Inf\"} 2\n"
            "d_seconds_sum{type=\"buy\"} 2.75\n"
            "d_seconds_count{type=\"buy\"} 2\n");
  // The series is looked up by its full written name, suffix and labels included. sampleNumber
  // takes integers as well as reals, so "_count" reads as 2.0.
  std::string text = formatExposition(families);
  EXPECT_EQ(sampleNumber(text, "d_seconds_sum{type=\"buy\"}"), 2.75);
  EXPECT_EQ(sampleValue(text, "d_seconds_sum{type=\"buy\"}"), std::nullopt);  // not an integer
  EXPECT_EQ(sampleNumber(text, "d_seconds_count{type=\"buy\"}"), 2.0);
}

// What the formatter writes reads back: the exact series only.
TEST(ExpositionTest, SampleValueReadsBackOneSeries) {
  // The names are chosen to overlap: "plain" begins "plainer", and "b" begins "b_total". A lookup
  // that matched only a prefix would return the wrong series.
  std::string text = formatExposition({{"b_total", "B.", MetricType::counter,
                                        {{{{"mode", "plain"}}, 10}, {{{"mode", "plainer"}}, 20}}},
                                       {"b", "Prefix of another.", MetricType::gauge, {{{}, -3}}}});
  EXPECT_EQ(sampleValue(text, "b_total{mode=\"plain\"}"), 10);
  EXPECT_EQ(sampleValue(text, "b_total{mode=\"plainer\"}"), 20);
  EXPECT_EQ(sampleValue(text, "b"), -3);
  // The family has only labelled samples, so its bare name matches no series.
  EXPECT_EQ(sampleValue(text, "b_total"), std::nullopt);
  EXPECT_EQ(sampleValue(text, "# HELP b_total"), std::nullopt);  // "B." is no number
  // sampleValue takes whole integers only: it must not stop at the "1" of "1e3" and return that.
  EXPECT_EQ(sampleValue("x 1e3\n", "x"), std::nullopt);
}

}  // namespace
}  // namespace fenwox::metrics
