#include "market/batched_vfs.h"

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "market/sqlite.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

// A connection through SQLite's default VFS, as another program has it.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~PlainReader() { sqlite3_close(db_); }

  // The number of rows and their bytes in all, or an error text.
  std::string rows() { return query("SELECT count(*) || ' rows, ' || total(length(v)) || ' bytes' FROM t"); }
  std::string integrity() { return query("PRAGMA integrity_check"); }

 private:
  std::string query(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    std::string out;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
      out = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db_ = nullptr;
};

// Each commit written through the batched VFS is in the file the moment it
// returns: a connection of the default VFS reads it at once and whole, for
// a commit of one page, of many, and of more than is gathered in memory
// before writing; and it is still there when the writer has gone.
TEST(BatchedWalVfs, EveryCommitIsInTheFileWhenItReturns) {
  fenwox::testing::TempDir dir;
  const std::string path = dir / "batched.db";
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);"));
  PlainReader reader(path);

  struct Case {
    const char* name;
    int rows;
    int bytesEach;
  };
  const Case cases[] = {
      {"one small row", 1, 10},
      {"many pages", 300, 1000},
      {"more than is gathered at once", 3, 1 << 20},
      {"small after large", 2, 100},
  };
  int64_t rows = 0, bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = DbTransaction::begin(**db);
    ASSERT_TRUE(tx);
    for (int i = 0; i < c.rows; ++i) {
      auto st = (*db)->prepare("INSERT INTO t(v) VALUES (?)");
      ASSERT_TRUE(st);
      (*st)->bind(1, std::string(static_cast<size_t>(c.bytesEach), static_cast<char>('a' + i % 26)));
      ASSERT_TRUE((*st)->run());
    }
    (*db)->resetAll();
    auto committed = tx->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    rows += c.rows;
    bytes += int64_t(c.rows) * c.bytesEach;
    EXPECT_EQ(reader.rows(), std::to_string(rows) + " rows, " + std::to_string(bytes) + ".0 bytes");
  }
  EXPECT_EQ(reader.integrity(), "ok");

  // A transaction given up leaves nothing behind.
  {
    auto tx = DbTransaction::begin(**db);
    ASSERT_TRUE(tx);
    auto st = (*db)->prepare("INSERT INTO t(v) VALUES (?)");
    ASSERT_TRUE(st);
    (*st)->bind(1, std::string(5000, 'z'));
    ASSERT_TRUE((*st)->run());
    (*db)->resetAll();
  }
  const std::string expected = std::to_string(rows) + " rows, " + std::to_string(bytes) + ".0 bytes";
  EXPECT_EQ(reader.rows(), expected);

  db->reset();
  PlainReader afterwards(path);
  EXPECT_EQ(afterwards.rows(), expected);
  EXPECT_EQ(afterwards.integrity(), "ok");
}

}  // namespace
}  // namespace fenwox::market
