/*
 * Condenses chunk keys into a handprint by inserting them one at a time, and compares two
 * handprints in one pass over their sorted fingers.
 */
#include "client/assist/handprint.h"

#include <utility>

#include "base/hex.h"

namespace fenwox::client::assist {

oxel::SKey unfilledFinger() {
  oxel::SKey k;
  k.bytes.fill(0xFF);
  return k;
}

void Handprint::insert(oxel::SKey k) {
  for (auto& finger : fingers) {
    if (finger < k) continue;
    if (finger == k) return;
    // The displaced key moves on to the next finger and the largest falls off: 2 put into 1, 3, 7,
    // 9 gives 1, 2, 3, 7.
    std::swap(finger, k);
  }
}

bool Handprint::Matches(const Handprint& other, int threshold) const {
  int count = 0;
  size_t i = 0;
  size_t j = 0;
  while (i < fingers.size() && j < other.fingers.size()) {
    const oxel::SKey& a = fingers[i];
    const oxel::SKey& b = other.fingers[j];
    // On equal keys both sides advance, so each shared pair counts once; otherwise only the
    // smaller side does.
    if (a == b) ++count;
    if (a <= b) ++i;
    if (a >= b) ++j;
  }
  return count >= threshold;
}

std::string Handprint::String() const {
  std::string out;
  for (const auto& f : fingers) {
    if (!out.empty()) out.push_back('.');
    out += base::hexEncode(std::span<const unsigned char>(f.bytes.data() + 30, 2));
  }
  return out;
}

Handprint HandprintFromKeys(std::span<const oxel::SKey> keys) {
  Handprint h;
  for (const auto& k : keys) h.insert(k);
  return h;
}

Handprint HandprintFromSyncInfo(const oxel::remotesync::SyncInfo& s) {
  Handprint h;
  for (const auto& c : s.Chunks) h.insert(c.Key);
  return h;
}

}  // namespace fenwox::client::assist
