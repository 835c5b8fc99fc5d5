// Interrupts: a SIGINT that arrives at any file operation of a run stops it
// promptly, also in the middle of a long file; the file in hand is abandoned
// and its new file erased; the pass's line says INTERRUPTED, never DONE; the
// closing note says the run was interrupted and that running it again
// resumes; and the next run gives exactly the single-run result.
//
// The faulty updater raises the signal at a chosen file operation, so every
// point is reached deterministically.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/installation.h"
#include "support/shard.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Describe;
using test::Files;

constexpr const char* kInterruptedNote =
    "NOT complete: the run was interrupted. Run korvel-upgrade again to resume.\n";

// New and temporary files left anywhere in the installation.
std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    for (const char* tail : {".new", ".newscn", ".copy", "newgroups.temp"}) {
      if (name.ends_with(tail)) found.push_back(fs::relative(e.path(), root).string());
    }
  }
  return found;
}

// The "ended" line of the run log's last entry; empty when there is none.
std::string LastLogEntryEnd(const std::string& root) {
  const std::string log = root + "data/korvel-upgrade.log";
  if (!test::FileExists(log)) return {};
  const test::Bytes bytes = test::ReadFile(log);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t at = text.rfind("\nended ");
  return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// What is wrong with the account an interrupted run gave of itself; empty when
// it told the truth.
std::string AccountProblem(const test::ProgramResult& r) {
  if (r.status == 0) {
    // The signal came after the last stage was stamped: the run is complete.
    return r.out.find("\nComplete!\n") != std::string::npos ? "" : " status 0 without Complete!";
  }
  if (r.status != 2) return " status " + std::to_string(r.status);
  if (r.out.find(kInterruptedNote) == std::string::npos) return " no closing note of the interrupt";
  if (r.err.find("korvel-upgrade: interrupted by SIGINT") == std::string::npos) return " standard error is silent";
  std::istringstream lines(r.out);
  int interrupted = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("INTERRUPTED") == std::string::npos) continue;
    ++interrupted;
    if (!line.ends_with(" : INTERRUPTED") || line.find("DONE") != std::string::npos) {
      return " line \"" + line + "\"";
    }
  }
  if (interrupted > 1) return " more than one INTERRUPTED line";
  return {};
}

TEST(Interrupt, AtEveryFileOperationTheRunSaysSoAndTheNextRunResumes) {
  test::Installation inst;
  inst.Fresh();
  const test::ProgramResult clean = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  ASSERT_EQ(clean.status, 0) << clean.out;
  const Files expected = inst.Masked();

  inst.Fresh();
  const std::string trace = test::CountOperations(inst, {});
  ASSERT_GT(trace.size(), 100u);
  std::vector<std::size_t> all;
  for (std::size_t i = 1; i <= trace.size(); ++i) all.push_back(i);
  const std::vector<std::size_t> points = test::Spread(all, test::Sanitized() ? 40 : 160);

  const test::Shard shard;  // ctest runs the sweep in shards side by side
  std::size_t item = 0;
  std::vector<std::string> broken;
  int stopped = 0;
  int tried = 0;
  for (const std::size_t point : points) {
    if (!shard.Has(item++)) continue;
    ++tried;
    const std::string where = "SIGINT at operation " + std::to_string(point);
    inst.Fresh();
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {}, inst.Root(),
                                                   {"KORVEL_FAULT=" + std::to_string(point) + ":sigint"});
    if (r.status == 2) ++stopped;
    if (const std::string problem = AccountProblem(r); !problem.empty()) {
      broken.push_back(where + ":" + problem + "\n" + r.out + r.err);
      continue;
    }
    if (const std::vector<std::string> left = Leftovers(inst.Root()); !left.empty()) {
      broken.push_back(where + ": left " + left.front() + "\n" + r.out);
      continue;
    }
    // The run log's entry ends as the run did.
    if (const std::string ended = LastLogEntryEnd(inst.Root());
        ended.find(", status " + std::to_string(r.status) + ": ") == std::string::npos) {
      broken.push_back(where + ": the run log's last entry ends \"" + ended + "\"\n" + r.out);
      continue;
    }
    const test::ProgramResult next = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
    const std::string diff = Describe(expected, inst.Masked());
    if (next.status != 0 || !diff.empty()) {
      broken.push_back(where + ": the next run gave status " + std::to_string(next.status) + diff + "\n" + r.out +
                       next.out);
    }
  }
  EXPECT_GT(stopped, tried / 2) << "most points stop the run";
  test::ReportBroken("interrupts",
                     std::to_string(trace.size()) + " file operations; tried " + std::to_string(tried) +
                         shard.Describe(),
                     broken);
}

// A signal in the middle of a long file stops the conversion of that file at
// once: the file is not read to its end, and its new file is gone.
TEST(Interrupt, InsideALongFileTheFileInHandIsAbandoned) {
  struct Case {
    const char* revision;
    const char* file;      // read many times by the conversion
    std::size_t read;      // the read at which the signal arrives
    const char* line;      // the pass's line
    const char* newFile;   // the conversion's new file
    const char* scale;     // of the sample
  };
  const Case cases[] = {
      // 2000 users, read a batch of records at a time.
      {"1.12 A37", "data/users.dat", 1, "Updating User records to 1.12 : INTERRUPTED\n", "data/users.new", "80"},
      {"1.12 A39", "data/users.dat", 1, "Updating User records to 1.12 : INTERRUPTED\n", "data/users.new", "80"},
      // utils.dir of 2,500 entries, read 64 KiB at a time.
      {"1.10 A11", "data/utils.dir", 2, "Creating filebase list indexes           : INTERRUPTED\n",
       "data/utils.dfx.new", "250"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    test::TempDir tmp;
    const std::string root = tmp / "bbs/";
    auto fresh = [&] {
      fs::remove_all(root);
      ASSERT_TRUE(test::LaySample(root, tmp.Path(), c.revision, {c.scale, ""}));
    };
    // Which operations read the file, in a run without the signal.
    fresh();
    const std::string log = tmp / "log";
    ASSERT_EQ(test::RunProgram(test::FaultyBinary(), {}, root, {"KORVEL_FAULT_LOG=" + log}).status, 0);
    std::vector<std::size_t> reads;
    {
      const test::Bytes bytes = test::ReadFile(log);
      std::istringstream in(std::string(bytes.begin(), bytes.end()));
      std::size_t number = 0;
      std::string letter, path;
      while (in >> number >> letter && std::getline(in, path)) {
        if (letter == "r" && path.ends_with(c.file)) reads.push_back(number);
      }
    }
    ASSERT_GT(reads.size(), c.read * 2) << "the file is long";

    fresh();
    const std::string log2 = tmp / "log2";
    const test::ProgramResult r =
        test::RunProgram(test::FaultyBinary(), {}, root,
                         {"KORVEL_FAULT=" + std::to_string(reads[c.read]) + ":sigint", "KORVEL_FAULT_LOG=" + log2});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kInterruptedNote), std::string::npos) << r.out;
    EXPECT_FALSE(test::FileExists(root + c.newFile));
    const test::Bytes bytes = test::ReadFile(log2);
    const std::string text(bytes.begin(), bytes.end());
    std::size_t readsInterrupted = 0;
    for (std::size_t at = text.find(std::string(" r ")); at != std::string::npos; at = text.find(" r ", at + 1)) {
      const std::size_t end = text.find('\n', at);
      if (text.substr(at, end - at).ends_with(c.file)) ++readsInterrupted;
    }
    EXPECT_LT(readsInterrupted, reads.size()) << "the file was not read to its end";
    // The next run converts it.
    EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {}, root).status, 0);
  }
}

}  // namespace
}  // namespace korvel
