/*
 * The tests build an installation with users.dat, mbases.dat and fbases.dat, run
 * ConvertScanSettings on it, and compare the scan files it leaves with bytes worked out here. Old
 * scan files have no user ids: the record at position k belongs to the user at position k of
 * users.dat. The new records carry the id in front, so a message base's record grows from 2 to 6
 * bytes and a file base's from 5 to 9. Users behind the old file's end get the defaults of the
 * base record. The later tests make single system calls fail, or leave and resume a journaled
 * stage, to show when an old scan file must survive.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "convert/conversions.h"
#include "driver/config.h"
#include "driver/stage_files.h"
#include "support/dates.h"
#include "support/installation.h"
#include "support/journal.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;
using Files = std::vector<std::pair<std::string, Bytes>>;

// Printed once, before any outcome. Errors of single bases follow it on the same console, so the
// expected text is this prefix plus everything reported afterwards.
constexpr const char* kProgress = "Updating Msg/File scan settings to 1.12 : ";

// Ids that differ from user to user and from the user's position, so a record with the wrong id or
// with the bare index is noticed: user 0 has 0x01020304, user 1 has 0x01021415.
std::uint32_t UserIdAt(int k) { return 0x01020304u + 0x1111u * static_cast<std::uint32_t>(k); }

// An installation at "1.12 A19" that is the working directory while it lives,
// with the message bases' directory msgs/.
struct Installation : test::InstalledDir {
  // The scan files of message bases are created in msgs/, so the directory has to exist before a
  // conversion runs.
  Installation() : InstalledDir("1.12 A19") { test::MakeDir(msgs); }
  RunContext run{Config()};
  // Captures from construction on, so text of an earlier run stays in it. A test that converts
  // twice has to clear it in between.
  test::ConsoleCapture console;

  // Writes users.dat with the id in the first four bytes of each 1536-byte record and a pattern in
  // the rest. A count of 0 gives an empty file, which the conversion accepts, unlike a missing
  // one.
  void Users(int count) {
    Bytes all;
    for (int k = 0; k < count; ++k) {
      Bytes u = test::PatternRecord(1536, static_cast<unsigned>(k));
      Put32(&u[0], UserIdAt(k));
      all.insert(all.end(), u.begin(), u.end());
    }
    test::WriteFile(data + "users.dat", all);
  }
  void MsgBases(const std::vector<Bytes>& bases) { WriteAll(data + "mbases.dat", bases); }
  void FileBases(const std::vector<Bytes>& bases) { WriteAll(data + "fbases.dat", bases); }

  // An empty list still writes the file. That is how the tests tell "no bases", which is fine,
  // from a base file that cannot be opened, which is an error.
  static void WriteAll(const std::string& path, const std::vector<Bytes>& records) {
    Bytes all;
    for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    test::WriteFile(path, all);
  }
};

// A message base names its own directory: its scan file is path, then fileName, then ".scn", so
// path has to end in a slash. The two defaults lie side by side at 485 and 486.
Bytes MsgBase(std::string_view fileName, std::string_view path, Byte defaultA, Byte defaultB) {
  Bytes r = test::PatternRecord(640, 11);
  test::PutTextAt(r, 116, fileName);
  test::PutTextAt(r, 157, path);
  r[485] = defaultA;
  r[486] = defaultB;
  return r;
}

// Unlike a message base, this one is given no directory. Its scan file is expected in the data
// directory, and it has a single default, at 454.
Bytes FileBase(std::string_view fileName, Byte defaultScan) {
  Bytes r = test::PatternRecord(495, 13);
  test::PutTextAt(r, 104, fileName);
  r[454] = defaultScan;
  return r;
}

TEST(ScanSettings, MessageBaseScanFiles) {
  struct Case {
    const char* name;
    int users;
    Byte defaultA, defaultB;
    std::optional<Bytes> oldFile;
    std::vector<std::pair<Byte, Byte>> expected;  // ScanA, ScanB of each user
  };
  // A default of 0 or 1 serves just the users without an old record, while a default of 2 also
  // overrides what the old file says: with DefaultScanA 2 the old pair {0, 1} becomes {2, 1}.
  // Seven old bytes hold three pairs, so the last byte, 9, is dropped and the fourth user gets the
  // defaults. The new file has one record per user, so surplus old pairs vanish.
  const Case cases[] = {
      {"two old records, three users", 3, 0, 1, Bytes{0x31, 0x32, 0x33, 0x34},
       {{0x31, 0x32}, {0x33, 0x34}, {0, 1}}},
      {"DefaultScanA 2 is imposed", 3, 2, 0, Bytes{0, 1, 1, 1}, {{2, 1}, {2, 1}, {2, 0}}},
      {"DefaultScanB 2 is imposed", 3, 1, 2, Bytes{0, 0, 0, 1}, {{0, 2}, {0, 2}, {1, 2}}},
      {"7 bytes hold three records", 4, 1, 0, Bytes{3, 4, 5, 6, 7, 8, 9}, {{3, 4}, {5, 6}, {7, 8}, {1, 0}}},
      {"more old records than users", 2, 0, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, {{1, 2}, {3, 4}}},
      {"no old scan file", 2, 1, 1, std::nullopt, {{1, 1}, {1, 1}}},
      {"no users", 0, 1, 1, Bytes{1, 0, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    in.Users(c.users);
    in.MsgBases({MsgBase("GENERAL", in.msgs, c.defaultA, c.defaultB)});
    in.FileBases({});
    // Without a value no file is written at all, so the case covers a base that never had a scan
    // file.
    if (c.oldFile) test::WriteFile(in.msgs + "GENERAL.scn", *c.oldFile);

    ASSERT_TRUE(ConvertScanSettings(in.run));

    EXPECT_EQ(in.console.Text(), std::string(kProgress) + "OK\n");
    Bytes expected;
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      Bytes r(6);
      Put32(&r[0], UserIdAt(static_cast<int>(k)));
      r[4] = c.expected[k].first;
      r[5] = c.expected[k].second;
      expected.insert(expected.end(), r.begin(), r.end());
    }
    // Comparing the whole directory also proves that no GENERAL.newscn stays behind.
    EXPECT_EQ(test::Snapshot(in.msgs), (Files{{"GENERAL.scn", expected}}));
  }
}

TEST(ScanSettings, FileBaseScanFiles) {
  constexpr std::uint32_t kDate1 = 0x2A6B5C21, kDate2 = 0x3C214D82;
  struct Old {
    Byte scan;
    std::uint32_t date;
  };
  struct Case {
    const char* name;
    int users;
    Byte defaultScan;
    std::vector<Old> oldRecords;
    std::size_t fragment;  // bytes behind the old records
    std::vector<std::pair<Byte, std::optional<std::uint32_t>>> expected;  // no date: the current one
  };
  // Here a default of 2 is not imposed on old records, and users without one get 1 in its place.
  // The date of an old record is carried over unchanged, and a new record gets the time of the
  // conversion.
  const Case cases[] = {
      {"DefaultScan 2 gives 1 and now to users without a record", 3, 2, {{0, kDate1}}, 0,
       {{0, kDate1}, {1, std::nullopt}, {1, std::nullopt}}},
      {"old records are kept whatever the default", 2, 0, {{2, kDate1}, {1, kDate2}}, 0,
       {{2, kDate1}, {1, kDate2}}},
      {"a trailing fragment is no record", 3, 0, {{1, kDate2}, {2, kDate1}}, 3,
       {{1, kDate2}, {2, kDate1}, {0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    in.Users(c.users);
    in.MsgBases({});
    in.FileBases({FileBase("UPLOADS", c.defaultScan)});
    Bytes old;
    for (const Old& o : c.oldRecords) {
      // An old record is five bytes, the scan byte and then the date. The date is therefore
      // unaligned and is written through Put32.
      old.push_back(o.scan);
      old.resize(old.size() + 4);
      Put32(&old[old.size() - 4], o.date);
    }
    // Three bytes are too few for a five-byte record. If they were taken for one, the third user
    // would get 0x77 as the scan value instead of the default 0.
    old.resize(old.size() + c.fragment, 0x77);
    test::WriteFile(in.data + "UPLOADS.scn", old);

    // The conversion reads the clock itself, so the exact date is unknown. Reading the clock
    // before and after gives the bounds, and packed DOS date-times compare in time order as plain
    // integers.
    const std::uint32_t before = CurrentDosDateTime();
    ASSERT_TRUE(ConvertScanSettings(in.run));
    const std::uint32_t after = CurrentDosDateTime();

    EXPECT_EQ(in.console.Text(), std::string(kProgress) + "OK\n");
    const Bytes scn = test::ReadFile(in.data + "UPLOADS.scn");
    // Has to stop the test on a mismatch, because the loop below takes pointers into scn for each
    // expected record.
    ASSERT_EQ(scn.size(), 9 * c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      SCOPED_TRACE(k);
      const Byte* r = &scn[9 * k];
      EXPECT_EQ(Get32(r), UserIdAt(static_cast<int>(k)));
      EXPECT_EQ(r[4], c.expected[k].first);
      if (c.expected[k].second) {
        EXPECT_EQ(Get32(r + 5), *c.expected[k].second);
      } else {
        EXPECT_GE(Get32(r + 5), before);
        EXPECT_LE(Get32(r + 5), after);
      }
    }
    EXPECT_FALSE(test::FileExists(in.data + "UPLOADS.newscn"));
  }
}

// More users and old records than one buffer holds: every record in order, the
// old records to their users, the defaults behind the old file's end.
TEST(ScanSettings, ScanFilesLongerThanOneBufferAreRebuiltWhole) {
  // The old files come to 26400 and 66000 bytes, the new ones to 84000 and 126000. The last 800
  // users have no old record, so the change to the defaults falls deep inside the output.
  constexpr int kUsers = 14000;
  constexpr int kOld = 13200;
  Installation in;
  in.Users(kUsers);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 1, 0)});
  in.FileBases({FileBase("UPLOADS", 2)});
  Bytes oldMsg, oldFile;
  for (int k = 0; k < kOld; ++k) {
    // The values repeat with periods 3, 7 and 5, and the date holds the record number itself, so a
    // record lost or doubled at a buffer boundary shifts the rest visibly.
    oldMsg.push_back(static_cast<Byte>(k % 3));
    oldMsg.push_back(static_cast<Byte>(k % 7));
    oldFile.push_back(static_cast<Byte>(k % 5));
    oldFile.resize(oldFile.size() + 4);
    Put32(&oldFile[oldFile.size() - 4], 0x30000000u + static_cast<std::uint32_t>(k));
  }
  test::WriteFile(in.msgs + "GENERAL.scn", oldMsg);
  test::WriteFile(in.data + "UPLOADS.scn", oldFile);

  const std::uint32_t before = CurrentDosDateTime();
  ASSERT_TRUE(ConvertScanSettings(in.run));
  const std::uint32_t after = CurrentDosDateTime();

  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "OK\n");
  const Bytes msg = test::ReadFile(in.msgs + "GENERAL.scn");
  const Bytes file = test::ReadFile(in.data + "UPLOADS.scn");
  ASSERT_EQ(msg.size(), 6u * kUsers);
  ASSERT_EQ(file.size(), 9u * kUsers);
  int wrong = 0;
  // Stops after five wrong records, since one shift would otherwise report thousands.
  for (int k = 0; k < kUsers && wrong < 5; ++k) {
    const Byte* m = &msg[6 * static_cast<std::size_t>(k)];
    const Byte* f = &file[9 * static_cast<std::size_t>(k)];
    const bool old = k < kOld;
    const std::uint32_t date = Get32(f + 5);
    // User 13199 is the last with old records: 13199 gives 2 modulo 3, 4 modulo 7 and 4 modulo 5.
    // User 13200 gets the message defaults 1 and 0, scan value 1 for the file base's default 2,
    // and a current date.
    const bool ok = Get32(m) == UserIdAt(k) && m[4] == (old ? k % 3 : 1) && m[5] == (old ? k % 7 : 0) &&
                    Get32(f) == UserIdAt(k) && f[4] == (old ? k % 5 : 1) &&
                    (old ? date == 0x30000000u + static_cast<std::uint32_t>(k) : date >= before && date <= after);
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "user record " << k;
    }
  }
}

TEST(ScanSettings, ResultAndConsoleWhenBaseOrUserFilesAreMissingOrEmpty) {
  struct Case {
    const char* name;
    bool users, msgBases, fileBases;
    bool result;
    const char* outcome;
  };
  // Each of the three files is needed: if one cannot be opened the result is false. Files that are
  // there but list no bases are a success.
  const Case cases[] = {
      {"no users.dat", false, true, true, false, "UNABLE TO OPEN USERS.DAT\n"},
      {"no mbases.dat", true, false, true, false, "UNABLE TO OPEN MBASES.DAT\n"},
      {"no fbases.dat", true, true, false, false, "UNABLE TO OPEN FBASES.DAT\n"},
      {"no bases at all", true, true, true, true, "OK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    if (c.users) in.Users(2);
    if (c.msgBases) in.MsgBases({});
    if (c.fileBases) in.FileBases({});
    // No base record names this scan file, so it has to stay as it is even in the case that
    // succeeds.
    const Bytes oldScan = {1, 1, 0, 0};
    test::WriteFile(in.msgs + "GENERAL.scn", oldScan);
    const Files before = test::Snapshot(in.dir.Path());

    EXPECT_EQ(ConvertScanSettings(in.run), c.result);

    EXPECT_EQ(in.console.Text(), std::string(kProgress) + c.outcome);
    EXPECT_EQ(test::Snapshot(in.dir.Path()), before);
  }
}

TEST(ScanSettings, BaseInAMissingDirectoryIsReportedAndTheOthersFollow) {
  Installation in;
  in.Users(1);
  in.MsgBases({MsgBase("LOST", in.dir / "gone/", 0, 0), MsgBase("GENERAL", in.msgs, 1, 0)});
  in.FileBases({});
  ASSERT_TRUE(ConvertScanSettings(in.run));
  // The error of the first base ends its own line, and the closing OK is still printed because
  // this error does not mark the run as failed.
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "CANNOT CREATE NEW SCAN FILE\nOK\n");
  EXPECT_FALSE(in.run.Failed()) << "a missing directory has nothing to convert";
  Bytes expected(6);
  Put32(&expected[0], UserIdAt(0));
  expected[4] = 1;
  EXPECT_EQ(test::Snapshot(in.msgs), (Files{{"GENERAL.scn", expected}}));
}

TEST(ScanSettings, WriteFailureKeepsThatBasesOldFileAndTheNextBaseFollows) {
  Installation in;
  in.Users(2);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 0, 0), MsgBase("LOCAL", in.msgs, 0, 0)});
  in.FileBases({});
  const Bytes oldGeneral = {5, 6, 7, 8};
  test::WriteFile(in.msgs + "GENERAL.scn", oldGeneral);
  test::WriteFile(in.msgs + "LOCAL.scn", Bytes{9, 10});
  bool result = false;
  {
    // Just one write fails, which hits GENERAL, the first base. LOCAL is then converted with
    // working writes.
    test::SeamFaults diskFull({test::Fault(test::Call::Write, ENOSPC).Times(1)});
    result = ConvertScanSettings(in.run);
  }
  // The result and the run's state are separate: the function returns true because it went through
  // the bases, while Failed() records that one of them was not converted. The closing OK is left
  // out.
  EXPECT_TRUE(result);
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "ERROR WRITING GENERAL.NEWSCN\n");
  EXPECT_TRUE(in.run.Failed());
  Bytes local(12, 0);
  Put32(&local[0], UserIdAt(0));
  local[4] = 9;
  local[5] = 10;
  Put32(&local[6], UserIdAt(1));
  EXPECT_EQ(test::Snapshot(in.msgs), (Files{{"GENERAL.scn", oldGeneral}, {"LOCAL.scn", local}}));
}

TEST(ScanSettings, AnOldScanFileThatCannotBeOpenedIsNotReplacedByDefaults) {
  Installation in;
  in.Users(1);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 0, 0), MsgBase("LOCAL", in.msgs, 1, 1)});
  in.FileBases({});
  // Opening a directory for writing fails although the name exists. If that were treated like a
  // missing file, the users' settings would be replaced by the defaults.
  test::MakeDir(in.msgs + "GENERAL.scn");  // exists, but is no file that opens for writing
  EXPECT_TRUE(ConvertScanSettings(in.run));
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "ERROR READING GENERAL.SCN\n");
  EXPECT_TRUE(in.run.Failed()) << "the stage is left to be run again";
  EXPECT_TRUE(test::FileExists(in.msgs + "LOCAL.scn"));
  EXPECT_FALSE(test::FileExists(in.msgs + "GENERAL.newscn"));
}

TEST(ScanSettings, ANewScanFileThatCannotBeCreatedOnAFailingDeviceLeavesTheStage) {
  Installation in;
  in.Users(1);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 0, 0)});
  in.FileBases({});
  {
    // The console text is the same as for a missing directory, but EIO says nothing about whether
    // there is something to convert, so here the run has to count as failed.
    test::SeamFaults seam({test::Fault(test::Call::Open, EIO).Times(1).Creating()});
    EXPECT_TRUE(ConvertScanSettings(in.run));
  }
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "CANNOT CREATE NEW SCAN FILE\n");
  EXPECT_TRUE(in.run.Failed());
}

TEST(ScanSettings, ANewScanFileThatCannotTakeTheOldOnesPermissionsIsNotLeftBehind) {
  Installation in;
  in.Users(1);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 0, 0)});
  in.FileBases({});
  const Bytes old = {5, 6};
  test::WriteFile(in.msgs + "GENERAL.scn", old);
  {
    // The new file is already created when its mode is set, so this failure has to remove it again
    // and leave the old scan file in place.
    test::SeamFaults seam({test::Fault(test::Call::Fchmod, EPERM)});
    EXPECT_TRUE(ConvertScanSettings(in.run));
  }
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "CANNOT CREATE NEW SCAN FILE\n");
  EXPECT_TRUE(in.run.Failed());
  EXPECT_EQ(test::Snapshot(in.msgs), (Files{{"GENERAL.scn", old}}));
}

TEST(ScanSettings, ResumedStageDoesNotConvertAScanFileTwice) {
  Installation in;
  in.Users(2);
  in.MsgBases({MsgBase("GENERAL", in.msgs, 0, 0), MsgBase("LOCAL", in.msgs, 1, 1)});
  in.FileBases({});
  test::WriteFile(in.msgs + "GENERAL.scn", Bytes{5, 6, 7, 8});
  test::WriteFile(in.msgs + "LOCAL.scn", Bytes{9, 10});
  // A run that stopped after both new scan files were put in place.
  journal::Journal journal({JournalName(DataPath()), LatestRevision});
  // This context is tied to the journal, unlike in.run, and both conversions go through it so that
  // the second can learn what the first completed.
  RunContext run(journal, Config());
  ASSERT_TRUE(journal.Begin("1.12 A19", "1.12 A37"));
  ASSERT_TRUE(ConvertScanSettings(run));
  // Leaving without Finish keeps the journal on disk as an interrupted run would, which is what
  // lets Recover report the stage as resumable.
  journal.Leave();
  const Files converted = test::Snapshot(in.msgs);
  ASSERT_EQ(journal.Recover("1.12 A19", StageFilesIn(DefaultChain())).kind, journal::Recovery::Kind::Resumable);
  ASSERT_TRUE(journal.Begin("1.12 A19", "1.12 A37"));
  in.console.Clear();

  EXPECT_TRUE(ConvertScanSettings(run));

  EXPECT_TRUE(journal.Finish());
  EXPECT_EQ(in.console.Text(), std::string(kProgress) + "OK\n");
  // The size alone would not reveal a second conversion, as two users give 12 bytes either way.
  // The contents would: the first two bytes of the first id would be taken for that user's old
  // scan pair.
  EXPECT_EQ(test::Snapshot(in.msgs), converted);
  EXPECT_EQ(converted[0].second.size(), 12u);
}

}  // namespace
}  // namespace korvel
