#include "client/cmd/fenwox-client/web/stored_file_headers.h"

#include "net/message/media_type.h"

namespace fenwox::client::cmd::fenwox_client::web {

bool shownInline(std::string_view contentType) {
  auto type = net::message::ParseMediaType(contentType);
  if (!type) return false;
  const std::string& t = type->type;  // lower case
  if (t == "text/plain") return true;
  // An SVG image is a document with scripts of its own.
  if (t.starts_with("image/")) return t != "image/svg+xml";
  return t.starts_with("audio/") || t.starts_with("video/");
}

void setStoredFileHeaders(net::Header& header, std::string_view contentType) {
  header.set("Content-Type", contentType);
  header.set("X-Content-Type-Options", "nosniff");
  header.set("Content-Security-Policy", "sandbox");
  if (!shownInline(contentType)) header.set("Content-Disposition", "attachment");
}

}  // namespace fenwox::client::cmd::fenwox_client::web
