// The header fields of a stored file's download (/file/<key>).
//
// A stored file holds another party's bytes (a result a seller sent, a
// buyer's work) and is served on the UI's own origin, so a browser must
// never treat it as a page of the UI: the answer carries
// "X-Content-Type-Options: nosniff" (no other type is guessed than the one
// sent) and "Content-Security-Policy: sandbox" (shown in a frame or opened,
// it runs no script and has an origin of its own). Only what a browser shows
// without running anything, plain text, raster images, audio and video, is
// shown inline; everything else (HTML, XML, SVG, PDF, archives, unknown
// bytes) also gets "Content-Disposition: attachment", so a browser saves it
// instead. The Content-Type itself is the sniffed one, which programs read.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "net/header.h"

namespace fenwox::client::cmd::fenwox_client::web {

// Whether a browser may show content of `contentType` (a Content-Type
// value, parameters allowed) without running any of it.
bool shownInline(std::string_view contentType);

// Sets Content-Type to `contentType` and the fields above.
void setStoredFileHeaders(net::Header& header, std::string_view contentType);

}  // namespace fenwox::client::cmd::fenwox_client::web
