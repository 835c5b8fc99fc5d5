/*
 * Converts last-read files and compares every byte of the result. Each 16-byte record of a .jlr
 * file holds a UserRef at offset 4, the 1-based position of a record in users.dat;
 * ConvertLastReadPointers must replace it with the id in the first four bytes of that user record,
 * or with 0xFFFFFFFF where no such user exists. The fixture writes users.dat and mbases.dat, a
 * test adds .jlr files under the paths named there, runs the conversion and checks files, console
 * text and run.Failed(). Expected files are the original bytes patched by WithUserRefs, so a
 * change anywhere else fails the comparison.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/user_lookup.h"
#include "driver/config.h"
#include "support/installation.h"
#include "support/record_file.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

constexpr const char* kProgress = "Updating Lastread pointers: 1.10 -> 1.12 : ";
// The bit pattern of -1, compared as unsigned because the ids are unsigned too.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Ids lie far from the record numbers, so a UserRef left unconverted cannot pass for an id: user 3
// has 0xA0B0C003.
std::uint32_t IdOfUser(int n) { return 0xA0B0C000u + static_cast<std::uint32_t>(n); }

// The InstalledDir base is constructed before the members, so Config() is called for run when the
// installation already exists.
struct LastReadFixture : ::testing::Test, test::InstalledDir {
  LastReadFixture() : InstalledDir("1.10 A11") { test::MakeDir(msgs); }
  RunContext run{Config()};
  test::ConsoleCapture console;

  // users.dat with `count` user records, then `extra` bytes of a fragment.
  void WriteUsers(int count, std::size_t extra = 0) {
    Bytes file;
    for (int n = 1; n <= count; ++n) {
      // The filler differs by seed from user to user, and only then does the id overwrite its
      // first four bytes.
      Bytes user = test::PatternRecord(1536, static_cast<unsigned>(n));
      Put32(user.data(), IdOfUser(n));
      file.insert(file.end(), user.begin(), user.end());
    }
    const Bytes tail = test::PatternRecord(extra, 99);
    file.insert(file.end(), tail.begin(), tail.end());
    test::WriteFile(data + "users.dat", file);
  }

  // mbases.dat with one base per (fileName, path), then `extra` fragment bytes.
  void WriteBases(const std::vector<std::pair<std::string, std::string>>& bases, std::size_t extra = 0) {
    Bytes file;
    unsigned seed = 10;
    for (const auto& [fileName, path] : bases) {
      Bytes base = test::PatternRecord(640, seed++);
      // The fields are written over the filler, so the conversion has to take name and path from
      // offsets 116 and 157 and join them with ".jlr" to reach the file.
      test::PutTextAt(base, 116, fileName);
      test::PutTextAt(base, 157, path);
      file.insert(file.end(), base.begin(), base.end());
    }
    const Bytes tail = test::PatternRecord(extra, 98);
    file.insert(file.end(), tail.begin(), tail.end());
    test::WriteFile(data + "mbases.dat", file);
  }
};

// A last-read file of one record per UserRef, then `extra` fragment bytes.
Bytes LastReadFile(const std::vector<std::int32_t>& refs, std::size_t extra = 0) {
  Bytes file;
  unsigned seed = 50;
  for (const std::int32_t ref : refs) {
    // A separate seed for each record makes swapped or repeated records visible, not just wrong
    // UserRefs.
    Bytes record = test::PatternRecord(16, seed++);
    Put32(record.data() + 4, static_cast<std::uint32_t>(ref));
    file.insert(file.end(), record.begin(), record.end());
  }
  const Bytes tail = test::PatternRecord(extra, 97);
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

// The file as the conversion must leave it: only the UserRef of each whole record changes.
Bytes WithUserRefs(Bytes file, const std::vector<std::uint32_t>& ids) {
  // The ids must not outnumber the whole records, or the write would run into the fragment or past
  // the end. The file is taken by value, so the caller's original stays available for comparison.
  for (std::size_t i = 0; i < ids.size(); ++i) Put32(file.data() + 16 * i + 4, ids[i]);
  return file;
}

TEST_F(LastReadFixture, UserRefsBecomeUserIdsOrMinusOne) {
  WriteUsers(3, 700);  // a fragment of a fourth user record is no user
  WriteBases({{"general", msgs}});
  // The valid numbers come out of order to prove a lookup by position. Number 4 would point at the
  // fragment, since 3 * 1536 + 700 bytes hold only three whole users, and INT_MIN catches
  // arithmetic such as ref - 1 that would overflow.
  const struct {
    std::int32_t ref;
    std::uint32_t expected;
  } cases[] = {
      {3, IdOfUser(3)}, {1, IdOfUser(1)}, {2, IdOfUser(2)}, {0, kNone},
      {-1, kNone},      {4, kNone},       {5, kNone},       {INT_MIN, kNone},
  };
  std::vector<std::int32_t> refs;
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) {
    refs.push_back(c.ref);
    ids.push_back(c.expected);
  }
  // The 8 trailing bytes reach over offsets 4 to 7, where a whole record has its UserRef, and must
  // still come through unchanged.
  const Bytes before = LastReadFile(refs, 8);
  test::WriteFile(msgs + "general.jlr", before);

  ConvertLastReadPointers(run);

  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_EQ(test::ReadFile(msgs + "general.jlr"), WithUserRefs(before, ids));
  EXPECT_FALSE(test::FileExists(msgs + "general.jlr.new"));
  EXPECT_FALSE(run.Failed());
}

TEST_F(LastReadFixture, WithoutUsableUsersEveryRefIsMinusOne) {
  const struct {
    const char* what;
    bool haveUsers;
  } cases[] = {{"missing users.dat", false}, {"empty users.dat", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((data + "users.dat").c_str());
    // Zero users give a file that exists with no bytes, which must behave like the missing one.
    if (c.haveUsers) WriteUsers(0);
    WriteBases({{"a", msgs}});
    // Both files are written anew for each case, because the pass before has already turned these
    // refs into kNone.
    const Bytes before = LastReadFile({1, 2, 3});
    test::WriteFile(msgs + "a.jlr", before);
    ConvertLastReadPointers(run);
    EXPECT_EQ(test::ReadFile(msgs + "a.jlr"), WithUserRefs(before, {kNone, kNone, kNone}));
  }
}

TEST_F(LastReadFixture, EveryBaseIsVisitedAndFilesKeepTheirSize) {
  WriteUsers(2);
  const std::string other = dir / "other/";
  test::MakeDir(other);
  // "missing" has no last-read file; the trailing fragment of mbases.dat is no base.
  WriteBases({{"forty", msgs}, {"missing", msgs}, {"empty", msgs}, {"elsewhere", other}}, 300);
  // Two records and 8 fragment bytes make 40 bytes, the size checked after the conversion.
  const Bytes forty = LastReadFile({2, 1}, 8);
  const Bytes elsewhere = LastReadFile({1});
  test::WriteFile(msgs + "forty.jlr", forty);
  test::WriteFile(msgs + "empty.jlr", Bytes{});
  test::WriteFile(other + "elsewhere.jlr", elsewhere);
  ::chmod((msgs + "forty.jlr").c_str(), 0640);

  ConvertLastReadPointers(run);

  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  const Bytes after = test::ReadFile(msgs + "forty.jlr");
  ASSERT_EQ(after.size(), 40u);
  EXPECT_EQ(after, WithUserRefs(forty, {IdOfUser(2), IdOfUser(1)}));
  // The result is written as a separate .new file and then takes the old name, so the mode has to
  // be carried over; it would not follow by itself.
  struct stat st {};
  ASSERT_EQ(::stat((msgs + "forty.jlr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the converted file keeps the old one's permissions";
  EXPECT_EQ(test::ReadFile(msgs + "empty.jlr"), Bytes{});
  EXPECT_EQ(test::ReadFile(other + "elsewhere.jlr"), WithUserRefs(elsewhere, {IdOfUser(1)}));
  // A base without a last-read file is passed over, and the conversion must not create an empty
  // one for it.
  EXPECT_FALSE(test::FileExists(msgs + "missing.jlr"));
  EXPECT_FALSE(run.Failed());
}

TEST_F(LastReadFixture, NoOrEmptyMbasesIsDoneUnopenableIsAnError) {
  WriteUsers(1);
  const Bytes jlr = LastReadFile({1});
  const struct {
    const char* what;
    bool writeMbases;
    const char* failOpen;
    const char* outcome;
    bool failed;
  } cases[] = {
      {"no mbases.dat", false, nullptr, "DONE\n", false},
      {"empty mbases.dat", true, nullptr, "DONE\n", false},
      {"mbases.dat cannot be opened", true, "mbases.dat", "UNABLE TO OPEN MBASES.DAT\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.Clear();
    // A fresh context hides the fixture's run, so that Failed() speaks for this case alone and an
    // error cannot carry over into the next.
    RunContext run{Config()};
    ::unlink((data + "mbases.dat").c_str());
    if (c.writeMbases) WriteBases({});
    test::WriteFile(msgs + ".jlr", jlr);  // what an empty base name would reach
    {
      // The seam lives only in this block, so the checks below read the files without injected
      // faults.
      test::SeamFaults seam;
      if (c.failOpen != nullptr) seam.Add(test::Fault(test::Call::Open, EACCES).On(c.failOpen));
      ConvertLastReadPointers(run);
    }
    EXPECT_EQ(console.Text(), std::string(kProgress) + c.outcome);
    EXPECT_EQ(run.Failed(), c.failed);
    EXPECT_EQ(test::ReadFile(msgs + ".jlr"), jlr);
  }
}

TEST_F(LastReadFixture, FailureInOneFileKeepsItAndGoesOnWithTheNext) {
  WriteUsers(2);
  WriteBases({{"first", msgs}, {"second", msgs}});
  const Bytes first = LastReadFile({1, 2});
  const Bytes second = LastReadFile({2});
  using test::Call;
  // Each fault is on the first such call only.
  const struct {
    const char* what;
    test::Fault fault;
    const char* text;
  } cases[] = {
      {"read of the old file fails", test::Fault(Call::Read, EIO).On("first.jlr").Times(1),
       "ERROR READING FIRST.JLR"},
      // The next file reads users.dat again.
      {"read of users.dat fails", test::Fault(Call::Read, EIO).On("users.dat").Times(1),
       "ERROR READING USERS.DAT"},
      {"write of the new file fails", test::Fault(Call::Write, ENOSPC).On("first.jlr.new").Times(1),
       "ERROR WRITING FIRST.JLR.NEW"},
      {"the old file cannot be opened", test::Fault(Call::Open, EIO).On("first.jlr").Times(1),
       "UNABLE TO OPEN FIRST.JLR"},
      {"the new file cannot be created", test::Fault(Call::Open, EIO).On("first.jlr.new").Times(1),
       "UNABLE TO CREATE FIRST.JLR.NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.Clear();
    RunContext run{Config()};
    // Both files are restored for each case, since the second one is converted in every round even
    // though the first one fails.
    test::WriteFile(msgs + "first.jlr", first);
    test::WriteFile(msgs + "second.jlr", second);
    {
      test::SeamFaults seam({c.fault});
      ConvertLastReadPointers(run);
    }
    EXPECT_EQ(console.Text(), std::string(kProgress) + c.text + "\n") << "the error ends the pass: no DONE follows";
    EXPECT_TRUE(run.Failed());
    EXPECT_EQ(test::ReadFile(msgs + "first.jlr"), first);
    EXPECT_FALSE(test::FileExists(msgs + "first.jlr.new"));
    // This shows that the pass went on: the record refers to user 2 and carries that id, although
    // the console reports only the error of the first file.
    EXPECT_EQ(test::ReadFile(msgs + "second.jlr"), WithUserRefs(second, {IdOfUser(2)}));
  }
}

TEST_F(LastReadFixture, UserIdsHoldTheIdOfEveryWholeRecord) {
  WriteUsers(100, 10);  // more users than one buffer holds, then a fragment
  UserIds ids;
  ASSERT_EQ(ids.ReadUsersFile(Config().DataPath()), kFileOk);
  EXPECT_EQ(ids.Count(), 100);
  // Numbers 42 and 43 are neighbours around byte 64512, and the record of user 43 spans byte
  // 65536. 101 would name the 10-byte fragment.
  const struct {
    std::int32_t number;
    bool found;
  } cases[] = {{1, true},  {3, true},   {42, true},   {43, true},     {100, true},
               {0, false}, {-1, false}, {101, false}, {INT_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // An empty optional, not a special id, says that a number names no user, so it has to be
    // checked before the value is read.
    const std::optional<std::uint32_t> id = ids.Of(c.number);
    ASSERT_EQ(id.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*id, IdOfUser(c.number));
    }
  }

  ::unlink((data + "users.dat").c_str());
  UserIds none;
  ASSERT_EQ(none.ReadUsersFile(Config().DataPath()), kFileOk) << "no users.dat: no number names a user";
  // Loaded() is true even without a file: an absent users.dat counts as read and holding no users,
  // which differs from a failed read.
  EXPECT_TRUE(none.Loaded());
  EXPECT_FALSE(none.Of(1).has_value());
}

TEST_F(LastReadFixture, FilesLongerThanOneBufferAreConvertedWhole) {
  WriteUsers(100);
  WriteBases({{"long", msgs}, {"next", msgs}});
  std::vector<std::int32_t> refs;
  std::vector<std::uint32_t> ids;
  for (int k = 0; k < 9000; ++k) {
    // The refs repeat every 103 records: k = 0 gives -1, k = 1 gives 0, k = 102 gives 101, and k =
    // 103 starts again at -1. Valid and invalid numbers are thus spread over all 144005 bytes of
    // the file.
    const int ref = k % 103 - 1;  // -1 to 101
    refs.push_back(ref);
    ids.push_back(ref >= 1 && ref <= 100 ? IdOfUser(ref) : kNone);
  }
  const Bytes before = LastReadFile(refs, 5);
  test::WriteFile(msgs + "long.jlr", before);
  // A short file after the long one shows that the ids of the last and the first user are still
  // found, and that nothing of the long file leaks into it.
  const Bytes next = LastReadFile({100, 1});
  test::WriteFile(msgs + "next.jlr", next);

  ConvertLastReadPointers(run);

  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_EQ(test::ReadFile(msgs + "long.jlr"), WithUserRefs(before, ids));
  EXPECT_EQ(test::ReadFile(msgs + "next.jlr"), WithUserRefs(next, {IdOfUser(100), IdOfUser(1)}));
}

TEST_F(LastReadFixture, ProgressGoesOverTheBasesAndLeavesTheLineAsWithout) {
  WriteUsers(2);
  std::vector<std::pair<std::string, std::string>> bases;
  // Only the last of the 400 bases has a last-read file, so the percentage must count bases, not
  // converted files.
  for (int b = 0; b < 400; ++b) bases.emplace_back("base" + std::to_string(b), msgs);
  WriteBases(bases);
  test::WriteFile(msgs + "base399.jlr", LastReadFile({2}));
  SetProgressShown(true);
  ConvertLastReadPointers(run);
  // The setting outlives the call, so it is switched off again before the checks; left on, it
  // would add percentages to the console text other tests compare exactly.
  SetProgressShown(false);
  const std::string& raw = console.Text();
  EXPECT_NE(raw.find("50%"), std::string::npos) << raw.substr(0, 200);
  // The four characters of "100%" are stepped back over, blanked with four spaces and stepped back
  // over again, so DONE starts in the column where the percentage stood.
  EXPECT_NE(raw.find("100%\b\b\b\b    \b\b\b\bDONE\n"), std::string::npos) << "erased before the outcome";
  EXPECT_EQ(test::Screen(raw), std::string(kProgress) + "DONE\n");
}

}  // namespace
}  // namespace korvel
