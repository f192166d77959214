// Value: the data a template works on.
//
// A small dynamic value: nothing, a boolean, an integer, a text, a list or a
// map from texts to values. Lists and maps are shared immutable nodes, so a
// Value is cheap to copy; a value is built once and then only read, which
// makes it safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace fenwox::webtemplate {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<const List>>(v_); }
  bool isMap() const { return std::holds_alternative<std::shared_ptr<const Map>>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& asMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }

  // The name of the kind, for error texts: "nil", "bool", "int", "string", "list", "map".
  const char* kindName() const;
  // false, 0, "", nothing and empty collections are false; all else is true.
  bool truth() const;
  // The plain text form: texts as they are, integers in decimal, booleans as
  // true/false, nothing as the empty text, collections as JSON.
  std::string toText() const;
  // JSON with "<", ">", "&", U+2028 and U+2029 escaped, so that the text is
  // safe inside a script element and inside HTML.
  std::string toJson() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<const List>, std::shared_ptr<const Map>> v_;
};

}  // namespace fenwox::webtemplate
