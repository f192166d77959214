// The process-wide market service settings and its HTTP client.
//
// The service URL (always ending in "/") and the User-Agent are set once
// during start-up, before the first request, and only read afterwards; the
// setters and getters are nevertheless guarded by a lock, so a stray late
// read is never a data race. The service client is created on first use and
// lives for the whole process; it is safe for concurrent use. So is the
// client of held polls, which differs from it only in how long it waits for
// an answer's header.
#pragma once

#include <chrono>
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

// The longest a poll of a bid or a transaction asks the market to hold it
// ("Prefer: wait=25"): short enough for proxies and NAT tables on the way
// to keep an idle connection, long enough that an idle node asks rarely.
inline constexpr std::chrono::seconds heldPollWait{25};
// A held poll goes through serviceClient too, sharing its pooled
// connections, with its wait added to the header time-out for that request
// (ClientRequest::extraHeaderWait): the market answers only when the wait
// is over.

}  // namespace fenwox::common::protocol
