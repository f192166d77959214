/*
 * Turns a SyncInfo into compact JSON by direct string building and reads it back through
 * Boost.JSON. The parser checks shape and types while it copies fields into a new SyncInfo, and
 * the first error ends the work without a partial result. Sizes and permutation values are not
 * checked for range here, so a parsed record can still be unusable for a transfer.
 */
#include "oxel/remotesync/sync_info_json.h"

#include <boost/json/parser.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

namespace fenwox::oxel::remotesync {

namespace json = boost::json;

std::string MarshalSyncInfo(const SyncInfo& s) {
  std::string out;
  // An estimate to avoid regrowing the string: an entry with a six-digit size takes 88 characters
  // and a comma, and a permutation entry up to three digits and a comma. Longer numbers only make
  // the string grow.
  out.reserve(24 + s.Chunks.size() * 96 + s.Perm.size() * 4);
  out += "{\"Chunks\":";
  if (s.Chunks.empty()) {
    // An empty list is written as null, which the parser reads back as an empty list, so the round
    // trip keeps equality.
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < s.Chunks.size(); ++i) {
      if (i > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{{\"Key\":\"{}\",\"Size\":{}}}", s.Chunks[i].Key.String(),
                     s.Chunks[i].Size);
    }
    out += ']';
  }
  out += ",\"Perm\":";
  if (s.Perm.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < s.Perm.size(); ++i) {
      if (i > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", s.Perm[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

base::Result<void> WriteSyncInfoDocument(base::Writer& w, const SyncInfo& s) {
  std::string doc = MarshalSyncInfo(s);
  doc += '\n';
  return base::writeString(w, doc);
}

namespace {

base::Result<int64_t> integer(const json::value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  // The bound makes the cast lossless. Larger numbers such as 18446744073709551615, and fractions
  // such as 1.5, fall through to the error.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  return base::fail(base::errorf("{} is not a 64-bit integer", what));
}

base::Result<ChunkInfo> chunkInfo(const json::value& v, size_t index) {
  ChunkInfo c;
  if (v.is_null()) return base::fail(base::errorf("chunk {} is null", index));
  const json::object* o = v.if_object();
  if (o == nullptr) return base::fail(base::errorf("chunk {} is not an object", index));
  // Fields may come in either order, so the presence of the key can be judged only after the loop.
  // A missing Size is not an error here.
  bool haveKey = false;
  for (const auto& [name, field] : *o) {
    if (name == "Key") {
      const json::string* s = field.if_string();
      if (s == nullptr) return base::fail(base::errorf("key of chunk {} is not a string", index));
      auto key = ParseKey(std::string_view(s->data(), s->size()));
      if (!key) return base::fail(base::wrapf(key.error(), "key of chunk {}: {}", index, key.error().message()));
      c.Key = *key;
      haveKey = true;
    } else if (name == "Size") {
      auto size = integer(field, fmt::format("size of chunk {}", index));
      if (!size) return base::fail(size.error());
      c.Size = *size;
    }
  }
  if (!haveKey) return base::fail(base::errorf("chunk {} has no key", index));
  return c;
}

}  // namespace

base::Result<SyncInfo> ParseSyncInfoJSON(std::string_view text) {
  json::monotonic_resource mr;
  json::parser p(&mr);
  boost::system::error_code ec;
  // Parsing stops after the first complete value and ignores what follows, such as the line feed
  // of a stream document. Input that ends inside a value sets ec.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return base::fail(base::Error::make(ec.message()));
  json::value doc = p.release();
  const json::object* o = doc.if_object();
  if (o == nullptr) return base::fail(base::Error::make("sync info is not a JSON object"));
  SyncInfo s;
  // A new SyncInfo starts with the permutation {0}. Without this clear, a record lacking Perm
  // would pass as one with the trivial permutation; now it stays empty and validation refuses it.
  s.Perm.clear();
  for (const auto& [name, field] : *o) {
    if (name == "Chunks") {
      s.Chunks.clear();
      if (field.is_null()) continue;
      const json::array* a = field.if_array();
      if (a == nullptr) return base::fail(base::Error::make("Chunks is not an array"));
      s.Chunks.reserve(a->size());
      for (size_t i = 0; i < a->size(); ++i) {
        auto c = chunkInfo((*a)[i], i);
        if (!c) return base::fail(c.error());
        s.Chunks.push_back(*c);
      }
    } else if (name == "Perm") {
      s.Perm.clear();
      if (field.is_null()) continue;
      const json::array* a = field.if_array();
      if (a == nullptr) return base::fail(base::Error::make("Perm is not an array"));
      s.Perm.reserve(a->size());
      for (size_t i = 0; i < a->size(); ++i) {
        auto v = integer((*a)[i], fmt::format("permutation entry {}", i));
        if (!v) return base::fail(v.error());
        s.Perm.push_back(*v);
      }
    }
  }
  return s;
}

}  // namespace fenwox::oxel::remotesync
