// The run and the world around it: another run holding the installation, a
// BBS still writing to its files, an interrupt, a closed pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/signals.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "support/installation.h"
#include "support/journal.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// The base is default-constructed first, so `data` already names a path when the constructor makes
// that directory. `console` belongs to the fixture, so a test that calls RunUpgrade in this
// process can read and clear its output.
struct SafetyFixture : ::testing::Test, test::InstalledDir {
  test::ConsoleCapture console;

  SafetyFixture() { test::MakeDir(data); }
  // The interrupt flag outlives the fixture, so it is cleared here too: a test that ended early
  // would otherwise leave it set for the next one.
  ~SafetyFixture() override { SetInterrupted(false); }

  // Writes `count` records of 1536 bytes, each patterned from its index; Users(2) gives a file of
  // 3072 bytes.
  void Users(int count) {
    Bytes users;
    for (int i = 0; i < count; ++i) {
      Bytes user = test::PatternRecord(1536, static_cast<unsigned>(i));
      user[13] = 0;  // no password text: nothing to hash
      users.insert(users.end(), user.begin(), user.end());
    }
    test::WriteFile(data + "users.dat", users);
  }
};

TEST_F(SafetyFixture, ASecondRunIsRefusedWhileOneHoldsTheInstallation) {
  WriteConfig("1.12 A37");
  Users(2);
  // The lock is taken on the data directory itself, so holding it adds no file that could disturb
  // the snapshots. This process holds it, which is why the refusal must name getpid().
  const int held = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = test::Snapshot(dir.Path());
  const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), {}, dir.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("another korvel-upgrade (pid " + std::to_string(::getpid()) +
                         ") is working on this installation"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {"--check"}, dir.Path()).status, 1);
  EXPECT_EQ(test::Snapshot(dir.Path()), before);
  ::close(held);
  const test::ProgramResult after = test::RunProgram(test::UpgradeBinary(), {}, dir.Path());
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_FALSE(test::FileExists(data + "korvel-upgrade.lock")) << "no lock file is left";
}

// A BBS left running appends a user while stage 4 converts users.dat: the
// new file is not swapped in, and the next run converts all of them.
TEST_F(SafetyFixture, AFileThatChangesWhileItIsConvertedIsNotReplaced) {
  WriteConfig("1.12 A37");
  Users(2);
  Chain chain = DefaultChain();
  // Stages count from 1 and the vector from 0, so chain[3] is stage 4.
  for (ConversionStep& step : chain[3].steps) {
    if (step.name != "users") continue;
    step.run = [this](RunContext& run) {
      // The real conversion goes first, so the append falls after it has read two users and before
      // the run can swap in its result.
      const bool ok = ConvertUsers(run);
      Bytes users = test::ReadFile(data + "users.dat");
      const Bytes appended = test::PatternRecord(1536, 9);
      users.insert(users.end(), appended.begin(), appended.end());
      // Byte 13 of the third record, at 2 * 1536 + 13 = 3085, is cleared just as Users() does for
      // the others.
      users[2 * 1536 + 13] = 0;
      test::WriteFile(data + "users.dat.tmp", users);
      std::rename((data + "users.dat.tmp").c_str(), (data + "users.dat").c_str());
      return ok;
    };
  }
  EXPECT_EQ(RunUpgrade({}, chain, DefaultPasswordMode()), kExitFailed);
  EXPECT_NE(console.Text().find("CHANGED WHILE IT WAS CONVERTED (IS THE BBS STILL RUNNING?)"), std::string::npos)
      << console.Text();
  EXPECT_EQ(Stamp(), "1.12 A37");
  // 4608 bytes means the appended user survived; a swapped-in result of two records would have
  // left 3072.
  EXPECT_EQ(test::ReadFile(data + "users.dat").size(), 3u * 1536);
  EXPECT_FALSE(test::FileExists(data + "users.new"));

  console.Clear();
  EXPECT_EQ(RunUpgrade({}, DefaultChain(), DefaultPasswordMode()), kExitOk) << console.Text();
  EXPECT_EQ(Stamp(), "1.12 A40");
  EXPECT_EQ(test::ReadFile(data + "users.dat").size(), 3u * 1536);
}

// An interrupt stops the run between two files; the journal keeps what was
// done, and the next run resumes without converting anything twice.
TEST_F(SafetyFixture, AnInterruptStopsBetweenTwoFilesAndTheNextRunResumes) {
  WriteConfig("1.12 A37");
  Users(2);
  Chain chain = DefaultChain();
  for (ConversionStep& step : chain[3].steps) {
    if (step.name != "file bases") continue;
    step.run = [](RunContext& run) {
      // Raised directly rather than by a signal, so the interrupt comes at the same point each
      // time.
      SetInterrupted(true);
      return ConvertFileBases(run);
    };
  }
  EXPECT_EQ(RunUpgrade({}, chain, DefaultPasswordMode()), kExitFailed);
  EXPECT_EQ(Stamp(), "1.12 A37");
  EXPECT_EQ(console.Text().find("Complete!"), std::string::npos);
  const Bytes oldUsers = test::ReadFile(data + "users.dat");
  // Both runs share this process, so a flag still set would reach the second one.
  SetInterrupted(false);
  console.Clear();
  EXPECT_EQ(RunUpgrade({}, DefaultChain(), DefaultPasswordMode()), kExitOk) << console.Text();
  EXPECT_EQ(Stamp(), "1.12 A40");
  // Compared with the bytes read after the interrupted run, so the change is the second run's
  // work.
  EXPECT_NE(test::ReadFile(data + "users.dat"), oldUsers);
}

TEST_F(SafetyFixture, AClosedPipeDoesNotEndTheRun) {
  WriteConfig("1.12 A37");
  Users(2);
  // head exits after one byte, so later output meets a pipe without a reader.
  const std::string command = "cd '" + dir.Path() + "' && '" + test::UpgradeBinary() + "' | head -c 1 >/dev/null";
  // A pipeline returns the status of its last command, here head; the stamp below is what shows
  // the updater finished.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Stamp(), "1.12 A40");
}

}  // namespace
}  // namespace korvel
