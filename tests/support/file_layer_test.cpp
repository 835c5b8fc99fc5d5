#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/replacement.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/keep_files.h"
#include "support/record_file.h"
#include "support/seam_faults.h"
#include "support/sys.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

using test::Call;
using test::kEvery;

// Pauses between retries are counted, not slept.
struct FileLayer : ::testing::Test {
  test::TempDir dir;
  test::SeamFaults seam;
  Replacements files;
  void SetUp() override {
    seam.SkipSleeps();
    LastFileError = 0;
  }
};

TEST_F(FileLayer, RecordFileCodes) {
  RecordFile none;
  EXPECT_EQ(none.OpenExisting(4), kFileNoPath);
  EXPECT_EQ(none.Create(4), kFileNoPath);
  Byte buf[16] = {};
  std::int64_t n = 0;
  bool end = false;
  EXPECT_EQ(none.Read(buf, 1), kFileNotOpen);
  EXPECT_EQ(none.Write(buf, 1), kFileNotOpen);
  EXPECT_EQ(none.Seek(0), kFileNotOpen);
  EXPECT_EQ(none.Position(n), kFileNotOpen);
  EXPECT_EQ(none.Size(n), kFileNotOpen);
  EXPECT_EQ(none.AtEnd(end), kFileNotOpen);
  EXPECT_EQ(none.Close(), kFileNotOpen);

  RecordFile missing(dir / "missing.dat");
  EXPECT_EQ(missing.OpenExisting(4), kFileNotFound);
  EXPECT_FALSE(missing.IsOpen());

  test::WriteFile(dir / "ten.dat", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  RecordFile f(dir / "ten.dat");
  EXPECT_EQ(f.OpenExisting(0), kFileNotFound) << "record size 0";
  ASSERT_EQ(f.OpenExisting(4, kModeRead), kFileOk);
  EXPECT_EQ(f.Write(buf, 1), kFileNotForWriting);
  ASSERT_EQ(f.Size(n), kFileOk);
  EXPECT_EQ(n, 2) << "the 2-byte fragment is not a record";
  ASSERT_EQ(f.Read(buf, 1), kFileOk);
  EXPECT_EQ(buf[3], 3);
  int done = 0;
  // Bytes 4 to 9 are left, too few for three records of 4. With the count asked for, that is a
  // success with done = 1; the form without it, used below, returns kFileShortRead when it cannot
  // fill the request.
  ASSERT_EQ(f.Read(buf, 3, done), kFileOk);
  EXPECT_EQ(done, 1) << "one whole record and a fragment were left";
  ASSERT_EQ(f.AtEnd(end), kFileOk);
  EXPECT_TRUE(end);
  ASSERT_EQ(f.Seek(1), kFileOk);
  EXPECT_EQ(f.Read(buf, 2), kFileShortRead);
  EXPECT_EQ(f.Erase(), kFileNoPath) << "erase of an open handle";

  ASSERT_EQ(f.OpenExisting(4, kModeWrite), kFileOk) << "reopening closes first";
  EXPECT_EQ(f.Read(buf, 1), kFileNotForReading);
  EXPECT_EQ(f.Close(), kFileOk);

  EXPECT_EQ(EraseFile(dir.Path()), kFileNotFound) << "a directory is not erased";
  EXPECT_TRUE(test::FileExists(dir.Path()));
}

// A failed operation's result keeps the system's reason it failed for, so the
// cause a conversion reports later is that one, even when another call failed
// for another reason in between (closing or erasing the new file, say).
TEST_F(FileLayer, AResultCarriesTheReasonItFailedFor) {
  RecordFile out(dir / "out.dat");
  ASSERT_EQ(out.Create(1), kFileOk);
  FileResult failed;
  {
    test::SeamFaults full({test::Fault(Call::Write, ENOSPC).Times(1)});
    failed = out.Write("x", 1);
  }
  EXPECT_EQ(failed, kFileWriteFailed);
  EXPECT_EQ(failed.SystemError(), ENOSPC);
  RecordFile missing(dir / "missing.dat");
  EXPECT_EQ(missing.OpenExisting(1), kFileNotFound);  // fails later, for ENOENT
  EXPECT_EQ(FileCause(out.Path(), failed).reason, std::strerror(ENOSPC));
  EXPECT_NE(FileCause(out.Path(), static_cast<int>(failed)).reason, std::strerror(ENOSPC))
      << "the plain code has only the last failed call to go by";
  // A code no system call gave carries no system reason, only its meaning.
  const FileResult shortRead = kFileShortRead;
  EXPECT_EQ(shortRead.SystemError(), 0);
  EXPECT_EQ(FileCause("f", shortRead).reason, FileCause("f", static_cast<int>(kFileShortRead)).reason);
  EXPECT_NE(FileCause("f", shortRead).reason, std::strerror(ENOENT));
  EXPECT_EQ(out.Close(), kFileOk);
}

TEST_F(FileLayer, OpenRestartsOnInterruptAndFallsBackToReadingOnReadOnlyFileSystem) {
  test::WriteFile(dir / "a.dat", Bytes(8, 1));
  seam.Add(test::Fault(Call::Open, EINTR).Times(2));
  RecordFile f(dir / "a.dat");
  ASSERT_EQ(f.OpenExisting(4, kModeShared), kFileOk);
  EXPECT_EQ(seam.Calls(Call::Open), 3);
  EXPECT_EQ(f.GetState(), RecordFile::State::ReadWrite);

  seam.Reset();
  seam.Add(test::Fault(Call::Open, EROFS).AccessMode(O_RDWR));
  ASSERT_EQ(f.OpenExisting(4, kModeShared), kFileOk);
  EXPECT_EQ(f.GetState(), RecordFile::State::Reading);
  Byte b[4] = {};
  EXPECT_EQ(f.Write(b, 1), kFileNotForWriting);
}

TEST_F(FileLayer, RetryCountsAndPauses) {
  test::WriteFile(dir / "locked.dat", Bytes(16, 1));
  struct Case {
    const char* name;
    int failures;
    int err;
    bool ok;
    int code;
    int attempts;
    int sleeps;
  } cases[] = {
      {"stays locked", kEvery, EACCES, false, 5, 20, 20},
      {"missing", kEvery, ENOENT, false, 2, 1, 0},
      {"unlocked on the third try", 2, EBUSY, true, 0, 3, 2},
      {"other failure ends at once", kEvery, EIO, false, 101, 1, 0},
  };
  for (const Case& c : cases) {
    seam.Reset();
    seam.Add(test::Fault(Call::Open, c.err).Times(c.failures));
    RecordFile f(dir / "locked.dat");
    EXPECT_EQ(OpenExistingRetry(f, 4, kModeShared), c.ok) << c.name;
    EXPECT_EQ(LastFileError, c.code) << c.name;
    EXPECT_EQ(seam.Calls(Call::Open), c.attempts) << c.name;
    EXPECT_EQ(seam.Sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(seam.SleptMs(), 100u * static_cast<unsigned>(c.sleeps)) << c.name;
  }

  seam.Reset();
  RecordFile f(dir / "locked.dat");
  ASSERT_TRUE(OpenExistingRetry(f, 16, kModeShared));
  ASSERT_TRUE(SeekRetry(f, 1));
  Byte record[16];
  EXPECT_FALSE(ReadRecordRetry(f, record));
  EXPECT_EQ(LastFileError, kFileShortRead);
  EXPECT_EQ(seam.Sleeps(), 0);
  ASSERT_TRUE(SeekRetry(f, 0));
  EXPECT_TRUE(ReadRecordRetry(f, record));
  EXPECT_EQ(LastFileError, kFileOk);

  RecordFile created(dir / "new.dat");
  EXPECT_TRUE(CreateFileRetry(created, 4, kModeShared));
}

TEST_F(FileLayer, CopyKeepsTimeAndReportsFailures) {
  const Bytes data = test::PatternRecord(70000);
  test::WriteFile(dir / "src.dat", data);
  struct utimbuf times {};
  times.actime = times.modtime = 1000000001;  // an odd second
  ASSERT_EQ(::utime((dir / "src.dat").c_str(), &times), 0);

  ASSERT_TRUE(CopyDataFile(dir / "src.dat", dir / "dst.dat", true));
  EXPECT_EQ(test::ReadFile(dir / "dst.dat"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "two-second resolution, rounded down";

  test::WriteFile(dir / "empty.dat", Bytes{});
  ASSERT_TRUE(CopyDataFile(dir / "empty.dat", dir / "empty2.dat", false));
  EXPECT_TRUE(test::ReadFile(dir / "empty2.dat").empty());

  // The source is opened for reading and writing; one that cannot be written fails.
  seam.Add(test::Fault(Call::Open, EACCES).AccessMode(O_RDWR));
  EXPECT_FALSE(CopyDataFile(dir / "src.dat", dir / "x.dat", false));
  EXPECT_EQ(LastFileError, kFileAccessDenied);
  EXPECT_FALSE(test::FileExists(dir / "x.dat"));

  seam.Reset();
  seam.Add(test::Fault(Call::Write, ENOSPC).Takes(1000));
  EXPECT_FALSE(CopyDataFile(dir / "src.dat", dir / "short.dat", true));
  EXPECT_EQ(LastFileError, kFileWriteFailed);
  ASSERT_EQ(::stat((dir / "short.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_mtime, 1000000000) << "the partial target keeps the source's time too";
}

TEST_F(FileLayer, MoveRenamesOverTheTargetKeepingItsPermissions) {
  test::WriteFile(dir / "users.new", "new");
  test::WriteFile(dir / "users.dat", "old");
  ASSERT_EQ(::chmod((dir / "users.new").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "users.dat").c_str(), 0600), 0);
  EXPECT_EQ(MoveDataFile(files, dir / "users.new", dir / "users.dat"), 0);
  EXPECT_EQ(test::ReadFile(dir / "users.dat"), (Bytes{'n', 'e', 'w'}));
  EXPECT_FALSE(test::FileExists(dir / "users.new"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "users.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileLayer, MoveWithAMissingSourceLeavesTheTarget) {
  test::WriteFile(dir / "keep.dat", "keep");
  EXPECT_EQ(MoveDataFile(files, dir / "gone.new", dir / "keep.dat"), kFileNotFound);
  EXPECT_EQ(test::ReadFile(dir / "keep.dat").size(), 4u);
}

TEST_F(FileLayer, MoveAcrossFileSystemsCopiesAndErases) {
  test::WriteFile(dir / "a.new", "across");
  struct utimbuf times {};
  times.actime = times.modtime = 1200000000;
  ASSERT_EQ(::utime((dir / "a.new").c_str(), &times), 0);
  // The copy beside the target renames within its file system.
  seam.Add(test::Fault(Call::Rename, EXDEV).Times(1));
  EXPECT_EQ(MoveDataFile(files, dir / "a.new", dir / "a.dat"), 0);
  EXPECT_FALSE(test::FileExists(dir / "a.new"));
  EXPECT_EQ(test::ReadFile(dir / "a.dat").size(), 6u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
}

TEST_F(FileLayer, EraseAndExists) {
  EXPECT_FALSE(EraseDataFile(dir.Path()));
  EXPECT_EQ(LastFileError, kFileNotFound);
  // The helpers differ on a directory: it exists, yet erasing it gives kFileNotFound. That code
  // therefore does not prove that the name is free.
  EXPECT_TRUE(DataFileExists(dir.Path()));
  EXPECT_FALSE(DataFileExists(""));
  EXPECT_FALSE(EraseDataFile(dir / "none"));
  EXPECT_EQ(LastFileError, kFileNotFound);
  test::WriteFile(dir / "x", "x");
  EXPECT_TRUE(EraseDataFile(dir / "x"));
  EXPECT_FALSE(DataFileExists(dir / "x"));
}

TEST_F(FileLayer, FailedReplacementIsReportedAndMarksTheRun) {
  test::WriteFile(dir / "t.new", "n");
  test::WriteFile(dir / "t.dat", "o");
  seam.Add(test::Fault(Call::Rename, EACCES));
  seam.Add(test::Fault(Call::Open, EACCES).AccessMode(O_RDWR));  // the copy cannot open its source either
  test::ConsoleCapture console;
  ConfigPrefix prefix;
  RunContext run{prefix};
  Say("Progress : ");
  EXPECT_FALSE(ReplaceDataFile(run, dir / "t.new", dir / "t.dat"));
  EXPECT_EQ(console.Text(),
            "Progress : UNABLE TO REPLACE " + (dir / "t.dat") + " WITH " + (dir / "t.new") + "\n");
  EXPECT_TRUE(run.Failed());
  EXPECT_EQ(test::ReadFile(dir / "t.dat"), (Bytes{'o'}));
}

TEST_F(FileLayer, CreateReplacementTakesTheOldFilesPermissions) {
  test::WriteFile(dir / "users.dat", "secret");
  ASSERT_EQ(::chmod((dir / "users.dat").c_str(), 0600), 0);
  const mode_t oldMask = ::umask(022);
  RecordFile f;
  ASSERT_EQ(CreateReplacement(files, f, dir / "users.new", 1536, dir / "users.dat"), kFileOk);
  ::umask(oldMask);
  f.Close();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "users.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileLayer, CreateReplacementRemovesAFileThatCannotTakeThePermissions) {
  test::WriteFile(dir / "users.dat", "secret");
  seam.Add(test::Fault(Call::Fchmod, EPERM));
  RecordFile f;
  EXPECT_EQ(CreateReplacement(files, f, dir / "users.new", 1536, dir / "users.dat"), EPERM);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(test::FileExists(dir / "users.new"));
}

// What one run noted of its targets and new files, and its fence, are its
// own: another run (the next one in the same process) starts with none.
TEST_F(FileLayer, EachRunKeepsItsOwnNotesOfItsReplacements) {
  test::WriteFile(dir / "t.dat", "old");
  Replacements next;
  RecordFile f;
  ASSERT_EQ(CreateReplacement(files, f, dir / "t.new", 1, dir / "t.dat"), kFileOk);
  f.Close();
  test::WriteFile(dir / "t.dat", "changed meanwhile");
  EXPECT_TRUE(files.NewFileWasMade(dir / "t.new"));
  EXPECT_FALSE(next.NewFileWasMade(dir / "t.new"));
  bool unchanged = false;
  ASSERT_EQ(CheckReplacedFile(next, dir / "t.dat", unchanged), kFileOk);
  EXPECT_TRUE(unchanged) << "a run that never made a new file for it noted nothing";
  ASSERT_EQ(CheckReplacedFile(files, dir / "t.dat", unchanged), kFileOk);
  EXPECT_FALSE(unchanged);

  files.Fence(true);
  RecordFile fenced;
  EXPECT_EQ(CreateReplacement(files, fenced, dir / "u.new", 1, dir / "t.dat"), kFileWriteFailed);
  RecordFile unfenced;
  EXPECT_EQ(CreateReplacement(next, unfenced, dir / "u.new", 1, dir / "t.dat"), kFileOk);
  unfenced.Close();
}

// Names are taken relative to the held directory their spelling begins with
// the longest way; a relative name in none goes through the working
// directory when that is held, an absolute one as it stands.
TEST(HeldDirectories, ANameGoesThroughTheLongestHeldSpellingOfItsDirectory) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.Path());
  test::MakeDir(dir / "data");
  test::MakeDir(dir / "data/sub");
  // The empty name stands for the working directory, so the change of directory has to come first.
  ASSERT_TRUE(HoldDirectory(""));
  ASSERT_TRUE(HoldDirectory("data/"));
  ASSERT_TRUE(HoldDirectory("data/sub/"));
  ASSERT_TRUE(HoldDirectoryAlias(dir / "", ""));
  EXPECT_FALSE(HoldDirectoryAlias(dir / "data/", "")) << "another directory is no spelling of the root";
  EXPECT_FALSE(HoldDirectory("missing/"));
  const int root = HeldDirectoryOf("korvel.dat")->fd;
  const int data = HeldDirectoryOf("data/x")->fd;
  const int sub = HeldDirectoryOf("data/sub/x")->fd;
  // Matching goes by whole path components: data/subx is a name in data/ although it begins with
  // data/sub. A held directory itself, with or without its final slash, becomes "." under its own
  // descriptor. The absolute path of data/users.dat goes through the root, because only the root
  // was given an absolute spelling.
  const struct {
    std::string path;
    int dir;
    std::string name;
  } cases[] = {{"korvel.dat", root, "korvel.dat"},        {"data/users.dat", data, "users.dat"},
               {"data/sub/a.scn", sub, "a.scn"},          {"data/subx", data, "subx"},
               {"data/sub", sub, "."},                    {"data/", data, "."},
               {dir / "data/users.dat", root, "data/users.dat"}, {"/elsewhere/x", AT_FDCWD, "/elsewhere/x"}};
  for (const auto& c : cases) {
    const Located at = Locate(c.path);
    EXPECT_EQ(at.dir, c.dir) << c.path;
    EXPECT_EQ(at.name, c.name) << c.path;
  }
  ReleaseDirectories();
  EXPECT_EQ(Locate("data/users.dat").dir, AT_FDCWD);
}

// The lookup tries the path's own spelling as a directory, then its prefixes
// up to each '/' from the longest down: nested held spellings, relative and
// absolute, the working directory for a relative name in no other, a path
// that is a held directory without its '/', and a name in none. A directory
// held as unreachable fails every name in it with the start's errno, even
// once a directory of that name appears.
TEST(HeldDirectories, TheLookupTakesTheLongestHeldPrefixOfAName) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.Path());
  for (const char* d : {"data", "data/sub", "data/sub/deep", "out", "out/x"}) test::MakeDir(dir / d);
  ASSERT_TRUE(HoldDirectory(""));
  ASSERT_TRUE(HoldDirectoryAlias(dir / "", ""));
  for (const char* d : {"data/", "data/sub/", "data/sub/deep/"}) ASSERT_TRUE(HoldDirectory(d)) << d;
  ASSERT_TRUE(HoldDirectory(dir / "out/x/"));
  HoldUnreachable("gone/", ENOENT);
  const auto fd = [](std::string_view held) { return HeldDirectoryOf(held)->fd; };
  const int root = fd("korvel.dat"), data = fd("data/"), sub = fd("data/sub/"), deep = fd("data/sub/deep/"),
            outX = fd(dir / "out/x/");
  ASSERT_EQ(fd(dir / "korvel.dat"), root) << "the root by its absolute spelling";
  const struct {
    std::string path;
    int dir;
    std::string name;
    int error;
  } cases[] = {
      {"korvel.dat", root, "korvel.dat", 0},
      {"data/sub/deep/a.jlr", deep, "a.jlr", 0},
      {"data/sub/deeper/a", sub, "deeper/a", 0},
      {"data/sub/deep", deep, ".", 0},
      {"data/sub/deep/", deep, ".", 0},
      {"data/subx", data, "subx", 0},
      {"data//x", data, "x", 0},
      {"msgs/general.jlr", root, "msgs/general.jlr", 0},
      {dir / "out/x/b.jlr", outX, "b.jlr", 0},
      {dir / "out/x", outX, ".", 0},
      {dir / "out/y", root, "out/y", 0},
      {dir.Path().substr(0, dir.Path().size() - 1), root, ".", 0},
      {"/elsewhere/x", AT_FDCWD, "/elsewhere/x", 0},
      {"gone/a.jlr", -1, "a.jlr", ENOENT},
  };
  for (const auto& c : cases) {
    const Located at = Locate(c.path);
    EXPECT_EQ(at.dir, c.dir) << c.path;
    EXPECT_EQ(at.name, c.name) << c.path;
    EXPECT_EQ(at.error, c.error) << c.path;
  }
  test::MakeDir(dir / "gone");
  test::WriteFile(dir / "gone/a.jlr", "x");
  errno = 0;
  EXPECT_LT(OpenName("gone/a.jlr", O_RDONLY, 0), 0) << "a directory that appeared later is not reached";
  EXPECT_EQ(errno, ENOENT);
  ReleaseDirectories();
  EXPECT_EQ(Locate("korvel.dat").dir, AT_FDCWD) << "with the working directory let go";
}

// With its directory held, every operation of the file layer on a name keeps
// working in that directory after it was renamed, and none reaches a new
// directory of the old name.
TEST(HeldDirectories, EveryOperationFollowsAHeldDirectoryThatWasRenamed) {
  test::TempDir dir;
  test::MakeDir(dir / "inst");
  const std::string old = dir / "inst/";
  test::WriteFile(old + "t.dat", "old");
  test::WriteFile(old + "real.dat", "real");
  ASSERT_EQ(::symlink("real.dat", (old + "link.dat").c_str()), 0);
  const bool haveXattr = ::setxattr((old + "t.dat").c_str(), "user.k", "v", 1, 0) == 0;
  ASSERT_TRUE(HoldDirectory(old));
  ASSERT_EQ(::rename((dir / "inst").c_str(), (dir / "moved").c_str()), 0);
  test::MakeDir(dir / "inst");  // a stranger's directory at the old name

  EXPECT_TRUE(IdentityOf(old + "t.dat").exists);
  EXPECT_TRUE(DataFileExists(old + "t.dat"));
  EXPECT_EQ(ResolveLinks(old + "link.dat"), old + "real.dat");
  RecordFile f;
  Replacements files;
  ASSERT_EQ(CreateReplacement(files, f, old + "t.new", 1, old + "t.dat"), kFileOk);
  std::size_t put = 0;
  ASSERT_EQ(f.WriteBytes("new", 3, put), kFileOk);
  ASSERT_EQ(f.Close(), kFileOk);
  ASSERT_EQ(f.SetModTime(0x21000000), kFileOk);
  EXPECT_EQ(MoveDataFile(files, old + "t.new", old + "t.dat"), kFileOk);
  EXPECT_TRUE(EraseDataFile(old + "real.dat"));
  ReleaseDirectories();

  EXPECT_EQ(test::ReadFile(dir / "moved/t.dat"), (Bytes{'n', 'e', 'w'}));
  EXPECT_FALSE(test::FileExists(dir / "moved/real.dat"));
  EXPECT_TRUE(test::Snapshot(dir / "inst").empty()) << "nothing at the old name";
  if (haveXattr) {
    char value[4] = {};
    EXPECT_EQ(::getxattr((dir / "moved/t.dat").c_str(), "user.k", value, sizeof value), 1);
  }
}

// A data file that is a link whose target cannot be read is never taken for
// the file itself: no new file is made beside the link, and a new file made
// before is not renamed over it. The link and its target stay as they were.
TEST_F(FileLayer, ALinkThatCannotBeFollowedIsNeverReplaced) {
  test::WriteFile(dir / "real.dat", "old");
  ASSERT_EQ(::symlink("real.dat", (dir / "t.dat").c_str()), 0);
  test::WriteFile(dir / "t.new", "new");
  seam.Add(test::Fault(Call::Readlink, EIO));
  seam.Add(test::Fault(Call::Readlinkat, EIO));
  RecordFile f;
  EXPECT_EQ(CreateReplacement(files, f, dir / "u.new", 1, dir / "t.dat"), MapErrno(EIO));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(test::FileExists(dir / "u.new"));
  {
    test::ConsoleCapture console;
    ConfigPrefix prefix;
    RunContext run{prefix};
    EXPECT_FALSE(ReplaceDataFile(run, dir / "t.new", dir / "t.dat"));
    EXPECT_TRUE(run.Failed());
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "t.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFile(dir / "real.dat"), (Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(test::FileExists(dir / "t.new"));
}

// A file read whole for its digest ahead of its keeping: only a regular file
// within the limit, never through a link, never waiting on a FIFO; and the
// digests the worker hands back, by job, are those of the bytes handed.
TEST(ReadAhead, ReadsOnlyARegularFileWithinTheLimitAndHashesWhatItIsHanded) {
  test::TempDir dir;
  const test::Bytes bytes = test::PatternRecord(3000, 5);
  test::WriteFile(dir / "file", bytes);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::size_t limit;
    bool read;
  } cases[] = {{"file", 3000, true}, {"file", 2999, false}, {"link", 1 << 20, false},
               {"fifo", 1 << 20, false}, {"missing", 1 << 20, false}};
  for (const auto& c : cases) {
    NodeFacts facts;
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadSteadyFile(dir / c.name, c.limit, facts, got), c.read) << c.name << " " << c.limit;
    EXPECT_EQ(got, c.read ? bytes : test::Bytes{}) << c.name;
  }
  std::string want;
  ASSERT_EQ(HashOfFile(dir / "file", want), kFileOk);
  DigestWorker worker;
  worker.Hand(1, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  worker.Hand(2, {});
  worker.Hand(3, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  worker.DropBelow(2);
  std::string hex;
  EXPECT_FALSE(worker.Take(1, hex));  // dropped
  EXPECT_TRUE(worker.Take(3, hex));
  EXPECT_EQ(hex, want);
  EXPECT_FALSE(worker.Take(3, hex));  // taken already
  EXPECT_TRUE(worker.Take(2, hex));
  EXPECT_EQ(hex, std::string("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"));
  EXPECT_FALSE(worker.Take(4, hex));  // never handed
  EXPECT_EQ(worker.Pending(), 0u);
}

}  // namespace
}  // namespace korvel
