// The form values of an HTTP request: its query and, for POST, its body.
//
// `ParseRequestForm` reads the values of the URL's query and, when the method
// is POST and the body is URL-encoded (application/x-www-form-urlencoded) or
// multipart (multipart/form-data), the values of the body. The body's values
// come first, then the query's, so that for a name given in both the body's
// first value counts. Multipart file parts (those with a file name) are
// skipped, not kept. Bodies of other types are not read.
// Memory is bounded by `FormLimits`. Uses the request from its own task only.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/form_values.h"
#include "base/stream.h"
#include "net/handler.h"

namespace fenwox::net::message {

struct FormLimits {
  size_t maxBodyBytes = 10 << 20;  // URL-encoded body, and multipart field values together
};

// The body of a URL-encoded form was larger than the limit.
inline const base::Error ErrFormTooLarge = base::Error::sentinel("form body too large");

// The query's and the body's values; consumes the body when it is read.
base::Result<base::Values> ParseRequestForm(Request& req, const FormLimits& limits = {});
// The query's values only.
base::Result<base::Values> ParseRequestQuery(const Request& req);
// Reads and parses a URL-encoded body of at most `limit` bytes.
base::Result<base::Values> ReadURLEncoded(base::Reader& body, size_t limit = 10 << 20);

}  // namespace fenwox::net::message
