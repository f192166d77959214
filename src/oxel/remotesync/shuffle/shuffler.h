// The stream shuffler: a streaming permutation over a small ring buffer.
//
// `Shuffler<T>` is the ring: n slots (n = the permutation's length), one step
// per `Put`. A value put at step t comes out at the first step T >= t with
// T mod n = perm[t mod n]; a slot not written yet yields nothing.
//
// `StreamShuffler<T>` feeds every emitted value to a consumer. The forward
// kind passes its placeholder where the ring yields nothing (so m puts and
// `End` give m + n - 1 calls); the inverse kind runs over `Inverse(perm)`,
// drops nothing and placeholders, and so restores the order of putting with
// a lag of n - 1 steps when fed the forward kind's output. `WithFunc` makes a
// stream shuffler that continues from the same ring with another consumer:
// ending one with a releasing consumer hands every value still held in the
// ring to it exactly once (how callers release references on every way out).
//
// Values are `std::optional<T>` (nullopt is "nothing"); T may be move-only
// (then nothing is the only placeholder), values are moved through the ring, and an emitted slot is cleared at once,
// so no value is emitted twice. Each step is constant time and allocates
// nothing. Not thread-safe: one task uses a ring and the stream shufflers
// sharing it at a time. The permutation must be a permutation of 0..n-1
// (CheckPermutation). A ring keeps its own copy of the permutation (n
// numbers, once per transfer), so no caller has to keep its list alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fault.h"
#include "oxel/remotesync/shuffle/permutation.h"

namespace fenwox::oxel::remotesync::shuffle {

template <typename T>
class Shuffler {
 public:
  using Value = std::optional<T>;

  // A ring over its own copy of the permutation.
  explicit Shuffler(Permutation perm) : perm_(std::move(perm)), buffer_(perm_.size()) { check(); }
  Shuffler(const Shuffler&) = delete;
  Shuffler& operator=(const Shuffler&) = delete;

  // One step: stores x in slot perm[idx] and returns what slot idx held.
  Value Put(Value x) {
    size_t i = idx_;
    idx_ = i + 1 == buffer_.size() ? 0 : i + 1;
    buffer_[static_cast<size_t>(perm_[i])] = std::move(x);
    return std::exchange(buffer_[i], std::nullopt);
  }
  // A fresh ring over the inverse permutation.
  std::unique_ptr<Shuffler> Inverse() const { return std::make_unique<Shuffler>(shuffle::Inverse(perm_)); }
  size_t Length() const { return buffer_.size(); }

 private:
  // A bad permutation would make Put write outside the ring: refused once,
  // at construction (records from peers are validated before they get here).
  void check() const {
    if (auto c = CheckPermutation(perm_); !c) base::fault("shuffler over an invalid permutation: {}", c.error().message());
  }
  Permutation perm_;
  std::vector<Value> buffer_;
  size_t idx_ = 0;
};

template <typename T>
class StreamShuffler {
 public:
  using Value = std::optional<T>;
  // Receives each emitted value; its error ends the step with that error.
  using ConsumeFunc = std::function<base::Result<void>(Value)>;

  // One step; the emitted value goes to the consumer, whose error is returned.
  base::Result<void> Put(Value x) { return apply(ring_->Put(std::move(x))); }
  // n - 1 steps that put nothing; stops at and returns the first error.
  base::Result<void> End() {
    for (size_t k = 1; k < ring_->Length(); ++k) {
      if (auto r = apply(ring_->Put(std::nullopt)); !r) return r;
    }
    return base::ok();
  }
  // A stream shuffler over the same ring and kind, feeding `consume`.
  StreamShuffler WithFunc(ConsumeFunc consume) const {
    return StreamShuffler(Make(), ring_, inverse_, copyPlaceholder(), std::move(consume));
  }

  // Only the factories below make stream shufflers.
  struct Make {
    explicit Make() = default;
  };
  StreamShuffler(Make, std::shared_ptr<Shuffler<T>> ring, bool inverse, Value placeholder, ConsumeFunc consume)
      : ring_(std::move(ring)), inverse_(inverse), placeholder_(std::move(placeholder)), consume_(std::move(consume)) {}

 private:
  Value copyPlaceholder() const {
    if constexpr (std::is_copy_constructible_v<T>) {
      return placeholder_;
    } else {
      return Value();  // move-only values have no placeholder
    }
  }

  base::Result<void> apply(Value v) {
    if (!inverse_) {
      if (!v) return consume_(copyPlaceholder());
      return consume_(std::move(v));
    }
    if (!v || (placeholder_ && *v == *placeholder_)) return base::ok();
    return consume_(std::move(v));
  }

  std::shared_ptr<Shuffler<T>> ring_;
  bool inverse_;
  Value placeholder_;
  ConsumeFunc consume_;
};

// A forward stream shuffler that passes nothing (nullopt) at empty positions.
template <typename T>
StreamShuffler<T> NewStreamShuffler(std::span<const int64_t> perm, typename StreamShuffler<T>::ConsumeFunc consume) {
  return StreamShuffler<T>(typename StreamShuffler<T>::Make(),
                           std::make_shared<Shuffler<T>>(Permutation(perm.begin(), perm.end())), false, std::nullopt,
                           std::move(consume));
}

// A forward stream shuffler that passes `placeholder` at empty positions.
template <typename T>
  requires std::is_copy_constructible_v<T>
StreamShuffler<T> NewStreamShuffler(std::span<const int64_t> perm, const T& placeholder,
                                    typename StreamShuffler<T>::ConsumeFunc consume) {
  return StreamShuffler<T>(typename StreamShuffler<T>::Make(),
                           std::make_shared<Shuffler<T>>(Permutation(perm.begin(), perm.end())), false,
                           std::optional<T>(placeholder), std::move(consume));
}

// An inverse stream shuffler (a ring over Inverse(perm)) that drops nothing.
template <typename T>
StreamShuffler<T> NewInverseStreamShuffler(std::span<const int64_t> perm,
                                           typename StreamShuffler<T>::ConsumeFunc consume) {
  return StreamShuffler<T>(typename StreamShuffler<T>::Make(),
                           std::make_shared<Shuffler<T>>(Inverse(Permutation(perm.begin(), perm.end()))), true,
                           std::nullopt, std::move(consume));
}

// An inverse stream shuffler that also drops values equal to `placeholder`.
template <typename T>
  requires std::is_copy_constructible_v<T>
StreamShuffler<T> NewInverseStreamShuffler(std::span<const int64_t> perm, const T& placeholder,
                                           typename StreamShuffler<T>::ConsumeFunc consume) {
  return StreamShuffler<T>(typename StreamShuffler<T>::Make(),
                           std::make_shared<Shuffler<T>>(Inverse(Permutation(perm.begin(), perm.end()))), true,
                           std::optional<T>(placeholder), std::move(consume));
}

}  // namespace fenwox::oxel::remotesync::shuffle
