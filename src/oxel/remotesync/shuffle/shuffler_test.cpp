/*
 * Checks the stream shuffler through short fixed cases and seeded random ones. Values go in with
 * Put, the consumer callback receives them in transmission order with gaps between, and End pushes
 * out what the ring still holds. An inverse shuffler built from the same permutation takes that
 * output and gives back the input without the gaps. For n slots and m values the forward side
 * calls the consumer m + n - 1 times, and much of the arithmetic below rests on that count. Later
 * tests cover consumers that fail midway and the handover of leftovers through WithFunc.
 */
#include "oxel/remotesync/shuffle/shuffler.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwox::oxel::remotesync::shuffle {
namespace {

using Strings = std::vector<std::string>;
const std::string kPlaceholder = "_";

// Runs a forward shuffler over `perm`, putting `values` and ending it.
Strings forward(const Permutation& perm, const Strings& values) {
  Strings out;
  // Gaps arrive as kPlaceholder here, so the optional can be dereferenced without a check.
  // Shufflers built without a placeholder pass an empty optional instead, and their consumers must
  // test it first.
  auto s = NewStreamShuffler<std::string>(perm, kPlaceholder, [&](std::optional<std::string> v) {
    out.push_back(*v);
    return base::ok();
  });
  for (const auto& v : values) EXPECT_TRUE(s.Put(v));
  EXPECT_TRUE(s.End());
  return out;
}

Strings inverse(const Permutation& perm, const Strings& values) {
  Strings out;
  auto s = NewInverseStreamShuffler<std::string>(perm, kPlaceholder, [&](std::optional<std::string> v) {
    out.push_back(*v);
    return base::ok();
  });
  for (const auto& v : values) EXPECT_TRUE(s.Put(v));
  EXPECT_TRUE(s.End());
  return out;
}

// The plain inverse of {2, 1, 0} is {2, 1, 0} itself; the expected {1, 0, 2} is that list rotated
// one place to the left. In the same way {1, 0} becomes {0, 1}, and a single entry has nowhere to
// move.
TEST(PermutationTest, InverseIsShiftedBack) {
  EXPECT_EQ(Inverse({2, 1, 0}), (Permutation{1, 0, 2}));
  EXPECT_EQ(Inverse({1, 0}), (Permutation{0, 1}));
  EXPECT_EQ(Inverse({0}), (Permutation{0}));
}

TEST(PermutationTest, CheckNamesTheFirstFault) {
  struct Case {
    Permutation p;
    std::string err;
  } cases[] = {
      {{}, "empty permutation"},
      {{0, 3, 1}, "permutation value 3 at index 1 outside 0..2"},
      {{-1}, "permutation value -1 at index 0 outside 0..0"},
      {{1, 0, 1}, "permutation value 1 repeated at index 2"},
  };
  for (const auto& c : cases) {
    auto r = CheckPermutation(c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(CheckPermutation({0}));
  EXPECT_TRUE(CheckPermutation({2, 0, 1}));
}

// With {2, 1, 0}, A goes to slot 2 and leaves at step 2, B leaves at step 1, C at step 3 and D at
// step 5. Steps 0 and 4 have nothing to send and show the placeholder. With no input at all, End
// still emits n - 1 placeholders, three for n = 4.
TEST(StreamShufflerTest, ForwardOrders) {
  EXPECT_EQ(forward({1, 0}, {"A", "B"}), (Strings{"_", "A", "B"}));
  EXPECT_EQ(forward({2, 1, 0}, {"A", "B", "C", "D"}), (Strings{"_", "B", "A", "C", "_", "D"}));
  EXPECT_EQ(forward({2, 0, 1}, {"A", "B", "C", "D"}), (Strings{"_", "_", "A", "B", "C", "D"}));
  EXPECT_EQ(forward({0}, {"A", "B"}), (Strings{"A", "B"}));
  EXPECT_EQ(forward({0, 1, 2, 3}, {}), (Strings{"_", "_", "_"}));
}

TEST(StreamShufflerTest, InverseRestoresOrderAndDropsPlaceholders) {
  EXPECT_EQ(inverse({2, 1, 0}, {"_", "B", "A", "C", "_", "D"}), (Strings{"A", "B", "C", "D"}));
  EXPECT_EQ(inverse({0, 1, 2, 3}, {}), Strings{});
}

// For random permutations of the sizes a transfer uses and random lengths:
// the forward output puts value t at its emission step, and the inverse
// restores the input at step t + n - 1.
TEST(StreamShufflerTest, RandomRoundTrips) {
  std::mt19937 rng(7);
  for (size_t n : {1, 2, 3, 17, 256}) {
    for (int round = 0; round < 20; ++round) {
      Permutation perm(n);
      std::iota(perm.begin(), perm.end(), 0);
      std::shuffle(perm.begin(), perm.end(), rng);
      // Lengths from 0 to 599 include streams shorter than the ring and streams that end in the
      // middle of a permutation cycle.
      size_t m = rng() % 600;
      Strings values;
      for (size_t t = 0; t < m; ++t) values.push_back(std::to_string(t));
      Strings shuffled = forward(perm, values);
      ASSERT_EQ(shuffled.size(), m + n - 1);
      for (size_t t = 0; t < m; ++t) {
        auto ni = static_cast<int64_t>(n);
        auto ti = static_cast<int64_t>(t);
        // The value waits until the step count modulo n reaches its slot. The remainder of a
        // negative number is negative in C++, hence the added ni and the second modulo: for {2, 1,
        // 0} and t = 3, (2 - 3) % 3 is -1, which becomes 2, so the step is 5.
        int64_t step = ti + (((perm[t % n] - ti) % ni) + ni) % ni;
        ASSERT_EQ(shuffled[static_cast<size_t>(step)], values[t]) << "n " << n << " t " << t;
      }
      size_t placeholders = std::count(shuffled.begin(), shuffled.end(), kPlaceholder);
      EXPECT_EQ(placeholders, n - 1);

      Strings lagged;
      size_t step = 0;
      // The counter goes up only after each Put, so inside the callback it is the index of the
      // input being put. A value handed out by End would meet step = m + n - 1 and fail the check,
      // so the inverse must have finished before End.
      auto inv = NewInverseStreamShuffler<std::string>(perm, kPlaceholder, [&](std::optional<std::string> v) {
        EXPECT_EQ(step, std::stoul(*v) + n - 1);
        lagged.push_back(*v);
        return base::ok();
      });
      for (const auto& v : shuffled) {
        ASSERT_TRUE(inv.Put(v));
        ++step;
      }
      ASSERT_TRUE(inv.End());
      EXPECT_EQ(lagged, values);
    }
  }
}

// Move-only values with a live count: a failing consumer, then ending a
// WithFunc copy with a releasing consumer, hands every value still in the
// ring over exactly once and none twice.
TEST(StreamShufflerTest, WithFuncReleasesWhatIsLeftExactlyOnce) {
  struct Counted {
    explicit Counted(int v, int& live) : value(v), live_(&live) { ++*live_; }
    // The moved-from object gives up its counter pointer, so one value lowers the live count once
    // however often it is moved.
    Counted(Counted&& o) noexcept : value(o.value), live_(std::exchange(o.live_, nullptr)) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (live_) --*live_;
    }
    int value;
    int* live_;
  };
  const base::Error stop = base::Error::make("stop");
  std::mt19937 rng(11);
  for (size_t n : {1, 2, 5, 256}) {
    for (int failAt : {0, 1, 3, 40, 300}) {
      Permutation perm(n);
      std::iota(perm.begin(), perm.end(), 0);
      std::shuffle(perm.begin(), perm.end(), rng);
      int live = 0;
      std::vector<int> seen;
      int calls = 0;
      // The value passed to the failing call belongs to the callback's parameter and dies there.
      // It appears in neither seen nor released, which is why the lists are checked for duplicates
      // and the live count for completeness.
      auto s = NewStreamShuffler<std::unique_ptr<Counted>>(perm, [&](auto v) -> base::Result<void> {
        if (calls++ == failAt) return base::fail(stop);
        if (v) seen.push_back((*v)->value);
        return base::ok();
      });
      base::Result<void> r;
      for (int t = 0; t < 200 && r; ++t) r = s.Put(std::make_unique<Counted>(t, live));
      if (r) r = s.End();
      std::vector<int> released;
      auto releaser = s.WithFunc([&](auto v) {
        if (v) released.push_back((*v)->value);
        return base::ok();
      });
      EXPECT_TRUE(releaser.End());
      EXPECT_TRUE(releaser.End());  // nothing more after the first end
      // Both shufflers are still in scope here, so a zero count means the values really left the
      // ring and are not waiting for a destructor.
      EXPECT_EQ(live, 0);
      std::vector<int> all = seen;
      all.insert(all.end(), released.begin(), released.end());
      std::sort(all.begin(), all.end());
      EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a value emitted twice";
      // A full run makes 200 + n - 1 consumer calls, counted from 0. With failAt 300, n = 5 makes
      // 204 calls and never fails, while n = 256 makes 455 and fails during End.
      if (failAt >= 200 + static_cast<int>(n) - 1) {
        EXPECT_TRUE(r);
      } else {
        EXPECT_FALSE(r);
        EXPECT_TRUE(r.error().is(stop));
      }
    }
  }
}

TEST(StreamShufflerTest, InvalidPermutationIsAFault) {
  auto consume = [](std::optional<std::string>) { return base::ok(); };
  // An empty list, a value too large, a repeated value and a negative one are each refused when
  // the shuffler is built, before any value is put.
  for (const Permutation& p : {Permutation{}, Permutation{0, 2}, Permutation{1, 1}, Permutation{-1}}) {
    EXPECT_THROW((void)NewStreamShuffler<std::string>(p, consume), base::Fault);
    EXPECT_THROW((void)NewInverseStreamShuffler<std::string>(p, consume), base::Fault);
  }
}

TEST(StreamShufflerTest, ConsumerErrorStopsEndAtOnce) {
  const base::Error stop = base::Error::make("stop");
  int calls = 0;
  // Put makes the first call, with a placeholder; End makes the second and then the third, which
  // fails. The count staying at 3 shows that End does not go on to the last step.
  auto s = NewStreamShuffler<std::string>(Permutation{3, 2, 1, 0}, kPlaceholder, [&](auto) -> base::Result<void> {
    ++calls;
    return calls == 3 ? base::fail(stop) : base::ok();
  });
  ASSERT_TRUE(s.Put("A"));
  auto r = s.End();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(stop));
  EXPECT_EQ(calls, 3);
  Strings rest;
  ASSERT_TRUE(s.WithFunc([&](auto v) {
                rest.push_back(*v);
                return base::ok();
              }).End());
  // "A" (put at step 0, slot 3) was emitted at step 3, which the failing end
  // never reached: the releasing end hands it over once, beside placeholders.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "A"), 1);
}

}  // namespace
}  // namespace fenwox::oxel::remotesync::shuffle
