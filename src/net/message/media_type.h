// Media type values: the text of Content-Type and Content-Disposition fields.
//
// `ParseMediaType` splits "type/subtype; name=value; name="quoted value"" into
// the lower-cased type and its parameters (names lower-cased, quoted values
// unescaped). Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::net::message {

struct MediaType {
  std::string type;                          // lower case, e.g. "multipart/form-data" or "form-data"
  std::map<std::string, std::string> params;  // names in lower case

  // The parameter's value, or the empty text.
  std::string param(std::string_view name) const;
};

// Parses a media type with parameters; fails on a missing type or a malformed
// or repeated parameter.
base::Result<MediaType> ParseMediaType(std::string_view value);

// Writes a parameter value: as it is when it is a token, otherwise as a quoted
// string with backslashes before '"' and '\'.
std::string quoteParamValue(std::string_view value);

}  // namespace fenwox::net::message
