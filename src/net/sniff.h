// Content-type sniffing: the media type of a body from its first bytes, by
// the algorithm the common HTTP servers use (the WHATWG MIME sniffing
// standard's table for HTML, XML, PDF, PostScript, byte-order marks, images,
// audio and video, fonts, archives, WebAssembly; then text or binary).
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::net {

// At most this many leading bytes are looked at.
inline constexpr size_t sniffLen = 512;

// Always answers a type: "application/octet-stream" when nothing else fits.
std::string detectContentType(std::string_view data);

}  // namespace fenwox::net
