// The template functions the UI's template uses beyond the built-ins.
//
// `dict`(key, value, ...) builds a map for passing several values to a
// sub-template; `text`(key) looks a key up in a table of fixed texts and
// shows an unknown key as "¡key!" so that a missing text is visible on the
// page. Their error values are fixed texts. Thread-safe (the table is only read).
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "webtemplate/template.h"

namespace fenwox::webtemplate {

inline const base::Error ErrInvalidDictCall = base::Error::sentinel("invalid dict call");
inline const base::Error ErrDictKeysMustBeStrings = base::Error::sentinel("dict keys must be strings");
inline const base::Error ErrTextArgumentCount = base::Error::sentinel("text() needs exatly one argument");
inline const base::Error ErrTextArgumentType = base::Error::sentinel("text() takes a string as first argument");

base::Result<Value> dict(std::span<const Value> args);

using TextTable = std::map<std::string, std::string, std::less<>>;
// A `text` function over `table`.
Function textFunction(TextTable table);

}  // namespace fenwox::webtemplate
