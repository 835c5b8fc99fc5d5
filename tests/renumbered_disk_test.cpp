// A disk that comes back under another device number (a loop device attached
// in another order, a volume mounted again after a power cut): a resumed run
// and a restore recognise its files by the file system's own identifier, and
// still refuse another file system or a file that really changed. The seam
// renumbers the disk in the faulty updater (KORVEL_FAULT_RENUMBER); as root,
// a real ext4 volume is also mounted again from another loop device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/manifest.h"
#include "support/fault_support.h"
#include "support/installation.h"
#include "support/journal_format.h"
#include "support/strings.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournal = "data/korvel-upgrade.journal";
constexpr const char* kRevision = "1.10 A11";

// Every file under root with its bytes and modification time.
std::map<std::string, std::pair<test::Bytes, std::int64_t>> Files(const std::string& root) {
  std::map<std::string, std::pair<test::Bytes, std::int64_t>> files;
  for (const auto& [name, bytes] : test::Snapshot(root)) {
    struct stat st {};
    ::lstat((root + name).c_str(), &st);
    files[name] = {bytes, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

// The targets an interrupted stage's journal records as converted.
std::vector<std::string> DoneTargets(const std::string& journalPath) {
  const test::Bytes bytes = test::ReadFile(journalPath);
  const std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> targets;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    journal::Record r;
    if (journal::Decode(std::string_view(text).substr(at, end - at), r) && r.kind == journal::Record::Kind::Done) {
      targets.push_back(r.target);
    }
    at = end + 1;
  }
  return targets;
}

// A journal as the updater wrote it before identities held the file system's
// identifier: the bare device number in each.
void ToOlderForm(const std::string& journalPath) {
  const test::Bytes bytes = test::ReadFile(journalPath);
  std::string text(bytes.begin(), bytes.end());
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    for (std::size_t colon; (colon = line.find(':')) != std::string::npos;) {
      line.erase(colon, line.find(' ', colon) - colon);
    }
    out += line + (end < text.size() ? "\n" : "");
    at = end + 1;
  }
  test::WriteFile(journalPath, test::Bytes(out.begin(), out.end()));
}

// What is done to the disk between the interrupted or complete run and the
// one after it.
enum class Change { None, TimeOfAConvertedFile, SizeOfAConvertedFile };
void ChangeFile(const std::string& path, Change change) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  if (change == Change::TimeOfAConvertedFile) {
    const struct utimbuf times{st.st_atime, st.st_mtime - 10};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  } else if (change == Change::SizeOfAConvertedFile) {
    // One byte more, the time kept: only the size tells.
    test::Bytes bytes = test::ReadFile(path);
    bytes.push_back(0);
    test::WriteFile(path, bytes);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

struct Case {
  const char* name;
  const char* renumber;  // KORVEL_FAULT_RENUMBER for the run after; empty: as it was
  Change change;
  bool olderJournal;  // the journal rewritten in the older form (no file system identifier)
  bool goesOn;
};
const Case kCases[] = {
    {"the same file system under another device number", "1000", Change::None, false, true},
    {"another file system (device number and identifier changed)", "1000:7", Change::None, false, false},
    {"renumbered, and a converted file's time changed", "1000", Change::TimeOfAConvertedFile, false, false},
    {"renumbered, and a converted file's size changed", "1000", Change::SizeOfAConvertedFile, false, false},
    {"an older journal on the same device", "", Change::None, true, true},
    {"an older journal, renumbered: its device number must match", "1000", Change::None, true, false},
};

std::vector<std::string> RenumberEnv(const char* renumber) {
  if (renumber[0] == '\0') return {};
  return {std::string("KORVEL_FAULT_RENUMBER=") + renumber};
}

// A run killed at its third rename leaves a stage journal with converted
// files; the run after it, shown the disk renumbered, finishes the upgrade
// with the files of an uninterrupted run, or refuses the journal and changes
// nothing.
TEST(RenumberedDisk, AResumedRunRecognisesTheFilesByTheirFileSystem) {
  test::Installation inst;
  inst.Fresh();
  ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {}, inst.Root()).status, 0);
  const test::Files expected = inst.Masked();
  inst.Fresh();
  const std::string trace = test::CountOperations(inst, {});
  const std::vector<std::size_t> renames = test::Points(trace, "n");
  ASSERT_GE(renames.size(), 4u);
  const std::string kill = "KORVEL_FAULT=" + std::to_string(renames[2]) + ":kill";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    inst.Fresh();
    ASSERT_NE(test::RunProgram(test::FaultyBinary(), {}, inst.Root(), {kill}).status, 0);
    const std::string journalPath = inst.Root() + kJournal;
    ASSERT_TRUE(test::FileExists(journalPath)) << "the kill leaves a stage journal";
    const std::vector<std::string> done = DoneTargets(journalPath);
    ASSERT_FALSE(done.empty()) << "the journal records converted files";
    if (c.olderJournal) ToOlderForm(journalPath);
    ASSERT_NO_FATAL_FAILURE(ChangeFile(fs::path(inst.Root()) / done.front(), c.change));
    const auto before = Files(inst.Root());
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {}, inst.Root(), RenumberEnv(c.renumber));
    if (c.goesOn) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(test::Describe(expected, inst.Masked()), "");
    } else {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.out.find("DOES NOT MATCH THE FILES"), std::string::npos) << r.out;
      EXPECT_TRUE(Files(inst.Root()) == before) << "a refused journal changes nothing";
    }
  }
}

// A complete run with --backup DIR, then --restore DIR shown the disk
// renumbered: it gives back the installation as it was, or refuses a file
// that is not the one the run put in place and changes nothing.
TEST(RenumberedDisk, ARestoreRecognisesTheFilesByTheirFileSystem) {
  test::Installation inst;
  for (const Case& c : kCases) {
    if (c.olderJournal) continue;
    SCOPED_TRACE(c.name);
    inst.Fresh();
    const auto original = Files(inst.Root());
    const std::string dir = inst.Beside("bk");
    fs::remove_all(dir);
    const test::ProgramResult up = test::RunProgram(test::UpgradeBinary(), {"--backup", dir}, inst.Root());
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_NO_FATAL_FAILURE(ChangeFile(inst.Root() + "data/users.dat", c.change));
    const auto before = Files(inst.Root());
    const test::ProgramResult back =
        test::RunProgram(test::FaultyBinary(), {"--restore", dir}, inst.Root(), RenumberEnv(c.renumber));
    if (c.goesOn) {
      EXPECT_EQ(back.status, 0) << back.out << back.err;
      EXPECT_TRUE(Files(inst.Root()) == original) << "the restore gives back every file, bytes and time";
    } else {
      EXPECT_NE(back.status, 0) << back.out << back.err;
      EXPECT_NE(back.out.find("CHANGED AFTER THE UPGRADE PUT IT IN PLACE"), std::string::npos) << back.out;
      EXPECT_TRUE(Files(inst.Root()) == before) << "a refused restore changes nothing";
    }
  }
}

// Identities in both forms: the journal's and the manifest's readers take
// the older bare device number and the "device:fileSystem" form, each only
// as written, and write each back as they read it.
TEST(RenumberedDisk, IdentitiesOfBothFormsReadBackAsWritten) {
  struct Text {
    const char* text;
    bool ok;
    std::uint64_t fileSystem;
    bool olderForm;
  };
  const Text kTexts[] = {
      {"2049:12364974522216395040 77 10 1700000000123456789", true, 12364974522216395040ull, false},
      {"2049:0 77 10 5", true, 0, false},
      {"2049 77 10 5", true, 0, true},
      {"0 0 -1 0", true, 0, false},
      {"2049: 77 10 5", false, 0, false},
      {":5 77 10 5", false, 0, false},
      {"2049:05 77 10 5", false, 0, false},
      {"2049:5:6 77 10 5", false, 0, false},
      {"2049:18446744073709551616 77 10 5", false, 0, false},
      {"2049:5 77 -1 5", false, 0, false},
  };
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.text);
    FileIdentity id;
    ASSERT_EQ(journal::ParseIdentity(t.text, id), t.ok);
    if (!t.ok) continue;
    EXPECT_EQ(id.fileSystem, t.fileSystem);
    EXPECT_EQ(id.olderForm, t.olderForm);
    EXPECT_EQ(journal::IdentityText(id), t.text);
    if (!id.exists) continue;
    // The same identity in a manifest, as its kept file and as placed there.
    Manifest m;
    m.root = "/bbs";
    m.dataPath = "data/";
    m.fromRevision = kRevision;
    ManifestEntry e;
    e.path = "/bbs/data/users.dat";
    e.original = id;
    e.mode = 0640;
    e.sha512 = std::string(128, 'a');
    e.kept = KeptName(1);
    e.placed = {id};
    m.entries.push_back(e);
    const std::string text = EncodeManifest(m);
    EXPECT_NE(text.find(std::string(" ") + t.text + " "), std::string::npos) << text;
    Manifest read;
    std::string problem;
    ASSERT_TRUE(DecodeManifest(text, read, problem)) << problem;
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].original.fileSystem, t.fileSystem);
    EXPECT_EQ(read.entries[0].placed.at(0).olderForm, t.olderForm);
    EXPECT_EQ(EncodeManifest(read), text);
  }
}

// The matching rule itself, on identities that differ in one thing at a time.
TEST(RenumberedDisk, TheSameFileIsTheSameInodeOnTheSameFileSystemUnchanged) {
  const FileIdentity base{.exists = true, .device = 2049, .fileSystem = 99, .inode = 77, .size = 10, .mtimeNs = 5};
  struct Pair {
    const char* name;
    FileIdentity other;
    bool sameNode, sameFile;
  };
  auto with = [&base](auto change) {
    FileIdentity id = base;
    change(id);
    return id;
  };
  const Pair kPairs[] = {
      {"itself", base, true, true},
      {"renumbered", with([](FileIdentity& i) { i.device = 3000; }), true, true},
      {"another file system", with([](FileIdentity& i) { i.device = 3000; i.fileSystem = 98; }), false, false},
      {"renumbered, identifier unknown", with([](FileIdentity& i) { i.device = 3000; i.fileSystem = 0; }), false, false},
      {"same device, identifier unknown", with([](FileIdentity& i) { i.fileSystem = 0; }), true, true},
      {"another inode", with([](FileIdentity& i) { i.inode = 78; }), false, false},
      {"renumbered, another size", with([](FileIdentity& i) { i.device = 3000; i.size = 11; }), true, false},
      {"renumbered, another time", with([](FileIdentity& i) { i.device = 3000; i.mtimeNs = 6; }), true, false},
      {"no file", FileIdentity{}, false, false},
  };
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(SameNode(base, p.other), p.sameNode);
    EXPECT_EQ(SameNode(p.other, base), p.sameNode);
    EXPECT_EQ(SameFile(base, p.other), p.sameFile);
    EXPECT_EQ(SameFile(p.other, base), p.sameFile);
  }
  // An identity recorded without its file system's identifier, on a file
  // system that has one: the device number decides.
  FileIdentity unknown = base;
  unknown.fileSystem = 0;
  EXPECT_FALSE(SameFile(unknown, with([](FileIdentity& i) { i.device = 3000; })));
  EXPECT_TRUE(SameFile(FileIdentity{}, FileIdentity{}));
}

// ---- a real ext4 volume, mounted again from another loop device ------------

// A loop device attached to a file, detached when it goes.
class Loop {
 public:
  explicit Loop(const std::string& image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return;
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (number < 0) return;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    fd_ = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (file >= 0 && fd_ >= 0 && ::ioctl(fd_, LOOP_SET_FD, file) == 0) {
      device_ = device;
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (file >= 0) ::close(file);
  }
  ~Loop() {
    if (!device_.empty()) ::ioctl(fd_, LOOP_CLR_FD, 0);
    if (fd_ >= 0) ::close(fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  [[nodiscard]] const std::string& Device() const { return device_; }

 private:
  int fd_ = -1;
  std::string device_;
};

// The volume at `mount`, from `image` on a loop device; unmounted as it goes.
struct Mounted {
  Loop loop;
  std::string at;
  bool ok = false;
  Mounted(const std::string& image, const std::string& mountAt) : loop(image), at(mountAt) {
    ok = !loop.Device().empty() && ::mount(loop.Device().c_str(), at.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~Mounted() {
    if (ok) ::umount2(at.c_str(), 0);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
};

// As root, with loop devices and ext4: an installation on an ext4 volume is
// interrupted midway, and a second one upgraded with --backup; the volume is
// unmounted and mounted again from another loop device (a dummy one taken
// first), so every file has another device number. The first run is resumed
// to the files of an uninterrupted run, and the second restored exactly.
TEST(RenumberedDisk, RealExt4VolumeMountedAgainFromAnotherLoopDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it attaches loop devices and mounts a volume";
  const std::string mkfs = "/usr/sbin/mkfs.ext4";
  if (::access(mkfs.c_str(), X_OK) != 0) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs; tools/install-deps)";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices (/dev/loop-control)";
  test::TempDir tmp;
  const std::string image = tmp / "volume.img", dummy = tmp / "dummy.img", mnt = tmp / "mnt";
  test::WriteFile(image, test::Bytes{});
  fs::resize_file(image, 32 << 20);
  test::WriteFile(dummy, test::Bytes(1 << 20, 0));
  const test::ProgramResult made = test::RunProgram(mkfs, {"-q", "-F", image}, tmp.Path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  test::MakeDir(mnt);

  // Where the run is killed, counted off the volume.
  test::Installation counting;
  counting.Fresh();
  const std::vector<std::size_t> renames = test::Points(test::CountOperations(counting, {}), "n");
  ASSERT_GE(renames.size(), 4u);

  const std::string resumed = mnt + "/resumed/", restored = mnt + "/restored/", dir = mnt + "/bk";
  dev_t deviceBefore = 0;
  std::map<std::string, std::pair<test::Bytes, std::int64_t>> original;
  {
    Mounted first(image, mnt);
    if (!first.ok) GTEST_SKIP() << "cannot attach a loop device or mount ext4 here: " << std::strerror(errno);
    ::chmod(mnt.c_str(), 0755);
    for (const std::string& root : {resumed, restored}) {
      ASSERT_TRUE(test::LaySample(root, tmp.Path(), kRevision, {"0", "7"}));
    }
    ASSERT_NE(test::RunProgram(test::FaultyBinary(), {}, resumed,
                               {"KORVEL_FAULT=" + std::to_string(renames[2]) + ":kill"})
                  .status,
              0);
    ASSERT_TRUE(test::FileExists(resumed + kJournal));
    original = Files(restored);
    const test::ProgramResult up = test::RunProgram(test::UpgradeBinary(), {"--backup", dir}, restored);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    struct stat st {};
    ASSERT_EQ(::stat(resumed.c_str(), &st), 0);
    deviceBefore = st.st_dev;
  }
  Loop taken(dummy);  // the volume's old loop device is no longer the free one
  Mounted again(image, mnt);
  ASSERT_TRUE(again.ok) << "the volume mounts again: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(resumed.c_str(), &st), 0);
  ASSERT_NE(st.st_dev, deviceBefore) << "the volume came back under another device number";

  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, resumed);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  test::Files got = test::Snapshot(resumed);
  test::Mask(got);
  // An uninterrupted run of the same installation at the same place (the
  // files hold its paths).
  fs::remove_all(resumed);
  ASSERT_TRUE(test::LaySample(resumed, tmp.Path(), kRevision, {"0", "7"}));
  ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {}, resumed).status, 0);
  test::Files expected = test::Snapshot(resumed);
  test::Mask(expected);
  EXPECT_EQ(test::Describe(expected, got), "");

  const test::ProgramResult back = test::RunProgram(test::UpgradeBinary(), {"--restore", dir}, restored);
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(Files(restored) == original) << "the restore gives back every file, bytes and time";
}

}  // namespace
}  // namespace korvel
