// Helpers shared by the store's tests: small stores, storing a content in one
// call, reading a file back, and capturing the storage log lines.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/log.h"
#include "oxel/ram/ram_storage.h"
#include "testing/log_capture.h"

namespace fenwox::oxel::ram::testing {

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A file's chunk list: each chunk's key and size, in order.
struct ChunkSeen {
  SKey key;
  int64_t size;
  friend bool operator==(const ChunkSeen&, const ChunkSeen&) = default;
};

inline std::vector<ChunkSeen> listChunks(File& f) {
  std::vector<ChunkSeen> out;
  auto it = f.Chunks();
  while (it->Next()) out.push_back({it->Key(), it->Size()});
  return out;
}

// The pieces the chunker cuts `data` into, independently of the store (as a
// sender with the same chunker sends them).
inline std::vector<std::string> chunkContents(const std::string& data) {
  chunking::adler32::Adler32Chunker c;
  std::vector<std::string> out;
  std::span<const char> rest(data);
  std::string current;
  while (!rest.empty()) {
    size_t k = c.Scan(rest);
    current.append(rest.data(), k);
    if (k < rest.size()) out.push_back(std::exchange(current, {}));
    rest = rest.subspan(k);
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Closes `t` and returns a handle on its file (null, with a test failure,
// when closing fails); the temporary is disposed either way.
inline FilePtr closeIntoFile(Temporary& t) {
  auto c = t.Close();
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  FilePtr f = c ? t.File() : nullptr;
  t.Dispose();
  return f;
}

// Stores `data` through a temporary and returns a handle on the file.
inline FilePtr storeContent(FileStorage& s, std::string_view data, std::string info = "test") {
  auto t = s.Create(std::move(info));
  auto w = t->Write(std::span<const char>(data.data(), data.size()));
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  return closeIntoFile(*t);
}

// Stores `data` and releases every reference: the file is unlocked cache.
inline SKey storeUnlocked(FileStorage& s, std::string_view data, std::string info = "test") {
  FilePtr f = storeContent(s, data, std::move(info));
  SKey k = f->Key();
  f->Dispose();
  return k;
}

inline std::string readAllOf(File& f) {
  ReaderPtr r = f.Open();
  auto all = base::readAll(*r);
  EXPECT_TRUE(all);
  EXPECT_TRUE(r->close());
  return all ? *all : std::string();
}

// Routes the storage log into a captured log and turns the switch on for the
// lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogOutput(capture_.lineLogger());
    SetLogOxel(true);
  }
  ~LogCapture() {
    SetLogOxel(false);
    SetLogOutput(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without their date and time.
  std::vector<std::string> lines() const { return capture_.lines(); }

 private:
  fenwox::testing::LogCapture capture_;
};

}  // namespace fenwox::oxel::ram::testing
