// Helpers for decoding records from JSON documents.
//
// Documents are parsed with Boost.JSON; these helpers give every record
// decoder the same input rules: a member is found by its field name without
// regard to ASCII case (when a document repeats a name, the last one counts),
// unknown members are ignored, a missing member leaves the field as it was,
// and JSON null leaves a plain field (text, number, boolean, time) as it was
// and clears an optional one. A value of the wrong JSON type is the error
// "json: cannot unmarshal <kind> into field <Record.Field> of type <type>".
//
// Decoders work on a copy of the target and store it only on success, so a
// failed decoding leaves the target unchanged.
// Thread-safety: free functions without shared state.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/time.h"

namespace fenwox::common::json {

// A parsed JSON document: its value tree, and what `rawText` needs to know
// of its text. The values live in the document's own memory, as long as a
// copy of the document does (so a value copied out must not outlive it).
// Copies share one immutable tree and may be read from any thread.
class Document {
 public:
  const boost::json::value& value() const;
  operator const boost::json::value&() const { return value(); }  // NOLINT: a document is read as its value

  struct Parsed;  // the tree and its memory, in decode.cpp

 private:
  friend base::Result<Document> parse(std::string_view text);
  explicit Document(std::shared_ptr<const Parsed> parsed);
  std::shared_ptr<const Parsed> parsed_;
};

// Parses one JSON document (surrounding white space allowed). Syntax errors
// read "json: <reason>".
base::Result<Document> parse(std::string_view text);

// The member of `obj` whose key equals `name` ignoring ASCII case (the last
// such member), or nullptr.
const boost::json::value* findField(const boost::json::object& obj, std::string_view name);

// "string", "number", "bool", "array", "object" or "null": the kind of a JSON
// value as it appears in type errors.
std::string_view kindName(const boost::json::value& v);

// The type error for `v` found where `field` (e.g. "Bid.Price") of `type` belongs.
base::Error typeError(const boost::json::value& v, std::string_view field, std::string_view type);

// The raw bytes a value stands for, for decoders that look at raw JSON: a
// string of a document from `parse` gives the bytes between its quotes as
// the document has them, escapes and all, in double quotes; a string made
// otherwise (or a copy) gives its content in double quotes; other values
// give their serialised text.
std::string rawText(const boost::json::value& v);

// Decoders of the plain field types. `field` names the field for errors.
base::Result<void> decodeValue(const boost::json::value& v, std::string& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, bool& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, base::Time& out, std::string_view field);
// Integers must be whole JSON numbers within the range of the target type.
base::Result<void> decodeInteger(const boost::json::value& v, int64_t min, int64_t max, int64_t& out, std::string_view field,
                           std::string_view type);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
base::Result<void> decodeValue(const boost::json::value& v, T& out, std::string_view field) {
  static_assert(sizeof(T) <= sizeof(int64_t) && std::is_signed_v<T>, "signed integers up to 64 bits");
  int64_t n = out;
  auto r = decodeInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n, field,
                         sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64");
  if (!r) return r;
  out = static_cast<T>(n);
  return base::ok();
}

// Enumerations sent as JSON numbers decode through their underlying type.
template <typename E>
  requires std::is_enum_v<E>
base::Result<void> decodeNumberEnum(const boost::json::value& v, E& out, std::string_view field) {
  auto n = static_cast<std::underlying_type_t<E>>(out);
  auto r = decodeValue(v, n, field);
  if (!r) return r;
  out = static_cast<E>(n);
  return base::ok();
}

// Optional fields: null clears, anything else decodes a value (starting from
// the present value, or a default one).
template <typename T>
base::Result<void> decodeValue(const boost::json::value& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return base::ok();
  }
  T value = out ? *out : T{};
  auto r = decodeValue(v, value, field);
  if (!r) return r;
  out = std::move(value);
  return base::ok();
}

// Decodes member `name` of `obj` into `out` when present; `record` names the
// record for errors ("Bid" gives "Bid.Price").
template <typename T>
base::Result<void> decodeField(const boost::json::object& obj, std::string_view record, std::string_view name, T& out) {
  const boost::json::value* v = findField(obj, name);
  if (v == nullptr) return base::ok();
  std::string field;
  field.reserve(record.size() + 1 + name.size());
  field.append(record).append(".").append(name);
  return decodeValue(*v, out, field);
}

// Decodes the members of one record in turn and keeps the first error; after
// an error the remaining members are skipped.
//   json::Fields f(obj, "Bid");
//   f.decode("Type", b.Type).decode("Price", b.Price);
//   if (!f.ok()) return base::fail(f.error());
class Fields {
 public:
  Fields(const boost::json::object& obj, std::string_view record) : obj_(obj), record_(record) {}

  template <typename T>
  Fields& decode(std::string_view name, T& out) {
    if (!error_) {
      auto r = decodeField(obj_, record_, name, out);
      if (!r) error_ = r.error();
    }
    return *this;
  }
  bool ok() const { return !error_; }
  const base::Error& error() const { return error_; }

 private:
  const boost::json::object& obj_;
  std::string_view record_;
  base::Error error_;
};

// The object a record decodes from: nullptr with no error for JSON null (the
// record stays as it was), the type error for other non-objects.
base::Result<const boost::json::object*> recordObject(const boost::json::value& v, std::string_view record);

}  // namespace fenwox::common::json
