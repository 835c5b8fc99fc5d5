// The record frame over files of many blocks: the new file is the one a run
// record by record would write, and a failure anywhere, also in a later block,
// names its record, ends the run there and leaves no new file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "convert/record_conversion.h"
#include "driver/config.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

constexpr int kOld = 100;  // 655 records a block of 64 KiB
constexpr int kNew = 150;
constexpr std::size_t kRecords = 1500;  // three blocks, the last one partial
const RecordConversion kThings{"Updating things : ", "things", kOld, kNew,
                               "No things", "UNABLE TO OPEN THINGS.DAT", "UNABLE TO CREATE THINGS.NEW"};

struct RecordFrameFixture : ::testing::Test, test::InstalledDir {
  RecordFrameFixture() : InstalledDir("1.12 A37") {}
  std::string oldPath = data + "things.dat";
  std::string newPath = data + "things.new";
  Bytes old = test::PatternRecord(kRecords * kOld + 7, 5);  // and a fragment
  std::size_t calls = 0;
  RunContext run{Config()};

  void SetUp() override { test::WriteFile(oldPath, old); }

  // Each new record: the old one, then the number of the call that built it.
  bool Run(std::size_t failAt) {
    calls = 0;
    return RunRecordConversion(run, kThings, [&](std::span<const Byte> o, std::span<Byte> n, std::string& error) {
      if (calls++ == failAt) {
        error = "BAD THING";
        return false;
      }
      std::copy(o.begin(), o.end(), n.begin());
      Put32(&n[kOld], static_cast<std::uint32_t>(calls));
      return true;
    });
  }
};

TEST_F(RecordFrameFixture, BlocksGiveTheFileOfARunRecordByRecord) {
  test::ConsoleCapture console;
  ASSERT_TRUE(Run(kRecords));
  EXPECT_EQ(console.Text(), "Updating things : Success\n");
  EXPECT_EQ(calls, kRecords);
  Bytes expected;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Bytes r(kNew, 0);
    std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(i * kOld), kOld, r.begin());
    Put32(&r[kOld], static_cast<std::uint32_t>(i + 1));
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_TRUE(test::ReadFile(newPath) == expected);
}

TEST_F(RecordFrameFixture, AFailingRecordEndsTheRunInAnyBlock) {
  for (const std::size_t failAt : {std::size_t{0}, std::size_t{654}, std::size_t{655}, kRecords - 1}) {
    SCOPED_TRACE("record index " + std::to_string(failAt));
    test::ConsoleCapture console;
    EXPECT_FALSE(Run(failAt));
    EXPECT_EQ(console.Text(), "Updating things : BAD THING\n");
    EXPECT_NE(console.Errors().find("things.dat: record " + std::to_string(failAt + 1) + "\n"), std::string::npos)
        << console.Errors();
    EXPECT_EQ(calls, failAt + 1) << "no record after the failing one is converted";
    EXPECT_FALSE(test::FileExists(newPath));
    EXPECT_TRUE(test::ReadFile(oldPath) == old);
  }
}

TEST_F(RecordFrameFixture, AReadFailingInALaterBlockLeavesNoNewFile) {
  test::ConsoleCapture console;
  bool result = true;
  {
    // The second read fails.
    test::SeamFaults seam({test::Fault(test::Call::Read, EIO).After(1).Times(1)});
    result = Run(kRecords);
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(console.Text(), "Updating things : ERROR READING THINGS.DAT\n");
  EXPECT_EQ(calls, 655u) << "the first block only";
  EXPECT_FALSE(test::FileExists(newPath));
}

}  // namespace
}  // namespace korvel
