#include "common/json/decode.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/ascii.h"
#include "base/fault.h"

namespace fenwox::common::json {

namespace bj = boost::json;

base::Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options opts;
  opts.max_depth = 64;  // nesting beyond any record of the market
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return base::fail(base::errorf("json: {}", ec.message()));
  return v;
}

using base::equalFold;

const bj::value* findField(const bj::object& obj, std::string_view name) {
  const bj::value* found = nullptr;
  for (const auto& member : obj) {
    std::string_view key(member.key().data(), member.key().size());
    if (equalFold(key, name)) found = &member.value();
  }
  return found;
}

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

base::Error typeError(const bj::value& v, std::string_view field, std::string_view type) {
  if (field.empty()) return base::errorf("json: cannot unmarshal {} into a value of type {}", kindName(v), type);
  return base::errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), field, type);
}

std::string rawText(const bj::value& v) {
  if (v.is_string()) {
    const bj::string& s = v.get_string();
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s.data(), s.size());
    out.push_back('"');
    return out;
  }
  return bj::serialize(v);
}

base::Result<void> decodeValue(const bj::value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return base::ok();
  if (!v.is_string()) return base::fail(typeError(v, field, "string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return base::ok();
}

base::Result<void> decodeValue(const bj::value& v, bool& out, std::string_view field) {
  if (v.is_null()) return base::ok();
  if (!v.is_bool()) return base::fail(typeError(v, field, "bool"));
  out = v.get_bool();
  return base::ok();
}

base::Result<void> decodeValue(const bj::value& v, base::Time& out, std::string_view field) {
  if (v.is_null()) return base::ok();
  if (!v.is_string()) return base::fail(typeError(v, field, "time"));
  std::string_view text(v.get_string().data(), v.get_string().size());
  auto t = base::parseRFC3339(text);
  if (!t) return base::fail(t.error());
  out = *t;
  return base::ok();
}

base::Result<void> decodeInteger(const bj::value& v, int64_t min, int64_t max, int64_t& out, std::string_view field,
                           std::string_view type) {
  if (v.is_null()) return base::ok();
  int64_t n = 0;
  bool inRange = false;
  if (v.is_int64()) {
    n = v.get_int64();
    inRange = n >= min && n <= max;
  } else if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    inRange = u <= static_cast<uint64_t>(max);
    n = static_cast<int64_t>(u);
  } else if (v.is_double()) {
    // Integers are written without fraction or exponent.
    inRange = false;
  } else {
    return base::fail(typeError(v, field, type));
  }
  if (!inRange) {
    return base::fail(
        base::errorf("json: cannot unmarshal number {} into field {} of type {}", bj::serialize(v), field, type));
  }
  out = n;
  return base::ok();
}

base::Result<const bj::object*> recordObject(const bj::value& v, std::string_view record) {
  if (v.is_null()) return static_cast<const bj::object*>(nullptr);
  if (!v.is_object()) return base::fail(typeError(v, "", record));
  return &v.get_object();
}

}  // namespace fenwox::common::json
