/*
 * Turns template text into syntax trees and renders them as escaped HTML. Parsing cuts the text
 * into literal and action items, builds nodes from them by recursive descent and stores the trees
 * by name once the whole text is accepted. Rendering walks a tree with a current value, the dot,
 * and passes literals and values through one HtmlContext in output order, so each value is escaped
 * for its position. Functions and sub-templates are looked up by name during that walk, not while
 * parsing. Trees and functions are only read then; the context and output buffer belong to a
 * single rendering.
 */
#include "webtemplate/template.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "webtemplate/escape.h"

namespace fenwox::webtemplate {

using base::Error;
using base::fail;
using base::Result;

// ---- syntax tree ----

struct Expr {
  enum class Kind { Field, Literal, Call };
  // A default Expr is thus a literal holding a default Value, which is how nil is represented.
  Kind kind = Kind::Literal;
  bool fromRoot = false;          // Field: "$" rather than "."
  std::vector<std::string> path;  // Field: the keys after the dot
  Value literal;                  // Literal
  std::string fn;                 // Call
  std::vector<Expr> args;         // Call
};

// One struct serves every node kind; the notes beside the fields say which kind uses them. The
// parser fills a node in and hands it on as a pointer to const, so several renderings can walk one
// tree at once.
struct Node {
  enum class Kind { List, Text, Action, If, Range, Call };
  Kind kind = Kind::List;
  // Text nodes leave this and the line unset, since rendering them evaluates nothing that would
  // need a position.
  std::string source;  // the template file the node comes from, for error texts
  int line = 0;
  std::string text;                                         // Text; Call: template name
  Expr expr;                                                // Action, Range; Call: argument
  bool hasExpr = false;                                     // Call
  std::vector<std::shared_ptr<const Node>> children;        // List
  std::vector<std::pair<Expr, std::shared_ptr<const Node>>> branches;  // If
  std::shared_ptr<const Node> body;                         // Range
  std::shared_ptr<const Node> elseBody;                     // If, Range (may be null)
};

namespace {

// ---- lexing ----

struct Token {
  // Dot is a lone "."; Field is ".a.b" with the path {a, b}; Root is "$", whose path is empty when
  // it stands alone.
  enum class Kind { Dot, Field, Root, Ident, String, Number, LParen, RParen };
  Kind kind;
  std::string text;          // Ident, String (decoded), Number
  std::vector<std::string> path;  // Field/Root
};

// A stretch of literal text or one action. Comments and blank actions are dropped by the lexer, so
// an action item has at least one token, and the parser relies on that when it takes the first.
struct Item {
  bool action = false;
  std::string text;           // Text
  std::vector<Token> tokens;  // Action
  int line = 1;
};

Error parseError(std::string_view name, int line, std::string_view what) {
  return base::errorf("template: {}:{}: {}", name, line, what);
}

// The cast is needed because a negative char is undefined input for the cctype functions, and
// bytes above 0x7F are negative where char is signed.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Holds views of the name and the text, so both must outlive it. The items it returns own their
// strings.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view text) : name_(name), s_(text) {}

  Result<std::vector<Item>> run() {
    std::vector<Item> items;
    size_t pos = 0;
    int line = 1;
    bool trimNext = false;
    while (pos < s_.size()) {
      size_t open = s_.find("{{", pos);
      std::string_view lit = s_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // A trim marker is a dash followed by a blank: "{{- 7}}" trims the text before it and yields
      // 7, while "{{-7}}" trims nothing and yields minus seven.
      bool trimBefore = open != std::string_view::npos && open + 2 < s_.size() && s_[open + 2] == '-' &&
                        open + 3 < s_.size() && std::isspace(static_cast<unsigned char>(s_[open + 3]));
      std::string_view kept = lit;
      if (trimNext) kept = ltrim(kept);
      if (trimBefore) kept = rtrim(kept);
      if (!kept.empty()) items.push_back(Item{false, std::string(kept), {}, line});
      // Counted on the untrimmed text, because trimmed newlines still move later positions down.
      line += countLines(lit);
      if (open == std::string_view::npos) break;
      // Two characters for the braces and, with a trim marker, two more for the dash and the blank
      // after it.
      pos = open + 2 + (trimBefore ? 2 : 0);
      Item item{true, {}, {}, line};
      auto end = lexAction(pos, line, item.tokens, trimNext);
      if (!end) return fail(end.error());
      // lexAction advances only its own copy of the line, for its messages, so the action's
      // newlines are counted here from its span.
      line += countLines(s_.substr(pos, *end - pos));
      pos = *end;
      if (!item.tokens.empty()) items.push_back(std::move(item));
    }
    return items;
  }

 private:
  static std::string_view ltrim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    return v;
  }
  static std::string_view rtrim(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  }
  static int countLines(std::string_view v) {
    int n = 0;
    for (char c : v) n += c == '\n';
    return n;
  }

  // Lexes one action starting at `pos` (just after "{{" and a trim marker);
  // returns the position after its "}}".
  Result<size_t> lexAction(size_t pos, int line, std::vector<Token>& out, bool& trimAfter) {
    // Cleared first so that an earlier action's marker has no effect on the text after this one.
    trimAfter = false;
    // A comment is the whole action.
    size_t p = pos;
    while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p]))) ++p;
    if (s_.substr(p, 2) == "/*") {
      size_t close = s_.find("*/", p + 2);
      if (close == std::string_view::npos) return fail(parseError(name_, line, "unclosed comment"));
      size_t q = close + 2;
      while (q < s_.size() && std::isspace(static_cast<unsigned char>(s_[q]))) ++q;
      if (s_.substr(q, 3) == "-}}") {
        trimAfter = true;
        return q + 3;
      }
      if (s_.substr(q, 2) != "}}") return fail(parseError(name_, line, "comment ends before closing delimiter"));
      return q + 2;
    }
    // Each round skips blanks and then takes one token or the end of the action. Strings are taken
    // whole, so "}}" inside quotes doesn't close the action.
    while (true) {
      while (p < s_.size() && std::isspace(static_cast<unsigned char>(s_[p]))) {
        if (s_[p] == '\n') ++line;
        ++p;
      }
      if (p >= s_.size()) return fail(parseError(name_, line, "unclosed action"));
      if (s_.substr(p, 2) == "}}") return p + 2;
      // No clash with negative numbers, whose dash must be followed by a digit: "2 -}}" gives 2
      // and trims the text that follows.
      if (s_.substr(p, 3) == "-}}") {
        trimAfter = true;
        return p + 3;
      }
      char c = s_[p];
      if (c == '(') {
        out.push_back({Token::Kind::LParen, "(", {}});
        ++p;
      } else if (c == ')') {
        out.push_back({Token::Kind::RParen, ")", {}});
        ++p;
      } else if (c == '"' || c == '`') {
        std::string text;
        auto end = lexString(p, line, text);
        if (!end) return fail(end.error());
        out.push_back({Token::Kind::String, std::move(text), {}});
        p = *end;
      } else if (c == '.' || c == '$') {
        // One loop gathers the path for both starts. "$" is stepped over first, so the loop meets
        // ".a" in "$.a" just as it does in ".a".
        Token t{c == '.' ? Token::Kind::Dot : Token::Kind::Root, {}, {}};
        if (c == '$') ++p;
        if (c == '.' && !(p + 1 < s_.size() && identStart(s_[p + 1]))) {
          ++p;  // the dot alone
        } else {
          while (p < s_.size() && s_[p] == '.') {
            size_t q = p + 1;
            // A dot in a path must begin a name, so ".a." and "$." are errors although "." alone
            // is a value.
            if (q >= s_.size() || !identStart(s_[q])) return fail(parseError(name_, line, "bad field name"));
            while (q < s_.size() && identChar(s_[q])) ++q;
            t.path.emplace_back(s_.substr(p + 1, q - p - 1));
            p = q;
          }
          if (c == '.') t.kind = Token::Kind::Field;
        }
        out.push_back(std::move(t));
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '-' && p + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p + 1])))) {
        size_t q = p + 1;
        while (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) ++q;
        // Kept as text here; parseOperand converts it and checks the range. No blank is needed
        // after the digits: "12ab" becomes the number 12 and the name ab.
        out.push_back({Token::Kind::Number, std::string(s_.substr(p, q - p)), {}});
        p = q;
      } else if (identStart(c)) {
        size_t q = p + 1;
        while (q < s_.size() && identChar(s_[q])) ++q;
        out.push_back({Token::Kind::Ident, std::string(s_.substr(p, q - p)), {}});
        p = q;
      } else {
        return fail(parseError(name_, line, fmt::format("unexpected {} in action", base::quote(std::string(1, c)))));
      }
    }
  }

  // Decodes the string whose opening quote is at `p` and returns the position after the closing
  // one. Double quotes take escapes and reject a raw newline; backquotes copy everything up to the
  // next backquote, backslashes and newlines included.
  Result<size_t> lexString(size_t p, int line, std::string& out) {
    char q = s_[p++];
    while (p < s_.size()) {
      char c = s_[p++];
      if (c == q) return p;
      if (q == '"' && c == '\n') break;
      if (q == '"' && c == '\\') {
        if (p >= s_.size()) break;
        char e = s_[p++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case '\'': out.push_back('\''); break;
          default: return fail(parseError(name_, line, "unknown escape sequence in string"));
        }
        continue;
      }
      out.push_back(c);
    }
    return fail(parseError(name_, line, "unterminated quoted string"));
  }

  std::string_view name_;
  std::string_view s_;
};

// ---- parsing ----

class Parser {
 public:
  // Items are consumed front to back through `pos_`. The vector isn't resized meanwhile, so the
  // token references held by the parse methods stay valid across their recursion.
  Parser(std::string name, std::vector<Item> items) : name_(std::move(name)), items_(std::move(items)) {}

  // The top level: everything outside {{define}}s, plus the defines.
  Result<void> run(std::shared_ptr<const Node>& top, std::map<std::string, std::shared_ptr<const Node>>& defines) {
    std::string stop;
    auto list = parseList(stop, true, &defines);
    if (!list) return fail(list.error());
    // At the top level no block is open, so an end or else found there has nothing to close.
    if (!stop.empty()) return fail(err(fmt::format("unexpected {{{{{}}}}}", stop)));
    top = *list;
    return base::ok();
  }

 private:
  // Uses the line of the item taken last, so a block that is never closed is reported at the last
  // item, not where it began.
  Error err(std::string_view what) const { return parseError(name_, line_, what); }

  // Parses nodes until {{end}} or {{else...}} (reported in `stop`, the
  // else-if's condition left in `pending_`) or, at top level, the input's end.
  Result<std::shared_ptr<const Node>> parseList(std::string& stop, bool top,
                                                std::map<std::string, std::shared_ptr<const Node>>* defines) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting) return fail(err("nesting too deep"));
    auto list = std::make_shared<Node>();
    list->kind = Node::Kind::List;
    list->source = name_;
    // An empty `stop` on return tells the caller that the input ran out.
    stop.clear();
    while (pos_ < items_.size()) {
      const Item& it = items_[pos_++];
      line_ = it.line;
      if (!it.action) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Text;
        n->text = it.text;
        list->children.push_back(std::move(n));
        continue;
      }
      const std::vector<Token>& t = it.tokens;
      const Token& head = t.front();
      // The keywords below are matched on the action's first token, so a function with one of
      // these names can't head an action.
      std::string kw = head.kind == Token::Kind::Ident ? head.text : "";
      if (kw == "end" || kw == "else") {
        if (kw == "end" && t.size() != 1) return fail(err("unexpected tokens after end"));
        stop = kw;
        // Parsing another block overwrites this, so the callers read it directly after the list
        // returns.
        pendingElse_ = t;
        return std::shared_ptr<const Node>(list);
      }
      if (kw == "define") {
        if (!top || defines == nullptr) return fail(err("define is only allowed at top level"));
        if (t.size() != 2 || t[1].kind != Token::Kind::String) return fail(err("define needs one quoted name"));
        std::string inner;
        // Without a map for defines, the nested call refuses a define inside this one. A name
        // repeated within one text keeps the later body.
        auto body = parseList(inner, false, nullptr);
        if (!body) return fail(body.error());
        if (inner != "end") return fail(err("define without {{end}}"));
        (*defines)[t[1].text] = *body;
        continue;
      }
      if (kw == "if" || kw == "range") {
        auto n = kw == "if" ? parseIf(t) : parseRange(t);
        if (!n) return fail(n.error());
        list->children.push_back(*n);
        continue;
      }
      if (kw == "template") {
        if (t.size() < 2 || t[1].kind != Token::Kind::String) return fail(err("template needs a quoted name"));
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Call;
        n->source = name_;
        n->line = line_;
        n->text = t[1].text;
        if (t.size() > 2) {
          // Everything after the name is one command, so {{template "item" dict "k" 1}} passes a
          // map without parentheses.
          auto e = parseExpr(t, 2, t.size());
          if (!e) return fail(e.error());
          n->expr = std::move(*e);
          n->hasExpr = true;
        }
        list->children.push_back(std::move(n));
        continue;
      }
      auto e = parseExpr(t, 0, t.size());
      if (!e) return fail(e.error());
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::Action;
      n->source = name_;
      n->line = line_;
      n->expr = std::move(*e);
      list->children.push_back(std::move(n));
    }
    // Inside a block, running out of items means that its {{end}} is missing.
    if (!top) return fail(err("unexpected end of input"));
    return std::shared_ptr<const Node>(list);
  }

  // Each round pairs the condition at hand with the body up to the next end or else. For if A, x,
  // else if B, y, else, z, end, the branches become (A, x) and (B, y), and z becomes `elseBody`.
  Result<std::shared_ptr<const Node>> parseIf(const std::vector<Token>& t) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::If;
    n->source = name_;
    n->line = line_;
    auto cond = parseExpr(t, 1, t.size());
    if (!cond) return fail(cond.error());
    while (true) {
      std::string stop;
      auto body = parseList(stop, false, nullptr);
      if (!body) return fail(body.error());
      n->branches.emplace_back(std::move(*cond), *body);
      if (stop == "end") return std::shared_ptr<const Node>(n);
      // {{else}} or {{else if X}}
      std::vector<Token> e = pendingElse_;
      // An else-if goes round the loop with a new condition, so a whole chain shares one {{end}}
      // and one nesting level.
      if (e.size() >= 2 && e[1].kind == Token::Kind::Ident && e[1].text == "if") {
        cond = parseExpr(e, 2, e.size());
        if (!cond) return fail(cond.error());
        continue;
      }
      if (e.size() != 1) return fail(err("unexpected tokens after else"));
      auto elseBody = parseList(stop, false, nullptr);
      if (!elseBody) return fail(elseBody.error());
      // A second else, or an else-if behind a plain else, ends the body with "else" and is refused
      // here.
      if (stop != "end") return fail(err("expected {{end}} after {{else}}"));
      n->elseBody = *elseBody;
      return std::shared_ptr<const Node>(n);
    }
  }

  Result<std::shared_ptr<const Node>> parseRange(const std::vector<Token>& t) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Range;
    n->source = name_;
    n->line = line_;
    auto e = parseExpr(t, 1, t.size());
    if (!e) return fail(e.error());
    n->expr = std::move(*e);
    std::string stop;
    auto body = parseList(stop, false, nullptr);
    if (!body) return fail(body.error());
    n->body = *body;
    if (stop == "else") {
      // A range has no else-if form, so its else must stand alone.
      if (pendingElse_.size() != 1) return fail(err("unexpected tokens after else"));
      auto elseBody = parseList(stop, false, nullptr);
      if (!elseBody) return fail(elseBody.error());
      if (stop != "end") return fail(err("expected {{end}} after {{else}}"));
      n->elseBody = *elseBody;
    }
    return std::shared_ptr<const Node>(n);
  }

  // One operand at t[i]; advances i.
  Result<Expr> parseOperand(const std::vector<Token>& t, size_t& i, size_t end) {
    const Token& k = t[i];
    Expr e;
    switch (k.kind) {
      case Token::Kind::Dot:
      case Token::Kind::Field:
      case Token::Kind::Root:
        e.kind = Expr::Kind::Field;
        e.fromRoot = k.kind == Token::Kind::Root;
        e.path = k.path;
        ++i;
        return e;
      case Token::Kind::String:
        e.literal = Value(k.text);
        ++i;
        return e;
      case Token::Kind::Number: {
        int64_t v = 0;
        // std::stoll throws when the value doesn't fit, and that becomes a parse error here. The
        // lexer has made sure of at least one digit.
        try {
          size_t used = 0;
          v = std::stoll(k.text, &used);
        } catch (...) {
          return fail(err(fmt::format("number out of range: {}", k.text)));
        }
        e.literal = Value(v);
        ++i;
        return e;
      }
      case Token::Kind::Ident:
        if (k.text == "true" || k.text == "false") {
          e.literal = Value(k.text == "true");
          ++i;
          return e;
        }
        if (k.text == "nil") {
          ++i;
          return e;
        }
        // A function name as an operand is a call without arguments.
        e.kind = Expr::Kind::Call;
        // In "f g 1", g is therefore called with nothing and 1 goes to f; giving the 1 to g takes
        // parentheses.
        e.fn = k.text;
        ++i;
        return e;
      case Token::Kind::LParen: {
        // Finds the parenthesis that matches the one at `i`. In "(a (b) c)" the depth runs 1, 2,
        // 1, 0 and the scan stops at the last token; what lies between is then parsed as a command
        // of its own.
        size_t depth = 0, j = i;
        for (; j < end; ++j) {
          if (t[j].kind == Token::Kind::LParen) ++depth;
          if (t[j].kind == Token::Kind::RParen && --depth == 0) break;
        }
        if (j >= end) return fail(err("unclosed left paren"));
        auto inner = parseExpr(t, i + 1, j);
        if (!inner) return fail(inner.error());
        i = j + 1;
        return inner;
      }
      case Token::Kind::RParen:
        return fail(err("unexpected right paren"));
    }
    return fail(err("bad operand"));
  }

  // A command: one operand, or a function name followed by its arguments.
  Result<Expr> parseExpr(const std::vector<Token>& t, size_t begin, size_t end) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting) return fail(err("nesting too deep"));
    if (begin >= end) return fail(err("missing value"));
    // true, false and nil are lexed as identifiers but stand for values, so they bypass the call
    // branch and can't take arguments.
    if (t[begin].kind == Token::Kind::Ident && t[begin].text != "true" && t[begin].text != "false" &&
        t[begin].text != "nil") {
      Expr call;
      call.kind = Expr::Kind::Call;
      call.fn = t[begin].text;
      size_t i = begin + 1;
      while (i < end) {
        auto a = parseOperand(t, i, end);
        if (!a) return fail(a.error());
        call.args.push_back(std::move(*a));
      }
      return call;
    }
    size_t i = begin;
    auto e = parseOperand(t, i, end);
    if (!e) return fail(e.error());
    // Only a function name may be followed by more operands; "1 2" stops after the 1 and fails
    // here.
    if (i != end) return fail(err("too many values in action"));
    return e;
  }

  // Nested blocks and parentheses; bounded so that no input can exhaust the stack.
  static constexpr int kMaxNesting = 200;
  // Counts one parse call for as long as it is open, early returns included. parseList and
  // parseExpr share the counter: the top list is level 1, each block body or expression inside
  // adds one, and level 201 is refused.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };
  int depth_ = 0;

  std::string name_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> pendingElse_;
};

// ---- built-in functions ----

Result<int> compareValues(const Value& a, const Value& b) {
  // The result is -1, 0 or 1. Two ints or two strings have an order; other pairs fail, including
  // two lists or two maps.
  if (a.isInt() && b.isInt()) return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
  if (a.isString() && b.isString()) return a.asString().compare(b.asString()) < 0 ? -1 : a.asString() == b.asString() ? 0 : 1;
  return fail(base::errorf("incompatible types for comparison: {} and {}", a.kindName(), b.kindName()));
}

// Null can be compared with any value and a bool with a bool, both through ==. A bool against an
// int or a string goes on to compareValues and fails there, so `eq true 1` is an error, not false.
Result<bool> equalValues(const Value& a, const Value& b) {
  if (a.isNull() || b.isNull() || a.isBool() || b.isBool()) {
    if (a.isNull() || b.isNull() || a.isBool() == b.isBool()) return a == b;
  }
  auto c = compareValues(a, b);
  if (!c) return fail(c.error());
  return *c == 0;
}

// Arguments reach these functions already evaluated, and each function checks their number itself.
FunctionMap builtins() {
  FunctionMap f;
  // Stops at the first match, so `eq 1 1 "a"` is true while `eq 1 "a" 1` fails on the string
  // before it reaches the last argument.
  f["eq"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() < 2) return fail(Error::make("missing argument for comparison"));
    for (size_t i = 1; i < a.size(); ++i) {
      auto e = equalValues(a[0], a[i]);
      if (!e) return fail(e.error());
      if (*e) return Value(true);
    }
    return Value(false);
  };
  f["ne"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return fail(Error::make("ne needs two arguments"));
    auto e = equalValues(a[0], a[1]);
    if (!e) return fail(e.error());
    return Value(!*e);
  };
  // Builds the four ordering functions from a test on the result of compareValues: `le 2 2`
  // compares to 0, and 0 <= 0 is true.
  auto ordered = [](auto pred) {
    return [pred](std::span<const Value> a) -> Result<Value> {
      if (a.size() != 2) return fail(Error::make("comparison needs two arguments"));
      auto c = compareValues(a[0], a[1]);
      if (!c) return fail(c.error());
      return Value(pred(*c));
    };
  };
  f["lt"] = ordered([](int c) { return c < 0; });
  f["le"] = ordered([](int c) { return c <= 0; });
  f["gt"] = ordered([](int c) { return c > 0; });
  f["ge"] = ordered([](int c) { return c >= 0; });
  // Gives back the deciding argument itself rather than a bool: the first falsy one, or the last
  // if there is none. Since arguments are evaluated before the call, a later one can fail even
  // when an earlier one decides.
  f["and"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return fail(Error::make("and needs arguments"));
    for (const Value& v : a) {
      if (!v.truth()) return v;
    }
    return a.back();
  };
  // Returns the first truthy argument or else the last, so `or .Name "none"` supplies a default
  // when .Name is falsy.
  f["or"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return fail(Error::make("or needs arguments"));
    for (const Value& v : a) {
      if (v.truth()) return v;
    }
    return a.back();
  };
  f["not"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return fail(Error::make("not needs one argument"));
    return Value(!a[0].truth());
  };
  f["len"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return fail(Error::make("len needs one argument"));
    // Counts bytes, not characters: a letter that takes two bytes in UTF-8 adds 2.
    if (a[0].isString()) return Value(static_cast<int64_t>(a[0].asString().size()));
    if (a[0].isList()) return Value(static_cast<int64_t>(a[0].asList().size()));
    if (a[0].isMap()) return Value(static_cast<int64_t>(a[0].asMap().size()));
    return fail(base::errorf("len of {}", a[0].kindName()));
  };
  return f;
}

// ---- execution ----

constexpr int kMaxDepth = 100;
// A threshold, not a cap: emit appends first and compares afterwards, so a long piece goes out
// whole.
constexpr size_t kFlushAt = 16 * 1024;

// The state of one rendering. It refers to the set's maps and the writer, so these must stay in
// place until `run` returns; the context and buffer are its own, which keeps parallel renderings
// apart.
class Executor {
 public:
  Executor(const FunctionMap& functions, const std::map<std::string, std::shared_ptr<const Node>, std::less<>>& templates,
           base::Writer& out, Value root)
      : functions_(functions), templates_(templates), out_(out), root_(std::move(root)) {}

  Result<void> run(const Node& n, const Value& dot) {
    auto r = exec(n, dot, 0);
    // Flushed even after an error, so that the output produced before it is written. The rendering
    // error then takes precedence over one from this last write.
    auto f = flush();
    if (!r) return r;
    return f;
  }

 private:
  Result<void> emit(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) return flush();
    return base::ok();
  }
  Result<void> flush() {
    if (buf_.empty()) return base::ok();
    auto r = base::writeString(out_, buf_);
    // Cleared even when the write failed; otherwise the final flush in `run` would send the same
    // bytes again.
    buf_.clear();
    return r;
  }

  Error execError(const Node& n, std::string_view what) const {
    return base::errorf("template: {}:{}: {}", n.source, n.line, what);
  }

  // `n` only supplies the position for error texts; the value depends on the expression, the dot
  // and the root.
  Result<Value> eval(const Node& n, const Expr& e, const Value& dot) {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return e.literal;
      case Expr::Kind::Field: {
        // The root stays the data given to execute, so "$" means the same inside a range or a
        // sub-template, where the dot changes.
        Value v = e.fromRoot ? root_ : dot;
        for (const std::string& key : e.path) {
          // A missing key gives null, and null ends the walk, so .Missing.Deeper is null as well.
          // Stepping into another value that isn't a map is an error, such as .Page.X when Page is
          // a string.
          if (v.isNull()) return Value();
          if (!v.isMap()) return fail(execError(n, fmt::format("can't evaluate field {} in type {}", key, v.kindName())));
          auto it = v.asMap().find(key);
          v = it == v.asMap().end() ? Value() : it->second;
        }
        return v;
      }
      case Expr::Kind::Call: {
        // Looked up when the call is reached, so an unknown function in a branch that isn't taken
        // raises no error.
        auto f = functions_.find(e.fn);
        if (f == functions_.end()) return fail(execError(n, fmt::format("function {} not defined", base::quote(e.fn))));
        std::vector<Value> args;
        args.reserve(e.args.size());
        for (const Expr& a : e.args) {
          auto v = eval(n, a, dot);
          // Passed on as it is, since it already carries its position. In `len (len 1)` the error
          // names the inner call and isn't wrapped again by the outer one.
          if (!v) return v;
          args.push_back(std::move(*v));
        }
        auto r = f->second(args);
        if (!r) {
          // Wrapping keeps the original error recognisable, so a caller can still match it against
          // its sentinel.
          return fail(Error::wrapping(
              fmt::format("template: {}:{}: error calling {}: {}", n.source, n.line, e.fn, r.error().message()),
              r.error()));
        }
        return r;
      }
    }
    return Value();
  }

  // `depth` counts open sub-template calls alone. Lists, branches and loop bodies hand it on
  // unchanged, because the parser has already bounded how deep they nest.
  Result<void> exec(const Node& n, const Value& dot, int depth) {
    switch (n.kind) {
      case Node::Kind::List:
        for (const auto& c : n.children) {
          auto r = exec(*c, dot, depth);
          if (!r) return r;
        }
        return base::ok();
      case Node::Kind::Text:
        // The context must pass through this text before the next value is escaped: after an
        // opening href quote, for example, that value is treated as a URL.
        ctx_.feed(n.text);
        return emit(n.text);
      case Node::Kind::Action: {
        auto v = eval(n, n.expr, dot);
        if (!v) return fail(v.error());
        return emit(ctx_.escape(*v));
      }
      case Node::Kind::If:
        for (const auto& [cond, body] : n.branches) {
          auto v = eval(n, cond, dot);
          if (!v) return fail(v.error());
          // The first true condition decides; later ones aren't evaluated. The dot stays the same
          // inside the branch.
          if (v->truth()) return exec(*body, dot, depth);
        }
        if (n.elseBody) return exec(*n.elseBody, dot, depth);
        return base::ok();
      case Node::Kind::Range: {
        auto v = eval(n, n.expr, dot);
        if (!v) return fail(v.error());
        // A missing key evaluates to null, which this check lets through, so ranging over it isn't
        // a type error.
        if (!v->isNull() && !v->isList() && !v->isMap()) {
          return fail(execError(n, fmt::format("range can't iterate over {}", v->kindName())));
        }
        if (!v->truth()) return n.elseBody ? exec(*n.elseBody, dot, depth) : base::ok();
        if (v->isList()) {
          for (const Value& e : v->asList()) {
            auto r = exec(*n.body, e, depth);
            if (!r) return r;
          }
        } else {
          for (const auto& [k, e] : v->asMap()) {
            auto r = exec(*n.body, e, depth);
            if (!r) return r;
          }
        }
        return base::ok();
      }
      case Node::Kind::Call: {
        // The top template runs at depth 0, so 100 calls can be open at once and the next is
        // refused. A template that calls itself without end stops here.
        if (depth >= kMaxDepth) return fail(execError(n, "exceeded maximum template depth"));
        auto t = templates_.find(n.text);
        if (t == templates_.end()) return fail(execError(n, fmt::format("no such template {}", base::quote(n.text))));
        // Without an argument the sub-template's dot is null, not the caller's dot.
        Value arg;
        if (n.hasExpr) {
          auto v = eval(n, n.expr, dot);
          if (!v) return fail(v.error());
          arg = std::move(*v);
        }
        return exec(*t->second, arg, depth + 1);
      }
    }
    return base::ok();
  }

  const FunctionMap& functions_;
  const std::map<std::string, std::shared_ptr<const Node>, std::less<>>& templates_;
  base::Writer& out_;
  Value root_;
  HtmlContext ctx_;
  std::string buf_;
};

}  // namespace

TemplateSet::TemplateSet(FunctionMap functions) : functions_(builtins()) {
  // Added after the built-ins, so a given function replaces a built-in of the same name.
  for (auto& [k, f] : functions) functions_.insert_or_assign(k, std::move(f));
}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

Result<void> TemplateSet::parse(std::string_view name, std::string_view text) {
  auto items = Lexer(name, text).run();
  if (!items) return fail(items.error());
  std::shared_ptr<const Node> top;
  std::map<std::string, std::shared_ptr<const Node>> defines;
  auto r = Parser(std::string(name), std::move(*items)).run(top, defines);
  if (!r) return r;
  // Reached only when the whole text parsed, so a failed parse leaves the stored templates as they
  // were. The text's own name goes in last and wins over a define with the same name; both replace
  // templates from earlier calls.
  for (auto& [k, v] : defines) templates_.insert_or_assign(k, std::move(v));
  templates_.insert_or_assign(std::string(name), std::move(top));
  return base::ok();
}

Result<void> TemplateSet::parseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(base::pathError("open", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(base::pathError("read", path, errno));
  // "/ui/index.html" is stored as "index.html", so files with equal last elements replace one
  // another.
  size_t slash = path.find_last_of('/');
  return parse(slash == std::string::npos ? path : path.substr(slash + 1), text.str());
}

bool TemplateSet::has(std::string_view name) const { return templates_.find(name) != templates_.end(); }

Result<void> TemplateSet::execute(base::Writer& out, std::string_view name, const Value& data) const {
  auto t = templates_.find(name);
  if (t == templates_.end()) return fail(base::errorf("template: no template {} is defined", base::quote(std::string(name))));
  // The data is both root and first dot; the two part when a range or a sub-template call sets
  // another dot.
  return Executor(functions_, templates_, out, data).run(*t->second, data);
}

}  // namespace fenwox::webtemplate
