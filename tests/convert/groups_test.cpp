/*
 * Checks ConvertGroups, which converts groups_g.dat and then groups_f.dat, turning each 63-byte
 * record into one of 67 bytes with a number in front. The new contents go to newgroups.temp first
 * and then take the place of the old file, so a failed write leaves the original as it was. The
 * tests build old records, run the conversion in a temporary installation and compare the files
 * with records laid out by hand. A file that is absent is passed over, one that fails marks the
 * run as failed, and the other file is converted all the same.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "convert/conversions.h"
#include "driver/config.h"
#include "driver/stage_files.h"
#include "support/installation.h"
#include "support/journal.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

constexpr const char* kProgress = "Updating group data       : 1.10 -> 1.12 : ";

// An installation at "1.10 A11" that is the working directory while it lives.
struct Installation : test::InstalledDir {
  Installation() : InstalledDir("1.10 A11") {}
  RunContext run{Config()};
  test::ConsoleCapture console;
};

Bytes OldGroup(unsigned seed, std::string_view text0, std::string_view text31) {
  // Both texts take 31 bytes, a length byte and 30 characters, which leaves byte 62 as the last
  // one. It keeps its pattern value so the tests can follow it to byte 66.
  Bytes r = test::PatternRecord(63, seed);
  test::PutTextAt(r, 0, text0);
  test::PutTextAt(r, 31, text31);
  return r;
}

// The new record as the layout gives it: number, the two texts at 4 and 35 with
// zeros behind them, the last old byte at 66.
Bytes NewGroup(std::int32_t number, std::string_view text0, std::string_view text31, Byte byte62) {
  Bytes r(67, 0);
  Put32(&r[0], static_cast<std::uint32_t>(number));
  test::PutTextAt(r, 4, text0);
  test::PutTextAt(r, 35, text31);
  r[66] = byte62;
  return r;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Groups, BothFilesAreRenumberedFromOneAndTheFragmentIsLost) {
  Installation in;
  const Bytes g1 = OldGroup(1, "Sysops", "Keepers of the board");
  const Bytes g2 = OldGroup(2, "Users", "");
  Bytes g3 = OldGroup(3, "", "Visitors");
  g3[0] = 0xFF;  // a damaged length byte takes the 30 characters behind it
  // The length 255 is cut to 30, so the text ends at byte 30 and does not reach the second text at
  // 31.
  const std::string g3Text(g3.begin() + 1, g3.begin() + 31);
  const Bytes f1 = OldGroup(4, "Uploaders", "Trusted");
  const Bytes f2 = OldGroup(5, "Leeches", "Ratio 1:3");
  const Bytes fragment(10, 0xAB);
  test::WriteFile(in.data + "groups_g.dat", Join({g1, g2, g3, fragment}));
  test::WriteFile(in.data + "groups_f.dat", Join({f1, f2}));
  // This mode must carry over to the converted file that replaces this one.
  ASSERT_EQ(::chmod((in.data + "groups_g.dat").c_str(), 0640), 0);

  ConvertGroups(in.run);

  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_FALSE(in.run.Failed());
  EXPECT_EQ(test::ReadFile(in.data + "groups_g.dat"),
            Join({NewGroup(1, "Sysops", "Keepers of the board", g1[62]), NewGroup(2, "Users", "", g2[62]),
                  NewGroup(3, g3Text, "Visitors", g3[62])}));
  EXPECT_EQ(test::ReadFile(in.data + "groups_f.dat"),
            Join({NewGroup(1, "Uploaders", "Trusted", f1[62]), NewGroup(2, "Leeches", "Ratio 1:3", f2[62])}));
  EXPECT_FALSE(test::FileExists(in.data + "newgroups.temp"));
  struct stat st {};
  ASSERT_EQ(::stat((in.data + "groups_g.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Groups, MissingAndEmptyFiles) {
  const Bytes one = OldGroup(7, "Guests", "New callers");
  const Bytes oneNew = NewGroup(1, "Guests", "New callers", one[62]);
  struct Case {
    const char* name;
    // No value means that the file is absent; an empty Bytes means that it exists with no records,
    // and it must then still exist afterwards.
    std::optional<Bytes> g, f;          // the files before
    std::optional<Bytes> gAfter, fAfter;  // and after
  };
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"only groups_f.dat", std::nullopt, one, std::nullopt, oneNew},
      {"empty groups_g.dat", Bytes{}, one, Bytes{}, oneNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    if (c.g) test::WriteFile(in.data + "groups_g.dat", *c.g);
    if (c.f) test::WriteFile(in.data + "groups_f.dat", *c.f);
    ConvertGroups(in.run);
    EXPECT_EQ(in.console.Text(), std::string(kProgress) + "DONE\n");
    std::vector<std::pair<std::string, Bytes>> expected;
    // Expected files are added f before g to match the order of the snapshot.
    if (c.fAfter) expected.emplace_back("groups_f.dat", *c.fAfter);
    if (c.gAfter) expected.emplace_back("groups_g.dat", *c.gAfter);
    EXPECT_EQ(test::Snapshot(in.data), expected);
  }
}

TEST(Groups, WriteFailureKeepsThatFileAndTheOtherIsStillConverted) {
  Installation in;
  const Bytes g = Join({OldGroup(1, "Sysops", "All"), OldGroup(2, "Users", "All")});
  const Bytes f = OldGroup(3, "Uploaders", "");
  test::WriteFile(in.data + "groups_g.dat", g);
  test::WriteFile(in.data + "groups_f.dat", f);
  {
    // Just the first write fails. groups_g.dat is converted first, so it is the one hit, and
    // groups_f.dat goes through.
    test::SeamFaults diskFull({test::Fault(test::Call::Write, ENOSPC).Times(1)});
    ConvertGroups(in.run);
  }
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "ERROR WRITING NEWGROUPS.TEMP\n");
  EXPECT_TRUE(in.run.Failed());
  EXPECT_EQ(test::Snapshot(in.data),
            (std::vector<std::pair<std::string, Bytes>>{
                {"groups_f.dat", NewGroup(1, "Uploaders", "", f[62])}, {"groups_g.dat", g}}));
}

// With no later file to reuse the temporary name, nothing is left of it.
TEST(Groups, AFailedLastFileLeavesNoTemporaryFile) {
  Installation in;
  const Bytes g = OldGroup(1, "Sysops", "All");
  test::WriteFile(in.data + "groups_g.dat", g);
  {
    test::SeamFaults diskFull({test::Fault(test::Call::Write, ENOSPC).Times(1)});
    ConvertGroups(in.run);
  }
  EXPECT_TRUE(in.run.Failed());
  EXPECT_EQ(test::Snapshot(in.data), (std::vector<std::pair<std::string, Bytes>>{{"groups_g.dat", g}}));
}

TEST(Groups, AFileThatExistsButCannotBeOpenedIsReported) {
  Installation in;
  // A directory under this name exists but cannot be opened as a file, unlike an absent file,
  // which is no error.
  test::MakeDir(in.data + "groups_g.dat");
  const Bytes f = OldGroup(3, "Uploaders", "");
  test::WriteFile(in.data + "groups_f.dat", f);
  ConvertGroups(in.run);
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "UNABLE TO OPEN GROUPS_G.DAT\n");
  EXPECT_TRUE(in.run.Failed()) << "the stage is left to be run again";
  EXPECT_EQ(test::ReadFile(in.data + "groups_f.dat"), NewGroup(1, "Uploaders", "", f[62]));
}

TEST(Groups, ResumedStageDoesNotConvertAFileTwice) {
  Installation in;
  const Bytes g = OldGroup(1, "Sysops", "All");
  const Bytes f = OldGroup(2, "Uploaders", "");
  test::WriteFile(in.data + "groups_g.dat", g);
  test::WriteFile(in.data + "groups_f.dat", f);
  // A run that stopped after groups_g.dat was put in place.
  journal::Journal journal({JournalName(DataPath()), LatestRevision});
  RunContext run(journal, Config());
  ASSERT_TRUE(journal.Begin("1.10 A11", "1.12 A3"));
  // Converts one of the two files; Leave() without Finish() then keeps the stage open, as a run
  // that broke off would.
  ConvertGroupFile(run, "groups_g.dat");
  journal.Leave();
  ASSERT_EQ(journal.Recover("1.10 A11", StageFilesIn(DefaultChain())).kind, journal::Recovery::Kind::Resumable);
  ASSERT_TRUE(journal.Begin("1.10 A11", "1.12 A3"));

  // The file already converted has to be recognised and skipped: read again as old data, its 67
  // bytes would pass for one 63-byte record and a 4-byte fragment, with the number taken for the
  // start of a text.
  ConvertGroups(run);

  EXPECT_TRUE(journal.Finish());
  // The progress line appears once, so ConvertGroupFile on its own prints nothing.
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_EQ(test::Snapshot(in.data),
            (std::vector<std::pair<std::string, Bytes>>{{"groups_f.dat", NewGroup(1, "Uploaders", "", f[62])},
                                                        {"groups_g.dat", NewGroup(1, "Sysops", "All", g[62])}}));
}

}  // namespace
}  // namespace korvel
