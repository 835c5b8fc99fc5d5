/*
 * Converts a korvel.dat in a temporary directory to the A39 and then the A40 layout and compares
 * the bytes left on disk. Each test builds a record, installs it through the fixture, which also
 * loads the prefix, and then calls the converters with the shared run context. The results are
 * read back from the file, so the tests cover what was written as well as the returned flag. The
 * cases also cover files of the wrong length, an overlong text, a missing file and a failed write.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "convert/conversions.h"
#include "driver/config.h"
#include "driver/config_record.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// An installation in a temporary directory that is the working directory for
// the test, with ConfigPrefix read as the driver reads it.
struct ConfigFixture : ::testing::Test, test::InstalledDir {
  test::ConsoleCapture console;
  RunContext run{Config()};

  // The ASSERT needs a void function, and when it fails it leaves Install but not the calling
  // test.
  void Install(const Bytes& record) {
    test::WriteFile(dir / "korvel.dat", record);
    ASSERT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok);
  }
};

TEST_F(ConfigFixture, A39ThenA40GiveTheRecordOfBothChanges) {
  Bytes original = test::ConfigRecord("1.12 A37", dir.Path(), dir / "data/");
  test::PutTextAt(original, config_record::kText503, "The Old Mill BBS");
  Install(original);

  ASSERT_TRUE(ConvertConfigToA39(run));
  // The capture accumulates, so the text is compared before the second A39 run can add to it.
  EXPECT_EQ(console.Text(), "Updating Base configuration to 1.12 : Success\n");
  const Bytes afterA39 = test::ReadFile(dir / "korvel.dat");
  ASSERT_EQ(afterA39.size(), 5282u);
  ASSERT_TRUE(ConvertConfigToA39(run));
  EXPECT_EQ(test::ReadFile(dir / "korvel.dat"), afterA39) << "A39 run twice gives the same record";

  ASSERT_TRUE(ConvertConfigToA40(run));
  const Bytes r = test::ReadFile(dir / "korvel.dat");
  ASSERT_TRUE(ConvertConfigToA40(run));
  EXPECT_EQ(test::ReadFile(dir / "korvel.dat"), r) << "A40 run twice gives the same record";

  // The expected record starts as the original, so each byte not named below must come through the
  // conversion unchanged.
  Bytes expected = original;
  auto zero = [&](int from, int size) { std::fill_n(expected.begin() + from, size, 0); };
  zero(13, 4);
  zero(1137, 21);
  zero(2586, 210);
  zero(4391, 22);
  zero(4414, 22);
  zero(4471, 33);
  expected[4525] = 0;
  test::PutTextAt(expected, 4558, "The Old Mill BBS");
  zero(4639, 7);
  expected[4727] = 1;
  expected[4728] = 0;
  zero(4735, 31);
  // The tail from 4883 to the end of the 5282-byte record is 399 bytes.
  zero(4883, 5282 - 4883);
  EXPECT_EQ(afterA39, expected);

  expected[4883] = 1;
  expected[4884] = 7;
  Put32(&expected[4889], 1000);
  // The slots lie 35 bytes apart inside the 210 bytes cleared from 2586: 2656 is 2586 + 2 * 35,
  // and the last, 2761, ends at 2796, where the cleared range ends.
  for (int slot : {2656, 2691, 2726, 2761}) {
    Put16(&expected[slot + 2], 9);
    Put32(&expected[slot + 4], 1000);
    expected[slot + 8] = 1;
    test::PutTextAt(expected, slot + 9, "YYYY.MM.DD HH:II:SS");
  }
  expected[4124] = 50;
  EXPECT_EQ(r, expected);
}

TEST_F(ConfigFixture, LongerFileIsCutShorterFileGetsZeros) {
  Bytes longer = test::ConfigRecord("1.12 A37", dir.Path(), dir / "data/");
  longer.resize(6000, 0xEE);
  Install(longer);
  ASSERT_TRUE(ConvertConfigToA39(run));
  EXPECT_EQ(test::ReadFile(dir / "korvel.dat").size(), 5282u);

  // A40 runs here without A39 before it. The fields it fills start at 2656 or later, so the 1000
  // old bytes must stay as they are.
  Bytes shorter(1000, 0x55);
  test::PutTextAt(shorter, 0, "1.12 A37");
  Install(shorter);
  ASSERT_TRUE(ConvertConfigToA40(run));
  const Bytes r = test::ReadFile(dir / "korvel.dat");
  ASSERT_EQ(r.size(), 5282u);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), r.begin()));
  EXPECT_EQ(r[1000], 0);
  EXPECT_EQ(r[4124], 50);
}

TEST_F(ConfigFixture, LongText503IsCutTo80Characters) {
  Bytes original = test::ConfigRecord("1.12 A37", dir.Path(), dir / "data/");
  test::PutTextAt(original, config_record::kText503, std::string(120, 'q'));
  Install(original);
  ASSERT_TRUE(ConvertConfigToA39(run));
  const Bytes r = test::ReadFile(dir / "korvel.dat");
  // The byte at 4558 holds the length and the characters follow from 4559, so 80 of them end just
  // before 4639.
  EXPECT_EQ(r[4558], 80);
  EXPECT_EQ(std::string(r.begin() + 4559, r.begin() + 4639), std::string(80, 'q'));
}

TEST_F(ConfigFixture, MissingFileIsReportedAndNothingIsCreated) {
  Install(test::ConfigRecord("1.12 A37", dir.Path(), dir / "data/"));
  ::unlink("korvel.dat");
  EXPECT_FALSE(ConvertConfigToA39(run));
  EXPECT_EQ(console.Text(), "Updating Base configuration to 1.12 : CANNOT OPEN KORVEL.DAT\n");
  EXPECT_FALSE(test::FileExists(dir / "korvel.dat"));
}

TEST_F(ConfigFixture, AFailedWriteKeepsTheRecordAndLeavesNoNewFile) {
  const Bytes original = test::ConfigRecord("1.12 A37", dir.Path(), dir / "data/");
  Install(original);
  {
    // The fault lasts for this block, so the snapshot below reads the directory with no fault in
    // place.
    test::SeamFaults diskFull({test::Fault(test::Call::Write, ENOSPC).Times(1)});
    EXPECT_FALSE(ConvertConfigToA39(run));
  }
  EXPECT_EQ(console.Text(), "Updating Base configuration to 1.12 : CANNOT WRITE KORVEL.DAT\n");
  EXPECT_EQ(test::Snapshot(dir.Path()), (std::vector<std::pair<std::string, Bytes>>{{"korvel.dat", original}}));
}

}  // namespace
}  // namespace korvel
