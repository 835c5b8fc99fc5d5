#include <gtest/gtest.h>

#include <string>

#include "driver/config.h"
#include "support/journal.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using Kind = journal::Recovery::Kind;

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// An installation whose journal a test writes by hand, as an interrupted run
// would have left it.
struct JournalFixture : ::testing::Test {
  test::TempDir dir;
  test::ScopedChdir cd{dir.Path()};
  std::string data = dir / "data/";

  JournalFixture() {
    test::InstallConfig(dir, "1.12 A37");
    EXPECT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok);
  }
  ~JournalFixture() override { (void)journal::Finish(); }

  void Journal(const std::string& text) { test::WriteFile(data + journal::kJournalName, text); }
  std::string Begin() { return "begin " + Hex("1.12 A37") + " " + Hex("1.12 A39") + "\n"; }
  std::string Line(const char* word, const std::string& a, const std::string& b = "") {
    return std::string(word) + " " + Hex(a) + (b.empty() ? "" : " " + Hex(b)) + "\n";
  }
};

TEST_F(JournalFixture, SwapsOfAStageWithoutCommitAreNotDue) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  Journal(Begin() + Line("swap", data + "users.new", data + "users.dat"));
  const journal::Recovery r = journal::Recover("1.12 A37");
  EXPECT_EQ(r.kind, Kind::Resumable);
  EXPECT_EQ(test::ReadFile(data + "users.dat").size(), 3u);
  EXPECT_EQ(test::ReadFile(data + "users.dat")[0], 'o');
}

TEST_F(JournalFixture, ACommittedStageIsCompletedEvenWhenItsStampIsTorn) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  Journal(Begin() + Line("swap", data + "users.new", data + "users.dat") + "commit\n");
  const journal::Recovery r = journal::Recover("1.12 A7\x01");
  EXPECT_EQ(r.kind, Kind::Completed);
  EXPECT_EQ(r.next, "1.12 A39");
  EXPECT_EQ(r.replaced, 1);
  EXPECT_EQ(test::ReadFile(data + "users.dat")[0], 'n');
  EXPECT_FALSE(test::FileExists(data + "users.new"));
}

TEST_F(JournalFixture, ACommittedStageUnderAnotherKnownStampIsNotTouched) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  Journal(Begin() + Line("swap", data + "users.new", data + "users.dat") + "commit\n");
  const journal::Recovery r = journal::Recover("1.10 A11");
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_NE(r.problem.find("BELONGS TO THE CONVERSION OF v1.12 A37"), std::string::npos);
  EXPECT_EQ(test::ReadFile(data + "users.dat")[0], 'o');
}

TEST_F(JournalFixture, PendingReplacementsAreCompletedAndCancelledOnesAreNot) {
  test::WriteFile(data + "a.jlr.new", "A");
  test::WriteFile(data + "a.jlr", "a");
  test::WriteFile(data + "b.jlr.new", "B");
  test::WriteFile(data + "b.jlr", "b");
  Journal(Begin() + Line("replace", data + "a.jlr.new", data + "a.jlr") +
          Line("replace", data + "b.jlr.new", data + "b.jlr") + Line("cancel", data + "b.jlr") +
          "replace 61");  // a record torn by the interruption
  const journal::Recovery r = journal::Recover("1.12 A37");
  EXPECT_EQ(r.kind, Kind::Resumable);
  EXPECT_EQ(r.replaced, 1);
  EXPECT_EQ(test::ReadFile(data + "a.jlr")[0], 'A');
  EXPECT_EQ(test::ReadFile(data + "b.jlr")[0], 'b');

  // Resumed: a.jlr counts as done; new records follow the last whole one.
  ASSERT_TRUE(journal::Begin("1.12 A37", "1.12 A39"));
  EXPECT_TRUE(journal::IsDone(data + "a.jlr"));
  EXPECT_FALSE(journal::IsDone(data + "b.jlr"));
  EXPECT_EQ(journal::Replace(data + "b.jlr.new", data + "b.jlr"), 0);
  journal::Leave();
  const test::Bytes text = test::ReadFile(data + journal::kJournalName);
  const std::string s(text.begin(), text.end());
  EXPECT_EQ(s.find("replace 61r"), std::string::npos) << "the torn record was cut off";
  EXPECT_TRUE(s.ends_with(Line("done", data + "b.jlr")));
}

TEST_F(JournalFixture, AJournalTornBeforeItsFirstRecordIsDropped) {
  Journal("beg");
  EXPECT_EQ(journal::Recover("1.12 A37").kind, Kind::Discarded);
  EXPECT_FALSE(test::FileExists(data + journal::kJournalName));
}

}  // namespace
}  // namespace korvel
