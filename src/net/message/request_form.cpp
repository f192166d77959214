#include "net/message/request_form.h"

#include "net/message/media_type.h"
#include "net/message/multipart_reader.h"

namespace fenwox::net::message {

base::Result<base::Values> ReadURLEncoded(base::Reader& body, size_t limit) {
  auto text = base::readAtMost(body, limit + 1);
  if (!text) return base::fail(text.error());
  if (text->size() > limit) return base::fail(ErrFormTooLarge);
  return base::ParseQuery(*text);
}

base::Result<base::Values> ParseRequestQuery(const Request& req) { return base::ParseQuery(req.rawQuery); }

namespace {

// The non-file fields of a multipart body; their values together stay within `limit`.
base::Result<base::Values> readMultipartFields(const Request& req, size_t limit) {
  auto reader = NewRequestMultipartReader(req, /*allowMixed=*/false);
  if (!reader) return base::fail(reader.error());
  base::Values v;
  size_t used = 0;
  while (true) {
    auto part = (*reader)->NextPart();
    if (!part) {
      if (part.error().is(base::ErrEOF)) return v;
      return base::fail(part.error());
    }
    Part& p = **part;
    if (p.FormName().empty() || !p.FileName().empty()) continue;  // files are not form values
    auto value = base::readAtMost(p, limit - used + 1);
    if (!value) return base::fail(value.error());
    used += value->size();
    if (used > limit) return base::fail(ErrFormTooLarge);
    v.Add(p.FormName(), *value);
  }
}

}  // namespace

base::Result<base::Values> ParseRequestForm(Request& req, const FormLimits& limits) {
  base::Values values;
  if (req.method == "POST" && req.body) {
    auto ct = ParseMediaType(req.header.get("Content-Type"));
    if (ct && ct->type == "application/x-www-form-urlencoded") {
      auto body = ReadURLEncoded(*req.body, limits.maxBodyBytes);
      if (!body) return base::fail(body.error());
      values = std::move(*body);
    } else if (ct && ct->type == "multipart/form-data") {
      auto body = readMultipartFields(req, limits.maxBodyBytes);
      if (!body) return base::fail(body.error());
      values = std::move(*body);
    }
  }
  auto query = ParseRequestQuery(req);
  if (!query) return base::fail(query.error());
  values.Merge(*query);
  return values;
}

}  // namespace fenwox::net::message
