/*
 * Keeps the latest counts a transfer has reported and turns an activity's report into one line of
 * progress text. The two recorders overwrite the stored counts under the lock; fill copies them
 * into the caller's report under the same lock and then has progressText word the result.
 * progressText reads nothing but the report, and picks the received wording before the sent
 * wording before the plain size. The byte fields of a buy are not recorded here, so the caller has
 * to set them before it calls fill.
 */
#include "client/engine/activity_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace fenwox::client {

// Takes running totals, not increments: a later call replaces the earlier one. Both counts change
// under one lock, so fill cannot pair a new total with an old held count.
void ActivityProgress::recordChunks(int64_t total, int64_t held) {
  std::lock_guard lock(mutex_);
  chunksTotal_ = total;
  chunksHeld_ = held;
}

void ActivityProgress::recordReceived(const ReceiveProgress& progress) {
  std::lock_guard lock(mutex_);
  received_ = progress;
}

void ActivityProgress::fill(ActivityState& s) const {
  {
    std::lock_guard lock(mutex_);
    // A receive report takes precedence: once recordReceived has run, its chunk counts go into the
    // report and those of recordChunks are no longer read, as received_ is never reset.
    if (received_) {
      s.ReceiveReported = true;
      s.BytesReceived = received_->bytesReceived;
      s.BytesExpected = received_->bytesExpected;
      s.ChunksTotal = received_->chunksTotal;
      s.ChunksReceived = received_->chunksReceived;
      s.ChunksHeld = received_->chunksHeld;
    } else {
      s.ChunksTotal = chunksTotal_;
      s.ChunksHeld = chunksHeld_;
    }
  }
  // Runs after the block above because the wording depends on the counts just copied, and outside
  // the lock because it reads nothing but s.
  s.Progress = progressText(s);
}

std::string groupedCount(int64_t n) {
  // Negating the smallest int64_t would overflow. -(n + 1) fits, and adding 1ull carries on in
  // unsigned: for the minimum, 9223372036854775807 + 1 gives 9223372036854775808.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ull : static_cast<unsigned long long>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from it to the end are a multiple of three: in
    // "5986", i = 1 leaves 3, which gives "5,986". The i > 0 test keeps "999" from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string sizeText(int64_t n) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // The unit is chosen from the exact value, before rounding, so 1048575 still reads "1024.0 KiB".
  // Negative sizes end up here too, as plain bytes.
  if (n < 1024) return fmt::format("{} B", n);
  if (n < kMiB) return fmt::format("{:.1f} KiB", n / kKiB);
  if (n < kGiB) return fmt::format("{:.1f} MiB", n / kMiB);
  return fmt::format("{:.2f} GiB", n / kGiB);
}

namespace {

// "4,100 of 5,986 chunks held by the seller", "none of 5,986 chunks ...".
std::string heldByTheSeller(int64_t held, int64_t total) {
  return fmt::format("{} of {} chunks held by the seller", held > 0 ? groupedCount(held) : "none",
                     groupedCount(total));
}

std::string sentText(const ActivityState& s) {
  const int64_t toTransfer = s.BytesToTransfer;
  // Capped so that the text cannot claim more sent than there was to send; at the cap the "x of y"
  // form gives way to "x sent".
  const int64_t done = std::min(s.BytesTransferred, toTransfer);
  if (s.ChunksTotal > 0) {
    if (toTransfer <= 0) return fmt::format("nothing sent: all {} chunks held by the seller", groupedCount(s.ChunksTotal));
    std::string sent = done < toTransfer ? fmt::format("{} of {} sent", sizeText(done), sizeText(toTransfer))
                                         : fmt::format("{} sent", sizeText(done));
    return sent + ", " + heldByTheSeller(s.ChunksHeld, s.ChunksTotal);
  }
  if (toTransfer <= 0) return fmt::format("nothing sent: all of the work ({}) held by the seller", sizeText(s.BytesTotal));
  std::string sent = done < toTransfer ? fmt::format("{} of {} sent", sizeText(done), sizeText(toTransfer))
                                       : fmt::format("{} sent", sizeText(done));
  // Without chunk counts the held part is worked out from bytes: a work of 4096 with 1024 to
  // transfer gives 3072, "3.0 KiB held by the seller".
  if (s.BytesTotal > toTransfer) {
    sent += fmt::format(" (work {}, {} held by the seller)", sizeText(s.BytesTotal), sizeText(s.BytesTotal - toTransfer));
  }
  return sent;
}

std::string receivedText(const ActivityState& s) {
  if (s.ChunksTotal > 0) {
    // Needed: the chunks it did not hold, as far as the rebuild has seen.
    const int64_t needed = std::max<int64_t>(0, s.ChunksTotal - s.ChunksHeld);
    // With 5,986 chunks and 4,100 held, needed is 1,886. It shrinks as more chunks are found held,
    // and the max keeps it from going below zero.
    std::string text = fmt::format("{} of {} chunks received ({})", groupedCount(s.ChunksReceived),
                                   groupedCount(needed), sizeText(s.BytesReceived));
    if (s.ChunksHeld > 0) {
      text += fmt::format(", {} of {} held already", groupedCount(s.ChunksHeld), groupedCount(s.ChunksTotal));
    }
    return text;
  }
  if (s.BytesExpected > 0) return fmt::format("{} of {} received", sizeText(s.BytesReceived), sizeText(s.BytesExpected));
  return fmt::format("{} received", sizeText(s.BytesReceived));
}

}  // namespace

std::string progressText(const ActivityState& s) {
  if (s.ReceiveReported) return receivedText(s);
  // A reported transfer with neither a size nor chunks falls through to the empty text; sentText
  // would call it "nothing sent" with a size of 0 B.
  if (s.TransferReported && (s.BytesTotal > 0 || s.ChunksTotal > 0)) return sentText(s);
  return s.BytesTotal > 0 ? sizeText(s.BytesTotal) : "";
}

}  // namespace fenwox::client
