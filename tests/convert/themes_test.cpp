/*
 * The tests write a theme.dat of 768-byte records, run ConvertThemes and compare the result with
 * 576-byte records that NewTheme builds independently from the same input. OldTheme and NewTheme
 * share one Texts value, so a text lost or moved on the way shows up as a difference. A table of
 * failures then checks that theme.dat survives and which flags the run carries afterwards. The
 * last test repeats the conversion through a journal after an interrupted stage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
using Files = std::vector<std::pair<std::string, Bytes>>;

constexpr const char* kProgress = "Updating Theme definitions: 1.10 -> 1.12 : ";

// An installation at "1.12 A3" that is the working directory while it lives.
struct Installation : test::InstalledDir {
  Installation() : InstalledDir("1.12 A3") {}
  RunContext run{Config()};
  test::ConsoleCapture console;
};

// Each member is named after its offset in the record, which is the same in the old and the new
// layout. The distance to the next offset bounds the text: from 66 to 147 there are 81 bytes, a
// length byte and 80 characters.
struct Texts {
  std::string t4, t25, t66, t147, t228, t309;
};

// The pattern fills the bytes between the texts, so fields that are moved or dropped hold
// recognizable values.
Bytes OldTheme(unsigned seed, const Texts& t) {
  Bytes r = test::PatternRecord(768, seed);
  test::PutTextAt(r, 4, t.t4);
  test::PutTextAt(r, 25, t.t25);
  test::PutTextAt(r, 66, t.t66);
  test::PutTextAt(r, 147, t.t147);
  test::PutTextAt(r, 228, t.t228);
  test::PutTextAt(r, 309, t.t309);
  return r;
}

// The new record written out from the layout tables, offset by offset.
Bytes NewTheme(const Bytes& o, const Texts& t) {
  // Starts from zeros, so whatever is not set below must be zero in the converted record too, such
  // as the bytes from 547 to the end.
  Bytes r(576, 0);
  auto copy = [&](int from, int to, int size) { std::copy_n(o.begin() + from, size, r.begin() + to); };
  copy(0, 0, 4);
  test::PutTextAt(r, 4, t.t4);
  test::PutTextAt(r, 25, t.t25);
  test::PutTextAt(r, 66, t.t66);
  test::PutTextAt(r, 147, t.t147);
  test::PutTextAt(r, 228, t.t228);
  test::PutTextAt(r, 309, t.t309);
  copy(390, 390, 7);
  // Old byte 397 is replaced by 0 and four fixed bytes follow, which is why the old fields from
  // 398 on move up by 4, the first of them to 402.
  r[397] = 0;
  r[398] = ']';
  r[399] = 9;
  r[400] = '[';
  r[401] = 9;
  copy(398, 402, 5);
  copy(403, 407, 13);
  copy(416, 420, 13);
  copy(429, 433, 13);
  copy(442, 446, 13);
  // Old bytes 455 to 467 are dropped here, so the shift turns from 4 up to 9 down. Bytes 481 to
  // 558 are dropped by the next copy.
  copy(468, 459, 13);
  copy(559, 472, 10);
  copy(569, 482, 1);
  // The ten old bytes from 570 are spread over a group of 16, with a 0 inserted after the first
  // and after the eighth value and four fixed bytes at the end.
  const Bytes g0 = {o[570], 0,      o[571], o[572], o[573], o[574], o[575], o[576],
                    o[577], 0,      o[578], o[579], 113,    127,    30,     31};
  // The second group is mostly fixed and takes only the old bytes 575, 576 and 578.
  const Bytes g1 = {1, 0, 9, 1, 9, 9, o[575], o[576], 11, 0, o[578], 7, 7, 15, 31, 27};
  std::copy(g0.begin(), g0.end(), r.begin() + 483);
  std::copy(g1.begin(), g1.end(), r.begin() + 499);
  std::copy(g0.begin(), g0.end(), r.begin() + 515);
  std::copy(g0.begin(), g0.end(), r.begin() + 531);
  return r;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t size) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + size));
}

TEST(Themes, RecordsAreRewrittenAndTheFragmentIsLost) {
  Installation in;
  const Texts ta{"Classic", "Blue on black", "Welcome", "Goodbye", "Press a key", "Menu"};
  // Covers the limits of a text: empty, the full 80 characters of its field, and one less than
  // full.
  const Texts tb{"Neon", "", std::string(80, 'n'), "x", std::string(79, 'y'), "Prompt"};
  const Bytes a = OldTheme(1, ta);
  Bytes b = OldTheme(2, tb);
  // Numbers the ten source bytes 1 to 10, so the groups can also be checked against literals that
  // do not come from NewTheme.
  for (int i = 0; i < 10; ++i) b[570 + i] = static_cast<Byte>(i + 1);
  Bytes old = a;
  old.insert(old.end(), b.begin(), b.end());
  old.insert(old.end(), 100, 0xCD);  // a trailing fragment
  test::WriteFile(in.data + "theme.dat", old);
  // A restrictive mode, to show below that the replacement takes over the mode of the file it
  // replaces.
  ASSERT_EQ(::chmod((in.data + "theme.dat").c_str(), 0600), 0);

  ConvertThemes(in.run);

  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_FALSE(in.run.Failed());
  EXPECT_FALSE(in.run.StopRequested());
  const Bytes converted = test::ReadFile(in.data + "theme.dat");
  Bytes expected = NewTheme(a, ta);
  const Bytes expectedB = NewTheme(b, tb);
  expected.insert(expected.end(), expectedB.begin(), expectedB.end());
  EXPECT_EQ(converted, expected);
  // Guards the slices below, which would otherwise reach past the end of a short result.
  ASSERT_EQ(converted.size(), 2u * 576);
  // The old values 1 to 10 in the four new groups.
  const Bytes group0 = {1, 0, 2, 3, 4, 5, 6, 7, 8, 0, 9, 10, 113, 127, 30, 31};
  // Old bytes 575, 576 and 578 hold 6, 7 and 9, which land at positions 6, 7 and 10 of this group.
  const Bytes group1 = {1, 0, 9, 1, 9, 9, 6, 7, 11, 0, 9, 7, 7, 15, 31, 27};
  EXPECT_EQ(Slice(converted, 576 + 483, 16), group0);
  EXPECT_EQ(Slice(converted, 576 + 499, 16), group1);
  EXPECT_EQ(Slice(converted, 576 + 515, 16), group0);
  EXPECT_EQ(Slice(converted, 576 + 531, 16), group0);
  EXPECT_FALSE(test::FileExists(in.data + "theme.new"));
  struct stat st {};
  ASSERT_EQ(::stat((in.data + "theme.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Themes, WhenThemeDatCannotBeConvertedItStaysAndTheRunStops) {
  const Bytes theme = OldTheme(5, {"Classic", "a", "b", "c", "d", "e"});
  struct Case {
    const char* name;
    std::optional<Bytes> themeDat;
    bool themeNewIsDirectory;
    bool writesFail;
    const char* outcome;
    bool stopped;
    bool failed;
    Files after;
  };
  // Every case that cannot convert asks the run to stop, but only the write failure also marks it
  // as failed. An empty theme.dat has no records and counts as done.
  const Case cases[] = {
      {"no theme.dat", std::nullopt, false, false, "Unable to open theme.dat\n", true, false, {}},
      {"theme.new cannot be created", theme, true, false, "UNABLE TO CREATE THEME.NEW\n", true, false,
       {{"theme.dat", theme}}},
      {"write failure", theme, false, true, "ERROR WRITING THEME.NEW\n", true, true, {{"theme.dat", theme}}},
      {"empty theme.dat", Bytes{}, false, false, "DONE\n", false, false, {{"theme.dat", Bytes{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    if (c.themeDat) test::WriteFile(in.data + "theme.dat", *c.themeDat);
    // A directory in the place of theme.new makes creating the file fail.
    if (c.themeNewIsDirectory) test::MakeDir(in.data + "theme.new");
    {
      test::SeamFaults seam;
      if (c.writesFail) seam.Add(test::Fault(test::Call::Write, ENOSPC));
      ConvertThemes(in.run);
    }
    EXPECT_EQ(in.console.Text(), std::string(kProgress) + c.outcome);
    EXPECT_EQ(in.run.StopRequested(), c.stopped);
    EXPECT_EQ(in.run.Failed(), c.failed);
    EXPECT_EQ(test::Snapshot(in.data), c.after);
  }
}

TEST(Themes, ResumedStageDoesNotConvertThemeDatTwice) {
  Installation in;
  const Texts t{"Classic", "a", "b", "c", "d", "e"};
  const Bytes old = OldTheme(4, t);
  test::WriteFile(in.data + "theme.dat", old);
  // A run that stopped after the new theme.dat was put in place.
  journal::Journal journal({JournalName(DataPath()), LatestRevision});
  RunContext run(journal, Config());
  ASSERT_TRUE(journal.Begin("1.12 A3", "1.12 A19"));
  ConvertThemes(run);
  journal.Leave();
  ASSERT_EQ(journal.Recover("1.12 A3", StageFilesIn(DefaultChain())).kind, journal::Recovery::Kind::Resumable);
  ASSERT_TRUE(journal.Begin("1.12 A3", "1.12 A19"));
  in.console.Clear();

  // Converting again would be destructive: the single 576-byte record is shorter than an old one
  // of 768, so it would be dropped as a fragment and theme.dat would end up empty.
  ConvertThemes(run);

  EXPECT_TRUE(journal.Finish());
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_EQ(test::Snapshot(in.data), (Files{{"theme.dat", NewTheme(old, t)}}));
}

}  // namespace
}  // namespace korvel
