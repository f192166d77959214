// HtmlContext: where in an HTML document the output has got to, so that an
// inserted value can be escaped for exactly that place.
//
// The renderer feeds every piece of literal template text through `feed`,
// which runs a small HTML tokenizer (text, tags, attribute names and values,
// comments, script and style bodies with a JavaScript string/comment lexer,
// title/textarea text), and asks `escape` for the safe form of each inserted
// value:
//   - HTML text and quoted attribute values: entity escaping of & < > " '
//     and NUL (base::htmlEscape)
//   - unquoted attribute values: also blanks, "=" and "`"
//   - URLs in href/src/action/...: a value that starts the URL may not bring a
//     scheme other than http, https or mailto ("#unsafe" instead); in the
//     query it is query-escaped, elsewhere percent-normalised
//   - script bodies and on* attributes: JSON outside string literals, string
//     escapes with \uXXXX inside them
//   - style bodies and style attributes: only harmless characters, else "unsafe"
//   - HTML comments: dropped
// An inserted value never changes the tokenizer's state in a way the literal
// text did not foresee, which is what makes the escaping contextual rather
// than a guess. One instance per rendering; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "webtemplate/value.h"

namespace fenwox::webtemplate {

class HtmlContext {
 public:
  // Advances over literal template text.
  void feed(std::string_view literal);
  // The escaped form of `v` at the current position; advances over it.
  std::string escape(const Value& v);

  // The current state's name, for tests and error texts ("text", "attr", ...).
  std::string describe() const;

 private:
  enum class State {
    Text, LtSeen, TagName, EndTag, Bang, BangDash, Decl, Comment,
    InTag, AttrName, AfterAttrName, BeforeValue, AttrValue,
    ScriptBody, StyleBody, RcData,
  };
  enum class AttrKind { Normal, Url, Js, Css };
  enum class Js { Expr, DoubleQuoted, SingleQuoted, BackQuoted, LineComment, BlockComment };

  void step(char c);
  void enterBody();
  void startAttrName(char c);
  void jsStep(char c);
  bool matchEndTag(char c, std::string_view tag);
  std::string escapeJs(const Value& v) const;

  State state_ = State::Text;
  std::string tag_;       // the lower-case name of the open tag
  std::string attr_;      // the lower-case name of the attribute being read
  AttrKind kind_ = AttrKind::Normal;
  char quote_ = 0;        // the attribute value's quote, 0 when unquoted
  bool urlStart_ = true;  // nothing of the URL has been written yet
  bool urlQuery_ = false; // the URL has reached its query or fragment
  Js js_ = Js::Expr;
  bool jsEscaped_ = false;  // the previous character in a JS string was a backslash
  char jsPrev_ = 0;
  int dashes_ = 0;          // consecutive "-" inside a comment
  size_t endMatch_ = 0;     // characters of "</tag" matched in a raw text body
};

}  // namespace fenwox::webtemplate
