// The wait a request prefers (RFC 7240): "Prefer: wait=N" asks the server to
// take up to N seconds for its answer.
//
// A Prefer field lists comma-separated preferences, each a name (compared
// without regard to case), an optional "=" value (a token or a quoted
// string) and parameters after ";" (ignored here); the field may occur
// several times, its values read in order. Only the first `wait` counts;
// its value must be delta-seconds (digits; a quoted one is taken too), and
// one that is not (missing, negative, with a unit, followed by anything but
// parameters) leaves the request without a preferred wait. Values beyond
// 2^31 seconds are taken as 2^31 (as caches read delta-seconds). Stateless;
// thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "net/header.h"

namespace fenwox::market {

// The wait of the first `wait` preference of `header`'s Prefer fields, or none.
std::optional<std::chrono::seconds> preferredWait(const net::Header& header);

}  // namespace fenwox::market
