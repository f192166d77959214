/*
 * Validates permutations and builds the shifted inverse that an inverse shuffler's ring runs over;
 * Inverse checks its input first because the values serve as indices.
 */
#include "oxel/remotesync/shuffle/permutation.h"

#include "base/fault.h"

namespace fenwox::oxel::remotesync::shuffle {

Permutation Inverse(const Permutation& p) {
  if (auto c = CheckPermutation(p); !c) base::fault("inverse of an invalid permutation: {}", c.error().message());
  const auto n = static_cast<int64_t>(p.size());
  Permutation r(p.size());
  // Adding n keeps the shift from going negative at i = 0: {2, 0, 3, 1} gives r[2] = 3 and, in
  // full, {0, 2, 3, 1}.
  for (int64_t i = 0; i < n; ++i) r[static_cast<size_t>(p[static_cast<size_t>(i)])] = (i + n - 1) % n;
  return r;
}

base::Result<void> CheckPermutation(const Permutation& p) {
  if (p.empty()) return base::fail(base::Error::make("empty permutation"));
  const auto n = static_cast<int64_t>(p.size());
  std::vector<bool> seen(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    int64_t v = p[i];
    if (v < 0 || v >= n) return base::fail(base::errorf("permutation value {} at index {} outside 0..{}", v, i, n - 1));
    // With n values in range, no repeat also means no gap.
    if (seen[static_cast<size_t>(v)]) return base::fail(base::errorf("permutation value {} repeated at index {}", v, i));
    seen[static_cast<size_t>(v)] = true;
  }
  return base::ok();
}

}  // namespace fenwox::oxel::remotesync::shuffle
