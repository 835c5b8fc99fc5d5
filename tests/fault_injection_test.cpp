// The promise of the updater under faults: whatever single fault hits a run (a
// failing call of any kind the file layer makes, the lookups of the stat
// family included, a short write, or the process being killed at any file
// operation), the run reports it and ends with a
// non-zero status (or is killed), and a later fault-free run brings every
// file to exactly the bytes of one fault-free run (salts and keys aside, and
// the scan dates taken from the clock).
//
// The suite counts the file operations of a full chain run from 1.10 A11 on
// the smallest sample installation, then injects each kind of fault at every
// operation it applies to (about a minute). The sanitizer build, where every
// run is much slower, tries a bounded sample of points unless
// KORVEL_FAULT_SWEEP=full asks for the whole sweep there too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/shard.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Describe;
using test::Files;
using test::Installation;

struct FaultKind {
  const char* name;
  const char* letters;  // the operations it applies to
};
constexpr FaultKind kKinds[] = {
    {"kill", "orwlcfsunatymhzkdxgevb"}, {"eio", "orwlcfsunatymhzkdxgevb"}, {"enospc", "wyv"},
    {"eacces", "onbskau"}, {"short", "w"},
};

TEST(FaultInjection, EverySingleFaultIsReportedAndRepairedByTheNextRun) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const Files& expected = ref.expected;
  const std::string& trace = ref.trace;

#ifdef KORVEL_SANITIZED
  const char* sweep = std::getenv("KORVEL_FAULT_SWEEP");
  const bool full = sweep != nullptr && std::string(sweep) == "full";
#else
  const bool full = true;
#endif
  const std::size_t perKind = 6;
  const test::Shard shard;  // ctest runs the sweep in shards side by side
  std::size_t item = 0;
  int tried = 0, reported = 0, killed = 0, absorbed = 0;
  std::vector<std::string> broken;
  for (const FaultKind& kind : kKinds) {
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (std::string(kind.letters).find(trace[i]) != std::string::npos) points.push_back(i + 1);
    }
    std::vector<std::size_t> chosen = points;
    if (!full && points.size() > perKind) {
      chosen.clear();
      for (std::size_t k = 0; k < perKind; ++k) chosen.push_back(points[k * points.size() / perKind]);
      chosen.push_back(points.back());
    }
    for (std::size_t point : chosen) {
      if (!shard.Has(item++)) continue;
      const std::string where = std::string(kind.name) + " at operation " + std::to_string(point);
      inst.Fresh();
      const test::ProgramResult faulty = test::RunProgram(
          test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + std::to_string(point) + ":" + kind.name});
      ++tried;
      if (faulty.status == 0) {
        // A fault the file layer absorbed (a locked file tried again, say)
        // must leave exactly the fault-free result.
        const std::string diff = Describe(expected, inst.Masked());
        if (!diff.empty()) broken.push_back(where + ": status 0 but" + diff);
        ++absorbed;
        continue;
      }
      (faulty.status < 0 ? killed : reported) += 1;
      const test::ProgramResult repair = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
      const std::string diff = Describe(expected, inst.Masked());
      if (repair.status != 0 || !diff.empty()) {
        broken.push_back(where + ": the next run gave status " + std::to_string(repair.status) + diff +
                         "\n--- faulty run:\n" + faulty.out + "--- next run:\n" + repair.out);
      }
    }
  }
  std::printf("[ fault injection ] %zu file operations; tried %d (point, kind) pairs%s: "
              "%d reported, %d killed, %d absorbed, %zu broken\n",
              trace.size(), tried, (std::string(full ? " (full sweep)" : "") + shard.Describe()).c_str(), reported,
              killed, absorbed, broken.size());
  for (std::size_t i = 0; i < broken.size() && i < 100; ++i) {
    std::printf("  broken: %s\n", broken[i].substr(0, broken[i].find('\n')).c_str());
  }
  for (std::size_t i = 0; i < broken.size() && i < 3; ++i) ADD_FAILURE() << broken[i];
  EXPECT_TRUE(broken.empty()) << broken.size() << " faults broke the promise";
}

// A cause names the reason of the call that failed, never that of another
// call that failed before it (a lookup of a missing file, say) or after it:
// an EIO fault at any read or write of a run, when its report names the file
// the call was on, gives EIO's reason.
TEST(FaultInjection, ACauseNamesTheReasonOfTheCallThatFailed) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  int named = 0;
  for (std::size_t point = 1; point <= ref.log.size(); ++point) {
    const std::string& entry = ref.log[point - 1];  // "read data/fbases.dat"
    if (!entry.starts_with("read ") && !entry.starts_with("write ")) continue;
    inst.Fresh();
    const test::ProgramResult faulty = test::RunProgram(test::FaultyBinary(), {}, inst.Root(),
                                                        {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
    const std::string cause = "korvel-upgrade: " + inst.Root() + entry.substr(entry.find(' ') + 1) + ": ";
    std::istringstream lines(faulty.err);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(cause)) continue;
      ++named;
      EXPECT_EQ(line.substr(cause.size()), std::strerror(EIO)) << "eio " << test::At(ref.log, point);
    }
  }
  EXPECT_GT(named, 10) << "the faults were reported with their files' names";
}

}  // namespace
}  // namespace korvel
