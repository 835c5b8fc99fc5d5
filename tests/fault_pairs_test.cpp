// The updater under more than one fault: two faults in one run, and a disk that
// stays full across runs. The promise: no run says the data files are up to
// date while a file is unconverted, and once the faults are gone a fault-free
// run brings every file to the bytes of one fault-free run (salts and keys
// aside, and the scan dates taken from the clock).
//
// A pair is a first fault that lets the run go on (a failing call, a short
// write) and a second one at a later operation of the run as that first fault
// shapes it (counted anew). The full set of pairs runs for hours on one
// processor; CI tries a sample: for spread first faults, the failure of the
// next journal write (the record that voids or completes what the fault left)
// and a few spread second faults. KORVEL_FAULT_PAIRS=full asks for every pair;
// KORVEL_SHARD=I/N splits any sweep over processes (support/shard.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/shard.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::Installation;

struct FaultKind {
  const char* name;
  const char* letters;  // the operations it applies to
};
// First faults: those after which the run goes on. The lookups (the stat
// family, access) are a kind of their own, so that the sample always has some.
constexpr FaultKind kFirst[] = {{"eio", "orwynu"}, {"eio", "sfka"}, {"enospc", "wy"}, {"eacces", "onu"},
                                {"short", "w"}};
// Second faults: the same, and the process killed at any operation.
constexpr FaultKind kSecond[] = {{"kill", "orwlcfsunatymhzkdxgevb"}, {"eio", "orwynu"}, {"eio", "sfka"},
                                 {"enospc", "wy"}, {"eacces", "onu"}, {"short", "w"}};

constexpr const char* kJournal = "data/korvel-upgrade.journal";

std::string Fault(std::size_t point, const char* kind) { return std::to_string(point) + ":" + kind; }

TEST(FaultPairs, AfterTwoFaultsInOneRunTheNextRunGivesTheSingleRunResult) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const bool full = test::EnvIs("KORVEL_FAULT_PAIRS", "full");
  const std::size_t firstPerKind = test::Sanitized() ? 2 : 8;
  const std::size_t secondsPerFirst = test::Sanitized() ? 1 : 2;
  const test::Shard shard;

  std::size_t item = 0;
  int tried = 0, firsts = 0;
  std::vector<std::string> broken;
  for (const FaultKind& first : kFirst) {
    const std::vector<std::size_t> all = test::Points(ref.trace, first.letters);
    for (std::size_t n : full ? all : test::Spread(all, firstPerKind)) {
      const std::string firstFault = Fault(n, first.name);
      // Sharding goes by first fault when every pair is tried (so that each
      // process counts only its own first faults' runs), else by pair.
      if (full && !shard.Has(item++)) continue;
      // The run as the first fault shapes it, and the second faults it allows.
      std::vector<std::string> log;
      inst.Fresh();
      const std::string trace = test::CountOperations(inst, {"KORVEL_FAULT=" + firstFault}, nullptr, &log);
      std::vector<std::pair<std::size_t, const char*>> seconds;
      for (const FaultKind& second : kSecond) {
        const std::vector<std::size_t> later = test::Points(trace, second.letters, n);
        std::vector<std::size_t> picked = full ? later : test::Spread(later, secondsPerFirst);
        if (!full && std::string(second.name) == "enospc") {
          // The next write of the journal, failing.
          for (std::size_t m : later) {
            if (m <= log.size() && log[m - 1] == std::string("write ") + kJournal) {
              if (std::find(picked.begin(), picked.end(), m) == picked.end()) picked.insert(picked.begin(), m);
              break;
            }
          }
        }
        for (std::size_t m : picked) seconds.emplace_back(m, second.name);
      }
      ++firsts;
      for (const auto& [m, kind] : seconds) {
        if (!full && !shard.Has(item++)) continue;
        const std::string faults = firstFault + "," + Fault(m, kind);
        const std::string where = first.name + std::string(" ") + test::At(ref.log, n) + " then " + kind +
                                  " " + test::At(log, m) + " [KORVEL_FAULT=" + faults + "]";
        inst.Fresh();
        const test::ProgramResult faulty =
            test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + faults});
        ++tried;
        const std::string early = test::UpToDateTooEarly(faulty.out, inst, ref.expected);
        if (!early.empty()) {
          broken.push_back(where + ": the faulty run" + early + "\n--- faulty run:\n" + faulty.out);
          continue;
        }
        if (faulty.status == 0) {
          const std::string diff = test::Describe(ref.expected, inst.Masked());
          if (!diff.empty()) broken.push_back(where + ": status 0 but" + diff + "\n--- faulty run:\n" + faulty.out);
          continue;
        }
        const std::string problem = test::RepairProblem(inst, ref.expected, faulty.out);
        if (!problem.empty()) broken.push_back(where + problem);
      }
    }
  }
  test::ReportBroken("fault pairs",
                     std::to_string(ref.trace.size()) + " file operations; " + std::to_string(firsts) +
                         " first faults, tried " + std::to_string(tried) + " pairs" +
                         (full ? " (every pair)" : " (a sample; KORVEL_FAULT_PAIRS=full for every pair)") +
                         shard.Describe(),
                     broken);
}

// The lookups that stand next to a replacement: the one just before each
// rename (is the old file still the one converted?) and the one just after it
// (the identity the journal records for the file now in place). Each fails,
// and then the run is killed at one of the next operations or a next call
// fails too: the journal must never record what the files do not show.
TEST(FaultPairs, AFailedLookupBesideAReplacementThenASecondFault) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  std::vector<std::size_t> firsts;
  for (std::size_t p = 1; p <= ref.trace.size(); ++p) {
    if (std::string("sfka").find(ref.trace[p - 1]) == std::string::npos) continue;
    const bool before = p < ref.log.size() && ref.log[p].starts_with("rename ");
    const bool after = p >= 2 && ref.log[p - 2].starts_with("rename ");
    if (before || after) firsts.push_back(p);
  }
  ASSERT_FALSE(firsts.empty());
  const bool full = test::EnvIs("KORVEL_FAULT_PAIRS", "full");
  const std::vector<std::size_t> chosen = full || !test::Sanitized() ? firsts : test::Spread(firsts, 4);
  const test::Shard shard;

  std::size_t item = 0;
  int tried = 0;
  std::vector<std::string> broken;
  for (std::size_t n : chosen) {
    const std::string firstFault = Fault(n, "eio");
    std::vector<std::string> log;
    inst.Fresh();
    const std::string trace = test::CountOperations(inst, {"KORVEL_FAULT=" + firstFault}, nullptr, &log);
    std::vector<std::pair<std::size_t, const char*>> seconds;
    for (std::size_t m = n + 1; m <= trace.size() && m <= n + 3; ++m) {
      seconds.emplace_back(m, "kill");
      seconds.emplace_back(m, "eio");
    }
    for (std::size_t m : test::Spread(test::Points(trace, "orwlcfsunatymhzkdxgevb", n + 3), 2)) {
      seconds.emplace_back(m, "kill");
    }
    for (const auto& [m, kind] : seconds) {
      if (!shard.Has(item++)) continue;
      const std::string faults = firstFault + "," + Fault(m, kind);
      const std::string where = "eio " + test::At(ref.log, n) + " then " + kind + " " + test::At(log, m) +
                                " [KORVEL_FAULT=" + faults + "]";
      inst.Fresh();
      const test::ProgramResult faulty =
          test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + faults});
      ++tried;
      const std::string early = test::UpToDateTooEarly(faulty.out, inst, ref.expected);
      if (!early.empty()) {
        broken.push_back(where + ": the faulty run" + early + "\n--- faulty run:\n" + faulty.out);
        continue;
      }
      const std::string problem = test::RepairProblem(inst, ref.expected, faulty.out);
      if (!problem.empty()) broken.push_back(where + problem);
    }
  }
  test::ReportBroken("lookups beside replacements",
                     std::to_string(firsts.size()) + " lookups beside a rename; tried " + std::to_string(tried) +
                         " pairs" + shard.Describe(),
                     broken);
}

// The disk fills at an operation and stays full for the next run; then it is
// freed. Neither full run may say the files are up to date (or succeed) while
// one is unconverted, and the run after the disk is freed gives the single-run
// result.
TEST(FaultPairs, ADiskThatStaysFullLosesNothingOnceFreed) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const std::vector<std::size_t> all = test::Points(ref.trace, "w");
  const bool full = !test::Sanitized() || test::EnvIs("KORVEL_FAULT_SWEEP", "full");
  const test::Shard shard;
  const std::string disk = inst.Beside("disk");
  const std::string diskEnv = "KORVEL_FAULT_DISK=" + disk;

  std::size_t item = 0;
  int tried = 0, stillFull = 0;
  std::vector<std::string> broken;
  for (std::size_t n : full ? all : test::Spread(all, 6)) {
    if (!shard.Has(item++)) continue;
    const std::string where = "full " + test::At(ref.log, n);
    std::error_code ec;
    fs::remove(disk, ec);
    inst.Fresh();
    ++tried;
    std::string outputs, problem;
    for (int run = 1; run <= 2 && problem.empty(); ++run) {
      std::vector<std::string> env{diskEnv};
      if (run == 1) env.push_back("KORVEL_FAULT=" + Fault(n, "full"));
      const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {}, inst.Root(), env);
      outputs += "--- run " + std::to_string(run) + " on the full disk (status " + std::to_string(r.status) +
                 "):\n" + r.out;
      problem = test::UpToDateTooEarly(r.out, inst, ref.expected);
      if (problem.empty() && r.status == 0) {
        const std::string diff = test::Describe(ref.expected, inst.Masked());
        if (!diff.empty()) problem = " gave status 0 but" + diff;
      }
      if (!problem.empty()) problem = ": run " + std::to_string(run) + " on the full disk" + problem;
      if (run == 2 && r.status != 0) ++stillFull;
    }
    if (problem.empty()) {
      fs::remove(disk, ec);
      problem = test::RepairProblem(inst, ref.expected, outputs);
    } else {
      problem += "\n" + outputs;
    }
    if (!problem.empty()) broken.push_back(where + problem);
  }
  test::ReportBroken("full disk",
                     std::to_string(all.size()) + " write points; tried " + std::to_string(tried) +
                         (full ? " (full sweep)" : "") + ", " + std::to_string(stillFull) +
                         " second runs failed on the disk still full" + shard.Describe(),
                     broken);
}

}  // namespace
}  // namespace korvel
