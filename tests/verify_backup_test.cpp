// korvel-upgrade --verify DIR after a run with --backup DIR: a clean run from
// every revision holds; a table of changes after the run (the BBS ran again,
// a file converted twice, a byte planted in each kind of file, a wrong
// password hash, a scan date outside the run's time) each names its file and
// record; a restored backup and a DIR that is no backup are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "convert/passwords.h"
#include "convert/records/last_read_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/user_record.h"
#include "convert/user_lookup.h"
#include "driver/manifest.h"
#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Runs the updater as a separate program on a freshly made sample and judges it by exit status,
// printed text and directory snapshots. Kept does the preparation in its constructor: it makes the
// sample, converts it and leaves the originals in the backup directory, so a test starts from a
// finished run. A test may then alter converted files, the manifest or a kept original before it
// verifies. Status 0 goes with data that holds, 2 with a difference found and 1 with a directory
// refused at the start. The text below must end the output of a clean verification.
const char* const kHolds = "replaced or made is the conversion of its original.\n";

// A sample of `revision` at scale 1, converted by a run that kept its
// originals in `backup`.
struct Kept {
  // Stays the first member: members are initialised in the order of declaration, and the paths
  // below are built from it.
  test::TempDir tmp;
  std::string root = tmp / "bbs/";
  std::string data = root + "data/";
  std::string msgs = root + "msgs/";
  std::string backup = tmp / "kept";

  // Takes the run's arguments by value because the backup option is appended to them. The checks
  // are EXPECT and not ASSERT, since ASSERT returns from its function with a value, which a
  // constructor cannot do.
  explicit Kept(const std::string& revision, std::vector<std::string> run = {}) {
    const test::ProgramResult made =
        test::RunProgram(test::MksampleBinary(), {root, revision, "--scale", "1"}, tmp.Path());
    EXPECT_EQ(made.status, 0) << made.out;
    // Before 1.12 A37 one file base's scan file covers only its first two
    // users, so that the run takes the others' scan dates from the clock.
    if (revision == "1.10 A11" || revision == "1.12 A3" || revision == "1.12 A19") {
      // Cut before the run, so records 1 and 2 keep their own dates and record 3 is the first
      // whose date comes from the clock. The test with the shifted run time relies on that number.
      fs::resize_file(data + "games.scn", 2 * scan_record::old_file::kSize);
    }
    run.insert(run.end(), {"--backup", backup});
    const test::ProgramResult r = Run(run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Starts the updater with the installation's root as its working directory, which is how it
  // finds the data when no path is given.
  test::ProgramResult Run(const std::vector<std::string>& args) const {
    return test::RunProgram(test::UpgradeBinary(), args, root);
  }
  test::ProgramResult Verify() const { return Run({"--verify", backup}); }
  // Reads the whole file, lets the callback edit the bytes and writes the whole file back. It is
  // const because only files on disk change, not the members.
  void Change(const std::string& path, const std::function<void(Bytes&)>& change) const {
    Bytes bytes = test::ReadFile(path);
    change(bytes);
    test::WriteFile(path, bytes);
  }
  // Rewrites the manifest after `change`.
  void ChangeManifest(const std::function<void(Manifest&)>& change) const {
    // Goes through decode and encode, so the changed manifest still has the form the updater reads
    // and only the edited values differ. A failed ASSERT leaves this method only; the calling test
    // goes on.
    const Bytes bytes = test::ReadFile(backup + "/manifest");
    Manifest m;
    std::string problem;
    ASSERT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
    change(m);
    test::WriteFile(backup + "/manifest", EncodeManifest(m));
  }
  // The kept original of `path` (under the root).
  std::string KeptOf(const std::string& path) const {
    // Looks the original up in the manifest, since its name in the backup is the manifest's
    // choice. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    const Bytes bytes = test::ReadFile(backup + "/manifest");
    Manifest m;
    std::string problem;
    EXPECT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
    for (const ManifestEntry& e : m.entries) {
      // Compares bare file names and takes the first match, so ask only for names that occur once,
      // such as users.dat. Entries for files the run created are passed over, as there was no
      // original to keep.
      if (!e.created && fs::path(e.path).filename() == fs::path(path).filename()) return backup + "/" + e.kept;
    }
    ADD_FAILURE() << "no original of " << path;
    return {};
  }
};

TEST(VerifyBackup, ACleanRunFromEveryRevisionHoldsAndNothingIsWritten) {
  struct Case {
    const char* revision;
    std::vector<std::string> run;
  };
  // The last sample already has the latest revision, where a plain run has nothing to do; PASSWORD
  // gives it work, and so a backup to verify.
  const Case cases[] = {{"1.10 A11", {}}, {"1.12 A3", {}},  {"1.12 A19", {}},
                        {"1.12 A37", {}}, {"1.12 A39", {}}, {"1.12 A40", {"PASSWORD"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    const Kept s(c.revision, c.run);
    // Both snapshots are taken after the run and before the verification, so a difference later
    // can only come from --verify.
    const auto root = test::Snapshot(s.root);
    const auto kept = test::Snapshot(s.backup);
    const test::ProgramResult r = s.Verify();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Converting them again, v" + std::string(c.revision) + " to v1.12 A40 : OK\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Comparing User records : OK\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(kHolds)) << r.out;
    EXPECT_EQ(test::Snapshot(s.root), root);
    EXPECT_EQ(test::Snapshot(s.backup), kept);
  }
}

TEST(VerifyBackup, EachChangeAfterTheRunNamesItsFileRecordAndField) {
  namespace nl = user_record::new_layout;
  namespace lr = last_read_record;
  // The expected line is returned by the change and not stored beside it, because some record
  // numbers depend on the sample's contents.
  struct Case {
    const char* change;
    // Makes the change and gives the line that names it.
    std::function<std::string(const Kept&)> make;
  };
  // Offsets count from 0 over the whole file, while reported records and bytes count from 1. In
  // mbases.dat 768 + 140 is offset 140 of the second 768-byte record; in games.dfx 8 * 2 + 3 lies
  // in the third 8-byte entry. The XOR with a value other than zero changes the byte whatever it
  // held.
  const auto planted = [](const char* file, std::size_t at, const char* line) {
    return [file, at, line](const Kept& s) {
      s.Change(s.root + file, [at](Bytes& b) { b[at] ^= 0x21; });
      return std::string(line);
    };
  };
  const Case cases[] = {
      {"the BBS ran again: a new user", [](const Kept& s) {
         Bytes b = test::ReadFile(s.data + "users.dat");
         const std::size_t users = b.size() / nl::kSize;
         b.insert(b.end(), b.end() - nl::kSize, b.end());
         test::WriteFile(s.data + "users.dat", b);
         return "USERS.DAT RECORD " + std::to_string(users + 1) + ": ONE MORE THAN THE CONVERSION OF ITS ORIGINAL HAS";
       }},
      {"the BBS ran again: a pointer moved on", [](const Kept& s) {
         // Adding lr::kSize steps over record 1, so the flipped bit lies in record 2.
         s.Change(s.msgs + "local.jlr", [](Bytes& b) { b[lr::kSize + lr::kBytes8] ^= 1; });
         return std::string("LOCAL.JLR RECORD 2, BYTE 9: NOT THE CONVERSION OF ITS ORIGINAL");
       }},
      {"a last-read file converted twice", [](const Kept& s) {
         // Its UserIds taken for record numbers a second time.
         UserIds users;
         // The kept users.dat is used because the table must be the one the run itself worked
         // from.
         const Bytes old = test::ReadFile(s.KeptOf("users.dat"));
         users.TakeFrom(old);
         Bytes b = test::ReadFile(s.msgs + "general.jlr");
         std::size_t first = 0;
         // Walks from the last record to the first, so that the final assignment to first is the
         // lowest record that changed. The division leaves out a fragment at the end of the file.
         for (std::size_t k = b.size() / lr::kSize; k-- > 0;) {
           const std::uint32_t before = Get32(b.data() + k * lr::kSize + lr::kUserRef);
           RepointLastRead(b.data() + k * lr::kSize, users);
           if (Get32(b.data() + k * lr::kSize + lr::kUserRef) != before) first = k + 1;
         }
         // Zero would mean that the second conversion changed no record, and the case would then
         // test nothing.
         EXPECT_NE(first, 0u);
         test::WriteFile(s.msgs + "general.jlr", b);
         return "GENERAL.JLR RECORD " + std::to_string(first) + ", USERREF: NOT THE CONVERSION OF ITS ORIGINAL";
       }},
      {"a byte in korvel.dat", planted("korvel.dat", 1000, "KORVEL.DAT RECORD 1, BYTE 1001: NOT THE CONVERSION")},
      {"a byte in users.dat", planted("data/users.dat", 300, "USERS.DAT RECORD 1, BYTE 301: NOT THE CONVERSION")},
      {"a byte in mbases.dat", planted("data/mbases.dat", 768 + 140, "MBASES.DAT RECORD 2, FILENAME: NOT THE")},
      {"a byte in fbases.dat", planted("data/fbases.dat", 5, "FBASES.DAT RECORD 1, BYTE 6: NOT THE CONVERSION")},
      {"a byte in servers.dat", planted("data/servers.dat", 100, "SERVERS.DAT RECORD 1, WEBROOT: NOT THE CONVERSION")},
      {"a byte in event.dat", planted("data/event.dat", 640, "EVENT.DAT RECORD 2, RECORDNUMBER: NOT THE CONVERSION")},
      {"a byte in theme.dat", planted("data/theme.dat", 3, "THEME.DAT RECORD 1, BYTE 4: NOT THE CONVERSION")},
      {"a byte in a group file", planted("data/groups_g.dat", 0, "GROUPS_G.DAT RECORD 1, RECORDNUMBER: NOT THE")},
      {"a byte in a last-read file", planted("msgs/general.jlr", 1, "GENERAL.JLR RECORD 1, BYTE 2: NOT THE CONVERSION")},
      {"a byte in a scan file", planted("msgs/general.scn", 6 + 4, "GENERAL.SCN RECORD 2, SCANA: NOT THE CONVERSION")},
      {"a byte in a list index", planted("data/games.dfx", 8 * 2 + 3, "GAMES.DFX RECORD 3, NAMECRC: NOT THE CONVERSION")},
      {"an index the run made removed", [](const Kept& s) {
         fs::remove(s.data + "games.dfx");
         return std::string("GAMES.DFX IS GONE");
       }},
      {"a wrong password hash", [](const Kept& s) {
         // FirstHashed counts records from 1, hence the k - 1 in the offset below.
         const std::size_t k = test::FirstHashed(test::ReadFile(s.data + "users.dat"));
         // Flips one bit in the key and leaves the hash's kind and iteration count alone, so the
         // entry keeps its form and is wrong only in value.
         s.Change(s.data + "users.dat",
                  [k](Bytes& b) { b[(k - 1) * nl::kSize + nl::kPasswordHash + password_hash::kKey + 7] ^= 1; });
         return "USERS.DAT RECORD " + std::to_string(k) + ", PASSWORDHASH: NOT THE CONVERSION OF ITS ORIGINAL";
       }},
      {"a scan date outside the run's time", [](const Kept& s) {
         // The run's time as if it had run two days later than it did.
         s.ChangeManifest([](Manifest& m) {
           // Both ends move by 172800 seconds, so the window keeps its length and the dates really
           // taken from the clock now lie before it.
           m.began += 2 * 86400;
           m.ended += 2 * 86400;
         });
         return std::string("GAMES.SCN RECORD 3, SCANDATE: NOT THE CONVERSION OF ITS ORIGINAL");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // A new sample for each case keeps one change from showing up in the next case's output. This
    // revision is the oldest, so its run converts the most.
    const Kept s("1.10 A11");
    const std::string line = c.make(s);
    const test::ProgramResult r = s.Verify();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // Searches for part of the output, because many expected lines in the table are only the
    // beginning of the printed one.
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("\nNOT verified."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("korvel-upgrade: "), std::string::npos) << r.err;
  }
}

TEST(VerifyBackup, AManifestWithoutTheRunsTimeHoldsAndSaysTheDatesAreNotChecked) {
  const Kept s("1.12 A19");
  // Needs a revision whose scan file Kept cuts short; otherwise no date would come from the clock
  // and there would be nothing to report. Missing times lower what is checked but keep status 0.
  s.ChangeManifest([](Manifest& m) { m.began = m.ended = Manifest::kNoTime; });
  const test::ProgramResult r = s.Verify();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("scan date(s) the run took from the clock are not checked"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cannot be checked"), std::string::npos) << r.err;
}

TEST(VerifyBackup, ARestoredBackupAndADirectoryThatIsNoBackupAreRefused) {
  struct Case {
    const char* what;
    std::function<std::string(const Kept&)> make;  // gives DIR
    const char* line;
  };
  const Case cases[] = {
      {"a restored backup",
       [](const Kept& s) {
         const test::ProgramResult restored = s.Run({"--restore", s.backup});
         EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
         return s.backup;
       },
       "WERE PUT BACK BY A RESTORE"},
      {"no directory", [](const Kept& s) { return s.backup + "-not"; }, "IS NOT A BACKUP DIRECTORY OF THIS UPDATER"},
      {"a kept original changed",
       [](const Kept& s) {
         s.Change(s.KeptOf("theme.dat"), [](Bytes& b) { b[0] ^= 1; });
         return s.backup;
       },
       "CANNOT BE USED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Kept s("1.12 A3");
    const std::string dir = c.make(s);
    // Taken after make, because the restore in the first case rewrites files under the root; only
    // the verification itself must leave them alone.
    const auto before = test::Snapshot(s.root);
    const test::ProgramResult r = s.Run({"--verify", dir});
    // Status 1, not 2: the directory is turned down before any converted file is compared.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nNOT verified: refused at the start.\n")) << r.out;
    EXPECT_EQ(test::Snapshot(s.root), before);
  }
}

}  // namespace
}  // namespace korvel
