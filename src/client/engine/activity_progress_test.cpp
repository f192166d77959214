// The progress column's text and what the transfers' reports add to an
// activity's report.
#include "client/engine/activity_progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace fenwox::client {
namespace {

// Pins the number formats at their edges, since the texts below are built from them.
TEST(ActivityProgress, Numbers) {
  // 999 and 1000 lie on either side of the first comma, 100000 must not start with one, and the
  // int64_t minimum has no positive counterpart of its own type.
  const std::pair<int64_t, const char*> counts[] = {
      {0, "0"},           {999, "999"},         {1000, "1,000"},
      {5986, "5,986"},    {100000, "100,000"},  {1234567, "1,234,567"},
      {-4100, "-4,100"},  {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(groupedCount(n), text) << n;
  // 1023 is the last size written in bytes and 1024 the first in KiB. 50000000 / 1048576 is 47.68,
  // rounded to 47.7; GiB has two decimals where the smaller units have one.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},          {1536, "1.5 KiB"},
      {1258291, "1.2 MiB"}, {50000000, "47.7 MiB"},     {2147483648, "2.00 GiB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(sizeText(n), text) << n;
}

// One row per situation a user meets: a buy's transfer (chunked, whole, not
// yet started), a sell's receive (chunked, whole), an activity with nothing
// to tell.
// The report's fields that the text reads.
struct Fields {
  // Zero defaults let a row name just the fields that matter to it. Designated initializers must
  // follow the declaration order, so moving a field here can stop the rows from compiling.
  int64_t BytesTotal = 0, BytesToTransfer = 0, BytesTransferred = 0;
  bool TransferReported = false;
  int64_t ChunksTotal = 0, ChunksHeld = 0;
  bool ReceiveReported = false;
  int64_t BytesReceived = 0, BytesExpected = 0, ChunksReceived = 0;

  // Copies the fields one by one, so a field added above has no effect on the tests until it is
  // copied here as well. Progress is left alone because it is what the code under test produces.
  ActivityState state() const {
    ActivityState s;
    s.BytesTotal = BytesTotal;
    s.BytesToTransfer = BytesToTransfer;
    s.BytesTransferred = BytesTransferred;
    s.TransferReported = TransferReported;
    s.ChunksTotal = ChunksTotal;
    s.ChunksHeld = ChunksHeld;
    s.ReceiveReported = ReceiveReported;
    s.BytesReceived = BytesReceived;
    s.BytesExpected = BytesExpected;
    s.ChunksReceived = ChunksReceived;
    return s;
  }
};

TEST(ActivityProgress, Texts) {
  struct Case {
    const char* name;
    Fields s;
    const char* text;
  };
  // 1 MiB. The rows use 1258291 bytes for "1.2 MiB", as 1258291 / 1048576 rounds to 1.2.
  const int64_t mib = 1 << 20;
  const Case cases[] = {
      {"nothing sent, all chunks held",
       {.BytesTotal = 50 * mib, .BytesToTransfer = 0, .TransferReported = true, .ChunksTotal = 5986,
        .ChunksHeld = 5986},
       "nothing sent: all 5,986 chunks held by the seller"},
      {"partly held, all sent",
       {.BytesTotal = 4 * mib, .BytesToTransfer = 1258291, .BytesTransferred = 1258291, .TransferReported = true,
        .ChunksTotal = 5986, .ChunksHeld = 4100},
       "1.2 MiB sent, 4,100 of 5,986 chunks held by the seller"},
      {"partly held, sending",
       {.BytesTotal = 4 * mib, .BytesToTransfer = 1258291, .BytesTransferred = 512, .TransferReported = true,
        .ChunksTotal = 5986, .ChunksHeld = 4100},
       "512 B of 1.2 MiB sent, 4,100 of 5,986 chunks held by the seller"},
      {"none held",
       {.BytesTotal = 2048, .BytesToTransfer = 2048, .BytesTransferred = 2048, .TransferReported = true,
        .ChunksTotal = 3},
       "2.0 KiB sent, none of 3 chunks held by the seller"},
      {"whole work sending",
       {.BytesTotal = 2048, .BytesToTransfer = 2048, .BytesTransferred = 1024, .TransferReported = true},
       "1.0 KiB of 2.0 KiB sent"},
      {"bytes only, seller held some",
       {.BytesTotal = 4096, .BytesToTransfer = 1024, .BytesTransferred = 1024, .TransferReported = true},
       "1.0 KiB sent (work 4.0 KiB, 3.0 KiB held by the seller)"},
      {"bytes only, seller held all",
       {.BytesTotal = 4096, .BytesToTransfer = 0, .TransferReported = true},
       "nothing sent: all of the work (4.0 KiB) held by the seller"},
      {"not transferred yet", {.BytesTotal = 1536}, "1.5 KiB"},
      {"nothing to tell", {}, ""},
      {"receiving chunks, some held",
       {.ChunksTotal = 5986, .ChunksHeld = 4100, .ReceiveReported = true, .BytesReceived = 1258291,
        .BytesExpected = 4 * mib, .ChunksReceived = 120},
       "120 of 1,886 chunks received (1.2 MiB), 4,100 of 5,986 held already"},
      {"receiving chunks, none held",
       {.ChunksTotal = 10, .ReceiveReported = true, .BytesExpected = 4096},
       "0 of 10 chunks received (0 B)"},
      {"receiving a whole work",
       {.ReceiveReported = true, .BytesReceived = 1258291}, "1.2 MiB received"},
      {"receiving a whole work of known size",
       {.ReceiveReported = true, .BytesReceived = 1024, .BytesExpected = 2048}, "1.0 KiB of 2.0 KiB received"},
  };
  // The row's name is printed on a mismatch, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(progressText(c.s.state()), c.text) << c.name;
}

// Goes through the recorders and fill, where the test above calls progressText directly on a
// finished report.
TEST(ActivityProgress, FillAddsWhatWasRecorded) {
  ActivityProgress buy;
  ActivityState s = Fields{.BytesTotal = 4096, .BytesToTransfer = 0, .TransferReported = true}.state();
  // Nothing is recorded yet, so fill writes chunk counts of 0 and the text takes the wording that
  // goes by bytes.
  buy.fill(s);
  EXPECT_EQ(s.Progress, "nothing sent: all of the work (4.0 KiB) held by the seller");
  buy.recordChunks(7, 7);
  // The same report is filled again: the new chunk counts replace the zeros and the text is
  // written afresh, now in the chunk wording.
  buy.fill(s);
  EXPECT_EQ(s.ChunksTotal, 7);
  EXPECT_EQ(s.ChunksHeld, 7);
  EXPECT_EQ(s.Progress, "nothing sent: all 7 chunks held by the seller");

  ActivityProgress sell;
  ActivityState r;
  sell.recordReceived({.bytesReceived = 100, .bytesExpected = 400, .chunksTotal = 4, .chunksReceived = 1,
                       .chunksHeld = 2});
  // Starts from a default report, so the values checked below can come from nowhere but the
  // recorded progress. 4 chunks less 2 held leaves 2 needed, hence "1 of 2".
  sell.fill(r);
  EXPECT_TRUE(r.ReceiveReported);
  EXPECT_EQ(r.BytesReceived, 100);
  EXPECT_EQ(r.BytesExpected, 400);
  EXPECT_EQ(r.ChunksTotal, 4);
  EXPECT_EQ(r.ChunksReceived, 1);
  EXPECT_EQ(r.ChunksHeld, 2);
  EXPECT_EQ(r.Progress, "1 of 2 chunks received (100 B), 2 of 4 held already");
  // Pins the names, the order and the adjacency of these fields in the JSON. The searched piece
  // stops inside the Progress value, so what comes before and after it is free to change.
  EXPECT_NE(activityStateJson(r).find(R"("ChunksTotal":4,"ChunksHeld":2,"ReceiveReported":true,"BytesReceived":100,)"
                                      R"("BytesExpected":400,"ChunksReceived":1,"Progress":"1 of 2 chunks received )"),
            std::string::npos)
      << activityStateJson(r);
}

}  // namespace
}  // namespace fenwox::client
