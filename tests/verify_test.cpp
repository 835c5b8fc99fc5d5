// korvel-upgrade --verify on converted samples of every revision, and on
// converted samples with one fault planted in them; --quiet with the run,
// --backup, --restore and --verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "convert/passwords.h"
#include "convert/records/last_read_record.h"
#include "convert/records/user_record.h"
#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Runs --verify without a backup directory, so the updater has only the installation's own files
// to judge by. Converted supplies an installation at the latest revision, and the tests use it
// untouched, with one fault planted, or with another stamp in korvel.dat. Status 0 means the data
// holds, 2 that a check failed or a run did not go through, and 1 that the call was refused at the
// start. The last two tests cover --quiet, which may silence only status 0, and combinations of
// arguments that are turned down. The text below must end a successful verification.
const char* const kVerified = "\nVerified: the data files hold what a complete conversion to v1.12 A40 gives.\n";

// A sample of `revision` at scale 1, converted by a run when it is older than
// the latest revision.
struct Converted : test::Sample {
  // Returns early for the latest revision, as there is nothing to convert; any other sample is
  // brought up to it by a plain run. Its checks are EXPECT because ASSERT cannot be used in a
  // constructor.
  explicit Converted(const std::string& revision) : test::Sample(revision, {"1", ""}) {
    if (revision == "1.12 A40") return;
    const test::ProgramResult run = Run();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  void Change(const std::string& path, const std::function<void(Bytes&)>& change) const {
    Bytes bytes = test::ReadFile(path);
    change(bytes);
    test::WriteFile(path, bytes);
  }
};

TEST(Verify, EveryRevisionConvertedHoldsAndNothingIsWritten) {
  for (const char* revision : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"}) {
    SCOPED_TRACE(revision);
    const Converted s(revision);
    const auto before = test::Snapshot(s.root);
    const test::ProgramResult r = s.Run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Every line must end in OK, so a check that was skipped fails the test just as one that found
    // a fault.
    for (const char* line : {"Checking User records : OK\n", "Checking Lastread pointers : OK\n",
                             "Checking Msg/File scan settings : OK\n", "Checking filebase list indexes : OK\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(kVerified)) << r.out;
    // The sample's first last-read file ends in a fragment, which the run keeps.
    EXPECT_NE(r.err.find("general.jlr: "), std::string::npos) << r.err;
    // Compares the whole root with its state before the call, which shows that --verify repaired
    // nothing, not even the fragment.
    EXPECT_EQ(test::Snapshot(s.root), before);
  }
}

TEST(Verify, EachPlantedFaultNamesItsFileAndRecord) {
  namespace nl = user_record::new_layout;
  namespace lr = last_read_record;
  struct Case {
    const char* fault;
    // Joined to the root, this is the path expected on the error stream, while the standard output
    // names the file in capitals and without its directory.
    std::string file;  // under the root
    // Plants the fault and gives the line that names it.
    std::function<std::string(const Converted&)> plant;
  };
  const Case cases[] = {
      {"a last-read pointer to no user", "msgs/local.jlr",
       [](const Converted& s) {
         // The value must belong to no user and also differ from lr::kNoUser, which a converted
         // record may properly hold for a user that is gone.
         s.Change(s.msgs + "local.jlr", [](Bytes& b) { Put32(b.data() + lr::kSize + lr::kUserRef, 0x7ffffff0); });
         return "LOCAL.JLR RECORD 2 NAMES NO USER";
       }},
      {"a scan file one record short", "msgs/general.scn",
       [](const Converted& s) {
         Bytes b = test::ReadFile(s.msgs + "general.scn");
         // Counted before the file is cut, so with 6-byte records this is the number of the one
         // removed.
         const std::size_t records = b.size() / 6;
         fs::resize_file(s.msgs + "general.scn", b.size() - 6);
         return "GENERAL.SCN RECORD " + std::to_string(records) + " IS MISSING";
       }},
      {"a wrong index entry", "data/games.dfx",
       [](const Converted& s) {
         // Offset 21 is byte 5 of the third 8-byte entry, and records are reported from 1, hence
         // RECORD 3.
         s.Change(s.data + "games.dfx", [](Bytes& b) { b[2 * 8 + 5] ^= 0x40; });
         return "GAMES.DFX RECORD 3 DOES NOT MATCH GAMES.DIR";
       }},
      {"a PasswordHash of another kind", "data/users.dat",
       [](const Converted& s) {
         const std::size_t k = test::FirstHashed(test::ReadFile(s.data + "users.dat"));
         // The first byte of the hash field gives its kind; the rest of the hash stays as the run
         // wrote it.
         s.Change(s.data + "users.dat", [k](Bytes& b) { b[(k - 1) * nl::kSize + nl::kPasswordHash] = 3; });
         return "USERS.DAT RECORD " + std::to_string(k) + " HOLDS A BAD PASSWORD HASH";
       }},
      {"a PasswordHash of another iteration count", "data/users.dat",
       [](const Converted& s) {
         const std::size_t k = test::FirstHashed(test::ReadFile(s.data + "users.dat"));
         s.Change(s.data + "users.dat", [k](Bytes& b) {
           // Keeps the kind and the key and changes the count alone, so this case fails only if
           // the count itself is checked.
           Put32(b.data() + (k - 1) * nl::kSize + nl::kPasswordHash + password_hash::kIterations, 999);
         });
         return "USERS.DAT RECORD " + std::to_string(k) + " HOLDS A BAD PASSWORD HASH";
       }},
      {"a message base directory that is not there", "msgs/",
       [](const Converted& s) {
         // Moves the directory away while mbases.dat still points to it. The sample keeps all its
         // message bases there, so base 1 is the first one reported.
         fs::rename(s.msgs, s.root + "msgs.away");
         return "THE DIRECTORY OF MESSAGE BASE 1 (GENERAL) IS NOT THERE";
       }},
      {"users.dat one byte short", "data/users.dat",
       [](const Converted& s) {
         const auto size = fs::file_size(s.data + "users.dat");
         fs::resize_file(s.data + "users.dat", size - 1);
         // Uses the size from before the cut: a file of n whole records has lost a byte of record
         // n.
         return "USERS.DAT RECORD " + std::to_string(size / nl::kSize) + " IS CUT SHORT";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Converted s("1.10 A11");
    const std::string line = c.plant(s);
    const test::ProgramResult r = s.Run({"--verify"});
    EXPECT_EQ(r.status, 2) << r.out;
    // Asks for the complete line, from the separator behind the check's name to the line's end, so
    // extra text behind the expected words fails too.
    EXPECT_NE(r.out.find(" : " + line + "\n"), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.err.find("korvel-upgrade: " + s.root + c.file + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nNOT verified."), std::string::npos) << r.out;
  }
}

// A stamp other than the latest revision is the first check's fault: the
// data files are not (or not only) in its layouts, so nothing else is read.
TEST(Verify, AStampOtherThanTheLatestIsNotVerified) {
  // One stamp is older than the latest revision and one is newer; both must be turned down.
  for (const std::string stamp : {"1.12 A39", "1.12 A41"}) {
    SCOPED_TRACE(stamp);
    const Converted s("1.12 A40");
    // The text starts at byte 1 and both stamps have eight characters, like the one they replace,
    // so bytes 1 to 8 change and byte 0 can stay.
    s.Change(s.root + "korvel.dat", [&](Bytes& b) { std::copy(stamp.begin(), stamp.end(), b.begin() + 1); });
    const test::ProgramResult r = s.Run({"--verify"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Checking Base configuration : THE DATA REVISION IS V" + stamp + ", NOT V1.12 A40\n"),
              std::string::npos)
        << r.out;
    // The absence of this later check's name shows that the verification stopped at the stamp.
    EXPECT_EQ(r.out.find("Checking User records"), std::string::npos) << r.out;
  }
}

TEST(Verify, QuietSaysNothingForStatusZeroAndAllOtherwise) {
  const Converted s("1.12 A40");
  const test::TempDir elsewhere;  // no korvel.dat: refused at the start
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Decides the outcome as much as the arguments do: the same --quiet ends with 0 in the
    // sample's root and with 1 in the directory without korvel.dat.
    std::string cwd;
    int status;
  };
  const std::string keep = s.tmp / "before";
  // The order matters, because the first four cases share one installation: the PASSWORD run makes
  // the backup that the restore after it needs.
  const Case cases[] = {
      {"a run with nothing to do", {"--quiet"}, s.root, 0},
      {"--verify", {"--verify", "--quiet"}, s.root, 0},
      {"PASSWORD with a backup", {"PASSWORD", "--backup", keep, "--quiet"}, s.root, 0},
      {"its restore", {"--quiet", "--restore", keep}, s.root, 0},
      {"a refused run", {"--quiet"}, elsewhere.Path(), 1},
      {"a refused --verify", {"--verify", "--quiet"}, elsewhere.Path(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "");
    } else {
      // The whole output, as without --quiet.
      std::vector<std::string> loud;
      for (const std::string& arg : c.args) {
        if (arg != "--quiet") loud.push_back(arg);
      }
      // Runs the same call again without --quiet. This works as a comparison because a refused
      // call leaves the directory as it was.
      EXPECT_EQ(r.out, test::RunProgram(test::UpgradeBinary(), loud, c.cwd).out);
      EXPECT_NE(r.out, "");
    }
  }
  // A run that does not go through, and a --verify that does not hold: status 2,
  // with the whole output.
  const Converted old("1.12 A40");
  old.Change(old.root + "korvel.dat", [](Bytes& b) { b[8] = '7'; });  // "1.12 A40" becomes "1.12 A47"
  // --quiet must stay first in both lists, since the loud run below is made by dropping the first
  // argument.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet"}, {"--quiet", "--verify"}}) {
    const test::ProgramResult quiet = old.Run(args);
    EXPECT_EQ(quiet.status, 2) << quiet.out;
    EXPECT_EQ(quiet.out, old.Run({args.begin() + 1, args.end()}).out);
    EXPECT_NE(quiet.out.find("NOT "), std::string::npos) << quiet.out;
  }
}

TEST(Verify, ArgumentsThatDoNotGoWithItAreRefused) {
  const Converted s("1.12 A40");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The offending word stands before --verify or --quiet in some rows and after it in others, so
  // the refusal must not depend on the order.
  const Case cases[] = {
      {{"--verify", "dir", "extra"}, "extra cannot follow --verify"},
      {{"--verify", "PASSWORD"}, "PASSWORD cannot follow --verify"},
      {{"--verify", "--backup", "x"}, "--backup does not go with --verify"},
      {{"--restore", "x", "--verify"}, "--restore does not go with --verify"},
      {{"--check", "--quiet"}, "--quiet does not go with --check"},
      {{"--quiet", "--help"}, "--quiet does not go with --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const test::ProgramResult r = s.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message must be the whole first line of the error stream; more text may follow it.
    EXPECT_TRUE(r.err.starts_with(std::string("korvel-upgrade: ") + c.says + "\n")) << r.err;
  }
}

}  // namespace
}  // namespace korvel
