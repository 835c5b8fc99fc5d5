/*
 * Runs the whole updater through RunUpgrade in a temporary installation and checks its exit
 * status, console text, order of conversions and the stamp left in korvel.dat. Most chain tests
 * take the real chain and replace its conversions with recorders, so the walk, the swap of new
 * files and the stamping are the driver's own while no real conversion runs. Tests then alter
 * single stages or steps to provoke failures, stops and lost writes. Others cover the argument
 * table, the usage, the version text and the stamp writer by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/record_conversion.h"
#include "convert/records/user_record.h"
#include "driver/arguments.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/version.h"
#include "support/strings.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/sys.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// Compared as the exact beginning of standard output, so a change to the banner must be made here
// too.
const char* const kStart =
    "\nKorvel BBS Data File Updater v1.12 A43\n"
    "Converts the data files of a Korvel BBS installation to the current revision.\n\n";
const char* const kClosing =
    "\nComplete!\n\n"
    "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
    "      additional steps depending on the version you are upgrading from.\n";

// The later-revision test reuses the part from "\nNOTE" on, so that blank line must stay in front
// of NOTE.
const char* const kNotComplete =
    "\nNOT complete. Mend the cause named above and run korvel-upgrade again to resume.\n\n"
    "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
    "      additional steps depending on the version you are upgrading from.\n";

// The stamp is inserted as given; a caller whose stamp has unprintable bytes must pass it through
// Printable first.
std::string VersionLines(const std::string& stamp) {
  return "Current data file version.....: v" + stamp + "\nLatest data file revision is..: v1.12 A40\n\n";
}

// A chain with the real revisions and stamps, whose conversions only record
// their calls and give the results a test asks for.
struct ChainFixture : ::testing::Test, test::InstalledDir {
  test::ConsoleCapture console;
  // Names in the order the steps ran. A step that returns false is listed too, because it records
  // itself before its result is worked out.
  std::vector<std::string> calls;
  std::vector<std::string> failing;  // names of steps that return false

  ChainFixture() { test::MakeDir(dir / "data"); }

  // The recorder prints "name : ok" even when it is going to return false, so tests of failures
  // still expect "ok" as the last line before the driver's own text. The lambda holds the
  // fixture's pointer, so a chain made from it must not outlive the fixture.
  ConversionStep Step(const std::string& name) {
    return {name, [this, name](RunContext&) {
              calls.push_back(name);
              Say(name + " : ");
              SayLine("ok");
              return std::find(failing.begin(), failing.end(), name) == failing.end();
            }};
  }

  // Only the run functions and the availability flags are replaced. Stage order, stamps, step
  // names and the rules for a false result stay those of DefaultChain, so a change there shows up
  // in these tests.
  Chain TestChain() {
    Chain chain = DefaultChain();
    for (Stage& stage : chain) {
      stage.available = true;
      for (ConversionStep& step : stage.steps) step.run = Step(step.name).run;
    }
    return chain;
  }

  PasswordMode TestPasswordMode() { return {[this](RunContext&) { calls.push_back("password mode"); return true; }, "users"}; }

  // Writes the configuration anew on each call. A test that has to alter a stage or the file
  // itself calls WriteConfig and RunUpgrade separately instead.
  int RunWith(const std::string& stamp, std::vector<std::string> args = {}) {
    WriteConfig(stamp);
    return RunUpgrade(args, TestChain(), TestPasswordMode());
  }
};

TEST_F(ChainFixture, WalksFromTheOldestRevisionToTheLatest) {
  test::WriteFile(dir / "data/users.new", "u");
  test::WriteFile(dir / "data/users.dat", "o");
  EXPECT_EQ(RunWith("1.10 A11"), kExitOk);
  // The thirteen steps of all five stages in order. "configuration" stands here twice because the
  // stage from A37 and the stage from A39 each have a step of that name.
  const std::vector<std::string> expected = {
      "last-read pointers", "groups", "file list indexes", "themes", "scan settings",
      "configuration", "users", "file bases", "message bases", "servers", "events",
      "passwords", "configuration"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(Stamp(), "1.12 A40");
  EXPECT_TRUE(console.Text().starts_with(std::string(kStart) + VersionLines("1.10 A11")));
  EXPECT_TRUE(console.Text().ends_with(kClosing));
  // The content of users.new has taken the place of the old users.dat.
  EXPECT_EQ(test::ReadFile(dir / "data/users.dat"), (Bytes{'u'}));
}

TEST_F(ChainFixture, UncheckedStagesAdvanceWhateverTheirConversionsReturn) {
  // These steps belong to the stages from 1.10 A11 and 1.12 A3, where a false result does not hold
  // the stamp back.
  failing = {"groups", "themes"};
  EXPECT_EQ(RunWith("1.10 A11"), kExitOk);
  EXPECT_EQ(Stamp(), "1.12 A40");
}

TEST_F(ChainFixture, AFalseResultEndsTheStageWithoutSwapOrStamp) {
  test::WriteFile(dir / "data/users.new", "new");
  test::WriteFile(dir / "data/users.dat", "old");
  failing = {"file bases"};
  EXPECT_EQ(RunWith("1.12 A37"), kExitFailed);
  // "file bases" is the third step of the stage from A37; its false result keeps message bases,
  // servers and events from running.
  EXPECT_EQ(calls, (std::vector<std::string>{"configuration", "users", "file bases"}));
  EXPECT_EQ(Stamp(), "1.12 A37");
  EXPECT_EQ(test::ReadFile(dir / "data/users.dat"), (Bytes{'o', 'l', 'd'}));
  // Both files stay as they were: the swap belongs to the end of a stage, which this run did not
  // reach.
  EXPECT_TRUE(test::FileExists(dir / "data/users.new"));
  EXPECT_TRUE(console.Text().ends_with(std::string("file bases : ok\n") + kNotComplete)) << console.Text();
}

TEST_F(ChainFixture, ScanFailurePrintsTheErrorBlock) {
  failing = {"scan settings"};
  EXPECT_EQ(RunWith("1.12 A19"), kExitFailed);
  EXPECT_EQ(calls, std::vector<std::string>{"scan settings"});
  EXPECT_EQ(Stamp(), "1.12 A19");
  // The block about *.scn comes between the step's own line and the closing text. The misspelt
  // "occured" is part of the expected output.
  EXPECT_TRUE(console.Text().ends_with(std::string("scan settings : ok\n"
                                                   "An error occured during conversion.\n"
                                                   "You may need to delete *.scn in the DATA directory\n"
                                                   "and MSGS directory\n") +
                                       kNotComplete));
}

TEST_F(ChainFixture, PasswordFailureKeepsStageFive) {
  failing = {"passwords"};
  EXPECT_EQ(RunWith("1.12 A39"), kExitFailed);
  // The "configuration" step that follows in the same stage must not run once "passwords" has
  // failed.
  EXPECT_EQ(calls, std::vector<std::string>{"passwords"});
  EXPECT_EQ(Stamp(), "1.12 A39");
}

TEST_F(ChainFixture, StartsAtTheInstalledRevision) {
  // On an installation that is not current, PASSWORD does not select the password mode: the chain
  // runs as it would without it. Ten calls are the thirteen of the full walk less the three steps
  // of the first stage.
  EXPECT_EQ(RunWith("1.12 A3", {"PASSWORD"}), kExitOk);
  EXPECT_EQ(calls.front(), "themes");
  EXPECT_EQ(calls.size(), 10u);
}

TEST_F(ChainFixture, StageFiveSwapsWhenThereIsNothingToMove) {
  EXPECT_EQ(RunWith("1.12 A39"), kExitOk);
  EXPECT_EQ(Stamp(), "1.12 A40");
  // With no users.new there is nothing to swap, and the stage must neither fail nor create an
  // empty users.dat.
  EXPECT_FALSE(test::FileExists(dir / "data/users.dat"));
}

TEST_F(ChainFixture, CurrentInstallation) {
  EXPECT_EQ(RunWith("1.12 A40"), kExitOk);
  // The whole text is compared, which also shows that neither closing text follows when there was
  // nothing to do.
  EXPECT_EQ(console.Text(), std::string(kStart) + VersionLines("1.12 A40") +
                                "No actions to take, your data files are up to date\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChainFixture, PasswordModeInAnyCaseOnlyOnACurrentInstallation) {
  test::WriteFile(dir / "data/users.new", "n");
  EXPECT_EQ(RunWith("1.12 A40", {"pAsSwOrD"}), kExitOk);
  EXPECT_EQ(calls, std::vector<std::string>{"password mode"});
  EXPECT_EQ(console.Text(), std::string(kStart) + VersionLines("1.12 A40"));
  // Password mode ends with the same swap of users.new over users.dat, although no stage ran and
  // no stamp changed.
  EXPECT_EQ(test::ReadFile(dir / "data/users.dat"), (Bytes{'n'}));
}

TEST_F(ChainFixture, AStampThatMatchesNoRevisionFailsAndChangesNothing) {
  // Damaged, or differing only in letter case; newer than this updater
  // below.
  for (const char* stamp : {"1.12 a40", "\x01\xff\\x\x1b[2J"}) {
    console.Clear();
    calls.clear();
    EXPECT_EQ(RunWith(stamp), kExitFailed) << stamp;
    const Bytes before = test::ReadFile(dir / "korvel.dat");
    EXPECT_TRUE(calls.empty());
    const std::string shown = Printable(stamp);
    EXPECT_EQ(console.Text(), std::string(kStart) + VersionLines(shown) + "The data revision v" + shown +
                                  " is not one this updater converts; no data file was changed.\n" +
                                  kNotComplete);
    EXPECT_EQ(test::ReadFile(dir / "korvel.dat"), before);
    EXPECT_NE(console.Errors().find("korvel.dat: the stamp matches none of the revisions"), std::string::npos);
  }
  // Pins the escaping itself, since the loop above uses Printable for its own expected text. The
  // backslash is doubled, so a literal \x in the data cannot be mistaken for an escape.
  EXPECT_EQ(Printable("\x01\xff\\x\x1b[2J"), "\\x01\\xff\\\\x\\x1b[2J");
  // A later revision: the same refusal, and the closing lines say what goes on.
  console.Clear();
  calls.clear();
  EXPECT_EQ(RunWith("1.13 A02"), kExitFailed);
  EXPECT_TRUE(calls.empty());
  // For a later revision the advice to run again is replaced, because a repeated run of this
  // updater would refuse the same stamp. The tail from "\nNOTE" on is the usual one.
  EXPECT_EQ(console.Text(), std::string(kStart) + VersionLines("1.13 A02") +
                                "The data revision v1.13 A02 is newer than v1.12 A40, the latest this updater "
                                "writes; no data file was changed.\n\nNOT complete. This updater converts up to "
                                "v1.12 A40; data revision v1.13 A02 needs a newer korvel-upgrade.\n" +
                                std::string(kNotComplete).substr(std::string(kNotComplete).find("\nNOTE")));
  EXPECT_NE(console.Errors().find("korvel.dat: the stamp is of a later revision than 1.12 A40"), std::string::npos);
}

TEST_F(ChainFixture, AStampWithADamagedLengthMatchesNoStage) {
  WriteConfig("1.10 A11");
  Bytes config = test::ReadFile(dir / "korvel.dat");
  // The characters 1.10 A11 are still in place, but the length is part of the match, so the first
  // stage must not start.
  config[0] = 9;  // the eight characters and the first byte behind the field
  test::WriteFile(dir / "korvel.dat", config);
  EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitFailed);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(console.Text().ends_with(kNotComplete));
}

TEST_F(ChainFixture, AStopEndsTheRunAsNotComplete) {
  WriteConfig("1.12 A3");
  Chain chain = TestChain();
  // chain[1] is the stage from 1.12 A3. The step returns true, so the failed status and the
  // missing stamp can come only from RequestStop.
  chain[1].steps[0].run = [](RunContext& run) {
    Say("Updating Theme definitions: 1.10 -> 1.12 : ");
    SayLine("Unable to open theme.dat");
    run.RequestStop();
    return true;
  };
  EXPECT_EQ(RunUpgrade({}, chain, TestPasswordMode()), kExitFailed);
  EXPECT_TRUE(console.Text().ends_with(std::string("Unable to open theme.dat\n") + kNotComplete));
  EXPECT_EQ(console.Text().find("Complete!"), std::string::npos);
  EXPECT_EQ(Stamp(), "1.12 A3");
}

TEST_F(ChainFixture, AFailureOfItsOwnInAnUncheckedConversionGivesStatusTwo) {
  WriteConfig("1.12 A3");
  Chain chain = TestChain();
  // Unlike the stop above, this step notes a failure and asks for no stop. Its return value is
  // still true, so the noted failure alone must keep the stamp at A3.
  chain[1].steps[0].run = [](RunContext& run) {
    run.NoteFailure();
    return true;
  };
  EXPECT_EQ(RunUpgrade({}, chain, TestPasswordMode()), kExitFailed);
  EXPECT_EQ(Stamp(), "1.12 A3") << "the stage is left to be run again";
  EXPECT_TRUE(console.Text().ends_with(kNotComplete));
}

TEST_F(ChainFixture, ALostStampWriteStopsTheChain) {
  WriteConfig("1.12 A3");
  Chain chain = TestChain();
  // Moves korvel.dat away while the stage runs, so the step succeeds and the stamp write behind it
  // finds no file. The relative names work because the installation is the working directory.
  chain[1].steps[0].run = [this](RunContext&) {
    calls.push_back("themes");
    return std::rename("korvel.dat", "korvel.saved") == 0;
  };
  EXPECT_EQ(RunUpgrade({}, chain, TestPasswordMode()), kExitFailed);
  // "scan settings" of the next stage must not run: without a stamp on disk, the progress made
  // would not be known to a later run.
  EXPECT_EQ(calls, std::vector<std::string>{"themes"});
  EXPECT_NE(console.Text().find("UNABLE TO OPEN KORVEL.DAT TO WRITE THE VERSION STAMP 1.12 A19\n"),
            std::string::npos);
}

TEST_F(ChainFixture, AStageThatIsNotBuiltStops) {
  WriteConfig("1.12 A19");
  Chain chain = TestChain();
  // chain[2] starts at A19, the installed revision, so the run meets the unavailable stage first
  // and must end before any step.
  chain[2].available = false;
  EXPECT_EQ(RunUpgrade({}, chain, TestPasswordMode()), kExitFailed);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Stamp(), "1.12 A19");
}

// A conversion added to a stage is one more row: --check opens its file as
// the row says, counts its records and names it when it is missing or has a
// trailing fragment, with no code of its own.
TEST_F(ChainFixture, ACheckCoversARowAddedToAStage) {
  struct Case {
    const char* name;
    // An empty optional leaves the file out altogether, which is a different case from a file of
    // zero bytes.
    std::optional<Bytes> extras;  // data/extras.dat; none: missing
    const char* line;
    const char* warning;
  };
  // The row gives an old record size of 4, so 12 bytes are three records. 13 bytes are still
  // three, with one byte left over that must be reported as a fragment. The missing file counts as
  // 0 files and gets a warning of its own.
  const Case cases[] = {
      {"three records", Bytes(12, 1), "  extras: 1 file, 3 records\n", nullptr},
      {"a trailing fragment", Bytes(13, 1), "  extras: 1 file, 3 records\n",
       "  bytes behind the last whole record: 1 file"},
      {"missing", std::nullopt, "  extras: 0 files, 0 records, 1 missing\n", "  missing; nothing to convert: 1 file"},
  };
  for (const Case& c : cases) {
    console.Clear();
    // Starting at A39 leaves one stage to check, the one that gets the extra row.
    WriteConfig("1.12 A39");
    // Clears what the case before left, so that the "missing" case really finds no file.
    std::remove((dir / "data/extras.dat").c_str());
    test::WriteFile(dir / "data/users.dat", Bytes(user_record::kSize, 0));
    if (c.extras) test::WriteFile(dir / "data/extras.dat", *c.extras);
    Chain chain = TestChain();
    // Appended behind the existing steps of chain[4], which the output numbers from one as Stage
    // 5. The name given here is the one expected both in the stage heading and in the line of
    // counts.
    chain[4].steps.push_back({.name = "extras",
                              .run = Step("extras").run,
                              .files = {{.walk = Walk::DataFiles,
                                         .bases = {"extras"},
                                         .target = DataFileOf,
                                         .newFile = NewDataFileOf,
                                         .mode = kModeShared,
                                         .oldRecord = 4,
                                         .newRecord = 8,
                                         .missing = Missing::NothingToConvert}}});
    // The status is kExitOk in all three cases: a fragment or a missing file that the row allows
    // is a warning and not a failure.
    EXPECT_EQ(RunUpgrade({"--check"}, chain, TestPasswordMode()), kExitOk) << c.name << "\n" << console.Text();
    const std::string text = console.Text();
    EXPECT_NE(text.find("Stage 5: v1.12 A39 -> v1.12 A40 (passwords, configuration, extras)\n"), std::string::npos)
        << c.name;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
    if (c.warning != nullptr) {
      EXPECT_NE(text.find(std::string(c.warning) + ": " + (dir / "data/extras.dat")), std::string::npos)
          << c.name << "\n" << text;
    }
    // The check works from the rows' file descriptions and must not call a step's run function.
    EXPECT_TRUE(calls.empty()) << c.name;
  }
}

TEST_F(ChainFixture, ConfigurationProblems) {
  // No korvel.dat.
  EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitNoConfig);
  EXPECT_EQ(console.Text(),
            std::string(kStart) + "Error opening KORVEL.DAT run this in root Korvel directory\n");
  // Only an upper-case name.
  console.Clear();
  // File names are case-sensitive here, so KORVEL.DAT must not be taken for korvel.dat.
  test::WriteFile(dir / "KORVEL.DAT", test::ConfigRecord("1.12 A37", dir.Path(), dir.Path()));
  EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitNoConfig);
  // Shorter than the prefix.
  console.Clear();
  Bytes shortFile = test::ConfigRecord("1.12 A37", dir.Path(), dir.Path());
  // One byte less than the 341-byte header, the longest file that is still too short.
  shortFile.resize(340);
  test::WriteFile(dir / "korvel.dat", shortFile);
  EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitNoConfig);
  EXPECT_NE(console.Text().find("shorter than its 341-byte header"), std::string::npos);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(test::ReadFile(dir / "korvel.dat"), shortFile);
  // A whole file whose read fails is not taken for a short one.
  console.Clear();
  WriteConfig("1.12 A37");
  {
    // The file on disk is whole, so the error must be told as a failed read and not as a short
    // header.
    test::SeamFaults seam({test::Fault(test::Call::Read, EIO)});
    EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitNoConfig);
  }
  EXPECT_EQ(console.Text(), std::string(kStart) +
                                "Error reading KORVEL.DAT: the file cannot be read; nothing was converted\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChainFixture, HelpAndVersionTouchNothing) {
  // No korvel.dat is written in this test, so an option that went on to read the configuration
  // would print "Error opening".
  for (const char* arg : {"--help", "-h", "--version"}) {
    console.Clear();
    EXPECT_EQ(RunUpgrade({arg}, TestChain(), TestPasswordMode()), kExitOk) << arg;
    EXPECT_NE(console.Text().find("Korvel BBS Data File Updater v1.12 A43"), std::string::npos);
    EXPECT_EQ(console.Text().find("Error opening"), std::string::npos) << arg;
  }
}

// The usage and the parser read one table: every option the usage lists is one
// the parser takes (with its DIR where it has one), and the options the
// parser knows are all in the usage.
TEST(Usage, ListsEveryOptionOfTheArgumentTable) {
  std::set<std::string> listed;
  for (const std::string& line : UsageLines()) {
    // Takes the lines that describe an option and passes over headings and other text. The two
    // leading spaces are part of the match, so a changed indent in the usage would leave the set
    // empty or short.
    if (!line.starts_with("  -") && !line.starts_with("  PASSWORD")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // Names on one line are separated by commas, so "-h," is entered as "-h". The first word
      // that is neither an option nor PASSWORD ends the line, which keeps DIR and the description
      // out of the set.
      if (!word.empty() && word.back() == ',') word.pop_back();
      if (!word.starts_with("-") && word != "PASSWORD") break;
      listed.insert(word);
    }
  }
  EXPECT_EQ(listed, (std::set<std::string>{"PASSWORD", "--check", "--verbose", "--verify", "--quiet", "--help", "-h",
                                           "--version", "--backup", "--restore"}));
  for (const std::string& option : listed) {
    std::vector<std::string> args = {option};
    // Gives each option the company the parser wants: a directory behind --backup and --restore,
    // and --check in front of --verbose, which is refused as the first argument.
    if (option == "--backup" || option == "--restore") args.push_back("/tmp/kept");
    if (option == "--verbose") args.insert(args.begin(), "--check");
    const Arguments a = ParseArguments(args);
    // Looks just for the word "unknown", because the question here is whether the parser knows the
    // name.
    EXPECT_EQ(a.refused.find("unknown"), std::string::npos) << option << ": " << a.refused;
  }
  EXPECT_EQ(ParseArguments({"--backup", "/tmp/kept"}).backup, "/tmp/kept");
  EXPECT_EQ(ParseArguments({"--restore", "/tmp/kept"}).restore, "/tmp/kept");
}

TEST_F(ChainFixture, VersionNamesTheRevisionsTheSourceAndTheEngine) {
  // Uses the unaltered DefaultChain, so the list of revisions expected below comes from the real
  // stages.
  EXPECT_EQ(RunUpgrade({"--version"}, DefaultChain(), TestPasswordMode()), kExitOk);
  const std::string text = console.Text();
  EXPECT_TRUE(text.starts_with("Korvel BBS Data File Updater v1.12 A43\n"
                               "Converts data revisions: 1.10 A11, 1.12 A3, 1.12 A19, 1.12 A37, 1.12 A39\n"
                               "Writes data revision   : 1.12 A40\n"
                               "Built from source      : "))
      << text;
  EXPECT_NE(text.find(std::string("Built from source      : ") + SourceCommit() + "\n"), std::string::npos);
  EXPECT_NE(std::string(SourceCommit()), "");
  // The engine depends on the processor the test runs on, so one of the three lines must match,
  // and it must be the last line of the text.
  const char* const engines[] = {"SHA-512 engine         : portable 64-bit code (1 lane)\n",
                                 "SHA-512 engine         : AVX2 (4 lanes)\n", "SHA-512 engine         : AVX-512 (8 lanes)\n"};
  EXPECT_TRUE(std::any_of(std::begin(engines), std::end(engines),
                          [&](const char* line) { return text.ends_with(line); }))
      << text;
}

// Its korvel.dat is each test's own record.
struct StampFixture : ::testing::Test, test::InstalledDir {};

TEST_F(StampFixture, ShorterStampKeepsTheOldNinthByteAndNothingElseChanges) {
  const Bytes original = test::ConfigRecord("1.10 A11", "/r/", "/d/");
  test::WriteFile(dir / "korvel.dat", original);
  ASSERT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok);
  RunContext run(Config());
  ASSERT_EQ(WriteVersionStamp(run, "1.12 A3"), StampResult::Ok);
  const Bytes after = test::ReadFile(dir / "korvel.dat");
  ASSERT_EQ(after.size(), original.size());
  // The old stamp has length 8 and its characters in bytes 1 to 8. The new one has seven, so byte
  // 0 becomes 7, bytes 1 to 7 are overwritten and byte 8 is left alone.
  EXPECT_EQ(after[0], 7);
  EXPECT_EQ(std::string(after.begin() + 1, after.begin() + 8), "1.12 A3");
  EXPECT_EQ(after[8], '1') << "the last character of 1.10 A11 stays";
  EXPECT_TRUE(std::equal(after.begin() + 9, after.end(), original.begin() + 9));
  // The configuration in memory follows the write at once; the second check after ReadConfigPrefix
  // shows that the file agrees with it.
  EXPECT_EQ(Config().DataVersion(), "1.12 A3");
  ASSERT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok);
  EXPECT_EQ(Config().DataVersion(), "1.12 A3");
  // A longer text is cut to the field's eight characters.
  ASSERT_EQ(WriteVersionStamp(run, "1.12 A40 and more"), StampResult::Ok);
  EXPECT_EQ(Config().DataVersion(), "1.12 A40");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST_F(ChainFixture, AnyArgumentButPasswordOrAnOptionIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each text is the beginning of the reason. The rows fix an order too: "--check -x" is told as
  // unknown and not as misplaced, and of two bad arguments the first is named. Options must match
  // in letter case, hence --HELP is refused, while PASSWORD may be written in any case.
  const Case refused[] = {
      {{"--dry-run"}, "unknown option --dry-run"},
      {{"-v"}, "unknown option -v"},
      {{"--HELP"}, "unknown option --HELP"},
      {{"-"}, "unknown option -"},
      {{"check"}, "unknown argument check"},
      {{"/path/to/bbs"}, "unknown argument /path/to/bbs; korvel-upgrade takes no directory"},
      {{"whatever", "PASSWORD"}, "unknown argument whatever"},
      {{"PASSWORD", "--check"}, "--check cannot follow PASSWORD"},
      {{"password", "more"}, "more cannot follow password"},
      {{"--check", "extra"}, "extra cannot follow --check"},
      {{"--check", "-x"}, "unknown option -x"},
      {{"--check", "--verbose", "again"}, "again cannot follow --check"},
      {{"--help", "--version"}, "--version cannot follow --help"},
      {{"--version", "--verbose"}, "--verbose cannot follow --version"},
      {{"--verbose"}, "--verbose cannot be the first argument"},
      {{"anything", "--verbose"}, "unknown argument anything"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args.front());
    console.Clear();
    // No korvel.dat: a run that read anything would say so.
    EXPECT_EQ(RunUpgrade(c.args, TestChain(), TestPasswordMode()), kExitNoConfig);
    EXPECT_EQ(console.Text(), "") << "nothing on standard output";
    EXPECT_TRUE(console.Errors().starts_with(std::string("korvel-upgrade: ") + c.says)) << console.Errors();
    // The reason and one line that points to --help: two lines, which stay
    // on any screen; the usage only on --help.
    EXPECT_EQ(std::count(console.Errors().begin(), console.Errors().end(), '\n'), 2) << console.Errors();
    EXPECT_TRUE(console.Errors().ends_with("\nTry 'korvel-upgrade --help' for more information.\n"))
        << console.Errors();
  }
  EXPECT_TRUE(calls.empty());

  // The first argument PASSWORD, in any letter case, alone.
  EXPECT_EQ(RunWith("1.12 A40", {"PassWord"}), kExitOk);
  EXPECT_EQ(calls, std::vector<std::string>{"password mode"});
  const Arguments verbose = ParseArguments({"--check", "--verbose"});
  EXPECT_EQ(verbose.mode, Arguments::Mode::Check);
  EXPECT_TRUE(verbose.verbose);
  EXPECT_TRUE(verbose.refused.empty());
}

TEST_F(ChainFixture, AMissingConfigurationNamesTheDirectoryOnStandardError) {
  EXPECT_EQ(RunUpgrade({}, TestChain(), TestPasswordMode()), kExitNoConfig);
  EXPECT_TRUE(console.Text().ends_with("Error opening KORVEL.DAT run this in root Korvel directory\n"));
  std::string cwd = dir.Path();
  // Without its trailing slash the path is found whether or not the message writes one.
  if (cwd.back() == '/') cwd.pop_back();
  EXPECT_NE(console.Errors().find(cwd), std::string::npos) << console.Errors();
  EXPECT_NE(console.Errors().find("there is no korvel.dat in this directory"), std::string::npos);
}

}  // namespace
}  // namespace korvel
