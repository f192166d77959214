/*
 * Walks template output one character at a time and escapes each inserted value for the place the
 * walk has reached. Literal text goes through feed into step, which moves state_ along and keeps
 * the tag name, attribute name, quote, and URL and JavaScript positions that escape later reads.
 * Calls must therefore come in output order, literals and values interleaved as they are written,
 * because a value's treatment depends on the text before it. Values that form names are fed back
 * through the tokenizer; the others update at most the URL flags. The free functions above the
 * class code are stateless filters, one for each kind of place.
 */
#include "webtemplate/escape.h"

#include <cctype>

#include <fmt/format.h>

#include "base/html.h"
#include "base/url_escape.h"

namespace fenwox::webtemplate {

namespace {

// The blanks that separate parts of an HTML tag. Vertical tab is not among them, unlike in
// std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast matters: std::isalpha is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text escaping, and numeric references for the bytes that would end an
// unquoted value or start a new attribute.
std::string unquotedAttrEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // Runs one step past the end so that the last piece is flushed too. Each piece is escaped on its
  // own and the references are added afterwards, so their "&" is not escaped again: "a b=c" gives
  // "a&#32;b&#61;c".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !isSpace(s[i]) && s[i] != '=' && s[i] != '`') continue;
    out += base::htmlEscape(s.substr(start, i - start));
    if (i < s.size()) fmt::format_to(std::back_inserter(out), "&#{};", static_cast<int>(s[i]));
    start = i + 1;
  }
  return out;
}

// Keeps "%" so that a URL already escaped is not escaped twice: "%20" stays as it is instead of
// becoming "%2520". "&" and "'" pass as well, and are left to the HTML escaping at the end of
// escape.
bool urlByteAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']':
    case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

std::string urlNormalize(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (urlByteAllowed(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// A URL may bring its own scheme only if that scheme cannot run code.
bool safeScheme(std::string_view url) {
  // Only a colon ahead of any "/", "?" or "#" ends a scheme. In "a/b:c" the slash at 1 precedes
  // the colon at 3, so the URL is relative and accepted; ":x" has an empty scheme and is refused.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  size_t other = url.find_first_of("/?#");
  if (other != std::string_view::npos && other < colon) return true;  // the colon is not a scheme's
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(lower(c));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// One character outside the list replaces the whole value, not just that character: "10px" passes,
// "url(x)" becomes "unsafe". Empty input stays empty.
std::string cssFilter(std::string_view s) {
  if (s.empty()) return {};
  for (char c : s) {
    bool good = std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '#' || c == '%' || c == '.' ||
                c == ',' || c == '_' || c == '-';
    if (!good) return "unsafe";
  }
  return std::string(s);
}

// Unlike cssFilter, turns an empty value into "unsafe", so a name is always written where the
// markup expects one.
std::string nameFilter(std::string_view s) {
  if (s.empty()) return "unsafe";
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "unsafe";
  }
  return std::string(s);
}

std::string jsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // All three quotes are escaped whichever one is open, so one routine serves every kind of
      // literal. "$" is covered because "${" opens an expression in a backquoted literal, and "<"
      // and "/" because "</script" would end the script body even inside a string.
      case '"': case '\'': case '`': case '<': case '>': case '&': case '$': case '/':
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // U+2028 and U+2029, the bytes E2 80 A8 and E2 80 A9 in UTF-8, are line terminators in
          // JavaScript. The length test keeps the look-ahead inside the text; a sequence cut short
          // is copied byte by byte.
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes; the loop's own increment skips the first.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Compares exactly, so callers must pass the name in lower case.
bool isUrlAttr(std::string_view a) {
  using namespace std::string_view_literals;
  static constexpr std::string_view names[] = {"href"sv,       "src"sv,     "action"sv,   "formaction"sv, "cite"sv,
                                               "data"sv,       "poster"sv,  "background"sv, "longdesc"sv, "usemap"sv,
                                               "manifest"sv,   "icon"sv,    "codebase"sv, "srcset"sv,     "xlink:href"sv};
  for (std::string_view n : names) {
    if (a == n) return true;
  }
  return false;
}

}  // namespace

void HtmlContext::feed(std::string_view literal) {
  size_t i = 0;
  while (i < literal.size()) {
    if (state_ == State::Text) {
      // Plain text changes nothing until the next tag.
      size_t lt = literal.find('<', i);
      // The state outlives the call, so a tag may begin in one literal and end in another.
      if (lt == std::string_view::npos) return;
      i = lt;
    }
    step(literal[i++]);
  }
}

// Called at the ">" of a start tag, and picks the body by tag_. End tags go straight back to Text
// without coming here.
void HtmlContext::enterBody() {
  endMatch_ = 0;
  if (tag_ == "script") {
    state_ = State::ScriptBody;
    js_ = Js::Expr;
    jsEscaped_ = false;
  } else if (tag_ == "style") {
    state_ = State::StyleBody;
  } else if (tag_ == "title" || tag_ == "textarea") {
    state_ = State::RcData;
  } else {
    state_ = State::Text;
  }
}

void HtmlContext::startAttrName(char c) {
  state_ = State::AttrName;
  attr_.assign(1, lower(c));
}

// Matches "</" + tag case-insensitively, one character at a time, for the
// bodies that end only at their own end tag.
bool HtmlContext::matchEndTag(char c, std::string_view tag) {
  size_t full = tag.size() + 2;
  // Wants "<", then "/", then the letters of the tag, which must be lower case since c is lowered
  // first. For "title" the full count is 7, and at endMatch_ 2 the letter wanted is tag[0].
  char want = endMatch_ == 0 ? '<' : endMatch_ == 1 ? '/' : tag[endMatch_ - 2];
  if (lower(c) == want) {
    if (++endMatch_ == full) {
      endMatch_ = 0;
      return true;
    }
  } else {
    // A "<" that breaks a match may itself start the end tag, so "<</title" is still found.
    endMatch_ = c == '<' ? 1 : 0;
  }
  return false;
}

void HtmlContext::jsStep(char c) {
  switch (js_) {
    case Js::Expr:
      if (c == '"') js_ = Js::DoubleQuoted;
      else if (c == '\'') js_ = Js::SingleQuoted;
      else if (c == '`') js_ = Js::BackQuoted;
      else if (c == '/' && jsPrev_ == '/') js_ = Js::LineComment;
      else if (c == '*' && jsPrev_ == '/') js_ = Js::BlockComment;
      jsPrev_ = js_ == Js::Expr ? c : 0;
      jsEscaped_ = false;
      return;
    case Js::DoubleQuoted:
    case Js::SingleQuoted:
    case Js::BackQuoted: {
      char q = js_ == Js::DoubleQuoted ? '"' : js_ == Js::SingleQuoted ? '\'' : '`';
      // The character after a backslash is passed over whatever it is, so the \" in "a\"b" does
      // not end the string, and a doubled backslash does not escape what follows it.
      if (jsEscaped_) {
        jsEscaped_ = false;
      } else if (c == '\\') {
        jsEscaped_ = true;
      } else if (c == q) {
        js_ = Js::Expr;
        jsPrev_ = 0;
      }
      return;
    }
    case Js::LineComment:
      if (c == '\n') js_ = Js::Expr;
      return;
    case Js::BlockComment:
      if (c == '/' && jsPrev_ == '*') {
        js_ = Js::Expr;
        jsPrev_ = 0;
      } else {
        jsPrev_ = c;
      }
      return;
  }
}

void HtmlContext::step(char c) {
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::LtSeen;
      return;
    case State::LtSeen:
      if (c == '/') {
        state_ = State::EndTag;
      } else if (c == '!') {
        state_ = State::Bang;
      } else if (isAlpha(c)) {
        state_ = State::TagName;
        tag_.assign(1, lower(c));
      } else {
        // In "a < b" the blank shows that the "<" was plain text; in "<<b" the second "<" may
        // still open a tag.
        state_ = c == '<' ? State::LtSeen : State::Text;
      }
      return;
    case State::EndTag:
    case State::Decl:
      if (c == '>') state_ = State::Text;
      return;
    case State::Bang:
      // Only "<!--" opens a comment. Others, such as "<!DOCTYPE html>", run to the first ">".
      state_ = c == '-' ? State::BangDash : c == '>' ? State::Text : State::Decl;
      return;
    case State::BangDash:
      if (c == '-') {
        state_ = State::Comment;
        dashes_ = 0;
      } else {
        state_ = c == '>' ? State::Text : State::Decl;
      }
      return;
    case State::Comment:
      // Counts the run of dashes rather than matching exactly two, so "--->" ends the comment as
      // well.
      if (c == '>' && dashes_ >= 2) {
        state_ = State::Text;
      } else {
        dashes_ = c == '-' ? dashes_ + 1 : 0;
      }
      return;
    case State::TagName:
      if (isSpace(c) || c == '/') {
        state_ = State::InTag;
      } else if (c == '>') {
        enterBody();
      } else {
        tag_.push_back(lower(c));
      }
      return;
    case State::InTag:
      if (c == '>') enterBody();
      else if (!isSpace(c) && c != '/') startAttrName(c);
      return;
    case State::AttrName:
      if (c == '=') state_ = State::BeforeValue;
      else if (isSpace(c)) state_ = State::AfterAttrName;
      else if (c == '>') enterBody();
      else if (c == '/') state_ = State::InTag;
      else attr_.push_back(lower(c));
      return;
    case State::AfterAttrName:
      if (c == '=') state_ = State::BeforeValue;
      else if (c == '>') enterBody();
      else if (c == '/') state_ = State::InTag;
      else if (!isSpace(c)) startAttrName(c);
      return;
    case State::BeforeValue:
      if (isSpace(c)) return;
      if (c == '>') {
        enterBody();
        return;
      }
      state_ = State::AttrValue;
      // The kind is fixed when the value's first character arrives, as attr_ is complete only
      // then. It decides how every value inserted into this attribute is escaped.
      kind_ = attr_.starts_with("on") ? AttrKind::Js
              : attr_ == "style"      ? AttrKind::Css
              : isUrlAttr(attr_)      ? AttrKind::Url
                                      : AttrKind::Normal;
      urlStart_ = true;
      urlQuery_ = false;
      js_ = Js::Expr;
      jsPrev_ = 0;
      jsEscaped_ = false;
      if (c == '"' || c == '\'') {
        quote_ = c;
        return;
      }
      // Without a quote, this character already belongs to the value and must be handled as such,
      // hence the fall through.
      quote_ = 0;
      [[fallthrough]];
    case State::AttrValue:
      if (quote_ != 0 ? c == quote_ : isSpace(c)) {
        state_ = State::InTag;
        return;
      }
      if (quote_ == 0 && c == '>') {
        enterBody();
        return;
      }
      if (kind_ == AttrKind::Url) {
        urlStart_ = false;
        if (c == '?' || c == '#') urlQuery_ = true;
      } else if (kind_ == AttrKind::Js) {
        jsStep(c);
      }
      return;
    case State::ScriptBody:
      // Tested before the JavaScript step because the end tag closes the body even within a string
      // or comment, as it does in a browser.
      if (matchEndTag(c, "script")) {
        state_ = State::EndTag;
        return;
      }
      jsStep(c);
      return;
    case State::StyleBody:
      if (matchEndTag(c, "style")) state_ = State::EndTag;
      return;
    case State::RcData:
      if (matchEndTag(c, tag_)) state_ = State::EndTag;
      return;
  }
}

std::string HtmlContext::escapeJs(const Value& v) const {
  switch (js_) {
    case Js::Expr:
      // A value between two expressions must not glue onto them.
      return " " + v.toJson() + " ";
    case Js::DoubleQuoted:
    case Js::SingleQuoted:
    case Js::BackQuoted:
      return jsStringEscape(v.toText());
    case Js::LineComment:
    case Js::BlockComment:
      return {};
  }
  return {};
}

std::string HtmlContext::escape(const Value& v) {
  switch (state_) {
    case State::Text:
    case State::RcData:
      return base::htmlEscape(v.toText());
    case State::Comment:
    case State::Bang:
    case State::BangDash:
    case State::Decl:
      return {};
    case State::LtSeen:
    case State::TagName:
    case State::EndTag: {
      std::string name = nameFilter(v.toText());
      // Feeding the name lets tag_ record it: "textarea" inserted after "<" makes the following
      // ">" enter RcData.
      feed(name);
      return name;
    }
    case State::InTag:
    case State::AttrName:
    case State::AfterAttrName: {
      std::string name = nameFilter(v.toText());
      std::string lowered;
      for (char c : name) lowered.push_back(lower(c));
      // A value may name a plain attribute, never one that takes code or a URL.
      if (lowered.starts_with("on") || lowered == "style" || isUrlAttr(lowered)) name = "unsafe";
      std::string prefix = state_ == State::AfterAttrName ? " " : "";
      // Puts the written name into attr_, from which the kind of the value after "=" is chosen.
      feed(prefix + name);
      return prefix + name;
    }
    case State::BeforeValue:
      // The value starts an unquoted attribute value.
      step('x');
      urlStart_ = true;
      js_ = Js::Expr;
      jsPrev_ = 0;
      [[fallthrough]];
    case State::AttrValue: {
      std::string raw;
      switch (kind_) {
        case AttrKind::Normal:
          raw = v.toText();
          break;
        case AttrKind::Url: {
          std::string text = v.toText();
          if (urlQuery_) {
            raw = base::percentEscape(text);
          } else {
            // The scheme is checked only at the URL's start. A value that brings its own "?" or
            // "#", as "a?b" or the replacement "#unsafe" does, makes later values in the same URL
            // percent-escaped.
            raw = urlStart_ && !safeScheme(text) ? "#unsafe" : urlNormalize(text);
            if (raw.find_first_of("?#") != std::string::npos) urlQuery_ = true;
          }
          // An empty value writes nothing, so the next one still starts the URL and gets the
          // scheme check.
          if (!raw.empty()) urlStart_ = false;
          break;
        }
        case AttrKind::Js:
          raw = escapeJs(v);
          break;
        case AttrKind::Css:
          raw = cssFilter(v.toText());
          break;
      }
      // A second layer over the one for the URL, script or style, because a browser decodes
      // entities before it reads the value as any of these. Unquoted, the script form " 5 "
      // becomes "&#32;5&#32;".
      return quote_ != 0 ? base::htmlEscape(raw) : unquotedAttrEscape(raw);
    }
    case State::ScriptBody:
      // No HTML escaping here or for style bodies, since browsers do not decode entities inside
      // them.
      return escapeJs(v);
    case State::StyleBody:
      return cssFilter(v.toText());
  }
  return {};
}

// Coarser than the states: several share a name where escape treats them alike, and "url query"
// covers the fragment too.
std::string HtmlContext::describe() const {
  switch (state_) {
    case State::Text: return "text";
    case State::RcData: return "rcdata";
    case State::Comment: case State::Bang: case State::BangDash: case State::Decl: return "comment";
    case State::LtSeen: case State::TagName: case State::EndTag: return "tag name";
    case State::InTag: case State::AttrName: case State::AfterAttrName: return "tag";
    case State::BeforeValue: case State::AttrValue:
      switch (kind_) {
        case AttrKind::Normal: return "attr";
        case AttrKind::Url: return urlQuery_ ? "url query" : "url";
        case AttrKind::Js: return js_ == Js::Expr ? "attr js" : "attr js string";
        case AttrKind::Css: return "attr css";
      }
      return "attr";
    case State::ScriptBody: return js_ == Js::Expr ? "js" : (js_ == Js::LineComment || js_ == Js::BlockComment) ? "js comment" : "js string";
    case State::StyleBody: return "css";
  }
  return "?";
}

}  // namespace fenwox::webtemplate
