#include "client/cmd/fenwox-client/webtemplate/value.h"

#include <fmt/format.h>

namespace fenwox::client::cmd::fenwox_client::webtemplate {

namespace {

void appendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a line in older script parsers.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendJson(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isInt()) {
    fmt::format_to(std::back_inserter(out), "{}", v.asInt());
  } else if (v.isString()) {
    appendJsonString(out, v.asString());
  } else if (v.isList()) {
    out.push_back('[');
    bool first = true;
    for (const Value& e : v.asList()) {
      if (!first) out.push_back(',');
      first = false;
      appendJson(out, e);
    }
    out.push_back(']');
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.asMap()) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonString(out, k);
      out.push_back(':');
      appendJson(out, e);
    }
    out.push_back('}');
  }
}

}  // namespace

const char* Value::kindName() const {
  if (isNull()) return "nil";
  if (isBool()) return "bool";
  if (isInt()) return "int";
  if (isString()) return "string";
  if (isList()) return "list";
  return "map";
}

bool Value::truth() const {
  if (isNull()) return false;
  if (isBool()) return asBool();
  if (isInt()) return asInt() != 0;
  if (isString()) return !asString().empty();
  if (isList()) return !asList().empty();
  return !asMap().empty();
}

std::string Value::toText() const {
  if (isNull()) return {};
  if (isBool()) return asBool() ? "true" : "false";
  if (isInt()) return fmt::format("{}", asInt());
  if (isString()) return asString();
  return toJson();
}

std::string Value::toJson() const {
  std::string out;
  appendJson(out, *this);
  return out;
}

// Different kinds are never equal, so 1 differs from "1" and 0 from false. Lists and maps are held
// by shared pointer; comparing the variants directly would compare addresses, so their contents
// are compared instead.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.isList()) return a.asList() == b.asList();
  if (a.isMap()) return a.asMap() == b.asMap();
  return a.v_ == b.v_;
}

}  // namespace fenwox::client::cmd::fenwox_client::webtemplate
