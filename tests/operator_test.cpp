// What the operator sees: --check changes nothing and says whether a run would
// go through; progress shows on a terminal only, and leaves the finished
// lines exactly as without it.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/installation.h"
#include "support/test_util.h"
#include "support/tree_snapshot.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string MakeSample(const test::TempDir& tmp, const std::string& revision, const std::string& scale,
                       const std::string& name = "bbs/") {
  const std::string root = tmp / name;
  (void)test::LaySample(root, tmp.Path(), revision, {scale, ""});
  return root;
}

// Every name under root (the run log too) with its bytes (for files), times,
// mode and owner.
test::TreeSnapshot State(const std::string& root) {
  return test::Snap(root, test::kWholeFiles, test::kTreeTimes | test::kTreeRunLog);
}

std::string LastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

TEST(Check, ChangesNoByteTimeOrNameAndSaysARunWouldGoThrough) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.10 A11", "0");
  const auto before = State(root);
  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(LastLine(r.out), "A run would go through.");
  for (const char* stage : {"Stage 1: v1.10 A11 -> v1.12 A3", "Stage 5: v1.12 A39 -> v1.12 A40"}) {
    EXPECT_NE(r.out.find(stage), std::string::npos) << stage;
  }
  EXPECT_NE(r.out.find("  users.dat: 1 file, 5 records\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warnings (the run goes on past these):\n"), std::string::npos);
  EXPECT_NE(r.out.find("  missing; passed over (a base nobody has read yet): 1 file: " + root + "msgs/sysop.jlr\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Disk space:"), std::string::npos);
  EXPECT_EQ(test::TreeDifferences(before, State(root)), "") << "--check changed the installation";

  // The run it announced does go through.
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {}, root).status, 0);
  const test::ProgramResult current = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(current.status, 0);
  EXPECT_NE(current.out.find("up to date"), std::string::npos);
}

TEST(Check, SaysWhatWouldStopARun) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.12 A3", "0");
  fs::remove(root + "data/theme.dat");
  test::WriteFile(root + "data/event.dat", test::Bytes(412 * 2 + 100, 1));
  const auto before = State(root);
  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(LastLine(r.out).find("A run would NOT go through: " + root + "data/theme.dat is missing"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  bytes behind the last whole record: 1 file: " + root + "data/event.dat\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("korvel-upgrade: " + root + "data/theme.dat: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(test::TreeDifferences(before, State(root)), "");

  test::TempDir empty;
  const test::ProgramResult none = test::RunProgram(test::UpgradeBinary(), {"--check"}, empty.Path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Error opening KORVEL.DAT"), std::string::npos);
  EXPECT_EQ(LastLine(none.out), "A run would be refused at the start.");
}

// --check answers with the run's status, and always ends with its verdict.
TEST(Check, ItsStatusAndVerdictAreTheRunsOnTheInstallationsOperatorsMeet) {
  struct Case {
    const char* name;
    const char* revision;
    std::function<void(const std::string& root)> apply;
    int status;
    const char* verdict;  // the start of the check's last line
  };
  const Case cases[] = {
      {"korvel.dat shorter than its header", "1.12 A37",
       [](const std::string& r) { test::WriteFile(r + "korvel.dat", test::Bytes(100, 0)); }, 1,
       "A run would be refused at the start."},
      {"korvel.dat larger than 1 MiB", "1.12 A37",
       [](const std::string& r) {
         test::Bytes b = test::ReadFile(r + "korvel.dat");
         b.resize((1 << 20) + 1, 0);
         test::WriteFile(r + "korvel.dat", b);
       },
       1, "A run would be refused at the start."},
      {"a last-read file shared by two bases", "1.10 A11",
       [](const std::string& r) { fs::create_symlink("general.jlr", r + "msgs/sysop.jlr"); }, 0,
       "A run would go through."},
      {"no users.dat for two stages", "1.12 A37", [](const std::string& r) { fs::remove(r + "data/users.dat"); }, 0,
       "A run would go through."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string roots[2] = {MakeSample(tmp, c.revision, "0", "a/"), MakeSample(tmp, c.revision, "0", "b/")};
    for (const std::string& root : roots) c.apply(root);
    const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, roots[0]);
    const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), {}, roots[1]);
    EXPECT_EQ(check.status, c.status) << check.out;
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_TRUE(LastLine(check.out).starts_with(c.verdict)) << check.out;
    // Counts match the files: each file once, each warning's file once.
    if (std::string(c.name) == "a last-read file shared by two bases") {
      EXPECT_NE(check.out.find("  last-read pointers (2 message bases): 1 file, "), std::string::npos) << check.out;
    }
    EXPECT_EQ(check.out.find(roots[0] + "data/users.dat, " + roots[0] + "data/users.dat"), std::string::npos)
        << check.out;
  }
}

using test::Screen;

// Starts the updater in `root` with a new pseudo-terminal as its standard
// streams; `master` gets the terminal's other end.
pid_t StartOnTerminal(const std::string& root, int& master) {
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(127);
    const std::string bin = test::UpgradeBinary();
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(Progress, ShowsOnATerminalAndLeavesTheLinesAsWithout) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.12 A37", "12");  // 300 users
  // The same installation in another directory, for the run without a terminal.
  const std::string plain = MakeSample(tmp, "1.12 A37", "12", "plain/");

  int master = -1;
  const pid_t pid = StartOnTerminal(root, master);
  ASSERT_GE(pid, 0);
  std::string raw;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(raw.find("%\b"), std::string::npos) << "a percentage was shown";

  // The same run with standard output not a terminal: no progress at all.
  const test::ProgramResult other = test::RunProgram(test::UpgradeBinary(), {}, plain);
  EXPECT_EQ(other.out.find('%'), std::string::npos);
  EXPECT_EQ(other.out.find('\b'), std::string::npos);
  EXPECT_EQ(Screen(raw), other.out);
}

// A Ctrl-C typed while a percentage shows: the terminal echoes "^C" into the
// line, and the line still reads as the pass's text and INTERRUPTED.
TEST(Progress, ACtrlCOnTheTerminalLeavesTheLineReadingInterrupted) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.12 A37", "200");  // 5000 users
  int master = -1;
  const pid_t pid = StartOnTerminal(root, master);
  ASSERT_GE(pid, 0);
  std::string raw;
  char buffer[4096];
  bool sent = false;
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    if (!sent && raw.find("Updating User records to 1.12 : ") != std::string::npos &&
        raw.find('%', raw.find("Updating User records")) != std::string::npos) {
      const char ctrlC = '\x03';
      ASSERT_EQ(::write(master, &ctrlC, 1), 1);
      sent = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(sent) << raw;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << Screen(raw);
  const std::string screen = Screen(raw);
  EXPECT_NE(screen.find("\nUpdating User records to 1.12 : INTERRUPTED\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("NOT complete: the run was interrupted. Run korvel-upgrade again to resume."),
            std::string::npos);
  EXPECT_EQ(screen.find("DONE"), std::string::npos);
  EXPECT_FALSE(test::FileExists(root + "data/users.new"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A backup put back over an installation that a failed run left: the run and
// --check refuse the journal and name it and every new file left to delete;
// once those are deleted, the run goes through.
TEST(Check, AfterARestoreTheJournalAndTheLeftoverNewFilesAreNamed) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.10 A11", "0");
  const std::string backup = tmp / "backup";
  fs::copy(root, backup, fs::copy_options::recursive);
  fs::create_directory(root + "data/uploads.dfx.new");  // the stage fails after the group files were put in place
  ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {}, root).status, 2);
  ASSERT_TRUE(test::FileExists(root + "data/korvel-upgrade.journal"));
  fs::remove(root + "data/uploads.dfx.new");
  test::WriteFile(root + "msgs/general.jlr.new", "left over");
  fs::copy(backup, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string journal = root + "data/korvel-upgrade.journal";
  const std::string left = root + "msgs/general.jlr.new";
  const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), {}, root);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("DOES NOT MATCH THE FILES"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("interrupted run left, then run korvel-upgrade again:\n  " + journal + "\n  " + left + "\n"),
            std::string::npos)
      << run.out;
  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find("  interrupted run left: " + journal + ", " + left + "\n"), std::string::npos)
      << check.out;
  fs::remove(journal);
  const test::ProgramResult listed = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("  new files an earlier run left (delete them after restoring a backup): 1 file: " +
                            left + "\n"),
            std::string::npos)
      << listed.out;
  fs::remove(left);
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {}, root).status, 0);
}

TEST(Check, FilesAnInterruptedStageConvertedCountAsConverted) {
  test::TempDir tmp;
  const std::string root = MakeSample(tmp, "1.10 A11", "0");
  // The stage fails at the file list indexes, after the group files were put in place.
  fs::create_directory(root + "data/uploads.dfx.new");
  const test::ProgramResult failed = test::RunProgram(test::UpgradeBinary(), {}, root);
  ASSERT_EQ(failed.status, 2) << failed.out;
  ASSERT_TRUE(test::FileExists(root + "data/korvel-upgrade.journal"));
  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find("a run resumes that stage."), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("  groups: 0 files, 0 records, 2 already converted\n"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("groups_g.dat"), std::string::npos) << "a converted group file is not read as an old one";
  // Mended, the check and the run agree again.
  fs::remove(root + "data/uploads.dfx.new");
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {"--check"}, root).status, 0);
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {}, root).status, 0);
}

}  // namespace
}  // namespace korvel
