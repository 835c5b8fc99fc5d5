// The replacement guard: a new file is put in place only by an explicit
// commit, left for a later swap only by an explicit keep, and gone on every
// other way out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "convert/replacement.h"
#include "convert/signals.h"
#include "support/file_ops.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// Old and new contents differ in length as well as in bytes, so a target only partly overwritten
// matches neither.
const Bytes kOld = {1, 2, 3, 4};
const Bytes kNew = {9, 8, 7, 6, 5, 4};

// The order of the members matters: run is built from prefix, and target and fresh are built from
// dir.
struct NewFileTest : ::testing::Test {
  ConfigPrefix prefix;
  RunContext run{prefix};
  test::TempDir dir;
  test::ConsoleCapture console;
  std::string target = dir / "t.dat";
  std::string fresh = dir / "t.new";

  NewFileTest() {
    test::WriteFile(target, kOld);
    EXPECT_EQ(::chmod(target.c_str(), 0640), 0);
  }
  // The interrupt flag outlives a test, so it is cleared here even if an assertion ended the test
  // early.
  ~NewFileTest() override { SetInterrupted(false); }

  // The count is in records, not bytes: Create is given a record size of 2, so 3 records are the 6
  // bytes of kNew.
  void Write(NewFile& file) { ASSERT_EQ(file.File().Write(kNew.data(), 3), kFileOk); }
  void Write(NewBufferedFile& file) {
    for (std::size_t i = 0; i < kNew.size(); i += 2) ASSERT_TRUE(file.File().WriteRecord(kNew.data() + i));
  }
};

TEST_F(NewFileTest, CommitPutsTheFileInPlaceWithTheOldFilesMode) {
  const std::pair<const char*, std::function<bool(NewFile&)>> commits[] = {
      {"under the journal", [this](NewFile& file) { return file.Commit(run); }},
      {"outside the journal", [](NewFile& file) { return file.CommitOutsideJournal() == kFileOk; }},
  };
  for (const auto& [name, commit] : commits) {
    SCOPED_TRACE(name);
    // The commit of the round before left kNew here; without the old contents the second commit
    // could do nothing and still pass.
    test::WriteFile(target, kOld);
    {
      NewFile file;
      ASSERT_EQ(file.Create(run, fresh, 2, target), kFileOk);
      Write(file);
      EXPECT_TRUE(commit(file));
    }
    // The checks follow the end of the block, so they also prove that the destructor leaves a
    // committed file alone.
    EXPECT_EQ(test::ReadFile(target), kNew);
    EXPECT_FALSE(test::FileExists(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(run.Failed());
  }
}

TEST_F(NewFileTest, BufferedCommitWritesOutTheBufferFirst) {
  {
    // Six bytes do not fill a buffer of 4096, so they may all still be in memory at the commit.
    // Without a flush there the target would end up short.
    NewBufferedFile file(4096);
    ASSERT_EQ(file.Create(run, fresh, 2, target), kFileOk);
    Write(file);
    EXPECT_TRUE(file.Commit(run));
  }
  EXPECT_EQ(test::ReadFile(target), kNew);
  EXPECT_FALSE(test::FileExists(fresh));
}

// Every way out other than a commit or a keep leaves the old file as it was
// and no new file behind.
TEST_F(NewFileTest, TheNewFileIsGoneOnEveryOtherWayOut) {
  // Each function owns its file object, so the destructor has run by the time the loop checks what
  // is left on disk.
  struct Case {
    const char* name;
    std::function<void(NewFileTest&)> run;
  };
  const Case cases[] = {
      {"early return", [](NewFileTest& t) {
         NewFile file;
         ASSERT_EQ(file.Create(t.run, t.fresh, 2, t.target), kFileOk);
         t.Write(file);
       }},
      {"early return, buffered", [](NewFileTest& t) {
         NewBufferedFile file(4096);
         ASSERT_EQ(file.Create(t.run, t.fresh, 2, t.target), kFileOk);
         t.Write(file);
       }},
      {"failed flush", [](NewFileTest& t) {
         NewFile file;
         ASSERT_EQ(file.Create(t.run, t.fresh, 2, t.target), kFileOk);
         t.Write(file);
         // Declared after file, the seam is destroyed first, so the cleanup in the file's
         // destructor runs without the fault. Once Finish has failed, neither Commit nor Keep may
         // succeed.
         test::SeamFaults seam({test::Fault(test::Call::Fsync, EIO)});
         EXPECT_NE(file.Finish(), kFileOk);
         EXPECT_FALSE(file.Commit(t.run));
         EXPECT_NE(file.Keep(), kFileOk);
       }},
      {"interrupt before the commit", [](NewFileTest& t) {
         NewFile file;
         ASSERT_EQ(file.Create(t.run, t.fresh, 2, t.target), kFileOk);
         t.Write(file);
         SetInterrupted(true);
         EXPECT_FALSE(file.Commit(t.run));
       }},
      {"explicit abandon", [](NewFileTest& t) {
         NewFile file;
         ASSERT_EQ(file.Create(t.run, t.fresh, 2, t.target), kFileOk);
         t.Write(file);
         file.Abandon();
         // Abandon removes the file at once, without waiting for the destructor, and there is then
         // nothing left to keep.
         EXPECT_FALSE(test::FileExists(t.fresh));
         EXPECT_NE(file.Keep(), kFileOk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(*this);
    EXPECT_FALSE(test::FileExists(fresh));
    EXPECT_EQ(test::ReadFile(target), kOld);
    // The interrupt case sets the flag, and any later case would otherwise run as interrupted.
    SetInterrupted(false);
  }
}

TEST_F(NewFileTest, KeepLeavesTheFileFlushedAndClosedForTheSwap) {
  {
    // With no faults added, the seam only counts: Keep has to flush exactly once.
    test::SeamFaults seam;
    NewFile file;
    ASSERT_EQ(file.Create(run, fresh, 2, target), kFileOk);
    Write(file);
    EXPECT_EQ(file.Keep(), kFileOk);
    EXPECT_FALSE(file.File().IsOpen());
    EXPECT_EQ(seam.Calls(test::Call::Fsync), 1);
  }
  EXPECT_EQ(test::ReadFile(fresh), kNew);
  EXPECT_EQ(test::ReadFile(target), kOld);
  struct stat st {};
  // The new file already has the old one's mode while it waits, so the later swap need not set it.
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A create refused while the journal cannot be written leaves the name
// alone: what stands there may be a new file the journal recorded.
TEST_F(NewFileTest, ARefusedCreateLeavesWhatStandsAtTheName) {
  test::WriteFile(fresh, kNew);
  run.Files().Fence(true);
  {
    NewFile file;
    // No file was created by this object, so its destructor must not delete the one standing at
    // the name.
    EXPECT_NE(file.Create(run, fresh, 2, target), kFileOk);
  }
  EXPECT_EQ(test::ReadFile(fresh), kNew);
}

}  // namespace
}  // namespace korvel
