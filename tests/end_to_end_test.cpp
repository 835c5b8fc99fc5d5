// The real executable on sample installations: whole chains, a stage that
// fails half way, the last stage with and without a user file, PASSWORD mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Sample : test::Sample {
  explicit Sample(const std::string& revision, const std::string& scale = "0")
      : test::Sample(revision, {scale, ""}) {}
  std::int64_t Size(const std::string& name) const {
    return static_cast<std::int64_t>(fs::file_size(data + name));
  }
};

// Just the first line of each closing, because these tests search for it within the output instead
// of comparing the end.
const char* const kClosing = "\nComplete!\n";
const char* const kNotComplete =
    "\nNOT complete. Mend the cause named above and run korvel-upgrade again to resume.\n";

TEST(EndToEnd, FullChainFromTheOldestRevision) {
  Sample s("1.10 A11", "1");
  // Counted before the run, since the file is replaced by it. The user record is 1536 bytes before
  // and after, so the same number of users means the same size.
  const std::int64_t users = s.Size("users.dat") / 1536;
  const test::ProgramResult r = s.Run();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(s.Stamp(), "1.12 A40");
  // The first five texts may have other output between them. The last is a single string of eight
  // lines, so stages four and five must print theirs directly one after another.
  const char* lines[] = {
      "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n",
      "Updating group data       : 1.10 -> 1.12 : DONE\n",
      "Creating filebase list indexes           : DONE\n",
      "Updating Theme definitions: 1.10 -> 1.12 : DONE\n",
      "Updating Msg/File scan settings to 1.12 : OK\n",
      "Updating Base configuration to 1.12 : Success\n"
      "Updating User records to 1.12 : Success\n"
      "Updating File Base records to 1.12 : Success\n"
      "Updating Message Base records to 1.12 : Success\n"
      "Updating Server records to 1.12 : Success\n"
      "Updating Event records to 1.12 : Success\n"
      "Updating User records to 1.12 : Success\n"
      "Updating Base configuration to 1.12 : Success\n",
  };
  std::size_t at = 0;
  for (const char* line : lines) {
    // The search goes on from the previous hit, so a line that is printed too early is not found
    // and the order is checked along with the text.
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(kClosing), std::string::npos);
  EXPECT_EQ(s.Size("users.dat"), users * 1536);
  EXPECT_EQ(s.Size("mbases.dat") % 768, 0);
  EXPECT_EQ(s.Size("fbases.dat") % 640, 0);
  EXPECT_EQ(s.Size("theme.dat") % 576, 0);
  EXPECT_EQ(fs::file_size(s.root + "korvel.dat"), 5282u);
  // A finished run must have swapped in or removed its working files, the journal included,
  // anywhere below the root directory and not just in data.
  for (const auto& e : fs::recursive_directory_iterator(s.root)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".new") || name.ends_with(".newscn") || name.ends_with(".temp") ||
                 name.ends_with(".journal"))
        << "left behind: " << e.path();
  }
  // A second run has nothing to do.
  const test::ProgramResult again = s.Run();
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("No actions to take, your data files are up to date\n"), std::string::npos);
}

// The servers are the fifth of six steps. Four conversions have succeeded by then, and their new
// files must not replace the old ones.
TEST(EndToEnd, AFailureInTheMiddleOfStageFourSwapsNothing) {
  Sample s("1.12 A37");
  fs::remove(s.data + "servers.dat");
  fs::create_directory(s.data + "servers.dat");  // exists, but cannot be opened as a file
  const Bytes configBefore = test::ReadFile(s.root + "korvel.dat");
  const Bytes usersBefore = test::ReadFile(s.data + "users.dat");
  const Bytes eventsBefore = test::ReadFile(s.data + "event.dat");
  const test::ProgramResult r = s.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(std::string("Updating Server records to 1.12 : UNABLE TO OPEN DATA FILE\n") + kNotComplete),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Complete!"), std::string::npos);
  EXPECT_EQ(r.err, "korvel-upgrade: " + s.data + "servers.dat: Is a directory\n");
  // The text of the sixth step must be missing.
  EXPECT_EQ(r.out.find("Updating Event records"), std::string::npos) << "later conversions are not called";
  EXPECT_EQ(s.Stamp(), "1.12 A37");
  EXPECT_EQ(test::ReadFile(s.data + "users.dat"), usersBefore);
  EXPECT_EQ(test::ReadFile(s.data + "event.dat"), eventsBefore);
  const Bytes configAfter = test::ReadFile(s.root + "korvel.dat");
  // korvel.dat is not held back for the swap like the other files: the first step has already
  // changed it while the stamp still says A37. Repeating the stage therefore has to accept a
  // record that is converted in part.
  EXPECT_NE(configAfter, configBefore) << "korvel.dat carries the 1.12 A39 record changes";
  EXPECT_EQ(configAfter[4727], 1);
  EXPECT_FALSE(test::FileExists(s.data + "korvel-upgrade.journal"));

  // Mended, the next run repeats the whole stage and goes on to the end.
  fs::remove(s.data + "servers.dat");
  const test::ProgramResult next = s.Run();
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(s.Stamp(), "1.12 A40");
  EXPECT_NE(next.out.find("Updating Server records to 1.12 : File not found\n"), std::string::npos);
}

TEST(EndToEnd, LastStageWithAndWithoutUsers) {
  {
    Sample s("1.12 A39");
    const test::ProgramResult r = s.Run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(s.Stamp(), "1.12 A40");
    const Bytes users = test::ReadFile(s.data + "users.dat");
    // Offset 1412 of each 1536-byte record holds the length of the password text, so a zero there
    // means an empty text.
    for (std::size_t at = 0; at < users.size(); at += 1536) {
      EXPECT_EQ(users[at + 1412], 0) << "no password text is left";
    }
  }
  {
    Sample s("1.12 A39");
    fs::remove(s.data + "users.dat");
    const test::ProgramResult r = s.Run();
    EXPECT_EQ(r.status, 0) << r.out;
    // A missing user file does not fail the last stage. The two lines are searched as one string,
    // so the configuration step must follow directly and the stamp can advance.
    EXPECT_NE(r.out.find("Updating User records to 1.12 : No database found\n"
                         "Updating Base configuration to 1.12 : Success\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.Stamp(), "1.12 A40");
    EXPECT_FALSE(test::FileExists(s.data + "users.dat"));
  }
}

TEST(EndToEnd, PasswordModeOnACurrentInstallation) {
  Sample s("1.12 A40");
  Bytes users = test::ReadFile(s.data + "users.dat");
  ASSERT_GE(users.size(), 1536u);
  // Changes the first user alone; the records behind it serve to show that the others are left as
  // they were.
  test::PutTextAt(users, 1412, "secret");  // a password set since the upgrade
  test::WriteFile(s.data + "users.dat", users);
  const test::ProgramResult r = s.Run({"Password"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The output ends with the line of the conversion: password mode prints no "Complete!" behind
  // it.
  EXPECT_TRUE(r.out.ends_with("Updating User records to 1.12 : Success\n")) << r.out;
  const Bytes after = test::ReadFile(s.data + "users.dat");
  ASSERT_EQ(after.size(), users.size());
  EXPECT_EQ(after[8], 2) << "a new hash";
  // Sixteen bytes are compared and not just the length. Setting the length to zero would be enough
  // to make the text empty, but the six letters of "secret" would still stand in the file.
  EXPECT_EQ(std::string(after.begin() + 1412, after.begin() + 1428), std::string(16, '\0'));
  EXPECT_TRUE(std::equal(after.begin() + 1536, after.end(), users.begin() + 1536))
      << "records without password text are copied unchanged";
  EXPECT_FALSE(test::FileExists(s.data + "users.new"));
}

// The theme stage ignores a plain false result, so this shows that the real conversion stops the
// run for a missing file. Missing servers or users are passed over instead.
TEST(EndToEnd, AMissingThemeFileStopsTheRunAtItsStage) {
  Sample s("1.12 A3");
  fs::remove(s.data + "theme.dat");
  const test::ProgramResult r = s.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(std::string("Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat\n") +
                       kNotComplete),
            std::string::npos)
      << r.out;
  EXPECT_EQ(s.Stamp(), "1.12 A3");
}

// A directory that holds anything is written into only with --force.
TEST(Mksample, ADirectoryThatIsNotEmptyIsRefusedWithoutForce) {
  test::TempDir tmp;
  const std::string root = tmp / "bbs/";
  const auto make = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {root, "1.10 A11", "--scale", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return test::RunProgram(test::MksampleBinary(), args, tmp.Path());
  };
  ASSERT_EQ(make({"--seed", "5"}).status, 0);
  const auto first = test::Snapshot(root);
  const test::ProgramResult again = make({"--seed", "6"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("/bbs is not empty (it may hold an installation); nothing was written"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(test::Snapshot(root), first);
  // Anything at all in it, not only an installation.
  test::TempDir other;
  test::WriteFile(other / "notes.txt", "mine");
  EXPECT_EQ(test::RunProgram(test::MksampleBinary(), {other.Path(), "1.10 A11"}, other.Path()).status, 1);
  EXPECT_EQ(test::Snapshot(other.Path()).size(), 1u);
  // --force writes over the installation, wherever it stands.
  EXPECT_EQ(make({"--force", "--seed", "6"}).status, 0);
  EXPECT_NE(test::Snapshot(root), first);
  EXPECT_EQ(make({"--seed", "5", "--force"}).status, 0);
  EXPECT_EQ(test::Snapshot(root), first);
}

TEST(Mksample, TheSameSeedGivesTheSameInstallation) {
  test::TempDir tmp;
  const std::string root = tmp / "bbs/";
  // Empties the directory and writes the sample to the same place again. The path has to stay the
  // same because korvel.dat names its own root directory, and two paths would give two different
  // snapshots.
  auto make = [&](const std::string& seed) {
    std::error_code ec;
    fs::remove_all(root, ec);
    const test::ProgramResult r =
        test::RunProgram(test::MksampleBinary(), {root, "1.10 A11", "--seed", seed}, tmp.Path());
    EXPECT_EQ(r.status, 0) << r.out;
    return test::Snapshot(root);
  };
  const auto first = make("5");
  EXPECT_EQ(make("5"), first);
  // Without this a generator that ignored its seed would pass the comparison above.
  EXPECT_NE(make("6"), first);
  EXPECT_GT(first.size(), 20u) << "every kind of file is written";
}

// korvel.dat must describe the installation the run stands in: a data
// directory that is not there (a disk not mounted), a DataPath without its
// closing '/', or the RootPath of another directory (a copy of the root
// directory) is refused before anything is read or written.
TEST(EndToEnd, AnInstallationThatIsNotTheOneNamedIsRefused) {
  test::TempDir dir;
  // This directory exists, so the third case is refused because it is not the working directory
  // and not because it is missing.
  test::TempDir elsewhere;
  test::MakeDir(dir / "data");
  struct Case {
    const char* name;
    std::string rootPath;
    std::string dataPath;
    const char* says;
  };
  const Case cases[] = {
      {"a data directory that does not exist", dir.Path(), dir / "nowhere/", "does not exist"},
      {"a DataPath without its closing separator", dir.Path(), dir / "data", "does not end with '/'"},
      {"the RootPath of another directory", elsewhere.Path(), dir / "data/", "is another directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(dir / "korvel.dat", test::ConfigRecord("1.12 A37", c.rootPath, c.dataPath));
    test::WriteFile(dir / "data/users.dat", test::PatternRecord(1536));
    const auto before = test::Snapshot(dir.Path());
    // --check and the run must refuse with the same status and reason, and as neither may change a
    // file, one snapshot serves for both.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
      const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), args, dir.Path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("nothing was converted"), std::string::npos) << r.out;
      EXPECT_EQ(test::Snapshot(dir.Path()), before);
    }
  }
  // An empty DataPath is the root directory itself, as ever.
  test::WriteFile(dir / "korvel.dat", test::ConfigRecord("1.12 A40", dir.Path(), ""));
  EXPECT_EQ(test::RunProgram(test::UpgradeBinary(), {}, dir.Path()).status, 0);
}

// A message base directory that is not there (a disk not mounted) is refused
// at the start, like a missing data directory, as long as a stage still to
// run works in it: every such base is named with its directory, and the run
// and --check both end with status 1 having changed nothing.
TEST(EndToEnd, AMissingBaseDirectoryIsRefusedWhileAStageStillWorksInIt) {
  for (const char* revision : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"}) {
    SCOPED_TRACE(revision);
    Sample s(revision);
    // Both message bases of the sample keep their files in msgs, so removing it takes away the
    // directory of each.
    fs::remove_all(s.root + "msgs");
    const auto before = test::Snapshot(s.root);
    const bool refused = std::string(revision) != "1.12 A37";  // stages 4 and 5 open no base file
    // --check has to come first: for 1.12 A37 the run that follows is not refused and converts the
    // sample.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
      const test::ProgramResult r = s.Run(args);
      if (!refused) {
        EXPECT_EQ(r.status, 0) << r.out;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      // Searched as one string, so the heading, the two bases and the advice must stand together
      // in this order. A second missing base must be named too, or the user would find it only on
      // the next attempt.
      EXPECT_NE(r.out.find("Error: the directories of 2 message bases named in MBASES.DAT do not exist (are their "
                           "disks mounted?); nothing was converted:\n"
                           "  message base 1 (general): " + s.root + "msgs/: No such file or directory\n"
                           "  message base 2 (sysop): " + s.root + "msgs/: No such file or directory\n"
                           "Mount the disk that holds each directory named; for a base that has no files yet, "
                           "create its directory empty. Then run korvel-upgrade again.\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(test::Snapshot(s.root), before);
      // The last line is for --check alone, which tells what a run would do; the run itself has
      // been refused by then.
      if (!args.empty()) {
        EXPECT_TRUE(r.out.ends_with("A run would be refused at the start.\n")) << r.out;
      }
    }
    if (!refused) continue;
    // The remedy for bases without files: the directory made empty.
    test::MakeDir(s.root + "msgs");
    EXPECT_EQ(s.Run({"--check"}).status, 0);
    EXPECT_EQ(s.Run().status, 0);
  }
}

// What --check warns of, the run says on standard error as warnings; its
// standard output is the same as without them.
TEST(EndToEnd, TheRunWarnsOfWhatCheckWarnsOf) {
  Sample plain("1.10 A11");
  Sample s("1.10 A11");
  Bytes users = test::ReadFile(s.data + "users.dat");
  users.resize(users.size() + 32, 7);
  test::WriteFile(s.data + "users.dat", users);
  const test::ProgramResult check = s.Run({"--check"});
  EXPECT_NE(check.out.find("  bytes behind the last whole record: 2 files: " + s.root + "msgs/general.jlr, " + s.data +
                           "users.dat\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  missing; passed over (a base nobody has read yet): 1 file: " + s.root + "msgs/sysop.jlr\n"),
            std::string::npos)
      << check.out;
  const test::ProgramResult r = s.Run();
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& warning :
       {"korvel-upgrade: warning: " + s.data + "users.dat: 32 bytes behind the last whole record of 1536 bytes are "
        "not converted\n",
        "korvel-upgrade: warning: " + s.root + "msgs/general.jlr: 8 bytes behind the last whole record of 16 bytes "
        "are kept as they are\n",
        "korvel-upgrade: warning: " + s.root + "msgs/sysop.jlr: missing; passed over (a base nobody has read yet)\n"}) {
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  }
  const test::ProgramResult without = plain.Run();
  std::string expected = without.out;
  // The two installations differ only in their directory names.
  for (std::size_t at = expected.find(plain.root); at != std::string::npos; at = expected.find(plain.root, at)) {
    expected.replace(at, plain.root.size(), s.root);
  }
  EXPECT_EQ(r.out, expected);
}

TEST(EndToEnd, ConfigurationFileProblems) {
  test::TempDir empty;
  test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, empty.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Error opening KORVEL.DAT run this in root Korvel directory\n"));
  EXPECT_EQ(r.err, "korvel-upgrade: " + empty.Path() + ".: there is no korvel.dat in this directory\n");
  // 100 bytes are less than the header of korvel.dat. The file must be refused as it is, neither
  // filled up nor written to.
  test::WriteFile(empty / "korvel.dat", Bytes(100, 0));
  r = test::RunProgram(test::UpgradeBinary(), {}, empty.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::ReadFile(empty / "korvel.dat"), Bytes(100, 0));
  // The damaged file is still there, so this also shows that --help does not depend on it.
  r = test::RunProgram(test::UpgradeBinary(), {"--help"}, empty.Path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(EndToEnd, ARunOfAFailingBaseListWritesOneOutcomeAndEndsNotComplete) {
  Sample s("1.10 A11");
  fs::remove(s.data + "fbases.dat");
  // A directory under the name of the data file makes opening fail even for root, for whom taking
  // away permissions would not work.
  fs::create_directory(s.data + "fbases.dat");  // no data file
  const test::ProgramResult r = s.Run();
  EXPECT_EQ(r.status, 2);
  // The closing has to follow at once: no DONE behind the error, and no line of the theme stage.
  // The stamp stays at 1.10 A11, so the first stage is repeated by the next run.
  EXPECT_NE(r.out.find("Creating filebase list indexes           : UNABLE TO OPEN FBASES.DAT\n"
                       "\nNOT complete."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("korvel-upgrade: " + s.data + "fbases.dat: not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(s.Stamp(), "1.10 A11");
}

// The base lists are read once at the start of a run; a list that cannot be
// opened or read as a conversion opens it fails there with what that open or
// read gives: the same lines, cause and status as an open of its own.
TEST(EndToEnd, ABaseListThatFailsFailsItsConversionsAsTheirOwnOpenWould) {
  constexpr int kNobody = 65534;
  const std::string kLastRead = "Updating Lastread pointers: 1.10 -> 1.12 : ";
  const std::string kIndexes = "Creating filebase list indexes           : ";
  const std::string kScans = "Updating Msg/File scan settings to 1.12 : ";
  const std::string kScanBlock = "An error occured during conversion.\n";
  struct Case {
    const char* name;
    const char* revision;
    const char* list;
    // "missing", "directory", "fifo", "cut", "read-only", "unreadable", or
    // "fails after a record" (every read past its first record fails).
    const char* fault;
    int status;
    std::string says;   // on standard output
    std::string cause;  // on standard error, behind the list's path
  };
  const Case cases[] = {
      {"missing", "1.10 A11", "mbases.dat", "missing", 2,
       kLastRead + "DONE\n" + "Updating group data       : 1.10 -> 1.12 : DONE\n" + kIndexes + "DONE\n" +
           "Updating Theme definitions: 1.10 -> 1.12 : DONE\n" + kScans + "UNABLE TO OPEN MBASES.DAT\n" + kScanBlock,
       ": No such file or directory"},
      {"a directory, read", "1.10 A11", "mbases.dat", "directory", 2,
       kLastRead + "UNABLE TO OPEN MBASES.DAT\nUpdating group data       : 1.10 -> 1.12 : DONE\n" + kIndexes +
           "DONE\n\nNOT complete.",
       ": not a regular file (a directory, FIFO, device or socket)"},
      {"a directory, opened for writing", "1.12 A19", "mbases.dat", "directory", 2,
       kScans + "UNABLE TO OPEN MBASES.DAT\n" + kScanBlock, ": Is a directory"},
      {"a FIFO", "1.10 A11", "fbases.dat", "fifo", 2, kIndexes + "UNABLE TO OPEN FBASES.DAT\n\nNOT complete.",
       ": not a regular file (a directory, FIFO, device or socket)"},
      {"cut mid-record", "1.10 A11", "mbases.dat", "cut", 0, kLastRead + "DONE\n",
       ": 320 bytes behind the last whole record of 640 bytes are not converted"},
      {"unreadable past a record, read", "1.10 A11", "mbases.dat", "fails after a record", 2,
       kLastRead + "ERROR READING MBASES.DAT\nUpdating group data       : 1.10 -> 1.12 : DONE\n" + kIndexes +
           "DONE\n\nNOT complete.",
       ": Input/output error"},
      {"unreadable past a record, scanned", "1.12 A19", "fbases.dat", "fails after a record", 2,
       kScans + "ERROR READING FBASES.DAT\n\nNOT complete.", ""},
      // Under an account the permissions bind, last: without one the rest is skipped.
      {"read-only", "1.10 A11", "fbases.dat", "read-only", 2,
       kIndexes + "DONE\nUpdating Theme definitions: 1.10 -> 1.12 : DONE\n" + kScans + "UNABLE TO OPEN FBASES.DAT\n" +
           kScanBlock,
       ": Permission denied"},
      {"unreadable", "1.12 A19", "mbases.dat", "unreadable", 2, kScans + "UNABLE TO OPEN MBASES.DAT\n" + kScanBlock,
       ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fault = c.fault;
    const bool unprivileged = fault == "read-only" || fault == "unreadable";
    if (unprivileged && ::geteuid() != 0) continue;  // permissions bind only an unprivileged account
    const auto spoil = [&](const Sample& s) {
      const std::string list = s.data + c.list;
      if (fault == "missing" || fault == "directory" || fault == "fifo") fs::remove(list);
      if (fault == "directory") fs::create_directory(list);
      if (fault == "fifo") {
        ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0);
      }
      if (fault == "cut") {
        const Bytes whole = test::ReadFile(list);
        ASSERT_GT(whole.size(), 960u);
        test::WriteFile(list, Bytes(whole.begin(), whole.begin() + 960));  // a record and a half
      }
      if (unprivileged) {
        fs::permissions(s.tmp.Path(), fs::perms(0755));
        for (const auto& e : fs::recursive_directory_iterator(s.tmp.Path())) {
          ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
        }
        fs::permissions(list, fault == "read-only" ? fs::perms(0444) : fs::perms::none);
      }
    };
    Sample s(c.revision);
    spoil(s);
    if (unprivileged) {
      if (const std::string why = test::CannotRunAs(kNobody, s.tmp.Path()); !why.empty()) GTEST_SKIP() << why;
    }
    std::vector<std::string> env;
    if (fault == "fails after a record") {
      // The run's file operations, counted on a copy: the list's second read
      // after its first open fails, and the list is read nowhere else before
      // the stage that converts it.
      Sample counted(c.revision);
      const std::string log = counted.tmp / "operations";
      (void)test::RunProgram(test::FaultyBinary(), {}, counted.root, {"KORVEL_FAULT_LOG=" + log});
      const Bytes logged = test::ReadFile(log);
      std::istringstream lines(std::string(logged.begin(), logged.end()));
      std::string number, letter, name;
      int reads = -1;
      while (lines >> number >> letter && std::getline(lines, name)) {
        if (!name.ends_with(std::string("/") + c.list)) continue;
        if (letter == "o" && reads < 0) reads = 0;
        if (letter == "r" && reads >= 0 && ++reads == 2) break;
      }
      ASSERT_EQ(reads, 2) << "the list is read record by record";
      env.push_back("KORVEL_FAULT=" + number + ":eio");
    }
    const test::ProgramResult r = test::RunProgram(env.empty() ? test::UpgradeBinary() : test::FaultyBinary(), {},
                                                   s.root, env, unprivileged ? kNobody : -1);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (!c.cause.empty()) {
      EXPECT_NE(r.err.find(s.data + c.list + c.cause), std::string::npos) << r.err;
    }
  }
}

TEST(EndToEnd, AStampOfNoRevisionIsShownEscapedAndChangesNothing) {
  Sample s("1.12 A37");
  Bytes config = test::ReadFile(s.root + "korvel.dat");
  const std::string stamp = "1.13\x1b[2J";
  // "1.13", the escape byte and "[2J" are 4 + 1 + 3 = 8 bytes, just what the stamp field holds, so
  // the bytes behind it are untouched.
  config[0] = static_cast<Byte>(stamp.size());
  std::copy(stamp.begin(), stamp.end(), config.begin() + 1);
  test::WriteFile(s.root + "korvel.dat", config);
  const auto before = test::Snapshot(s.root);
  const test::ProgramResult r = s.Run();
  // Status 2 and not 1: korvel.dat could be read, but no stage starts at this revision. --check
  // gives the same status.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Current data file version.....: v1.13\\x1b[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The data revision v1.13\\x1b[2J is not one this updater converts; no data file was "
                       "changed.\n") ,
            std::string::npos);
  EXPECT_NE(r.out.find(kNotComplete), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no raw stamp byte reaches the terminal";
  EXPECT_EQ(test::Snapshot(s.root), before);
  const test::ProgramResult check = s.Run({"--check"});
  EXPECT_EQ(check.status, 2) << check.out;
}

// --check PASSWORD answers for `korvel-upgrade PASSWORD` as --check does for
// a run: the files, the verdict and the status the run then ends with; on an
// installation that is not current, PASSWORD runs the stages, and the answer
// is that of --check.
TEST(EndToEnd, CheckPasswordAnswersForPasswordMode) {
  struct Case {
    const char* name;
    const char* revision;
    void (*spoil)(const Sample&);
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"current", "1.12 A40", [](const Sample&) {}, 0,
       "PASSWORD mode: the password texts left in users.dat are hashed into users.new, which takes its place.\n"
       "  users.dat: 1 file, 5 records\n"},
      {"users.dat is a directory", "1.12 A40",
       [](const Sample& s) {
         fs::remove(s.data + "users.dat");
         fs::create_directory(s.data + "users.dat");
       },
       2, "A run would NOT go through: "},
      {"not current", "1.12 A37", [](const Sample&) {}, 0, "Stage 4: v1.12 A37 -> v1.12 A39"},
      {"no korvel.dat", "1.12 A40", [](const Sample& s) { fs::remove(s.root + "korvel.dat"); }, 1,
       "A run would be refused at the start.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s(c.revision, "0");
    c.spoil(s);
    const auto before = test::Snapshot(s.root);
    const test::ProgramResult check = s.Run({"--check", "PASSWORD"});
    EXPECT_EQ(test::Snapshot(s.root), before) << "--check writes nothing";
    EXPECT_EQ(check.status, c.status) << check.out;
    EXPECT_NE(check.out.find(c.says), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(c.status == 0 ? "\nA run would go through.\n" : "\nA run would "), std::string::npos)
        << check.out;
    if (std::string(c.revision) != "1.12 A40") {
      // The free space may change between the two.
      const auto lessFree = [](const std::string& out) {
        return std::regex_replace(out, std::regex("; [0-9]+ KiB are free"), "");
      };
      EXPECT_EQ(lessFree(check.out), lessFree(s.Run({"--check"}).out)) << "the stages, as --check answers for them";
      EXPECT_EQ(check.out.find("PASSWORD mode"), std::string::npos);
    }
    // In any letter case, and beside --verbose.
    EXPECT_EQ(s.Run({"--check", "--verbose", "password"}).status, c.status);
    const test::ProgramResult run = s.Run({"PASSWORD"});
    EXPECT_EQ(run.status, c.status) << run.out;
  }
}

// A stamp later than the latest revision needs a newer updater, which the
// closing lines say; a stamp that is no revision keeps the usual ones. Either
// way status 2 and nothing changed, for a run and for --check.
TEST(EndToEnd, AStampOfALaterRevisionAsksForANewerUpdater) {
  struct Case {
    std::string stamp;
    bool newer;
  };
  const Case cases[] = {{"1.12 A41", true}, {"1.12 A100", true}, {"1.13", true},     {"2.0 A1", true},
                        {"1.12 A38", false}, {"1.12", false},    {"1.12 A41x", false}, {"1.12  A41", false},
                        {"0.99 A99", false}};
  const std::string newerLine = "\nNOT complete. This updater converts up to v1.12 A40; data revision v";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    Sample s("1.12 A37");
    Bytes config = test::ReadFile(s.root + "korvel.dat");
    config[0] = static_cast<Byte>(c.stamp.size());
    std::copy(c.stamp.begin(), c.stamp.end(), config.begin() + 1);
    test::WriteFile(s.root + "korvel.dat", config);
    const auto before = test::Snapshot(s.root);
    const test::ProgramResult r = s.Run();
    EXPECT_EQ(r.status, 2) << r.out;
    if (c.newer) {
      EXPECT_NE(r.out.find("The data revision v" + c.stamp + " is newer than v1.12 A40"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(newerLine + c.stamp + " needs a newer korvel-upgrade.\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kNotComplete), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("is not one this updater converts"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(kNotComplete), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("needs a newer korvel-upgrade"), std::string::npos) << r.out;
    }
    const test::ProgramResult check = s.Run({"--check"});
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_EQ(check.out.find("needs a newer korvel-upgrade.\n") != std::string::npos, c.newer) << check.out;
    EXPECT_EQ(test::Snapshot(s.root), before);
  }
}

TEST(EndToEnd, ARefusedArgumentReadsNothing) {
  Sample s("1.10 A11");
  const auto before = test::Snapshot(s.root);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run"}, {"-v"}, {"--HELP"}, {"PASSWORD", "--check"}, {"check"},
        {s.root}, {"--check", "extra"}, {"PASSWORD", "now"}}) {
    const test::ProgramResult r = s.Run(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("korvel-upgrade: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'korvel-upgrade --help' for more information.\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::Snapshot(s.root), before);
  EXPECT_FALSE(test::FileExists(s.data + "korvel-upgrade.journal"));
}

TEST(EndToEnd, AnAccountThatCannotOpenKorvelDatIsToldWhoMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  Sample s("1.12 A37");
  // The other account must be able to reach the installation through the temporary directory.
  // Otherwise it would be refused at the path and not at korvel.dat, and the message would be a
  // different one.
  fs::permissions(s.tmp.Path(), fs::perms(0755));
  fs::permissions(s.root + "korvel.dat", fs::perms(0644));  // root's, readable by all, writable by root only
  const auto before = test::Snapshot(s.root);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    // The last argument is the user the program runs as. Reading alone would be allowed to it by
    // 0644; it is refused because korvel.dat must be opened for writing too, even by --check.
    const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), args, s.root, {}, 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error opening KORVEL.DAT run this in root Korvel directory\n"), std::string::npos);
    EXPECT_NE(r.err.find("korvel-upgrade: " + s.root + "korvel.dat: Permission denied: this account, user 65534"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("may not read and write it; run korvel-upgrade as its owner, user 0 (root), or as root\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(test::Snapshot(s.root), before);
}

// Gives every file and directory of `root` (itself included) to uid:gid, and
// to the group the right to write them, as a BBS shared with its sysops has.
void GiveToGroup(const std::string& root, uid_t uid, gid_t gid) {
  const auto give = [&](const fs::path& p) {
    ::lchown(p.c_str(), uid, gid);
    if (!fs::is_symlink(p)) {
      fs::permissions(p, fs::is_directory(p) ? fs::perms(0770) : fs::perms(0660));
    }
  };
  give(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) give(e.path());
}

// The owner, group and mode of every file and directory under `root`.
std::map<std::string, std::string> Owners(const std::string& root) {
  std::map<std::string, std::string> owners;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    owners[e.path().string()] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                                std::to_string(st.st_mode & 07777);
  }
  return owners;
}

// An account in the BBS's group can write its files, but every file a run of
// its own made would be that account's: the run, --check and --restore are
// refused at the start, naming the owner, and nothing is read or written.
TEST(EndToEnd, AnAccountThatIsNotKorvelDatsOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  constexpr uid_t kBbs = 4242;
  constexpr int kSysop = 65534;
  Sample s("1.12 A37");
  fs::permissions(s.tmp.Path(), fs::perms(0755));
  if (const std::string why = test::CannotRunAs(kSysop, s.root); !why.empty()) GTEST_SKIP() << why;
  GiveToGroup(s.root, kBbs, kSysop);
  const auto before = test::Snapshot(s.root);
  const auto owners = Owners(s.root);
  const std::string line = "Error: korvel.dat belongs to user 4242, not to this account, user 65534";
  const std::string remedy = "; run korvel-upgrade as user 4242, or as root, which takes on its rights; nothing was ";
  struct Case {
    std::vector<std::string> args;
    const char* nothing;
  };
  const Case cases[] = {{{}, "converted\n"},
                        {{"--check"}, "converted\n"},
                        {{"PASSWORD"}, "converted\n"},
                        {{"--backup", s.tmp / "kept"}, "converted\n"},
                        {{"--restore", s.tmp / "kept"}, "changed\n"},
                        {{"--check", "--restore", s.tmp / "kept"}, "changed\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(no argument)") : c.args.front());
    const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), c.args, s.root, {}, kSysop);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(remedy + c.nothing, at), r.out.find(';', at)) << r.out;
    EXPECT_EQ(r.out.find("Current data file version"), std::string::npos) << "korvel.dat is not read";
    EXPECT_NE(r.err.find(s.root + "korvel.dat: owned by user 4242"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::Snapshot(s.root), before);
  EXPECT_EQ(Owners(s.root), owners);
  EXPECT_FALSE(fs::exists(s.tmp / "kept"));
}

// A root run takes on korvel.dat's owner: every file it leaves belongs to
// that account, and each file it replaced keeps its group, also where the
// directory's set-group-ID bit would give a new file another one.
TEST(EndToEnd, ARootRunLeavesEveryFileToTheOwnerAndEachReplacedFileItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run takes on another account";
  constexpr uid_t kBbs = 4242;
  constexpr gid_t kShared = 4244;
  Sample s("1.10 A11");
  fs::permissions(s.tmp.Path(), fs::perms(0755));
  GiveToGroup(s.root, kBbs, kBbs);  // an owner without an account entry: its group is korvel.dat's
  for (const std::string& dir : {s.root, s.data, s.root + "msgs"}) {
    ::chown(dir.c_str(), kBbs, kShared);
    fs::permissions(dir, fs::perms(02770));
  }
  // The backup directory is made by the account: not in root's directory,
  // which --check and the run both say; in a directory of the account's.
  for (const bool check : {true, false}) {
    const test::ProgramResult refused =
        s.Run(check ? std::vector<std::string>{"--check", "--backup", s.tmp / "kept"}
                    : std::vector<std::string>{"--backup", s.tmp / "kept"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    const std::string parent = s.tmp.Path().substr(0, s.tmp.Path().size() - 1);
    EXPECT_NE(refused.out.find("the run makes it as user 4242, which must be able to write in " + parent),
              std::string::npos)
        << refused.out;
  }
  EXPECT_FALSE(fs::exists(s.tmp / "kept"));
  test::MakeDir(s.tmp / "bbs-backups");
  ::chown((s.tmp / "bbs-backups").c_str(), kBbs, kBbs);
  const auto owners = Owners(s.root);
  const test::ProgramResult r = s.Run({"--backup", s.tmp / "bbs-backups/kept"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("running with the rights of korvel.dat's owner, user 4242, group 4242"), std::string::npos)
      << r.err;
  std::size_t replaced = 0;
  for (const auto& [path, was] : Owners(s.root)) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBbs) << path;
    const auto old = owners.find(path);
    if (old == owners.end() || S_ISDIR(st.st_mode)) continue;
    ++replaced;
    EXPECT_EQ(was, old->second) << path << ": owner, group and mode as before";
  }
  EXPECT_GT(replaced, 10u);
  struct stat kept {};
  ASSERT_EQ(::stat((s.tmp / "bbs-backups/kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, kBbs) << "the backup directory too is the account's";
}

// A run that is not root's gives each new file the group of the file it
// replaces, which an account may only when it is in that group: --check says
// the run would not go through, as the run then fails, leaving nothing behind.
TEST(EndToEnd, AGroupTheAccountIsNotInIsFoundByCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  Sample s("1.12 A40");
  fs::permissions(s.tmp.Path(), fs::perms(0755));
  if (const std::string why = test::CannotRunAs(65534, s.root); !why.empty()) GTEST_SKIP() << why;
  ::lchown(s.root.c_str(), 65534, 65534);
  for (const auto& e : fs::recursive_directory_iterator(s.root)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown((s.data + "users.dat").c_str(), 65534, 0);
  const auto before = test::Snapshot(s.root);
  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check", "PASSWORD"}, s.root, {}, 65534);
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find("THE NEW FILE OF " + s.data + "users.dat CANNOT KEEP ITS GROUP 0: THIS ACCOUNT IS NOT IN IT"),
            std::string::npos)
      << check.out;
  const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), {"PASSWORD"}, s.root, {}, 65534);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find(s.data + "users.new: Operation not permitted"), std::string::npos) << run.err;
  EXPECT_EQ(test::Snapshot(s.root), before);
}

// In a sticky directory an account cannot rename over another account's file:
// --check says the run would not go through, as the run then fails.
TEST(EndToEnd, AnotherAccountsFileInAStickyDirectoryIsFoundByCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  Sample checked("1.10 A11");
  Sample ran("1.10 A11");
  test::ProgramResult results[2];
  // One sample is checked and the other converted, both prepared in the same way, because a run
  // that stops half way could leave the first in another state than the check should see.
  for (int i = 0; i < 2; ++i) {
    const Sample& s = i == 0 ? checked : ran;
    fs::permissions(s.tmp.Path(), fs::perms(0755));
    for (const auto& e : fs::recursive_directory_iterator(s.root)) ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown(s.root.c_str(), 65534, 65534);
    // In a sticky directory a file may be renamed over by its owner, the owner of the directory or
    // root. That is why both msgs and the file go back to root after everything was given to user
    // 65534.
    fs::permissions(s.root + "msgs", fs::perms(01777));
    ::lchown((s.root + "msgs").c_str(), 0, 0);
    ::lchown((s.root + "msgs/general.jlr").c_str(), 0, 0);
    // Open to everybody for reading and writing, so the access rights of the file are no obstacle
    // and the sticky directory is the one thing left to stop the run.
    fs::permissions(s.root + "msgs/general.jlr", fs::perms(0666));
    results[i] = test::RunProgram(test::UpgradeBinary(), i == 0 ? std::vector<std::string>{"--check"}
                                                                : std::vector<std::string>{},
                                  s.root, {}, 65534);
  }
  EXPECT_EQ(results[1].status, 2) << results[1].out;
  EXPECT_EQ(results[0].status, 2) << results[0].out;
  EXPECT_NE(results[0].out.find(checked.root + "msgs/general.jlr BELONGS TO ANOTHER ACCOUNT IN A STICKY DIRECTORY"),
            std::string::npos)
      << results[0].out;
}

TEST(EndToEnd, EachErrorLineHasItsFullPathAndReasonOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the updater as an unprivileged account";
  Sample s("1.12 A37");
  fs::permissions(s.tmp.Path(), fs::perms(0755));
  // The account may be unable to start the program on this machine for reasons outside the test;
  // an empty text means that it can.
  if (const std::string why = test::CannotRunAs(65534, s.root); !why.empty()) GTEST_SKIP() << why;
  for (const auto& e : fs::recursive_directory_iterator(s.root)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(s.root.c_str(), 65534, 65534);
  // The account owns korvel.dat and can open it, so the start succeeds. Creating korvel.dat.new
  // needs write access to the directory, which is missing, so the first step of stage four fails
  // with status 2 and not 1.
  fs::permissions(s.root, fs::perms(0555));  // korvel.dat cannot be replaced
  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, s.root, {}, 65534);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Updating Base configuration to 1.12 : CANNOT CREATE KORVEL.DAT.NEW\n"), std::string::npos)
      << r.out;
  // The exact comparison allows a single line: one cause for one failure, with nothing added by
  // the steps that were not reached.
  EXPECT_EQ(r.err, "korvel-upgrade: " + s.root + "korvel.dat.new: Permission denied\n");
  // The same sample can be used again, as the run failed before it could replace anything. --check
  // must foresee that failure and end with the same status.
  const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, s.root, {}, 65534);
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find("  FILES IN THE WORKING DIRECTORY CANNOT BE REPLACED: IT DOES NOT LET THIS ACCOUNT "
                           "CREATE AND RENAME FILES\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.err.find("korvel-upgrade: " + s.root + ".: Permission denied\n"), std::string::npos) << check.err;
}

}  // namespace
}  // namespace korvel
