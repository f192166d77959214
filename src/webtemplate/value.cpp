/*
 * Renders a Value as JSON or plain text, judges its truth and compares two Values, testing the
 * kinds in turn. One recursive helper appends all JSON to a single string, and toText falls back
 * on it for collections. A new kind needs its own test ahead of the final map or collection case.
 */
#include "webtemplate/value.h"

#include <fmt/format.h>

#include "common/json/writer.h"

namespace fenwox::webtemplate {

namespace {

void appendJson(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isInt()) {
    fmt::format_to(std::back_inserter(out), "{}", v.asInt());
  } else if (v.isString()) {
    common::json::appendString(out, v.asString());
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
    // Map iterates in key order, so equal maps give the same text.
    for (const auto& [k, e] : v.asMap()) {
      if (!first) out.push_back(',');
      first = false;
      common::json::appendString(out, k);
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

// Text counts by length alone: "0" and "false" are true.
bool Value::truth() const {
  if (isNull()) return false;
  if (isBool()) return asBool();
  if (isInt()) return asInt() != 0;
  if (isString()) return !asString().empty();
  if (isList()) return !asList().empty();
  return !asMap().empty();
}

// Only a top-level text stays bare: "a" gives a, but a list holding it gives ["a"].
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

bool operator==(const Value& a, const Value& b) {
  // Past this check b has a's kind, which asList and asMap need to not throw.
  if (a.v_.index() != b.v_.index()) return false;
  // Comparing v_ would compare shared pointers, so equal lists built separately would differ.
  if (a.isList()) return a.asList() == b.asList();
  if (a.isMap()) return a.asMap() == b.asMap();
  return a.v_ == b.v_;
}

}  // namespace fenwox::webtemplate
