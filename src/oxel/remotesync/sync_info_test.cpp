/*
 * Pins the byte and text forms in which a chunk list travels, together with the checks on lists
 * that arrive. The tests work outwards: varints first, then the legacy stream built from keys and
 * varints, then the reordering and filling of a SyncInfo, and last its JSON form and validation.
 * Expected bytes and error messages are spelled out literally, so a change to the wire format or
 * to an error text shows up here even where a round trip would still succeed.
 */
#include "oxel/remotesync/sync_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "oxel/ram/storage.h"
#include "oxel/ram/testing/util.h"
#include "oxel/remotesync/sync_info_json.h"
#include "oxel/remotesync/validate.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {
namespace {

// Takes ints because values such as 0x80 could not be brace-initialised as a signed char without
// narrowing. Appending one char at a time keeps zero bytes, so bytes({0}) has length 1.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

ChunkInfo chunk(std::string_view content) { return ChunkInfo{SumKey(content), static_cast<int64_t>(content.size())}; }

TEST(VarintTest, EncodingsAndRoundTrips) {
  // ZigZag maps v >= 0 to 2v and v < 0 to -2v - 1, so 64 becomes 128, written as 80 01, and 4096
  // becomes 8192 = 64 * 128, written as 80 40. INT64_MIN becomes 64 one bits: nine groups of seven
  // use 63 of them, and the tenth byte holds the last.
  struct Case {
    int64_t v;
    std::string enc;
  } cases[] = {{0, bytes({0})},           {1, bytes({2})},
               {-1, bytes({1})},          {-2, bytes({3})},
               {64, bytes({0x80, 0x01})}, {4096, bytes({0x80, 0x40})},
               {131072, bytes({0x80, 0x80, 0x10})},
               {INT64_MIN, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}};
  for (const auto& c : cases) {
    base::StringWriter w;
    ASSERT_TRUE(writeVarint(w, c.v));
    EXPECT_EQ(w.text, c.enc) << c.v;
    base::StringReader sr(c.enc);
    base::BufferedReader br(sr);
    auto back = readVarint(br);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  // These values are checked by round trip only; their bytes are not pinned.
  for (int64_t v : {INT64_MAX, int64_t{-131073}, int64_t{1} << 40}) {
    base::StringWriter w;
    ASSERT_TRUE(writeVarint(w, v));
    base::StringReader sr(w.text);
    base::BufferedReader br(sr);
    EXPECT_EQ(readVarint(br).value(), v);
  }
}

TEST(VarintTest, ReadFailures) {
  // The end of input is a plain EOF only before the first byte. Ten bytes are not enough to make a
  // varint valid: after nine groups of seven bits the tenth byte has room for one bit, so 02 there
  // overflows although the length is allowed.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {bytes({0x80}), "unexpected EOF"},
      {std::string(10, '\xff') + '\x01', "varint overflows a 64-bit integer"},
      {std::string(9, '\xff') + '\x02', "varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    base::StringReader sr(c.in);
    base::BufferedReader br(sr);
    auto v = readVarint(br);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.err);
  }
  // 82 80 10 decodes to 2 + 16 * 16384 = 262146, and halving gives 131073, one above the limit. 01
  // is a well-formed varint for -1, so it is refused for its range and not for its encoding.
  for (auto [in, err] : {std::pair{bytes({0x82, 0x80, 0x10}), "Illegal chunk length: 131073"},
                         std::pair{bytes({0x01}), "Illegal chunk length: -1"}}) {
    base::StringReader sr(in);
    base::BufferedReader br(sr);
    auto v = readChunkLength(br);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), err);
  }
  // The upper bound is inclusive.
  std::string limit = bytes({0x80, 0x80, 0x10});
  base::StringReader sr(limit);
  base::BufferedReader br(sr);
  EXPECT_EQ(readChunkLength(br).value(), 131072);
}

TEST(LegacyStreamTest, RoundTripWithoutPermutation) {
  SyncInfo s;
  s.Chunks = {chunk("a"), chunk(""), chunk("a"), ChunkInfo{SumKey("x"), kChunkSizeLimit}};
  // Differs from the default {0}, so the last check can tell that the stream did not carry it.
  s.Perm = {1, 0};
  base::StringWriter w;
  ASSERT_TRUE(s.WriteToLegacyStream(w));
  // A record is 32 key bytes plus the size: one byte for sizes 1 and 0, three for the 131072 of
  // the last chunk.
  EXPECT_EQ(w.text.size(), 33u * 3 + 35);
  EXPECT_EQ(w.text.substr(w.text.size() - 3), bytes({0x80, 0x80, 0x10}));
  SyncInfo back;
  base::StringReader r(w.text);
  ASSERT_TRUE(back.ReadFromLegacyStream(r));
  EXPECT_EQ(back.Chunks, s.Chunks);
  EXPECT_EQ(back.Perm, Permutation{0});
}

TEST(LegacyStreamTest, Failures) {
  std::string key(32, 'k');
  // A stream may end only between records. A cut inside the key is an unexpected EOF, while a cut
  // right after a whole key is a plain EOF from the size. kept counts the complete records that
  // stay in Chunks after the failure.
  struct Case {
    std::string in;
    std::string err;
    size_t kept;
  } cases[] = {
      {"", "", 0},
      {key.substr(0, 20), "error reading chunk hash: unexpected EOF", 0},
      {key + bytes({2}) + key.substr(0, 20), "error reading chunk hash: unexpected EOF", 1},
      {key, "error reading size of chunk: EOF", 0},
      {key + bytes({0x82, 0x80, 0x10}), "error reading size of chunk: Illegal chunk length: 131073", 0},
      {key + bytes({0x01}), "error reading size of chunk: Illegal chunk length: -1", 0},
  };
  for (const auto& c : cases) {
    SyncInfo s;
    s.Chunks.clear();
    base::StringReader r(c.in);
    auto res = s.ReadFromLegacyStream(r);
    if (c.err.empty()) {
      EXPECT_TRUE(res);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.err);
    }
    EXPECT_EQ(s.Chunks.size(), c.kept);
  }
  // The inner errors keep their identity.
  SyncInfo s;
  std::string cut = key.substr(0, 20);
  base::StringReader r(cut);
  EXPECT_TRUE(s.ReadFromLegacyStream(r).error().is(base::ErrUnexpectedEOF));
}

TEST(LegacyStreamTest, ChunkLimit) {
  SyncInfo s;
  s.Chunks = {chunk("a"), chunk("b"), chunk("c")};
  base::StringWriter w;
  ASSERT_TRUE(s.WriteToLegacyStream(w));
  SyncInfo back;
  base::StringReader r(w.text);
  // The error comes when a third record turns up, and the two already read stay.
  auto res = back.ReadFromLegacyStream(r, 2);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "too many chunks (more than 2)");
  EXPECT_EQ(back.Chunks.size(), 2u);
}

TEST(SyncInfoTest, Shuffle) {
  ChunkInfo A = chunk("A"), B = chunk("B"), C = chunk("C"), D = chunk("D");
  // By the ring rule, under {2, 1, 0} A leaves at step 2, B at 1, C at 3 and D at 5, which gives B
  // A C D. The steps that emit nothing leave no entry in the result. {1, 0} delays each chunk by
  // one step, so the order does not change.
  struct Case {
    Permutation perm;
    std::vector<ChunkInfo> want;
  } cases[] = {
      {{2, 1, 0}, {B, A, C, D}},
      {{0, 2, 1}, {A, B, D, C}},
      {{0}, {A, B, C, D}},
      {{1, 0}, {A, B, C, D}},
  };
  for (const auto& c : cases) {
    SyncInfo s;
    s.Chunks = {A, B, C, D};
    s.SetPermutation(c.perm);
    SyncInfo out = s.Shuffle();
    EXPECT_EQ(out.Chunks, c.want);
    EXPECT_EQ(out.Perm, Permutation{0});
    EXPECT_EQ(s.Chunks, (std::vector<ChunkInfo>{A, B, C, D}));
  }
}

TEST(SyncInfoTest, SetChunksFromFile) {
  auto store = ram::NewRamStorage(64 << 20);
  FilePtr small = ram::testing::storeContent(*store, "0123456789");
  SyncInfo s;
  // A leftover entry, to show that the list is replaced and not appended to.
  s.Chunks = {chunk("old")};
  s.SetChunksFromFile(*small);
  EXPECT_EQ(s.Chunks, (std::vector<ChunkInfo>{ChunkInfo{SumKey("0123456789"), 10}}));

  // With chunks of at most 131072 bytes, 600000 bytes need at least five.
  std::string data = ram::testing::randomBytes(600000, 3);
  FilePtr big = ram::testing::storeContent(*store, data);
  ASSERT_TRUE(big->IsChunked());
  s.SetChunksFromFile(*big);
  ASSERT_EQ(static_cast<int64_t>(s.Chunks.size()), big->NumChunks());
  // Hashing the slice at the running offset proves that the chunks are in file order without gaps;
  // the final sum proves that they cover the whole file.
  int64_t pos = 0;
  for (const auto& c : s.Chunks) {
    EXPECT_EQ(c.Key, SumKey(data.substr(static_cast<size_t>(pos), static_cast<size_t>(c.Size))));
    pos += c.Size;
  }
  EXPECT_EQ(pos, 600000);
}

TEST(SyncInfoJsonTest, ExactFormAndRoundTrip) {
  SyncInfo s;
  s.Chunks = {ChunkInfo{SumKey("hello"), 5}};
  s.SetTrivialPermutation();
  std::string want = "{\"Chunks\":[{\"Key\":\"" + SumKey("hello").String() + "\",\"Size\":5}],\"Perm\":[0]}";
  EXPECT_EQ(MarshalSyncInfo(s), want);
  base::StringWriter w;
  ASSERT_TRUE(WriteSyncInfoDocument(w, s));
  EXPECT_EQ(w.text, want + "\n");
  auto back = ParseSyncInfoJSON(w.text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // An empty chunk list is written as null, not [], and must read back as equal.
  SyncInfo empty;
  empty.Chunks.clear();
  empty.Perm = {1, 0};
  EXPECT_EQ(MarshalSyncInfo(empty), "{\"Chunks\":null,\"Perm\":[1,0]}");
  EXPECT_EQ(ParseSyncInfoJSON(MarshalSyncInfo(empty)).value(), empty);
}

TEST(SyncInfoJsonTest, ReaderAcceptsNullUnknownKeysAndUpperCase) {
  std::string upper = SumKey("x").String();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Size stands before Key here, so member order does not matter to the reader. A null Perm gives
  // an empty permutation and not the default {0}.
  auto s = ParseSyncInfoJSON("{\"Extra\":{\"a\":[1]},\"Chunks\":[{\"Size\":1,\"Key\":\"" + upper +
                             "\",\"More\":true}],\"Perm\":null} trailing");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Chunks, (std::vector<ChunkInfo>{ChunkInfo{SumKey("x"), 1}}));
  EXPECT_TRUE(s->Perm.empty());
}

TEST(SyncInfoJsonTest, ReaderRefusesMalformedRecords) {
  std::string k = SumKey("x").String();
  // Indexes in the messages count from 0. The two wrong key lengths are one byte short and one
  // byte long, and 18446744073709551615 is 2^64 - 1, beyond int64_t.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"[]", "sync info is not a JSON object"},
      {"{\"Chunks\":5}", "Chunks is not an array"},
      {"{\"Chunks\":[7]}", "chunk 0 is not an object"},
      {"{\"Chunks\":[{\"Size\":1}]}", "chunk 0 has no key"},
      {"{\"Chunks\":[{\"Key\":\"" + k.substr(0, 62) + "\"}]}", "key of chunk 0: Invalid key length"},
      {"{\"Chunks\":[{\"Key\":\"" + k + "00\"}]}", "key of chunk 0: Invalid key length"},
      {"{\"Chunks\":[{\"Key\":5}]}", "key of chunk 0 is not a string"},
      {"{\"Chunks\":[{\"Key\":\"" + k + "\",\"Size\":1.5}]}", "size of chunk 0 is not a 64-bit integer"},
      {"{\"Perm\":[0,\"1\"]}", "permutation entry 1 is not a 64-bit integer"},
      {"{\"Perm\":[18446744073709551615]}", "permutation entry 0 is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto s = ParseSyncInfoJSON(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), c.err) << c.in;
  }
  // For broken JSON syntax only the failure is pinned, not its message.
  EXPECT_FALSE(ParseSyncInfoJSON("{\"Chunks\":["));
  EXPECT_FALSE(ParseSyncInfoJSON(""));
}

TEST(ValidateTest, RefusesWhatTheTransferCannotUse) {
  // The chunks made here share one key, so the accepted lists below also show that repeated keys
  // are valid.
  auto make = [](std::vector<int64_t> sizes, Permutation perm) {
    SyncInfo s;
    for (int64_t size : sizes) s.Chunks.push_back(ChunkInfo{SumKey("k"), size});
    s.Perm = std::move(perm);
    return s;
  };
  SyncInfoLimits limits{.maxChunks = 3};
  // The overlong permutation is all zeros, so its expected message also requires the length check
  // to run before the search for repeated values.
  struct Case {
    SyncInfo s;
    std::string err;
  } cases[] = {
      {make({1, 131073}, {0}), "invalid sync info: chunk 1 has size 131073 outside 0..131072"},
      {make({-1}, {0}), "invalid sync info: chunk 0 has size -1 outside 0..131072"},
      {make({1, 1, 1, 1}, {0}), "invalid sync info: 4 chunks, more than 3"},
      {make({1}, {}), "invalid sync info: empty permutation"},
      {make({1}, {0, 2}), "invalid sync info: permutation value 2 at index 1 outside 0..1"},
      {make({1}, {1, 1}), "invalid sync info: permutation value 1 repeated at index 1"},
      {make({1}, Permutation(kMaxPermutationLength + 1)), "invalid sync info: permutation of 65537 entries, more than 65536"},
  };
  for (const auto& c : cases) {
    auto r = ValidateSyncInfo(c.s, limits);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Exactly three chunks, a size of 0 and a size of 131072 are all within the limits. A list
  // without chunks passes too, but it still needs a permutation.
  EXPECT_TRUE(ValidateSyncInfo(make({0, 131072, 5}, {2, 0, 1}), limits));
  EXPECT_TRUE(ValidateSyncInfo(make({}, {0}), limits));

  // Null parses without error, so it is validation that refuses the missing permutation. A parse
  // error, as for the short key, gets the same "invalid sync info: " prefix.
  auto bad = DecodeSyncInfo("{\"Chunks\":null,\"Perm\":null}", limits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid sync info: empty permutation");
  auto badKey = DecodeSyncInfo("{\"Chunks\":[{\"Key\":\"abcd\",\"Size\":1}],\"Perm\":[0]}", limits);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "invalid sync info: key of chunk 0: Invalid key length");
  EXPECT_TRUE(DecodeSyncInfo(MarshalSyncInfo(make({1, 2}, {1, 0})), limits));
}

}  // namespace
}  // namespace fenwox::oxel::remotesync
