// TemplateSet: the node's small HTML template engine.
//
// A set holds named templates parsed from text. The language:
//   {{.Field.Sub}} {{$}} {{$.Field}}        values (fields of maps; a missing key is nothing)
//   {{"text"}} {{42}} {{true}} {{nil}}       literals
//   {{fn arg (fn2 arg) ...}}                 function calls, parenthesised sub-calls
//   {{if X}}..{{else if Y}}..{{else}}..{{end}}
//   {{range X}}..{{else}}..{{end}}          over a list (dot is the element) or a map (dot is the value)
//   {{define "name"}}..{{end}}              a sub-template
//   {{template "name" X}}                    renders a sub-template with X as its dot
//   {{/* comment */}}  and "{{-" / "-}}" to trim the blanks around an action
// Built-in functions: eq (first argument equal to any other), ne, lt, le, gt,
// ge, and, or, not, len. More are given to the constructor (`dict`, `text`).
//
// Every inserted value is escaped for the HTML context it lands in (see
// HtmlContext); the context is followed through the actual output, so
// branches and sub-templates are escaped for where they are rendered.
//
// Parsing is done once; afterwards a set is only read, and `execute` may run
// from many threads at once. Functions must be thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/stream.h"
#include "webtemplate/value.h"

namespace fenwox::webtemplate {

using Function = std::function<base::Result<Value>(std::span<const Value> args)>;
using FunctionMap = std::map<std::string, Function, std::less<>>;

struct Node;

class TemplateSet {
 public:
  explicit TemplateSet(FunctionMap functions = {});
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // Parses `text` as the template `name`; its {{define}}s join the set.
  // Errors read "template: <name>:<line>: <problem>".
  base::Result<void> parse(std::string_view name, std::string_view text);
  // Reads and parses a file; the template is named after the file's last path element.
  base::Result<void> parseFile(const std::string& path);

  bool has(std::string_view name) const;

  // Renders `name` with `data` as dot. Output goes to `out` in pieces as it is
  // produced; on an error, what was produced before it has been written.
  // A function's error is wrapped as "template: <name>:<line>: error calling <fn>: <error>".
  base::Result<void> execute(base::Writer& out, std::string_view name, const Value& data) const;

 private:
  FunctionMap functions_;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> templates_;
};

}  // namespace fenwox::webtemplate
