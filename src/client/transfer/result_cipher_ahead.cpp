#include "client/transfer/result_cipher_ahead.h"

#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "base/scope_guard.h"

namespace fenwox::client {

namespace {

// d ^= k, a word at a time.
void xorInto(char* d, const char* k, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, k + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] ^= k[i];
}

}  // namespace

ResultCipherAhead::ResultCipherAhead(const common::fenwox::Tkey& key) : cipher_(key) {}

ResultCipherAhead::~ResultCipherAhead() {
  filled_.close();
  spare_.close();
  task_.join();
}

void ResultCipherAhead::run() {
  // However the task ends, a waiting apply wakes and learns it.
  base::ScopeGuard end([&] { filled_.close(); });
  for (;;) {
    auto piece = spare_.pop();
    if (!piece) return;
    // OFB on zeros is the key stream itself.
    std::fill(piece->begin(), piece->end(), '\0');
    cipher_.apply(std::span<char>(piece->data(), piece->size()));
    if (!filled_.push(std::move(*piece))) return;
  }
}

void ResultCipherAhead::apply(std::span<char> data) {
  if (!task_.joinable()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), kInlineBytes - inlineDone_));
    cipher_.apply(data.first(n));
    inlineDone_ += n;
    data = data.subspan(n);
    if (data.empty()) return;
    // Large enough to be worth a task: the cipher is its alone from here on.
    for (size_t i = 0; i < kPieces; ++i) (void)spare_.tryPush(std::vector<char>(kPieceBytes));
    task_ = base::spawn("result key stream", [this] { run(); });
  }
  while (!data.empty()) {
    if (used_ == current_.size()) {
      if (!current_.empty()) (void)spare_.tryPush(std::move(current_));
      auto next = filled_.pop();
      if (!next) base::fault("result key stream ended");
      current_ = std::move(*next);
      used_ = 0;
    }
    size_t n = std::min(data.size(), current_.size() - used_);
    xorInto(data.data(), current_.data() + used_, n);
    used_ += n;
    data = data.subspan(n);
  }
}

}  // namespace fenwox::client
