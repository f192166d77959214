// Formatting helpers for the verbs {fmt} lacks.
//
// `quote` renders a text as a double-quoted literal with backslash escapes,
// the form log lines use for %q and for %#v of a text: printable characters
// (including valid UTF-8 beyond ASCII) stand as they are; \a \b \f \n \r \t \v
// \\ and \" are escaped by name, other control bytes and invalid UTF-8 bytes
// as \xHH, and U+007F..U+009F as \u00HH.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::base {

std::string quote(std::string_view text);

// A byte list as "[49 50]" (decimal bytes separated by blanks), the way the
// market's messages print raw bytes.
std::string byteList(std::string_view bytes);

}  // namespace fenwox::base
