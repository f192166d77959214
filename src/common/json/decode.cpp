#include "common/json/decode.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/ascii.h"
#include "base/fault.h"

namespace fenwox::common::json {

namespace bj = boost::json;

namespace {

// The memory of one parsed document. Its values are allocated here, from an
// arena (a parsed document is read, not grown), and it keeps the raw text of
// each string value that holds escapes; a string without escapes is its raw
// text already. Values find it through their storage. Filled by `parse`,
// read-only afterwards.
class DocumentMemory final : public bj::memory_resource {
 public:
  DocumentMemory() : arena_(buffer_, sizeof buffer_) {}

  // Notes the raw text between the quotes of string `v`, or, with `escaped`
  // false, that it has none. The last note of a value counts.
  void note(const bj::value* v, bool escaped, std::string_view raw) {
    std::string_view kept;
    if (escaped) {
      char* copy = static_cast<char*>(arena_.allocate(raw.size() + 1, 1));
      std::memcpy(copy, raw.data(), raw.size());
      kept = std::string_view(copy, raw.size());
    }
    entries_.push_back(Entry{v, entries_.size(), escaped, kept});
  }
  void seal() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.at != b.at ? std::less<>()(a.at, b.at) : a.order < b.order;
    });
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].at == entries_[i].at) continue;
      entries_[out++] = entries_[i];
    }
    entries_.resize(out);
  }
  // The raw text of string `v` when it differs from its value.
  std::optional<std::string_view> rawOf(const bj::value& v) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), &v,
                               [](const Entry& e, const bj::value* at) { return std::less<>()(e.at, at); });
    if (it == entries_.end() || it->at != &v || !it->escaped) return std::nullopt;
    return it->raw;
  }

 private:
  struct Entry {
    const bj::value* at;
    size_t order;  // of noting
    bool escaped;
    std::string_view raw;  // in the arena
  };

  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override { arena_.deallocate(p, n, align); }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  unsigned char buffer_[2048];  // enough for a record; larger documents take more blocks
  bj::monotonic_resource arena_;
  std::vector<Entry> entries_;
};

// Walks the text of a document that has been parsed, in step with its value
// tree, and notes the raw text of every escaped string. The text is valid
// JSON (parse accepted it), which keeps the scanning simple: a string ends
// at the first quote not escaped by a backslash, a number or literal at the
// next delimiter.
class RawWalk {
 public:
  RawWalk(std::string_view text, DocumentMemory& doc) : t_(text), doc_(doc) {}

  // Walks the value at `pos` against `v` (nullptr: no value in the tree, the
  // text is only skipped) and returns the position after it. With `renote`,
  // strings without escapes are noted too, replacing what an earlier pairing
  // of the same value noted.
  size_t value(size_t pos, const bj::value* v, bool renote) {
    pos = space(pos);
    switch (at(pos)) {
      case '"': {
        bool escaped = false;
        size_t end = stringEnd(pos, escaped);
        if (v != nullptr && v->is_string() && (escaped || renote)) {
          doc_.note(v, escaped, t_.substr(pos + 1, end - pos - 1));
        }
        return end + 1;
      }
      case '{': return object(pos, v, renote);
      case '[': return array(pos, v, renote);
      default:  // a number or literal
        while (pos < t_.size() && !isDelimiter(t_[pos])) ++pos;
        return pos;
    }
  }

  // The closing quote of the string that opens at `pos`: the first quote
  // without a backslash before it that escapes it.
  size_t stringEnd(size_t pos, bool& escaped) const {
    const char* p = t_.data() + pos + 1;
    const char* end = t_.data() + t_.size();
    while (p < end) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (quote == nullptr) break;
      const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
      if (backslash == nullptr) return static_cast<size_t>(quote - t_.data());
      escaped = true;
      p = backslash + 2;  // past the escaped character, which may be a quote
    }
    return t_.size();
  }

  size_t space(size_t pos) const {
    while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\t' || t_[pos] == '\n' || t_[pos] == '\r')) ++pos;
    return pos;
  }

 private:
  char at(size_t pos) const { return pos < t_.size() ? t_[pos] : '\0'; }
  static bool isDelimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  // After the separator (',' or ':') that follows position `pos`.
  size_t past(size_t pos) const { return space(space(pos) + 1); }

  size_t array(size_t pos, const bj::value* v, bool renote) {
    const bj::array* a = v != nullptr && v->is_array() ? &v->get_array() : nullptr;
    pos = space(pos + 1);
    if (at(pos) == ']') return pos + 1;
    for (size_t i = 0;; ++i) {
      pos = space(value(pos, a != nullptr && i < a->size() ? &(*a)[i] : nullptr, renote));
      if (at(pos) != ',') return pos + 1;
      pos = space(pos + 1);
    }
  }

  // Members pair with the tree's members in order, unless names repeat: then
  // the tree holds one member per name (the last one), and they pair by name.
  size_t object(size_t start, const bj::value* v, bool renote) {
    const bj::object* o = v != nullptr && v->is_object() ? &v->get_object() : nullptr;
    size_t pos = space(start + 1);
    size_t count = 0;
    if (at(pos) != '}') {
      for (;; ++count) {
        bool escaped = false;
        pos = past(stringEnd(pos, escaped) + 1);
        const bj::value* member = o != nullptr && count < o->size() ? &(o->begin() + count)->value() : nullptr;
        pos = space(value(pos, member, renote));
        if (at(pos) != ',') break;
        pos = space(pos + 1);
      }
      ++count;
    }
    if (o != nullptr && count != o->size()) objectWithRepeats(start, *o);
    return pos + 1;
  }

  void objectWithRepeats(size_t start, const bj::object& o) {
    struct Member {
      std::string name;
      size_t value;
    };
    std::vector<Member> members;
    size_t pos = space(start + 1);
    if (at(pos) == '}') return;
    for (;;) {
      bool escaped = false;
      size_t end = stringEnd(pos, escaped);
      std::string name =
          escaped ? unescape(t_.substr(pos, end + 1 - pos)) : std::string(t_.substr(pos + 1, end - pos - 1));
      pos = past(end + 1);
      members.push_back(Member{std::move(name), pos});
      pos = space(value(pos, nullptr, false));
      if (at(pos) != ',') break;
      pos = space(pos + 1);
    }
    std::unordered_set<std::string_view> seen;
    for (auto m = members.rbegin(); m != members.rend(); ++m) {
      if (!seen.insert(m->name).second) continue;  // an earlier member of a name that repeats
      value(m->value, o.if_contains(m->name), true);
    }
  }

  static std::string unescape(std::string_view quoted) {
    boost::system::error_code ec;
    bj::value v = bj::parse(bj::string_view(quoted.data(), quoted.size()), ec);
    if (ec || !v.is_string()) return std::string();
    return std::string(v.get_string().data(), v.get_string().size());
  }

  std::string_view t_;
  DocumentMemory& doc_;
};

}  // namespace

struct Document::Parsed {
  Parsed(std::string_view text, boost::system::error_code& ec, const bj::parse_options& opts)
      : root(bj::parse(bj::string_view(text.data(), text.size()), ec, bj::storage_ptr(&memory), opts)) {}
  DocumentMemory memory;
  bj::value root;  // lives in `memory`, so it goes first
};

Document::Document(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

const bj::value& Document::value() const { return parsed_->root; }

base::Result<Document> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options opts;
  opts.max_depth = 64;  // nesting beyond any record of the market
  auto parsed = std::make_shared<Document::Parsed>(text, ec, opts);
  if (ec) return base::fail(base::errorf("json: {}", ec.message()));
  // Without a backslash no string holds an escape: every one is its raw text.
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) {
    RawWalk(text, parsed->memory).value(0, &parsed->root, false);
    parsed->memory.seal();
  }
  return Document(std::move(parsed));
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
    std::string_view text(s.data(), s.size());
    if (const auto* doc = dynamic_cast<const DocumentMemory*>(v.storage().get())) {
      if (auto raw = doc->rawOf(v)) text = *raw;
    }
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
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
