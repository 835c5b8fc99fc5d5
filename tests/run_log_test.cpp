// The run log, korvel-upgrade.log in the data directory: one entry for each
// run and restore, whose file lines carry the SHA-512 of the bytes the run
// read and wrote; --check and --verify write nothing to it; a log name that
// is not a regular file is refused and the run goes on; the log stays within
// its bound; a restore keeps it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hash/sha512.h"
#include "support/fault_support.h"
#include "support/strings.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLimit = 1 << 20;

std::string Text(const std::string& path) {
  const test::Bytes bytes = test::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

std::string Sha(const test::Bytes& bytes) {
  std::uint8_t digest[kSha512DigestSize];
  Sha512Digest(digest, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log's entries, each as its lines.
std::vector<std::vector<std::string>> Entries(const std::string& text) {
  std::vector<std::vector<std::string>> entries;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("korvel-upgrade ")) entries.emplace_back();
    if (!entries.empty() && !line.empty()) entries.back().push_back(line);
  }
  return entries;
}

// The digest after the last "->" (or after "created ...:") of a file line.
std::string AfterDigest(const std::string& line) {
  return line.substr(line.rfind("SHA-512 ") + 8);
}
std::string BeforeDigest(const std::string& line) {
  const std::size_t at = line.find("SHA-512 ");
  return line.substr(at + 8, 128);
}

// What is wrong with an entry's file lines: the first line naming a file must
// give its bytes before the run (`before`, by name under `root`), the last one
// its bytes now.
std::string DigestProblems(const std::vector<std::string>& entry, const std::string& root, const test::Files& before) {
  std::map<std::string, test::Bytes> was(before.begin(), before.end());
  std::map<std::string, std::string> first, last;
  for (const std::string& line : entry) {
    const bool replaced = line.starts_with("replaced ");
    if (!replaced && !line.starts_with("created ")) continue;
    const std::size_t from = line.find(' ') + 1;
    const std::string path = line.substr(from, line.find(": ", from) - from);
    if (!first.count(path)) first[path] = line;
    last[path] = line;
  }
  std::string problems;
  if (first.empty()) problems += " no file lines";
  for (const auto& [path, line] : first) {
    if (!path.starts_with(root)) {
      problems += " not a full name: " + path;
      continue;
    }
    const std::string name = path.substr(root.size());
    if (line.starts_with("replaced ") && (!was.count(name) || BeforeDigest(line) != Sha(was[name]))) {
      problems += " before differs: " + name;
    }
    if (line.starts_with("created ") && was.count(name)) problems += " created, but was there: " + name;
  }
  for (const auto& [path, line] : last) {
    if (test::FileExists(path) && AfterDigest(line) != Sha(test::ReadFile(path))) problems += " after differs: " + path;
  }
  return problems;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct RunCase {
  const char* name;
  bool faulty;
  std::vector<std::string> env;
  const char* remove;  // a data file taken away first
  int status;
  const char* verdict;
  bool logged;         // the entry reaches the log
};

class RunLog : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunLog, HoldsOneEntryWithTheDigestsOfWhatTheRunReadAndWrote) {
  const RunCase& c = GetParam();
  test::Installation inst;
  inst.Fresh();
  const std::string root = inst.Root();
  const std::string log = root + "data/korvel-upgrade.log";
  if (c.remove != nullptr) fs::remove(root + c.remove);
  std::vector<std::string> env = c.env;
  for (std::string& e : env) {
    if (e.ends_with("=DISK")) e.replace(e.size() - 4, 4, inst.Beside("disk"));
  }
  const test::Files before = test::Snapshot(root);
  const test::ProgramResult r =
      test::RunProgram(c.faulty ? test::FaultyBinary() : test::UpgradeBinary(), {}, root, env);
  ASSERT_EQ(r.status, c.status) << r.out << r.err;
  ASSERT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
  if (!c.logged) {
    // The write of the entry failed: one warning, and the status is the run's.
    EXPECT_EQ(Count(r.err, "the run log was not written"), 1u) << r.err;
    return;
  }
  EXPECT_EQ(Count(r.err, "the run log was not written"), 0u) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string text = Text(log);
  const auto entries = Entries(text);
  ASSERT_EQ(entries.size(), 1u) << text;
  const std::vector<std::string>& e = entries[0];
  EXPECT_TRUE(e.front().starts_with("korvel-upgrade run, started ")) << text;
  EXPECT_EQ(e[1], "command: korvel-upgrade");
  EXPECT_TRUE(e[2].starts_with("account: user ")) << text;
  EXPECT_EQ(e[3], "revision before: 1.10 A11");
  EXPECT_TRUE(e.back().starts_with("ended ")) << text;
  EXPECT_NE(e.back().find(", status " + std::to_string(c.status) + ": " + c.verdict), std::string::npos) << text;
  // Every warning of the run is in its entry.
  for (const std::string& line : Lines(r.err)) {
    if (line.starts_with("korvel-upgrade: warning: ")) {
      EXPECT_NE(text.find("warning: " + line.substr(25) + "\n"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(DigestProblems(e, root, before), "") << text;

  // --check shows the last entry's end and, like --verify, writes nothing.
  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, root);
  EXPECT_NE(check.out.find("\nLast entry of the run log: " + e.back() + "\n"), std::string::npos) << check.out;
  (void)test::RunProgram(test::UpgradeBinary(), {"--verify"}, root);
  EXPECT_EQ(Text(log), text);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunLog,
    ::testing::Values(RunCase{"Complete", false, {}, nullptr, 0, "Complete!", true},
                      RunCase{"Failed", false, {}, "data/theme.dat", 2, "NOT complete. Mend the cause", true},
                      RunCase{"Interrupted", true, {"KORVEL_FAULT=n3:sigint"}, nullptr, 2,
                              "NOT complete: the run was interrupted", true},
                      RunCase{"FullDisk", true, {"KORVEL_FAULT=n3:full", "KORVEL_FAULT_DISK=DISK"}, nullptr, 2,
                              "NOT complete. Mend the cause", false}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A log name that is no regular file: the run goes on, says so once, and
// leaves the name as it found it.
struct Planted {
  const char* name;
  void (*plant)(const std::string& log, const std::string& beside);
};

class RunLogRefused : public ::testing::TestWithParam<Planted> {};

TEST_P(RunLogRefused, ANameThatIsNoRegularFileIsLeftAndTheRunGoesOn) {
  test::Installation inst;
  inst.Fresh();
  const std::string log = inst.Root() + "data/korvel-upgrade.log";
  const std::string victim = inst.Beside("victim");
  test::WriteFile(victim, "not the log\n");
  GetParam().plant(log, victim);
  struct stat was {};
  ASSERT_EQ(::lstat(log.c_str(), &was), 0);
  const test::ProgramResult r = test::RunProgram("/usr/bin/timeout", {"10", test::UpgradeBinary()}, inst.Root());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nComplete!\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.err, "korvel-upgrade.log: not a regular file (a link, FIFO or directory); the run log was not written"),
            1u)
      << r.err;
  struct stat now {};
  ASSERT_EQ(::lstat(log.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode, was.st_mode);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(Text(victim), "not the log\n");
  const test::ProgramResult check = test::RunProgram("/usr/bin/timeout", {"10", test::UpgradeBinary(), "--check"},
                                                     inst.Root());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("Last entry of the run log"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunLogRefused,
    ::testing::Values(Planted{"Link", [](const std::string& log, const std::string& victim) {
                                fs::create_symlink(victim, log);
                              }},
                      Planted{"DanglingLink", [](const std::string& log, const std::string& victim) {
                                fs::create_symlink(victim + ".none", log);
                              }},
                      Planted{"Fifo", [](const std::string& log, const std::string&) {
                                ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                              }},
                      Planted{"Directory", [](const std::string& log, const std::string&) {
                                test::MakeDir(log);
                              }}),
    [](const ::testing::TestParamInfo<Planted>& info) { return info.param.name; });

TEST(RunLogBound, OldestEntriesGoOnceTheLogWouldPassOneMebibyte) {
  test::Installation inst;
  inst.Fresh();
  const std::string log = inst.Root() + "data/korvel-upgrade.log";
  // Old entries up to just below the bound, and a link at the temporary name.
  std::string old;
  for (int n = 0; static_cast<std::int64_t>(old.size()) < kLimit - 600; ++n) {
    old += (old.empty() ? "" : "\n") + std::string("korvel-upgrade run, started old ") + std::to_string(n) +
           "\nwarning: " + std::string(200, 'x') + "\nended old " + std::to_string(n) + ", status 0: Complete!\n";
  }
  test::WriteFile(log, old);
  const std::string victim = inst.Beside("victim");
  test::WriteFile(victim, "not the log\n");
  fs::create_symlink(victim, log + ".tmp");

  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.err, "run log"), 0u) << r.err;
  const std::string text = Text(log);
  EXPECT_LE(static_cast<std::int64_t>(text.size()), kLimit);
  const auto entries = Entries(text);
  ASSERT_GT(entries.size(), 2u);
  EXPECT_TRUE(text.starts_with("korvel-upgrade run, started old ")) << text.substr(0, 100);
  EXPECT_EQ(text.find("started old 0\n"), std::string::npos);  // the oldest went
  EXPECT_NE(text.find(old.substr(old.size() - 300)), std::string::npos);  // the newest old ones stayed
  EXPECT_TRUE(entries.back().front().starts_with("korvel-upgrade run, started 2"));
  EXPECT_TRUE(entries.back().back().ends_with("status 0: Complete!"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(log + ".tmp")));
  EXPECT_EQ(Text(victim), "not the log\n");
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RunLogRestore, ARestoreKeepsTheLogAndAddsItsEntry) {
  test::Installation inst;
  inst.Fresh();
  const std::string root = inst.Root();
  const std::string log = root + "data/korvel-upgrade.log";
  const std::string dir = inst.Beside("bk");
  const test::Files original = test::Snapshot(root);
  ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {"--backup", dir}, root).status, 0);
  const std::string afterRun = Text(log);
  // The backup keeps no copy of the log, and names it nowhere.
  EXPECT_EQ(Text(dir + "/index.txt").find("korvel-upgrade.log"), std::string::npos);
  const test::ProgramResult restore = test::RunProgram(test::UpgradeBinary(), {"--restore", dir}, root);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(test::Describe(original, test::Snapshot(root)), "");
  const std::string text = Text(log);
  ASSERT_TRUE(text.starts_with(afterRun));
  const auto entries = Entries(text);
  ASSERT_EQ(entries.size(), 2u) << text;
  const std::vector<std::string>& e = entries[1];
  EXPECT_TRUE(e.front().starts_with("korvel-upgrade restore, started ")) << text;
  EXPECT_EQ(e[1], "command: korvel-upgrade --restore " + dir);
  EXPECT_EQ(e[3], "revision before: 1.12 A40");
  EXPECT_NE(text.find("revision after: 1.10 A11\n"), std::string::npos);
  const std::size_t said = restore.out.find(" file(s) put back, ");
  ASSERT_NE(said, std::string::npos) << restore.out;
  const std::size_t lineStart = restore.out.rfind('\n', said) + 1;
  const std::string verdict = restore.out.substr(lineStart, restore.out.find('\n', said) - lineStart);
  EXPECT_TRUE(e.back().ends_with("status 0: " + verdict)) << text;
  // Each file put back is named with the SHA-512 of the original.
  std::size_t putBack = 0;
  for (const std::string& line : e) {
    if (!line.starts_with("put back ")) continue;
    ++putBack;
    const std::string path = line.substr(9, line.find(": ", 9) - 9);
    EXPECT_EQ(AfterDigest(line), Sha(test::ReadFile(path))) << line;
  }
  EXPECT_EQ(std::to_string(putBack), verdict.substr(0, verdict.find(' '))) << text;
  // Nothing takes the log for a file an earlier run left: the next run goes through.
  const test::ProgramResult again = test::RunProgram(test::UpgradeBinary(), {}, root);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Entries(Text(log)).size(), 3u);
}

}  // namespace
}  // namespace korvel
