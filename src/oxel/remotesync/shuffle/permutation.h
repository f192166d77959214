// Permutation: the order in which the positions of a chunked transfer travel.
//
// A permutation of length n holds each of 0..n-1 exactly once (n >= 1); [0]
// is the trivial one. Plain value type; copy freely.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace fenwox::oxel::remotesync::shuffle {

using Permutation = std::vector<int64_t>;

// The inverse shifted back by one step: r[p[i]] = (i + n - 1) mod n. The shift
// makes an inverse shuffler undo a forward one with a fixed lag of n - 1.
// Another list is the fault "inverse of an invalid permutation: ...".
Permutation Inverse(const Permutation& p);

// Success if `p` is a non-empty permutation of 0..n-1; otherwise an error
// naming the first fault ("empty permutation", "permutation value 7 at index
// 2 outside 0..3", "permutation value 1 repeated at index 3").
base::Result<void> CheckPermutation(const Permutation& p);

}  // namespace fenwox::oxel::remotesync::shuffle
