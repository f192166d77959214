// How the stores keep records in rows, shared by the SQLite and the
// PostgreSQL store so that both read and write them alike: store ids, times
// as query columns, records kept as their JSON, and the refusal of an id
// that names no record. Pure functions; thread-safe.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace fenwox::market {

// Nanoseconds since 1970 (the query columns; holds the years 1678 to 2261).
inline int64_t unixNanos(const base::Time& t) { return t.instant.seconds * 1000000000 + t.instant.nanos; }

// A store id is a positive decimal number; anything else names no record.
inline std::optional<int64_t> parseId(std::string_view id) {
  if (id.empty() || id.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || p != id.data() + id.size() || v <= 0 || id[0] == '0') return std::nullopt;
  return v;
}

// A record from its stored JSON.
template <typename T>
base::Result<T> decodeRecord(std::string_view json) {
  T out;
  if (auto r = out.UnmarshalJSON(json); !r) return base::fail(base::wrap("stored record unreadable: {}", r.error()));
  return out;
}

// The refusal of an id that names no record: "No such bid: 7".
inline base::Error noSuchRecord(std::string_view noun, std::string_view id) {
  return base::errorf("No such {}: {}", noun, id);
}

}  // namespace fenwox::market
