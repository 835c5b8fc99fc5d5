/*
 * Checks TFileBuffer against real files in a temporary directory: what it reads, what it leaves on
 * disk and what it reports when a call fails. Each test writes or omits a file, opens it with a
 * chosen record size, buffer size and open type, and compares the records or the final bytes with
 * patterned data. The seam member counts read calls and makes reads or writes fail. Several tests
 * let the buffer go out of scope without Close, so they also depend on the destructor writing out
 * what is pending.
 */
#include "support/file_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/file_ops.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

using test::Call;

// `path` is built from `dir`, so `dir` must stay declared before it. googletest makes a new
// fixture for each test, so files and faults do not carry over from one to the next.
struct FileBufferTest : ::testing::Test {
  test::TempDir dir;
  test::SeamFaults seam;
  std::string path = dir / "list.dat";

  void SetUp() override { seam.SkipSleeps(); }
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(FileBufferTest, ReadsDeliverTheFileInChunksOfOneRecordOrOneBuffer) {
  const struct {
    const char* what;
    int fileSize;
    int recordSize;
    int bufferSize;
  } cases[] = {
      {"empty file", 0, 16, 64},
      {"records straddle the buffer boundary", 1200, 24, 100},
      {"records fill the buffer exactly", 256, 16, 64},
      {"record larger than the buffer", 600, 300, 128},
      {"fragment at the end", 40, 16, 64},
      {"fragment, buffer of one record", 40, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes content = test::PatternRecord(static_cast<std::size_t>(c.fileSize), 5);
    test::WriteFile(path, content);
    // The limit on read calls further down is per case, so the count must not include reads of the
    // case before.
    seam.Reset();
    TFileBuffer buffer(c.bufferSize);
    ASSERT_TRUE(buffer.Open(path, c.recordSize, kBufferOpenExisting, kModeShared, 0));
    EXPECT_EQ(buffer.AtEof(), c.fileSize == 0);
    // A call delivers at most one buffer. With 300-byte records and a 128-byte buffer, the
    // 600-byte file arrives as four pieces of 128 and one of 88, and no call reports a whole
    // record.
    const int chunk = std::min(c.recordSize, c.bufferSize);
    Bytes delivered;
    int calls = 0;
    // The limit on calls ends the loop even if AtEof never turns true, so such an error shows as a
    // failed check and not as a hang.
    while (!buffer.AtEof() && calls <= c.fileSize) {
      Bytes record(static_cast<std::size_t>(c.recordSize), 0);
      const std::size_t before = delivered.size();
      const bool whole = buffer.ReadRecord(record.data());
      const int expected = std::min(chunk, c.fileSize - static_cast<int>(before));
      EXPECT_EQ(whole, expected == c.recordSize) << "read " << calls;
      delivered.insert(delivered.end(), record.begin(), record.begin() + expected);
      // The record was zeroed before the read, so any byte written after the delivered part would
      // show here.
      EXPECT_EQ(Bytes(record.begin() + expected, record.end()),
                Bytes(static_cast<std::size_t>(c.recordSize - expected), 0))
          << "nothing delivered past the data";
      ++calls;
    }
    EXPECT_EQ(delivered, content);
    // Division rounded up: 40 bytes in chunks of 16 take (40 + 15) / 16 = 3 calls, the last one
    // bringing 8 bytes. An empty file takes none.
    EXPECT_EQ(calls, (c.fileSize + chunk - 1) / chunk);
    Bytes spare(static_cast<std::size_t>(c.recordSize));
    EXPECT_FALSE(buffer.ReadRecord(spare.data())) << "nothing after the end";
    // Reading past the end returns false, as a failed read does; Failed is what tells the two
    // apart.
    EXPECT_FALSE(buffer.Failed());
    if (c.recordSize < c.bufferSize) {
      // For 1200 bytes in records of 24 there are 50 calls, so at most 27 reads are allowed. The
      // added 2 leaves room for small files. Records as large as the buffer are left out, since
      // there a read per record is expected.
      EXPECT_LE(seam.Calls(Call::Read), calls / 2 + 2) << "the file is read once per buffer, not per record";
    }
    EXPECT_TRUE(buffer.Close());
  }
}

TEST_F(FileBufferTest, StartPositionIsWhereReadingBegins) {
  const Bytes content = test::PatternRecord(64, 1);
  test::WriteFile(path, content);
  TFileBuffer buffer(32);
  ASSERT_TRUE(buffer.Open(path, 16, kBufferOpenExisting, kModeShared, 48));
  Bytes record(16);
  ASSERT_TRUE(buffer.ReadRecord(record.data()));
  EXPECT_EQ(record, Bytes(content.begin() + 48, content.end()));
  // Starting at 48 in a 64-byte file leaves exactly one 16-byte record, so the end must be
  // reported right after it, without another read attempt by the caller.
  EXPECT_TRUE(buffer.AtEof());
}

TEST_F(FileBufferTest, WritingMoreThanFitsThenDestroyingKeepsEveryRecordInOrder) {
  test::WriteFile(path, test::PatternRecord(1000, 9));  // truncated by open type 4
  Bytes expected;
  {
    TFileBuffer buffer(100);
    ASSERT_TRUE(buffer.Open(path, 24, kBufferCreate, kModeShared, 0));
    EXPECT_TRUE(buffer.WasCreated());
    for (unsigned i = 0; i < 20; ++i) {
      // A different seed for each record makes a swapped or repeated one visible. Four records
      // take 96 of the 100 bytes, so the fifth does not fit in what is left.
      const Bytes record = test::PatternRecord(24, i * 31);
      EXPECT_TRUE(buffer.WriteRecord(record.data()));
      expected.insert(expected.end(), record.begin(), record.end());
    }
    const Bytes large = test::PatternRecord(250, 77);  // more than the whole buffer at once
    EXPECT_TRUE(buffer.WriteBlock(large.data(), 250));
    expected.insert(expected.end(), large.begin(), large.end());
  }
  // Close was not called, so the last bytes reach the file through the destructor. The result is
  // 480 + 250 = 730 bytes, shorter than the 1000 there before, so a missing truncation would show
  // as well.
  EXPECT_EQ(test::ReadFile(path), expected);
}

TEST_F(FileBufferTest, ReadOneWriteOneReplacesTheSecondRecordOnly) {
  const Bytes r0 = test::PatternRecord(16, 1), r1 = test::PatternRecord(16, 2),
              r2 = test::PatternRecord(16, 3), x = test::PatternRecord(16, 40);
  test::WriteFile(path, Concat({r0, r1, r2}));
  TFileBuffer buffer(64);
  ASSERT_TRUE(buffer.Open(path, 16, kBufferOpenExisting, kModeShared, 0));
  EXPECT_FALSE(buffer.WasCreated());
  Bytes record(16);
  ASSERT_TRUE(buffer.ReadRecord(record.data()));
  EXPECT_EQ(record, r0);
  // Reading and writing share one position: after the first record it is 16, so the write replaces
  // the second record and the next read returns the third. The whole 48-byte file fits in the
  // buffer, so the position in the file and the one in the buffer can differ here.
  EXPECT_TRUE(buffer.WriteRecord(x.data()));
  ASSERT_TRUE(buffer.ReadRecord(record.data()));
  EXPECT_EQ(record, r2);
  EXPECT_TRUE(buffer.Close());
  EXPECT_EQ(test::ReadFile(path), Concat({r0, x, r2}));
}

TEST_F(FileBufferTest, AppendAndOpenOrCreate) {
  const Bytes head = test::PatternRecord(10, 1), tail = test::PatternRecord(30, 2);
  test::WriteFile(path, head);
  {
    TFileBuffer buffer(16);
    ASSERT_TRUE(buffer.Open(path, 10, kBufferAppend, kModeShared, 0));
    EXPECT_FALSE(buffer.WasCreated());
    // The 30 bytes exceed the 16-byte buffer, so appending has to stay in order across more than
    // one flush.
    EXPECT_TRUE(buffer.WriteBlock(tail.data(), 30));
  }
  EXPECT_EQ(test::ReadFile(path), Concat({head, tail}));

  // Both types must create a missing file and say so, while the existing file above was not
  // reported as created.
  for (const std::uint8_t type : {kBufferOpenOrCreate, kBufferAppend}) {
    const std::string fresh = dir / ("fresh" + std::to_string(type));
    TFileBuffer buffer(16);
    ASSERT_TRUE(buffer.Open(fresh, 10, type, kModeShared, 0));
    EXPECT_TRUE(buffer.WasCreated());
    EXPECT_TRUE(buffer.AtEof());
    EXPECT_TRUE(buffer.WriteRecord(head.data()));
    EXPECT_TRUE(buffer.Close());
    EXPECT_EQ(test::ReadFile(fresh), head);
  }
}

TEST_F(FileBufferTest, OpenFailuresLeaveTheObjectClosedAndCreateNothing) {
  test::MakeDir(dir / "taken");  // exists, but cannot be opened as a file
  const struct {
    const char* what;
    std::string name;
    std::uint8_t type;
  } cases[] = {
      {"type 1, missing", dir / "missing", kBufferOpenExisting},
      {"type 2, exists but cannot be opened", dir / "taken", kBufferOpenOrCreate},
      {"type 3, exists but cannot be opened", dir / "taken", kBufferAppend},
      {"type 4, in a missing directory", dir / "nodir/x", kBufferCreate},
      {"unknown type", dir / "other", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFileBuffer buffer(16);
    EXPECT_FALSE(buffer.Open(c.name, 4, c.type, kModeShared, 0));
    EXPECT_FALSE(buffer.IsOpen());
    EXPECT_FALSE(buffer.WasCreated());
    // A closed object counts as at its end, so a loop that reads until AtEof stops at once after a
    // failed open.
    EXPECT_TRUE(buffer.AtEof());
    EXPECT_FALSE(buffer.WriteRecord("abcd"));
  }
  // Snapshot does not count the directory made above, so 0 means that none of the failed opens
  // left a file behind.
  EXPECT_EQ(test::Snapshot(dir.Path()).size(), 0u);
}

TEST_F(FileBufferTest, FailedRefillEndsTheLoopAndIsRemembered) {
  const Bytes content = test::PatternRecord(1000, 3);
  test::WriteFile(path, content);
  TFileBuffer buffer(64);
  ASSERT_TRUE(buffer.Open(path, 16, kBufferOpenExisting, kModeShared, 0));
  // Added after Open, which has already filled the buffer with 64 bytes. Those give four records
  // of 16; the fifth call needs a refill, which fails.
  seam.Add(test::Fault(Call::Read, EIO));  // every read after the first refill
  int records = 0;
  int calls = 0;
  Bytes record(16);
  // Without a fault the 1000 bytes would take 63 calls, so the limit of 100 only stops a loop that
  // would not end.
  while (!buffer.AtEof() && calls < 100) {
    ++calls;
    if (buffer.ReadRecord(record.data())) ++records;
  }
  EXPECT_EQ(records, 4) << "the first buffer is still delivered";
  EXPECT_EQ(calls, 5) << "the failed refill ends the loop";
  EXPECT_TRUE(buffer.Failed());
  // Nothing was written, yet Close returns false because of the earlier read error.
  EXPECT_FALSE(buffer.Close());
}

TEST_F(FileBufferTest, FailedFlushIsDetectable) {
  seam.Add(test::Fault(Call::Write, ENOSPC));
  const Bytes record = test::PatternRecord(16, 8);
  {
    TFileBuffer buffer(64);
    ASSERT_TRUE(buffer.Open(path, 16, kBufferCreate, kModeShared, 0));
    // 16 bytes fit in the 64-byte buffer, so the write succeeds and the error can only appear at
    // Close. A caller that ignores the result of Close would miss the loss.
    EXPECT_TRUE(buffer.WriteRecord(record.data())) << "still in the buffer";
    EXPECT_FALSE(buffer.Close()) << "the last flush failed";
    EXPECT_TRUE(buffer.Failed());
  }
  {
    TFileBuffer buffer(64);
    ASSERT_TRUE(buffer.Open(path, 16, kBufferCreate, kModeShared, 0));
    bool allWritten = true;
    // WriteRecord stands first so that && cannot skip it after a failure. Five records make 80
    // bytes, more than the buffer holds, so a flush is forced before Close.
    for (int i = 0; i < 5; ++i) allWritten = buffer.WriteRecord(record.data()) && allWritten;
    EXPECT_FALSE(allWritten) << "the overflow's flush failed";
    EXPECT_TRUE(buffer.Failed());
  }
}

}  // namespace
}  // namespace korvel
