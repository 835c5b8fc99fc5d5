/*
 * Checks that CreateFileListIndexes writes, for each whole record in fbases.dat whose base has a
 * .dir list, a .dfx index with one 8-byte CRC-64 of the upper-cased name per list entry, in list
 * order. The tests first fill the data directory of a temporary installation, because the names in
 * fbases.dat decide which lists are looked at, then run the conversion and compare index bytes and
 * console text. Expected keys are built beside the list, so entry i must match the 8 index bytes
 * from 8 * i. Injected faults cover the failures, which must leave an older index as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "convert/conversions.h"
#include "driver/config.h"
#include "hash/crc64.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/strings.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

constexpr const char* kProgress = "Creating filebase list indexes           : ";

struct IndexFixture : ::testing::Test, test::InstalledDir {
  IndexFixture() : InstalledDir("1.10 A11") {}
  RunContext run{Config()};
  test::ConsoleCapture console;

  // fbases.dat with one base per name, then a fragment of `extra` bytes.
  void WriteBases(const std::vector<std::string>& names, const Bytes& fragment = {}) {
    Bytes file;
    unsigned seed = 20;
    for (const std::string& name : names) {
      Bytes base = test::PatternRecord(495, seed++);
      // The base's name sits at offset 104 and decides the file names: "games" here leads to
      // games.dir and games.dfx.
      test::PutTextAt(base, 104, name);
      file.insert(file.end(), base.begin(), base.end());
    }
    file.insert(file.end(), fragment.begin(), fragment.end());
    test::WriteFile(data + "fbases.dat", file);
  }
};

// A 121-byte list entry with the given name; every other byte non-zero.
Bytes Entry(std::string_view name, unsigned seed) {
  Bytes entry = test::PatternRecord(121, seed);
  test::PutTextAt(entry, 0, name);
  return entry;
}

Bytes List(const std::vector<std::string>& names) {
  Bytes list;
  unsigned seed = 60;
  for (const std::string& n : names) {
    const Bytes e = Entry(n, seed++);
    list.insert(list.end(), e.begin(), e.end());
  }
  return list;
}

Bytes Key(std::uint64_t crc) {
  Bytes key(8);
  Put64(key.data(), crc);
  return key;
}

TEST_F(IndexFixture, EachEntryGivesTheCrcOfItsUpperCasedName) {
  // Written out as bytes instead of being computed, so this key checks the checksum and its byte
  // order without relying on Crc64OfString or Put64.
  const Bytes abc = {0xD4, 0xD0, 0x33, 0x79, 0x7E, 0x55, 0x7F, 0x15};
  // An entry with an empty name is not skipped; it gets a key of eight FF bytes.
  const Bytes ones(8, 0xFF);
  const struct {
    const char* what;
    Bytes entry;
    Bytes key;
  } cases[] = {
      {"abc", Entry("abc", 1), abc},
      {"ABC", Entry("ABC", 2), abc},
      {"aBc", Entry("aBc", 3), abc},
      {"empty name", Entry("", 4), ones},
      {"non-ASCII letters keep their case", Entry("\xE9t\xE9", 5), Key(Crc64OfString("\xE9T\xE9"))},
      {"non-ASCII upper case differs", Entry("\xC9T\xC9", 6), Key(Crc64OfString("\xC9T\xC9"))},
  };
  Bytes list, expected;
  for (const auto& c : cases) {
    list.insert(list.end(), c.entry.begin(), c.entry.end());
    expected.insert(expected.end(), c.key.begin(), c.key.end());
  }
  // A damaged length byte takes the name no further than the entry's end.
  Bytes damaged = test::PatternRecord(121, 7);
  // An entry has 120 bytes behind its length byte, so a length of 200 is cut to 120 and the key
  // covers that whole remainder.
  damaged[0] = 200;
  list.insert(list.end(), damaged.begin(), damaged.end());
  const Bytes damagedKey = Key(Crc64OfString(UpperCaseString(std::string(damaged.begin() + 1, damaged.end()))));
  expected.insert(expected.end(), damagedKey.begin(), damagedKey.end());

  WriteBases({"files"});
  test::WriteFile(data + "files.dir", list);
  CreateFileListIndexes(run);
  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  const Bytes index = test::ReadFile(data + "files.dfx");
  ASSERT_EQ(index.size(), expected.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Bytes(index.begin() + 8 * i, index.begin() + 8 * i + 8), cases[i].key) << cases[i].what;
  }
  EXPECT_EQ(index, expected);
  // Bytes 32 to 39 are the fifth key and 40 to 47 the sixth: upper-casing leaves 0xE9 alone, so
  // the two spellings must not meet in one key.
  EXPECT_NE(Bytes(index.begin() + 32, index.begin() + 40), Bytes(index.begin() + 40, index.begin() + 48));
}

TEST_F(IndexFixture, TenEntriesAndAFragmentGiveElevenKeysInOrder) {
  std::vector<std::string> names;
  Bytes expected;
  for (int i = 0; i < 10; ++i) {
    names.push_back("Game" + std::to_string(i) + ".zip");
    const Bytes key = Key(Crc64OfString("GAME" + std::to_string(i) + ".ZIP"));
    expected.insert(expected.end(), key.begin(), key.end());
  }
  Bytes list = List(names);
  ASSERT_EQ(list.size(), 1210u);
  // A fragment of 30 bytes whose name claims 40 characters: the 11 it lacks are zeros.
  Bytes fragment = test::PatternRecord(30, 9);
  fragment[0] = 40;
  list.insert(list.end(), fragment.begin(), fragment.end());
  std::string fragmentName(fragment.begin() + 1, fragment.end());
  // 29 characters follow the length byte, so 40 - 29 = 11 are added. The zeros take part in the
  // checksum as characters of the name.
  fragmentName.append(11, '\0');
  const Bytes fragmentKey = Key(Crc64OfString(UpperCaseString(fragmentName)));
  expected.insert(expected.end(), fragmentKey.begin(), fragmentKey.end());

  WriteBases({"games"});
  test::WriteFile(data + "games.dir", list);
  CreateFileListIndexes(run);
  const Bytes index = test::ReadFile(data + "games.dfx");
  EXPECT_EQ(index.size(), 88u);
  EXPECT_EQ(index, expected);
}

TEST_F(IndexFixture, OnlyBasesWithAListGetAnIndex) {
  // "old" has a list and an old index; "nolist" an old index only; "empty" an
  // empty list; "none" nothing at all. The fbases.dat fragment names "skipped".
  Bytes fragment = test::PatternRecord(200, 4);
  // The name ends at byte 111 and so is complete within the 200 bytes; the base is still passed
  // over because its record is not whole.
  test::PutTextAt(fragment, 104, "skipped");
  WriteBases({"old", "nolist", "empty", "none"}, fragment);
  const Bytes oldList = List({"a.txt", "b.txt"});
  // 40 bytes, longer than the 16 the new index needs, so remains of the old contents would show.
  const Bytes staleIndex = test::PatternRecord(40, 5);
  test::WriteFile(data + "old.dir", oldList);
  test::WriteFile(data + "old.dfx", staleIndex);
  ::chmod((data + "old.dfx").c_str(), 0640);
  test::WriteFile(data + "nolist.dfx", staleIndex);
  test::WriteFile(data + "empty.dir", Bytes{});
  ::chmod((data + "empty.dir").c_str(), 0600);
  test::WriteFile(data + "skipped.dir", List({"x"}));

  CreateFileListIndexes(run);

  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_FALSE(run.Failed());
  Bytes expected = Key(Crc64OfString("A.TXT"));
  const Bytes b = Key(Crc64OfString("B.TXT"));
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(test::ReadFile(data + "old.dfx"), expected) << "an existing index is written anew";
  EXPECT_EQ(test::ReadFile(data + "nolist.dfx"), staleIndex) << "no list: the index stays untouched";
  EXPECT_EQ(test::ReadFile(data + "empty.dfx"), Bytes{});
  EXPECT_FALSE(test::FileExists(data + "none.dfx"));
  EXPECT_FALSE(test::FileExists(data + "skipped.dfx"));
  struct stat st {};
  ASSERT_EQ(::stat((data + "old.dfx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old index's permissions";
  ASSERT_EQ(::stat((data + "empty.dfx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "no old index: the list's permissions";
  for (const char* name : {"old", "empty"}) EXPECT_FALSE(test::FileExists(data + name + ".dfx.new"));
}

// Without fbases.dat there are no bases to index; that counts as done, not as an error, and no
// file appears.
TEST_F(IndexFixture, NoFbasesCreatesNothing) {
  CreateFileListIndexes(run);
  EXPECT_EQ(console.Text(), std::string(kProgress) + "DONE\n");
  EXPECT_TRUE(test::Snapshot(data).empty());
}

TEST_F(IndexFixture, FailingFilesAreReportedAndLeaveTheOldIndex) {
  // 24 bytes is also the size of a correct index for the three entries below, so it is the
  // contents that tell an untouched index from a rewritten one.
  const Bytes staleIndex = test::PatternRecord(24, 5);
  using test::Call;
  const struct {
    const char* what;
    test::Fault fault;
    const char* outcome;
  } cases[] = {
      {"the list cannot be read", test::Fault(Call::Read, EIO).On("/games.dir"), "ERROR READING GAMES.DIR\n"},
      {"the disk is full", test::Fault(Call::Write, ENOSPC), "ERROR WRITING GAMES.DFX.NEW\n"},
      {"fbases.dat cannot be read", test::Fault(Call::Read, EIO).On("/fbases.dat"),
       "ERROR READING FBASES.DAT\n"},
      {"the list cannot be opened", test::Fault(Call::Open, EIO).On("games.dir"), "UNABLE TO OPEN GAMES.DIR\n"},
      {"the index cannot be created", test::Fault(Call::Open, EIO).On("games.dfx.new"),
       "UNABLE TO CREATE GAMES.DFX.NEW\n"},
      {"fbases.dat cannot be opened", test::Fault(Call::Open, EIO).On("fbases.dat"),
       "UNABLE TO OPEN FBASES.DAT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.Clear();
    // A new context hides the fixture's, so a failure noted by an earlier case cannot satisfy the
    // Failed() check of this one.
    RunContext run{Config()};
    WriteBases({"games"});
    test::WriteFile(data + "games.dir", List({"a", "b", "c"}));
    test::WriteFile(data + "games.dfx", staleIndex);
    {
      // The block ends the faults before the checks below read the files.
      test::SeamFaults seam({c.fault});
      CreateFileListIndexes(run);
    }
    EXPECT_EQ(console.Text(), std::string(kProgress) + c.outcome);
    EXPECT_TRUE(run.Failed());
    EXPECT_EQ(test::ReadFile(data + "games.dfx"), staleIndex);
    // The index is first written under the name ending in .dfx.new; after a failure that file must
    // be gone too.
    EXPECT_FALSE(test::FileExists(data + "games.dfx.new"));
  }
}

}  // namespace
}  // namespace korvel
