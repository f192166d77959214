// Entity escaping for HTML text and quoted attribute values: the one escaper
// behind the server's redirect bodies, the store's dump page and the template
// engine's text context.
//
// & < > " ' become &amp; &lt; &gt; &#34; &#39;, and NUL becomes U+FFFD (the
// character an HTML parser would read for it, so the page says what it will
// show); every other byte stands as it is. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::base {

std::string htmlEscape(std::string_view text);

}  // namespace fenwox::base
