#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/config.h"
#include "fuzz/journal_lines.h"
#include "support/file_ops.h"
#include "support/installation.h"
#include "support/journal.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using Kind = journal::Recovery::Kind;

using journal_lines::Hex;
// A file's identity as a record holds it.
const auto IdentityText = journal_lines::Identity;

// An installation whose journal a test writes by hand, as an interrupted run
// would have left it (or as someone with write access to the data directory
// could make it). Its one stage runs on "1.12 A37" and touches users.dat and
// two last-read files; every source exists.
struct JournalFixture : ::testing::Test, test::InstalledDir {
  JournalFixture() : InstalledDir("1.12 A37") {
    runJournal.emplace(journal::Place{JournalName(DataPath()), ""});
  }
  ~JournalFixture() override { (void)runJournal->Finish(); }

  // Filled in the constructor body and not by an initializer, because DataPath() is asked for
  // after the config has been read.
  std::optional<journal::Journal> runJournal;

  journal::StageFiles Files() {
    return [this](const std::string& revision, const std::string& next,
                  std::vector<journal::StageFile>& files) -> journal::StageNames {
      // An empty next matches too, so a caller may ask by revision alone. Anything else leaves
      // files untouched and is known just for "1.10 A11"; a torn stamp or "9.99 A1" comes back
      // unknown.
      if (revision != "1.12 A37" || (!next.empty() && next != "1.12 A39")) {
        return {.known = revision == "1.10 A11", .lookup = korvel::kFileOk, .lookupPath = {}};
      }
      files = {{data + "users.new", data + "users.dat", data + "users.dat"},
               {data + "a.jlr.new", data + "a.jlr", data + "a.jlr"},
               {data + "b.jlr.new", data + "b.jlr", data + "b.jlr"}};
      return {.known = true, .lookup = korvel::kFileOk, .lookupPath = {}};
    };
  }
  journal::Recovery Recover(const std::string& stamp) { return runJournal->Recover(stamp, Files()); }

  void Journal(const std::string& text) { test::WriteFile(JournalName(data), text); }
  std::string Begin() { return "begin " + Hex("1.12 A37") + " " + Hex("1.12 A39") + "\n"; }
  // A replace or swap record of newFile as it now stands.
  std::string Line(const char* word, const std::string& newFile, const std::string& target) {
    // The identity is read from newFile now, so the file must be written before this call, and a
    // later rewrite of it makes the record stale.
    return std::string(word) + " " + Hex(newFile) + " " + Hex(target) + " " + IdentityText(newFile) + "\n";
  }
  std::string Done(const std::string& target) { return "done " + Hex(target) + " " + IdentityText(target) + "\n"; }
  // The records of a replacement of target that was made: target is now the new file.
  std::string Replaced(const std::string& target) {
    // The new file has already taken target's name, so its identity is read from there, and both
    // records carry the same one.
    return "replace " + Hex(target + ".new") + " " + Hex(target) + " " + IdentityText(target) + "\n" + Done(target);
  }
  std::string Cancel(const std::string& target) { return "cancel " + Hex(target) + "\n"; }
  char First(const std::string& path) { return static_cast<char>(test::ReadFile(path).at(0)); }
};

TEST_F(JournalFixture, SwapsOfAStageWithoutCommitAreNotDue) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  Journal(Begin() + Line("swap", data + "users.new", data + "users.dat"));
  EXPECT_EQ(Recover("1.12 A37").kind, Kind::Resumable);
  EXPECT_EQ(First(data + "users.dat"), 'o');
}

TEST_F(JournalFixture, ACommittedStageIsCompletedEvenWhenItsStampIsTorn) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  test::WriteFile(data + "a.jlr", "a");
  test::WriteFile(data + "b.jlr", "b");
  Journal(Begin() + Replaced(data + "a.jlr") + Replaced(data + "b.jlr") +
          Line("swap", data + "users.new", data + "users.dat") + "commit\n");
  const journal::Recovery r = Recover("1.12 A7\x01");
  EXPECT_EQ(r.kind, Kind::Completed) << r.problem.text;
  EXPECT_EQ(r.next, "1.12 A39");
  EXPECT_EQ(r.replaced, 1);
  EXPECT_EQ(First(data + "users.dat"), 'n');
  EXPECT_FALSE(test::FileExists(data + "users.new"));
}

TEST_F(JournalFixture, ACommittedStageUnderAnotherKnownStampIsNotTouched) {
  test::WriteFile(data + "users.new", "new");
  test::WriteFile(data + "users.dat", "old");
  Journal(Begin() + Line("swap", data + "users.new", data + "users.dat") + "commit\n");
  const journal::Recovery r = Recover("1.10 A11");
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_NE(r.problem.text.find("BELONGS TO THE CONVERSION OF v1.12 A37"), std::string::npos);
  EXPECT_EQ(First(data + "users.dat"), 'o');
}

TEST_F(JournalFixture, PendingReplacementsAreCompletedAndCancelledOnesAreNot) {
  test::WriteFile(data + "a.jlr.new", "A");
  test::WriteFile(data + "a.jlr", "a");
  test::WriteFile(data + "b.jlr.new", "B");
  test::WriteFile(data + "b.jlr", "b");
  Journal(Begin() + Line("replace", data + "a.jlr.new", data + "a.jlr") +
          Line("replace", data + "b.jlr.new", data + "b.jlr") + Cancel(data + "b.jlr") +
          "replace 61");  // a record torn by the interruption
  const journal::Recovery r = Recover("1.12 A37");
  EXPECT_EQ(r.kind, Kind::Resumable) << r.problem.text;
  EXPECT_EQ(r.replaced, 1);
  EXPECT_EQ(First(data + "a.jlr"), 'A');
  EXPECT_EQ(First(data + "b.jlr"), 'b');

  // Resumed: a.jlr counts as done, also when reached by another spelling;
  // new records follow the last whole one.
  ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  EXPECT_TRUE(runJournal->IsDone(data + "a.jlr"));
  EXPECT_TRUE(runJournal->IsDone(dir.Path() + "./data//a.jlr"));
  EXPECT_FALSE(runJournal->IsDone(data + "b.jlr"));
  EXPECT_EQ(runJournal->Replace(data + "b.jlr.new", data + "b.jlr"), 0);
  runJournal->Leave();
  const test::Bytes text = test::ReadFile(JournalName(data));
  const std::string s(text.begin(), text.end());
  EXPECT_EQ(s.find("replace 61r"), std::string::npos) << "the torn record was cut off";
  EXPECT_TRUE(s.ends_with(Done(data + "b.jlr")));
}

// Held renames: the records of a batch reach the journal before any of its
// renames, the held targets count as converted, and the renames follow in
// order at PlaceHeld; a run cut before them completes them from the records.
TEST_F(JournalFixture, HeldRenamesFollowTheirBatchsRecords) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut before the renames" : "placed");
    test::WriteFile(data + "a.jlr", "a");
    test::WriteFile(data + "a.jlr.new", "A");
    test::WriteFile(data + "b.jlr", "b");
    test::WriteFile(data + "b.jlr.new", "B");
    ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
    runJournal->HoldRenames(true);
    ASSERT_EQ(runJournal->Replace(data + "a.jlr.new", data + "a.jlr"), 0);
    ASSERT_EQ(runJournal->Replace(data + "b.jlr.new", data + "b.jlr"), 0);
    EXPECT_EQ(First(data + "a.jlr"), 'a');
    EXPECT_EQ(First(data + "b.jlr"), 'b');
    EXPECT_TRUE(runJournal->IsDone(dir.Path() + "./data//a.jlr"));
    // Both records, and no "done", are in the journal before any rename.
    const test::Bytes text = test::ReadFile(JournalName(data));
    const std::string s(text.begin(), text.end());
    EXPECT_TRUE(s.starts_with(Begin() + "replace " + Hex(data + "a.jlr.new"))) << s;
    EXPECT_NE(s.find("\nreplace " + Hex(data + "b.jlr.new")), std::string::npos) << s;
    EXPECT_EQ(s.find("done "), std::string::npos) << s;
    if (cut) {
      runJournal->HoldRenames(false);
      runJournal->Leave();
      const journal::Recovery r = Recover("1.12 A37");
      EXPECT_EQ(r.kind, Kind::Resumable) << r.problem.text;
      EXPECT_EQ(r.replaced, 2);
    } else {
      const std::vector<journal::Journal::Placed> placed = runJournal->PlaceHeld();
      runJournal->HoldRenames(false);
      ASSERT_EQ(placed.size(), 2u);
      EXPECT_EQ(placed[0].target, data + "a.jlr");
      EXPECT_EQ(placed[0].code + placed[1].code, 0);
      EXPECT_TRUE(runJournal->PlaceHeld().empty());
      const test::Bytes after = test::ReadFile(JournalName(data));
      EXPECT_TRUE(std::string(after.begin(), after.end()).ends_with(Done(data + "a.jlr") + Done(data + "b.jlr")));
    }
    EXPECT_EQ(First(data + "a.jlr"), 'A');
    EXPECT_EQ(First(data + "b.jlr"), 'B');
    ASSERT_TRUE(runJournal->Finish());
  }
}

// --check's look ahead reads the journal a stage is writing without touching
// the stage's own: the stage goes on recording, and each sees what is done.
TEST_F(JournalFixture, ALookAheadSharesNothingWithTheRunsJournal) {
  test::WriteFile(data + "a.jlr", "a");
  test::WriteFile(data + "a.jlr.new", "A");
  test::WriteFile(data + "b.jlr", "b");
  test::WriteFile(data + "b.jlr.new", "B");
  ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  ASSERT_EQ(runJournal->Replace(data + "a.jlr.new", data + "a.jlr"), 0);

  const journal::Preview p = journal::Peek(runJournal->Where(), "1.12 A37", Files());
  EXPECT_EQ(p.kind, journal::Preview::Kind::Open) << p.problem.text;
  EXPECT_EQ(p.done, std::vector<std::string>{data + "a.jlr"});

  EXPECT_TRUE(runJournal->Active());
  EXPECT_TRUE(runJournal->IsDone(data + "a.jlr"));
  ASSERT_EQ(runJournal->Replace(data + "b.jlr.new", data + "b.jlr"), 0);
  EXPECT_TRUE(runJournal->IsDone(data + "b.jlr"));
  runJournal->Leave();
  const journal::Recovery r = Recover("1.12 A37");
  EXPECT_EQ(r.kind, Kind::Resumable) << r.problem.text;
  EXPECT_EQ(r.done, 2);
}

// A stage of 2,001 files whose journal holds some 60,000 records: of every
// three files one was converted, one had each replacement cancelled, and one
// has a replacement pending, each behind many cancelled ones. --check's look ahead and
// the take-up find the same, and the take-up completes exactly the pending
// replacements.
TEST_F(JournalFixture, AJournalOfManyRecordsIsTakenUpAsAShortOneIs) {
  constexpr int kFiles = 2001;
  std::vector<journal::StageFile> files;
  std::string text = Begin();
  auto cancelled = [this](const std::string& target, int times) {
    std::string lines;
    for (int i = 0; i < times; ++i) lines += Line("replace", target + ".new", target) + Cancel(target);
    return lines;
  };
  for (int i = 0; i < kFiles; ++i) {
    const std::string target = data + "f" + std::to_string(i) + ".jlr";
    files.push_back({target + ".new", target, target});
    switch (i % 3) {
      case 0:
        test::WriteFile(target, "N");
        text += cancelled(target, 14) + Replaced(target);
        break;
      case 1:
        test::WriteFile(target, "o");
        text += cancelled(target, 15);
        break;
      case 2:
        test::WriteFile(target, "o");
        text += cancelled(target, 14);
        test::WriteFile(target + ".new", "N");
        text += Line("replace", target + ".new", target);
        break;
    }
  }
  Journal(text);
  const journal::StageFiles stage = [&files](const std::string& revision, const std::string&,
                                             std::vector<journal::StageFile>& out) -> journal::StageNames {
    out = files;
    return {.known = revision == "1.12 A37", .lookup = korvel::kFileOk, .lookupPath = {}};
  };

  const journal::Preview preview = journal::Peek(runJournal->Where(), "1.12 A37", stage);
  ASSERT_EQ(preview.kind, journal::Preview::Kind::Open) << preview.problem.text;
  ASSERT_EQ(preview.done.size(), std::size_t{kFiles / 3});
  ASSERT_EQ(preview.due.size(), std::size_t{kFiles / 3});
  EXPECT_EQ(preview.done.front(), data + "f0.jlr");
  EXPECT_EQ(preview.due.back(), std::pair(data + "f2000.jlr.new", data + "f2000.jlr"));

  const journal::Recovery r = runJournal->Recover("1.12 A37", stage);
  ASSERT_EQ(r.kind, Kind::Resumable) << r.problem.text;
  EXPECT_EQ(r.replaced, kFiles / 3);
  EXPECT_EQ(r.done, kFiles / 3);
  for (int i = 0; i < kFiles; ++i) {
    const std::string target = data + "f" + std::to_string(i) + ".jlr";
    ASSERT_EQ(First(target), i % 3 == 1 ? 'o' : 'N') << target;
    ASSERT_FALSE(test::FileExists(target + ".new")) << target;
  }
  ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  EXPECT_TRUE(runJournal->IsDone(data + "f2.jlr"));
  EXPECT_FALSE(runJournal->IsDone(data + "f1.jlr"));
  runJournal->Leave();
}

TEST_F(JournalFixture, AJournalTornBeforeItsFirstRecordIsDropped) {
  Journal("beg");
  EXPECT_EQ(Recover("1.12 A37").kind, Kind::Discarded);
  EXPECT_FALSE(test::FileExists(JournalName(data)));
}

// A journal that does not describe this installation changes nothing.
TEST_F(JournalFixture, AJournalThatDoesNotMatchTheFilesChangesNothing) {
  test::TempDir outside;
  struct Case {
    const char* name;
    std::function<std::string(JournalFixture&)> journal;
    const char* problem;
  };
  const Case cases[] = {
      {"a path outside the stage's files",
       [&outside](JournalFixture& f) {
         test::WriteFile(outside / "victim", "v");
         return f.Begin() + f.Line("replace", f.data + "a.jlr.new", outside / "victim");
       },
       "WHICH ITS STAGE DOES NOT WRITE"},
      {"a relative path that climbs out",
       [](JournalFixture& f) { return f.Begin() + f.Line("replace", f.data + "a.jlr.new", f.data + "../korvel.dat"); },
       "WHICH ITS STAGE DOES NOT WRITE"},
      {"a stage this updater has not",
       [](JournalFixture& f) { return "begin " + Hex("9.99 A1") + " " + Hex("1.12 A40") + "\n" + f.Cancel("x"); },
       "NAMES NO STAGE"},
      {"a new file that is not the one recorded",
       [](JournalFixture& f) {
         const std::string line = f.Line("replace", f.data + "a.jlr.new", f.data + "a.jlr");
         test::WriteFile(f.data + "a.jlr.new", "other, longer");
         return f.Begin() + line;
       },
       "IS NOT THE FILE IT RECORDED"},
      {"a file recorded as converted that was put back from a backup",
       [](JournalFixture& f) {
         const std::string line = f.Replaced(f.data + "a.jlr");
         ::unlink((f.data + "a.jlr").c_str());
         test::WriteFile(f.data + "a.jlr", "restored");
         return f.Begin() + line;
       },
       "IS NOT THE FILE IT RECORDED AS CONVERTED"},
      {"a completed stage that never converted its files",
       [](JournalFixture& f) { return f.Begin() + "commit\n"; }, "WAS NOT CONVERTED"},
      {"a record of the older form, without identities",
       [](JournalFixture& f) {
         return f.Begin() + "replace " + Hex(f.data + "a.jlr.new") + " " + Hex(f.data + "a.jlr") + "\n";
       },
       "OLDER UPDATER"},
      {"a file marked converted without its replacement",
       [](JournalFixture& f) { return f.Begin() + f.Done(f.data + "a.jlr"); }, "BUT NEVER ITS REPLACEMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(data + "a.jlr", "a");
    test::WriteFile(data + "b.jlr", "b");
    test::WriteFile(data + "a.jlr.new", "A");
    test::WriteFile(data + "users.dat", "u");
    Journal(c.journal(*this));
    const auto before = test::Snapshot(dir.Path());
    const journal::Recovery r = Recover("1.12 A37");
    EXPECT_EQ(r.kind, Kind::Failed);
    EXPECT_NE(r.problem.text.find(c.problem), std::string::npos) << r.problem.text;
    EXPECT_EQ(test::Snapshot(dir.Path()), before);
    if (test::FileExists(outside / "victim")) {
      EXPECT_EQ(test::ReadFile(outside / "victim").size(), 1u);
    }
  }
}

TEST_F(JournalFixture, AJournalLargerThanItsStageCouldWriteIsNeverRead) {
  // A sparse file of 64 GiB, and one a little larger than three files can need.
  for (const std::int64_t size : {std::int64_t{64} << 30, std::int64_t{1} << 20}) {
    Journal(Begin());
    ASSERT_EQ(::truncate(JournalName(data).c_str(), size), 0);
    const journal::Recovery r = Recover("1.12 A37");
    EXPECT_EQ(r.kind, Kind::Failed);
    EXPECT_NE(r.problem.text.find("IS LARGER THAN"), std::string::npos) << r.problem.text;
  }
}

TEST_F(JournalFixture, AJournalThatIsALinkOrAFifoIsNotFollowed) {
  test::TempDir outside;
  test::WriteFile(outside / "target", Begin() + "commit\n");
  ASSERT_EQ(::symlink((outside / "target").c_str(), JournalName(data).c_str()), 0);
  EXPECT_EQ(Recover("1.12 A37").kind, Kind::Failed);
  ::unlink(JournalName(data).c_str());
  // Opening a FIFO for reading normally blocks until a writer opens it, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(JournalName(data).c_str(), 0600), 0);
  EXPECT_EQ(Recover("1.12 A37").kind, Kind::Failed) << "and it does not wait for a writer";

  // A new journal replaces whatever has its name, never writing through it.
  ::unlink(JournalName(data).c_str());
  ASSERT_EQ(::symlink((outside / "target").c_str(), JournalName(data).c_str()), 0);
  ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  runJournal->Leave();
  // A truncating write through the link would leave the target with a begin record alone, and an
  // appending one would make it longer, so the size shows either.
  EXPECT_EQ(test::ReadFile(outside / "target").size(), (Begin() + "commit\n").size());
}

// The identity of a file just put in place cannot be read: that file's
// replacement fails, no "done" record with an empty identity is written, and
// the next run finds from the files that the replacement was made.
TEST_F(JournalFixture, AnIdentityThatCannotBeReadIsNeverRecorded) {
  test::WriteFile(data + "a.jlr", "old");
  test::WriteFile(data + "a.jlr.new", "new");
  ASSERT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  {
    // Once the rename is done, the file now in place cannot be looked at.
    test::SeamFaults seam({test::Fault(test::Call::Stat, EIO).Once(test::Call::Rename)});
    EXPECT_NE(runJournal->Replace(data + "a.jlr.new", data + "a.jlr"), kFileOk);
  }
  EXPECT_FALSE(runJournal->Broken());
  runJournal->Leave();
  const test::Bytes bytes = test::ReadFile(JournalName(data));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("done "), std::string::npos) << text;
  EXPECT_EQ(text.find("0 0 -1 0\n"), std::string::npos) << text;
  const journal::Recovery r = Recover("1.12 A37");
  EXPECT_EQ(r.kind, Kind::Resumable) << r.problem.text;
  EXPECT_EQ(r.done + r.replaced, 1);
  EXPECT_TRUE(runJournal->Begin("1.12 A37", "1.12 A39"));
  EXPECT_TRUE(runJournal->IsDone(data + "a.jlr"));
  EXPECT_EQ(First(data + "a.jlr"), 'n');
}

}  // namespace
}  // namespace korvel
