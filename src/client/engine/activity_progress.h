// ActivityProgress: what the transfer of an activity's work reports beyond
// the bytes its trade records, and the progress text the UI shows for it.
//
// A buy's chunked transfer reports the work's chunk count and how many of
// them the seller held (so far: the wish list is walked as it arrives); a
// sell's receiver reports what it has received of the work. `fill` adds
// these to an activity's report and writes its `Progress` text
// (progressText), so that the UI and the local API read one wording.
//
// Thread-safety: records come from the transfer's tasks, reports from any
// task; one leaf lock, never held while anything else is taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "client/engine/activity.h"

namespace fenwox::client {

// What a seller's receiver has received of the work so far.
struct ReceiveProgress {
  int64_t bytesReceived = 0;  // of the work's bytes that came over the wire
  int64_t bytesExpected = 0;  // the work's size; 0 when not known (a whole work's part has no length)
  int64_t chunksTotal = 0;    // the work's chunks; 0 when the work comes whole
  int64_t chunksReceived = 0;
  int64_t chunksHeld = 0;     // found in the store instead, so far

  friend bool operator==(const ReceiveProgress&, const ReceiveProgress&) = default;
};

class ActivityProgress {
 public:
  // A buy's chunked transfer: `total` chunks, `held` of them held by the seller so far.
  void recordChunks(int64_t total, int64_t held);
  // A sell's receiver: what has arrived so far.
  void recordReceived(const ReceiveProgress& progress);
  // Adds what was recorded to `s` and sets s.Progress (progressText).
  void fill(ActivityState& s) const;

 private:
  mutable std::mutex mutex_;
  int64_t chunksTotal_ = 0;                 // guarded by mutex_
  int64_t chunksHeld_ = 0;                  // guarded by mutex_
  std::optional<ReceiveProgress> received_;  // guarded by mutex_
};

// The progress column's text of a report, from its byte and chunk fields:
// for a buy what was sent and what the seller held ("nothing sent: all
// 5,986 chunks held by the seller", "1.2 MiB sent, 4,100 of 5,986 chunks
// held by the seller"), for a sell what it received ("120 of 1,886 chunks
// received (1.2 MiB), 4,100 of 5,986 held already"), otherwise the work's
// size; empty when there is nothing to tell.
std::string progressText(const ActivityState& s);

// A count with thousands separators: "5,986".
std::string groupedCount(int64_t n);
// A size as the UI writes it: "512 B", "1.5 KiB", "1.2 MiB", "2.00 GiB".
std::string sizeText(int64_t bytes);

}  // namespace fenwox::client
