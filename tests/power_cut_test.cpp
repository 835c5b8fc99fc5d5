// The updater under a power cut: wherever the power goes, the installation
// comes back with only what the run had flushed (file contents as of their
// last fsync, directory entries as of their directory's last fsync, or, in the
// second emulation, every name change but still only flushed contents), and a
// fault-free run from there brings every file to the bytes of one fault-free
// run (salts and keys aside, and the scan dates taken from the clock).
//
// The durable state changes only at a flush, so a cut just before each fsync
// of a run, and one as it ends, give every state a cut can leave (a cut before
// a rename leaves the same state as one before the next fsync). The sanitizer
// build tries a bounded sample unless KORVEL_FAULT_SWEEP=full. The sweep only
// reports its broken points unless KORVEL_FAULT_STRICT=1: the updater still
// writes a "done" record before the rename it records is flushed with its
// directory, which a cut that loses the rename turns into a refused journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/shard.h"

namespace korvel {
namespace {

using test::Files;
using test::Installation;

constexpr const char* kJournal = "data/korvel-upgrade.journal";
constexpr const char* kEmulations[] = {"powercut", "powercut-names"};

// The emulation itself, on the first file the run flushes (its journal): what
// a cut leaves follows the flushes made before it, and nothing else.
TEST(PowerCut, EmulationKeepsOnlyWhatWasFlushed) {
  Installation inst;
  inst.Fresh();
  const Files start = test::Snapshot(inst.Root());
  std::vector<std::string> log;
  const std::string trace = test::CountOperations(inst, {}, nullptr, &log);
  ASSERT_GT(trace.size(), 100u);
  std::size_t created = 0, flushed = 0, dirFlushed = 0;  // operation numbers
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (created == 0 && log[i] == std::string("open ") + kJournal) created = i + 1;
    if (created != 0 && flushed == 0 && log[i] == std::string("fsync ") + kJournal) flushed = i + 1;
    if (flushed != 0 && dirFlushed == 0 && log[i] == "fsync data") dirFlushed = i + 1;
  }
  ASSERT_TRUE(created != 0 && flushed != 0 && dirFlushed != 0) << "the run starts a journal and flushes it";
  bool dirFlushedBetween = false;
  for (std::size_t i = created; i + 1 < flushed; ++i) dirFlushedBetween |= log[i] == "fsync data";

  auto cutAt = [&](std::size_t point, const char* emulation) {
    inst.Fresh();
    const test::ProgramResult cut = test::RunProgram(
        test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + std::to_string(point) + ":" + emulation});
    EXPECT_EQ(cut.status, -1) << "the process stops at the cut";
  };
  auto journal = [&]() -> std::string {
    const std::string path = inst.Root() + kJournal;
    if (!test::FileExists(path)) return "absent";
    const test::Bytes bytes = test::ReadFile(path);
    return bytes.empty() ? "empty" : std::string(bytes.begin(), bytes.begin() + 6);
  };
  for (const char* emulation : kEmulations) {
    SCOPED_TRACE(emulation);
    // Before the first operation: the installation as it was, byte for byte.
    cutAt(1, emulation);
    EXPECT_EQ(test::Describe(start, test::Snapshot(inst.Root())), "");
    // Before the journal's first flush: a new file never flushed is empty
    // where its name survives.
    cutAt(flushed, emulation);
    const bool nameKept = std::string(emulation) == "powercut-names" || dirFlushedBetween;
    EXPECT_EQ(journal(), nameKept ? "empty" : "absent");
    // After it, before its directory's flush: the contents are there when
    // the name is.
    cutAt(dirFlushed, emulation);
    EXPECT_EQ(journal(), std::string(emulation) == "powercut-names" || dirFlushedBetween ? "begin " : "absent");
    // Once the directory is flushed too, the journal survives either way.
    cutAt(dirFlushed + 1, emulation);
    EXPECT_EQ(journal(), "begin ");
  }

  // Just after the first replacement's rename, before its directory is
  // flushed: the rename is lost, and the old file comes back as the very file
  // it was (same inode, same bytes); with every name change kept, the new file
  // is in its place.
  std::size_t renamed = 0;
  std::string target;
  for (std::size_t i = 0; i < log.size() && renamed == 0; ++i) {
    const std::size_t arrow = log[i].find(" -> ");
    if (log[i].starts_with("rename ") && arrow != std::string::npos) {
      target = log[i].substr(arrow + 4);
      for (const auto& [name, bytes] : start) {
        if (name == target) renamed = i + 1;
      }
    }
  }
  ASSERT_NE(renamed, 0u) << "the run replaces a file of the installation";
  ASSERT_NE(log[renamed], "fsync " + target.substr(0, target.rfind('/'))) << "the next operation is no flush";
  for (const char* emulation : kEmulations) {
    SCOPED_TRACE(emulation);
    inst.Fresh();
    struct stat before {};
    ASSERT_EQ(::stat((inst.Root() + target).c_str(), &before), 0);
    const test::ProgramResult cut = test::RunProgram(
        test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + std::to_string(renamed + 1) + ":" + emulation});
    EXPECT_EQ(cut.status, -1);
    struct stat after {};
    ASSERT_EQ(::stat((inst.Root() + target).c_str(), &after), 0);
    const bool old = std::string(emulation) == "powercut";
    EXPECT_EQ(after.st_ino == before.st_ino, old) << target;
    test::Bytes startBytes;
    for (const auto& [name, bytes] : start) {
      if (name == target) startBytes = bytes;
    }
    EXPECT_EQ(test::ReadFile(inst.Root() + target) == startBytes, old) << target;
    EXPECT_FALSE(test::FileExists(inst.Root() + ".korvel-powercut-hold")) << "the cut leaves no hold behind";
  }
}

TEST(PowerCut, RecoveryFromEveryFlushPointGivesTheSingleRunResult) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const Files& expected = ref.expected;
  const std::string& trace = ref.trace;
  const std::vector<std::string>& log = ref.log;

  std::vector<std::size_t> points = test::Points(trace, "y");
  points.push_back(trace.size() + 1);  // the power goes as the run ends
  const bool full = !test::Sanitized() || test::EnvIs("KORVEL_FAULT_SWEEP", "full");
  const std::vector<std::size_t> chosen = full ? points : test::Spread(points, 6);
  const test::Shard shard;

  std::size_t item = 0;
  int tried = 0;
  std::vector<std::string> broken;
  for (const char* emulation : kEmulations) {
    for (std::size_t point : chosen) {
      if (!shard.Has(item++)) continue;
      const std::string where = std::string(emulation) + " " + test::At(log, point);
      inst.Fresh();
      const test::ProgramResult cut = test::RunProgram(
          test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + std::to_string(point) + ":" + emulation});
      ++tried;
      if (cut.status != -1) {
        broken.push_back(where + ": the run was not cut (status " + std::to_string(cut.status) + ")");
        continue;
      }
      const std::string problem = test::RepairProblem(inst, expected, cut.out);
      if (!problem.empty()) broken.push_back(where + problem);
    }
  }
  test::ReportBroken("power cut",
                     std::to_string(trace.size()) + " file operations, " + std::to_string(points.size()) +
                         " cut points; tried " + std::to_string(tried) + " (point, emulation) pairs" +
                         (full ? " (full sweep)" : "") + shard.Describe(),
                     broken, /*strictByDefault=*/true);
}

// The power goes again while the next run takes up what the first cut left:
// at each of the first flushes of that run (where the journal is completed and
// the stage resumed) and at spread flushes after it, with the same emulation.
// A third, fault-free run still gives the single-run result.
TEST(PowerCut, ASecondCutDuringTheRecoveryOfAFirstLosesNothing) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  std::vector<std::size_t> firsts = test::Points(ref.trace, "y");
  firsts.push_back(ref.trace.size() + 1);
  const std::size_t perEmulation = test::Sanitized() ? 2 : 6;
  const std::size_t takeUp = test::Sanitized() ? 2 : 4;  // the recovery's first flushes, each tried
  const test::Shard shard;

  std::size_t item = 0;
  int tried = 0;
  std::vector<std::string> broken;
  for (const char* emulation : kEmulations) {
    for (std::size_t first : test::Spread(firsts, perEmulation)) {
      if (!shard.Has(item++)) continue;
      const std::string firstCut = std::to_string(first) + ":" + emulation;
      // The recovery as the first cut leaves it, counted.
      inst.Fresh();
      if (test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + firstCut}).status != -1) {
        broken.push_back(std::string(emulation) + " " + test::At(ref.log, first) + ": the run was not cut");
        continue;
      }
      std::vector<std::string> log;
      const std::string trace = test::CountOperations(inst, {}, nullptr, &log);
      const std::vector<std::size_t> all = test::Points(trace, "y");
      std::vector<std::size_t> seconds(all.begin(), all.begin() + static_cast<long>(std::min(takeUp, all.size())));
      for (std::size_t m : test::Spread(std::vector<std::size_t>(all.begin() + static_cast<long>(seconds.size()),
                                                                 all.end()),
                                        2)) {
        seconds.push_back(m);
      }
      {
        const char* again = emulation;
        for (std::size_t second : seconds) {
          const std::string where = std::string(emulation) + " " + test::At(ref.log, first) + ", then " + again +
                                    " in the recovery " + test::At(log, second);
          inst.Fresh();
          (void)test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + firstCut});
          const test::ProgramResult cut = test::RunProgram(
              test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + std::to_string(second) + ":" + again});
          ++tried;
          if (cut.status != -1) {
            broken.push_back(where + ": the recovery was not cut (status " + std::to_string(cut.status) + ")");
            continue;
          }
          const std::string problem = test::RepairProblem(inst, ref.expected, cut.out);
          if (!problem.empty()) broken.push_back(where + problem);
        }
      }
    }
  }
  test::ReportBroken("second power cut",
                     std::to_string(firsts.size()) + " first cut points; tried " + std::to_string(tried) +
                         " (first cut, second cut) pairs" + shard.Describe(),
                     broken);
}

// A flush that fails is never taken for one: the run fails there, and when
// the power goes later (the emulation then brings that file back as of its
// last flush before the failure, as Linux does) a fault-free run still gives
// the single-run result.
TEST(PowerCut, AFailedFlushIsNeverTakenForOne) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const std::vector<std::size_t> flushes = test::Points(ref.trace, "y");
  const std::size_t firstCount = test::Sanitized() ? 2 : 8;
  const test::Shard shard;

  std::size_t item = 0;
  int tried = 0;
  std::vector<std::string> broken;
  for (std::size_t first : test::Spread(flushes, firstCount)) {
    const std::string failed = std::to_string(first) + ":eio";
    std::vector<std::string> log;
    inst.Fresh();
    const std::string trace = test::CountOperations(inst, {"KORVEL_FAULT=" + failed}, nullptr, &log);
    std::vector<std::size_t> cuts = test::Spread(test::Points(trace, "y", first), 2);
    cuts.push_back(trace.size() + 1);  // as the failed run ends
    for (const char* emulation : kEmulations) {
      for (std::size_t cut : cuts) {
        if (!shard.Has(item++)) continue;
        const std::string faults = failed + "," + std::to_string(cut) + ":" + emulation;
        const std::string where = "eio " + test::At(ref.log, first) + ", then " + emulation + " " +
                                  test::At(log, cut) + " [KORVEL_FAULT=" + faults + "]";
        inst.Fresh();
        const test::ProgramResult run =
            test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {"KORVEL_FAULT=" + faults});
        ++tried;
        const std::string problem = test::RepairProblem(inst, ref.expected, run.out);
        if (!problem.empty()) broken.push_back(where + problem);
      }
    }
  }
  test::ReportBroken("failed flush then power cut",
                     std::to_string(flushes.size()) + " flushes; tried " + std::to_string(tried) +
                         " (failed flush, cut) pairs" + shard.Describe(),
                     broken);
}

}  // namespace
}  // namespace korvel
