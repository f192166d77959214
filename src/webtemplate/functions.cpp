/*
 * Turns evaluated template arguments into a map or a looked-up text, returning bad arguments as
 * error values that the engine then wraps with the template's position.
 */
#include "webtemplate/functions.h"

#include <memory>

namespace fenwox::webtemplate {

base::Result<Value> dict(std::span<const Value> args) {
  if (args.size() % 2 != 0) return base::fail(ErrInvalidDictCall);
  Map m;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].isString()) return base::fail(ErrDictKeysMustBeStrings);
    // A repeated key keeps its last value: "a" 1 "a" 2 gives a=2.
    m.insert_or_assign(args[i].asString(), args[i + 1]);
  }
  return Value(std::move(m));
}

Function textFunction(TextTable table) {
  // Copies of the returned function share this one table.
  auto shared = std::make_shared<const TextTable>(std::move(table));
  return [shared](std::span<const Value> args) -> base::Result<Value> {
    if (args.size() != 1) return base::fail(ErrTextArgumentCount);
    if (!args[0].isString()) return base::fail(ErrTextArgumentType);
    auto it = shared->find(args[0].asString());
    if (it == shared->end()) return Value("\xC2\xA1" + args[0].asString() + "!");
    return Value(it->second);
  };
}

}  // namespace fenwox::webtemplate
