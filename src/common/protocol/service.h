// The process-wide market service settings and its HTTP client.
//
// The service URL (always ending in "/") and the User-Agent are set once
// during start-up, before the first request, and only read afterwards; the
// setters and getters are nevertheless guarded by a lock, so a stray late
// read is never a data race. The service client is created on first use and
// lives for the whole process; it is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "net/client.h"

namespace fenwox::common::protocol {

// The initial User-Agent; start-up replaces it with "FenwoxClient/" + version.
inline constexpr std::string_view defaultUserAgent = "FenwoxClient/0.0.1";

std::string serviceURL();
// Sets the base URL; a missing final "/" is added.
void setServiceURL(std::string url);

std::string userAgent();
void setUserAgent(std::string agent);

// The service client: direct connections with a 10 s connect time-out and a
// 10 s response-header time-out, no redirects, 15 minutes overall.
net::Client& serviceClient();

}  // namespace fenwox::common::protocol
