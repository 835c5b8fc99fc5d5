// The run and files that change under it without a fault of the disk: a new
// file another process removes before the stage swaps it in, and the whole
// installation renamed while the run works. The faulty updater acts at a
// chosen file operation (KORVEL_FAULT=N:remove=PATH, N:move=FROM>TO).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/records/msg_base_record.h"
#include "support/fault_support.h"
#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Describe;
using test::Files;
using test::Installation;

// The 1-based number of the `occurrence`-th operation of the log that reads
// `line` ("access data/users.new"); 0 when there is none.
std::size_t Find(const std::vector<std::string>& log, const std::string& line, int occurrence) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == line && --occurrence == 0) return i + 1;
  }
  return 0;
}

std::string Stamp(const std::string& root) { return test::StampOf(root + "korvel.dat"); }

struct Gone {
  const char* newFile;  // in data/
  int stage;            // its stage's swap: 1 for 1.12 A37, 2 for 1.12 A39 (users only)
  const char* stamp;    // the stamp that stays
};

// The new file is removed just before the stage looks for it to swap it in:
// the stage fails unstamped and names the file, and the next run converts
// the installation as one run would have.
TEST(MovedFiles, ANewFileRemovedBeforeItsSwapFailsTheStageAndTheNextRunResumes) {
  Installation inst;
  inst.Fresh();
  ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {}, inst.Root()).status, 0);
  const Files expected = inst.Masked();
  inst.Fresh();
  std::vector<std::string> log;
  ASSERT_FALSE(test::CountOperations(inst, {}, nullptr, &log).empty());

  const Gone cases[] = {{"users.new", 1, "1.12 A37"},
                        {"fbases.new", 1, "1.12 A37"},
                        {"event.new", 1, "1.12 A37"},
                        {"users.new", 2, "1.12 A39"}};
  for (const Gone& c : cases) {
    SCOPED_TRACE(std::string(c.newFile) + " of stage " + c.stamp);
    const std::size_t point = Find(log, std::string("access data/") + c.newFile, c.stage);
    ASSERT_GT(point, 0u) << "the swap looks for its new file";
    inst.Fresh();
    const std::string target = std::string(c.newFile).substr(0, std::string(c.newFile).find('.')) + ".dat";
    const test::Bytes before = test::ReadFile(inst.Root() + "data/" + target);
    const test::ProgramResult run = test::RunProgram(
        test::FaultyBinary(), {}, inst.Root(),
        {"KORVEL_FAULT=" + std::to_string(point) + ":remove=" + inst.Root() + "data/" + c.newFile});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("UNABLE TO REPLACE " + inst.Root() + "data/" + target + " WITH " + inst.Root() +
                           "data/" + c.newFile),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Complete!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("NOT complete"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("another process removed it"), std::string::npos) << run.err;
    EXPECT_EQ(Stamp(inst.Root()), c.stamp);
    if (c.stage == 1) {
      EXPECT_EQ(test::ReadFile(inst.Root() + "data/" + target), before) << "not converted";
    }
    EXPECT_EQ(test::RepairProblem(inst, expected, run.out), "");
  }
}

// A file the stage swapped in that is gone again before the stamp (removed
// right after its rename): the stage is not stamped and the run does not say
// it is complete.
TEST(MovedFiles, AFileGoneAfterItsSwapKeepsTheStageUnstamped) {
  Installation inst;
  inst.Fresh();
  std::vector<std::string> log;
  ASSERT_FALSE(test::CountOperations(inst, {}, nullptr, &log).empty());
  const std::size_t swapped = Find(log, "rename data/users.new -> data/users.dat", 1);
  ASSERT_GT(swapped, 0u);
  inst.Fresh();
  const test::ProgramResult run =
      test::RunProgram(test::FaultyBinary(), {}, inst.Root(),
                       {"KORVEL_FAULT=" + std::to_string(swapped + 1) + ":remove=" + inst.Root() + "data/users.dat"});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("UNABLE TO REPLACE " + inst.Root() + "data/users.dat WITH " + inst.Root() + "data/users.new"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Complete!"), std::string::npos) << run.out;
  EXPECT_EQ(Stamp(inst.Root()), "1.12 A37");
}

// The installation directory is renamed at points spread over the run, after
// its directories are held: the run goes on in the moved installation, which
// ends exactly as after a run that was left alone, and nothing is made at the
// old name.
TEST(MovedFiles, AnInstallationRenamedWhileTheRunWorksIsConvertedWhereItNowLies) {
  Installation inst;
  test::Reference ref;
  ASSERT_NO_FATAL_FAILURE(test::MakeReference(inst, ref));
  const Files& expected = ref.expected;
  const std::string& trace = ref.trace;
  const std::vector<std::string>& log = ref.log;
  // From the first look at the journal on, every file is named through a held directory.
  const std::size_t held = Find(log, "open data/korvel-upgrade.journal", 1);
  ASSERT_GT(held, 0u);
  std::vector<std::size_t> points = test::Spread(test::Points(trace, "orwcfsunakdy", held - 1), 10);
  points.push_back(Find(log, "rename data/users.new -> data/users.dat", 1));
  points.push_back(Find(log, "rename korvel.dat.new -> korvel.dat", 2));

  const std::string root = inst.Root().substr(0, inst.Root().size() - 1);
  const std::string moved = inst.Beside("moved");
  for (const std::size_t point : points) {
    SCOPED_TRACE(test::At(log, point));
    ASSERT_GT(point, 0u);
    std::error_code ec;
    fs::remove_all(moved, ec);
    inst.Fresh();
    const test::ProgramResult run =
        test::RunProgram(test::FaultyBinary(), {}, inst.Root(),
                         {"KORVEL_FAULT=" + std::to_string(point) + ":move=" + root + ">" + moved});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, ref.out);
    EXPECT_FALSE(fs::exists(root)) << "nothing is made at the old name";
    Files files = test::Snapshot(moved + "/");
    test::Mask(files);
    EXPECT_EQ(Describe(expected, files), "");
  }
}

// 300 message bases, each in a directory of its own whose Path spells the
// root directory through a link beside it: more base directories than a run
// once held, none of them named through a held spelling of the root. The
// installation is moved away and a copy of it put in its place as stage 1
// opens the last-read file of base 261. Whatever the limit on open files, the
// run either converts the moved installation alone, every base of it, and
// leaves each byte of the copy, or refuses at the start naming the base that
// does not fit and changes nothing: never some bases in each.
TEST(MovedFiles, ManyBasesThroughALinkAreConvertedInTheInstallationTheStartSaw) {
  namespace m = msg_base_record::old_layout;
  constexpr int kBases = 300;
  Installation inst;
  const std::string root = inst.Root().substr(0, inst.Root().size() - 1);
  const std::string link = inst.Beside("link");
  fs::create_symlink(root, link);
  const auto lay = [&] {
    inst.Fresh();
    const test::Bytes first = test::ReadFile(inst.Root() + "data/mbases.dat");
    const test::Bytes jlr = test::ReadFile(inst.Root() + "msgs/general.jlr");
    test::Bytes bases;
    for (int b = 1; b <= kBases; ++b) {
      const std::string name = "b" + std::to_string(b);
      test::Bytes record(first.begin(), first.begin() + m::kSize);
      test::PutTextAt(record, m::kFileName, name);
      test::PutTextAt(record, m::kPath, link + "/msgs/" + name + "/");
      bases.insert(bases.end(), record.begin(), record.end());
      test::MakeDir(inst.Root() + "msgs/" + name);
      test::WriteFile(inst.Root() + "msgs/" + name + "/" + name + ".jlr", jlr);
    }
    test::WriteFile(inst.Root() + "data/mbases.dat", bases);
  };
  lay();
  const test::ProgramResult clean = test::RunProgram(test::UpgradeBinary(), {}, inst.Root());
  ASSERT_EQ(clean.status, 0) << clean.out;
  const Files expected = inst.Masked();
  ASSERT_NE(expected, Files{}) << "converted";
  lay();
  std::vector<std::string> log;
  ASSERT_FALSE(test::CountOperations(inst, {}, nullptr, &log).empty());
  std::size_t point = 0;
  for (std::size_t i = 0; i < log.size() && point == 0; ++i) {
    if (log[i].starts_with("open ") && log[i].ends_with("/b261.jlr")) point = i + 1;
  }
  ASSERT_GT(point, 0u) << "stage 1 opens the last-read file of base 261";

  const struct {
    const char* limit;  // the open files the run starts with, as ulimit sets them
    bool refused;
  } limits[] = {{"", false}, {"ulimit -S -n 100", false}, {"ulimit -n 200", true}};
  const std::string copy = inst.Beside("copy");
  const std::string moved = inst.Beside("moved");
  for (const auto& l : limits) {
    SCOPED_TRACE(*l.limit ? l.limit : "the limit as it is");
    std::error_code ec;
    fs::remove_all(moved, ec);
    fs::remove_all(copy, ec);
    lay();
    ASSERT_EQ(test::RunProgram("/bin/cp", {"-a", root, copy}, inst.Beside("")).status, 0);
    const Files copied = test::Snapshot(copy + "/");
    const std::string start = std::string(l.limit) + (*l.limit ? " && " : "") + "exec \"$0\" \"$@\"";
    const test::ProgramResult run =
        test::RunProgram("/bin/sh", {"-c", start, test::FaultyBinary()}, inst.Root(),
                         {"KORVEL_FAULT=" + std::to_string(point) + ":move=" + root + ">" + moved + "," +
                          std::to_string(point) + ":move=" + copy + ">" + root});
    if (l.refused) {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE(run.out.find("the first that does not fit is that of message base "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(link + "/msgs/b"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("nothing was converted"), std::string::npos) << run.out;
      EXPECT_EQ(Describe(copied, test::Snapshot(inst.Root())), "") << "nothing changed";
      EXPECT_FALSE(fs::exists(moved)) << "refused before the move";
      const test::ProgramResult check =
          test::RunProgram("/bin/sh", {"-c", start, test::UpgradeBinary(), "--check"}, inst.Root());
      EXPECT_EQ(check.status, 1) << check.out;
      EXPECT_NE(check.out.find("the first that does not fit is that of message base "), std::string::npos)
          << check.out;
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Complete!"), std::string::npos) << run.out;
    Files files = test::Snapshot(moved + "/");
    test::Mask(files);
    EXPECT_EQ(Describe(expected, files), "") << "the moved installation, every base of it";
    EXPECT_EQ(Describe(copied, test::Snapshot(inst.Root())), "") << "the copy in its place";
  }
}

}  // namespace
}  // namespace korvel
