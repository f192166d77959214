// HTTP dates: the IMF-fixdate text of the Date and Last-Modified fields
// ("Mon, 02 Jan 2006 15:04:05 GMT"), written the same whatever the process's
// locale, and read in that form or the two obsolete ones clients may still
// send. Pure functions, apart from the current date's per-thread cache;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::net {

// The HTTP date of seconds since the epoch.
std::string formatHTTPDate(int64_t unixSeconds);
// Parses an HTTP date in the IMF-fixdate, RFC 850 or asctime form; seconds since the epoch.
base::Result<int64_t> parseHTTPDate(std::string_view text);
// The HTTP date of now, formatted once per second per thread (the server
// writes it into every answer).
const std::string& currentHTTPDate();

}  // namespace fenwox::net
