// The run holds whatever its surroundings do: standard descriptors closed at
// the start, any umask, and a DataPath that is a prefix of the data files'
// names rather than a directory. Each case fails a run half way and lets the
// next run resume, which must give exactly the result of one fault-free run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::Installation;

// The fault-free result of the sample installation.
Files SingleRunResult(Installation& inst) {
  inst.Fresh();
  const test::ProgramResult clean = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  EXPECT_EQ(clean.status, 0) << clean.out;
  return inst.Masked();
}

// The first operation of `letter` after the first one logged as `after`
// (a prefix of the log line), 0 when there is none.
std::size_t FirstAfter(const std::vector<std::string>& log, const std::string& after, char letter) {
  static const std::map<char, std::string> names = {{'y', "fsync "}, {'w', "write "}};
  bool seen = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (seen && log[i].starts_with(names.at(letter))) return i + 1;
    seen = seen || log[i].starts_with(after);
  }
  return 0;
}

// Runs `program` in `cwd` with `env` added and the descriptors `closed`
// closed; its exit status, or -1.
int RunWithClosed(const std::string& program, const std::string& cwd, const std::vector<std::string>& env,
                  const std::vector<int>& closed) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // What stays open goes nowhere, so the console stays out of the test's.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    for (int fd : closed) ::close(fd);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Started with standard descriptors closed, a run that fails half way leaves
// a journal with nothing but its records in it, and the next run resumes to
// the single-run result (console text written into the journal would make
// it convert the last-read file a second time).
TEST(Surroundings, ClosedStandardDescriptorsThenAFailureThenAResume) {
  Installation inst;
  const Files expected = SingleRunResult(inst);
  inst.Fresh();
  std::vector<std::string> log;
  (void)test::CountOperations(inst, {}, nullptr, &log);
  // A failing flush after the stage's first file was put in place.
  const std::size_t point = FirstAfter(log, "rename ", 'y');
  ASSERT_NE(point, 0u);
  const std::vector<std::vector<int>> cases = {{1}, {0}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    inst.Fresh();
    const int status = RunWithClosed(test::FaultyBinary(), inst.Root(),
                                     {"KORVEL_FAULT=" + std::to_string(point) + ":eio"}, closed);
    EXPECT_EQ(status, 2);
    const std::string journal = inst.Root() + "data/korvel-upgrade.journal";
    ASSERT_TRUE(test::FileExists(journal));
    const test::Bytes bytes = test::ReadFile(journal);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("Updating"), std::string::npos) << "console text in the journal:\n" << text;
    EXPECT_EQ(test::RepairProblem(inst, expected, "(descriptors closed)\n"), "");
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t{07777};
}

std::map<std::string, mode_t> Modes(const std::string& root) {
  std::map<std::string, mode_t> modes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) modes[fs::relative(e.path(), root).string()] = ModeOf(e.path().string());
  }
  return modes;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The umask decides nothing: the journal is 0600, a new scan file of a base
// that had none takes the mode of the old scan file beside it, and a run that
// fails half way under any umask is resumed (under the same umask) to the
// single-run result, modes included. The installation belongs to an
// unprivileged account, whose rights the run takes on, so a file the umask
// left unreadable would stop it.
TEST(Surroundings, TheUmaskDecidesNoMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  constexpr uid_t kNobody = 65534;
  Installation inst;
  fs::permissions(inst.Beside(""), fs::perms(0755));
  auto lay = [&] {
    inst.Fresh();
    for (const auto& e : fs::recursive_directory_iterator(inst.Root())) {
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0640));
      ::lchown(e.path().c_str(), kNobody, kNobody);
    }
    ::lchown(inst.Root().c_str(), kNobody, kNobody);
    // The message bases' directory holds the scan file of one base; the other
    // base has none, and gets one with this file's mode.
    fs::permissions(inst.Root() + "msgs/general.scn", fs::perms(0604));
  };
  lay();
  ASSERT_FALSE(test::FileExists(inst.Root() + "msgs/sysop.scn"));
  {
    const ScopedUmask mask(022);
    const test::ProgramResult clean = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
    ASSERT_EQ(clean.status, 0) << clean.out;
  }
  const Files expected = inst.Masked();
  const std::map<std::string, mode_t> modes = Modes(inst.Root());
  EXPECT_EQ(modes.at("msgs/sysop.scn"), 0604u);

  lay();
  std::vector<std::string> log;
  (void)test::CountOperations(inst, {}, nullptr, &log);
  // A failing flush after the new scan file of the base that had none is in place.
  const std::size_t point = FirstAfter(log, "rename msgs/sysop.newscn", 'y');
  ASSERT_NE(point, 0u);
  for (const mode_t umask : {mode_t{0777}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    lay();
    const ScopedUmask mask(umask);
    const test::ProgramResult failed = test::RunProgram(test::FaultyBinary(), {}, inst.Root(),
                                                        {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
    EXPECT_EQ(failed.status, 2) << failed.out;
    EXPECT_EQ(ModeOf(inst.Root() + "data/korvel-upgrade.journal"), 0600u);
    EXPECT_EQ(ModeOf(inst.Root() + "msgs/sysop.scn"), 0604u);
    EXPECT_EQ(test::RepairProblem(inst, expected, failed.out), "");
    EXPECT_EQ(Modes(inst.Root()), modes);
  }
}

// A DataPath that is a prefix of the data files' names ("data/bbs_") works as
// a directory does: the run is locked on the directory that holds the files
// and converts them to the very bytes of an installation laid out as usual.
TEST(Surroundings, APrefixDataPathWorksAsADirectoryDoes) {
  Installation inst;
  const Files expected = SingleRunResult(inst);
  inst.Fresh();
  const std::string data = inst.Root() + "data/";
  for (const auto& e : fs::directory_iterator(data)) {
    fs::rename(e.path(), data + "bbs_" + e.path().filename().string());
  }
  test::Bytes config = test::ReadFile(inst.Root() + "korvel.dat");
  test::PutTextAt(config, 98, data + "bbs_");
  test::WriteFile(inst.Root() + "korvel.dat", config);
  // The names as an installation laid out as usual has them.
  auto asUsual = [&] {
    Files files;
    for (auto [name, bytes] : test::Snapshot(inst.Root())) {
      if (name.starts_with("data/bbs_")) name = "data/" + name.substr(9);
      if (name != "korvel.dat") files.emplace_back(name, bytes);
    }
    test::Mask(files);
    return files;
  };
  Files want;
  for (const auto& [name, bytes] : expected) {
    if (name != "korvel.dat") want.emplace_back(name, bytes);
  }

  // Another run holding the data files' directory keeps this one out.
  const int held = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const test::ProgramResult refused = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("another korvel-upgrade"), std::string::npos) << refused.out;
  ::close(held);

  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, inst.Root());
  EXPECT_EQ(check.status, 0) << check.out;
  const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(test::Describe(want, asUsual()), "");
  const test::Bytes stamp = test::ReadFile(inst.Root() + "korvel.dat");
  EXPECT_EQ(std::string(stamp.begin() + 1, stamp.begin() + 1 + stamp[0]), "1.12 A40");
  EXPECT_FALSE(test::FileExists(data + "bbs_korvel-upgrade.journal"));

  // A prefix in a directory that does not exist is refused as a data
  // directory that does not exist is.
  test::PutTextAt(config, 98, inst.Root() + "nowhere/bbs_");
  test::WriteFile(inst.Root() + "korvel.dat", config);
  const test::ProgramResult missing = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("does not exist"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace korvel
