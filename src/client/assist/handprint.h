// Handprint: four chunk keys that summarise a file, so that a buyer can tell
// which of its sellers received nearly the same work.
//
// The fingers are the four smallest distinct keys seen, in ascending
// byte-wise order; fingers not yet filled hold 32 bytes of 0xFF (and such a
// key is never added). Two handprints match when at least `threshold`
// fingers are shared. A plain value; thread-safe as values are.
#pragma once

#include <array>
#include <span>
#include <string>

#include "oxel/key.h"
#include "oxel/remotesync/sync_info.h"

namespace fenwox::client::assist {

// The key of an unfilled finger: 32 bytes of 0xFF.
oxel::SKey unfilledFinger();

struct Handprint {
  std::array<oxel::SKey, 4> fingers{unfilledFinger(), unfilledFinger(), unfilledFinger(), unfilledFinger()};

  // Adds a key: it takes its place among the four smallest, once.
  void insert(oxel::SKey k);
  // True when at least `threshold` fingers are shared with `other`.
  bool Matches(const Handprint& other, int threshold) const;
  // The last two bytes of each finger as 4 hex digits, joined by "."
  // ("0a1b.2c3d.4e5f.ffff").
  std::string String() const;

  friend bool operator==(const Handprint&, const Handprint&) = default;
};

// The handprint of a chunk list given by its keys, in order.
Handprint HandprintFromKeys(std::span<const oxel::SKey> keys);
// The handprint of a chunk list: every chunk's key inserted in order.
Handprint HandprintFromSyncInfo(const oxel::remotesync::SyncInfo& s);

}  // namespace fenwox::client::assist
