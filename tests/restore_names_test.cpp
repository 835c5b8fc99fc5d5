// --restore DIR as root, and as the BBS account, never crosses an account's
// boundary. A restore that stays root walks every name it acts on before it
// looks at a file and refuses one another account can change; it then works
// only in the directories it holds, so a base directory swapped for a link
// to a root-only directory while it works changes nothing outside. DIR
// below a directory a third account can rename entries in is refused for
// root and for the account. And --check --restore ends as the restore does
// where a rename could not be made (an immutable file or directory, a
// directory the account may not write in). Victims keep bytes, mode and
// owner. Run through the real executables; needs root.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/installation.h"
#include "support/test_util.h"
#include "support/tree_snapshot.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr uid_t kAccount = 12345;  // the BBS account
constexpr uid_t kThird = 23456;    // another account still

using Tree = test::TreeSnapshot;
using test::Snap;

std::string Differences(const Tree& before, const Tree& after) { return test::TreeDifferences(before, after); }

// Sets or clears the immutable flag (chattr +i); false when the file system
// has no such flag.
bool Immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A sample installation of 1.12 A19 at top/i/ (its message bases general and
// sysop in msgs/), upgraded with --backup top/keep/bk, as root or (`account`)
// given to the BBS account first. Beside it a root-only directory of victims
// that carry the names the restore acts on in msgs/.
struct Upgraded {
  test::TempDir top;
  test::TempDir outside;
  std::string root = top / "i/";
  std::string msgs = root + "msgs/";
  std::string keep = top / "keep";
  std::string dir = keep + "/bk";
  std::string victims = outside.Path();
  uid_t owner;

  // `first` is done before the installation is made (a disk mounted at root).
  explicit Upgraded(bool account = false, const std::function<void(const Upgraded&)>& first = {})
      : owner(account ? kAccount : 0) {
    if (first) first(*this);
    if (!test::LaySample(root, top.Path(), "1.12 A19")) throw std::runtime_error("korvel-mksample failed");
    ::chmod(top.Path().c_str(), 0755);
    test::MakeDir(keep);
    if (account) {
      ::lchown(keep.c_str(), kAccount, kAccount);
      ::lchown(root.c_str(), kAccount, kAccount);
      for (const auto& it : fs::recursive_directory_iterator(root)) ::lchown(it.path().c_str(), kAccount, kAccount);
    }
    ::chmod(victims.c_str(), 0700);
    for (const char* name : {"general.scn", "sysop.scn", "general.newscn", "sysop.newscn", "general.scn.restore"}) {
      test::WriteFile(victims + name, test::PatternRecord(64, static_cast<unsigned>(name[0] + name[6])));
      ::chmod((victims + name).c_str(), 0600);
    }
    const test::ProgramResult up = Run({"--backup", dir});
    if (up.status != 0) throw std::runtime_error("the upgrade with --backup failed: " + up.out + up.err);
  }
  test::ProgramResult Run(const std::vector<std::string>& args) const {
    return test::RunProgram(test::UpgradeBinary(), args, root);
  }
};

// A restore that stays root refuses at the start, with --check --restore
// saying the same, when a name it would act on is one another account can
// change; with the names root's alone it goes through.
TEST(RestoreNames, ARootRestoreRefusesNamesAnotherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a restore that stays root walks its names";
  struct Case {
    const char* name;
    std::function<void(const Upgraded&)> plant;
    int status;
    std::string named;  // below the top, as the refusal names it
    std::string owner;
  };
  const Case cases[] = {
      // The account is given msgs/ and puts a link to a root-only directory
      // in place of the base directory.
      {"BaseDirectorySwappedForALink",
       [](const Upgraded& u) {
         ::lchown(u.msgs.c_str(), kAccount, kAccount);
         fs::rename(u.root + "msgs", u.root + "msgs.old");
         fs::create_symlink(u.victims, u.root + "msgs");
         ::lchown((u.root + "msgs").c_str(), kAccount, kAccount);
       },
       1, "i/msgs", "user 12345"},
      {"AccountsBaseDirectory", [](const Upgraded& u) { ::lchown(u.msgs.c_str(), kAccount, kAccount); }, 1,
       "i/msgs", "user 12345"},
      {"GroupWritableBaseDirectory", [](const Upgraded& u) { ::chmod(u.msgs.c_str(), 0775); }, 1, "i/msgs",
       "root"},
      {"AccountsFileOfABase",
       [](const Upgraded& u) { ::lchown((u.msgs + "general.scn").c_str(), kAccount, kAccount); }, 1,
       "i/msgs/general.scn", "user 12345"},
      {"AccountsKeepDirectory", [](const Upgraded& u) { ::lchown(u.keep.c_str(), kAccount, kAccount); }, 1, "",
       ""},
      {"RootsAlone", [](const Upgraded&) {}, 0, "", ""},
  };
  for (const Case& k : cases) {
    Upgraded u;
    k.plant(u);
    const Tree before = Snap(u.top.Path());
    const Tree victims = Snap(u.victims);
    const test::ProgramResult checked = u.Run({"--check", "--restore", u.dir});
    EXPECT_EQ(Differences(before, Snap(u.top.Path())), "") << k.name << ": --check --restore changed a file";
    const test::ProgramResult restored = u.Run({"--restore", u.dir});
    const std::string both = std::string(k.name) + "\n--- check:\n" + checked.out + checked.err + "--- restore:\n" +
                             restored.out + restored.err;
    EXPECT_EQ(restored.status, k.status) << both;
    EXPECT_EQ(checked.status, restored.status) << both;
    EXPECT_EQ(Differences(victims, Snap(u.victims)), "") << both;
    if (k.status != 1) continue;
    EXPECT_EQ(Differences(before, Snap(u.top.Path())), "") << "a refused restore changed a file\n" << both;
    EXPECT_NE(restored.out.find("Nothing was changed."), std::string::npos) << both;
    if (k.named.empty()) continue;
    const std::string said = "Error: " + (u.top / k.named) + " belongs to " + k.owner;
    EXPECT_NE(checked.out.find(said), std::string::npos) << both;
    EXPECT_NE(restored.out.find(said), std::string::npos) << both;
  }
}

// The base directory swapped for a link to the victims' directory at each
// rename and removal of the restore (as an account that could would, the
// instant the restore gets there): the restore goes on in the directory it
// holds, to the end or to a failure midway, and never reaches a victim.
TEST(RestoreNames, ABaseDirectorySwappedWhileTheRestoreWorksChangesNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a restore that stays root";
  std::string trace;
  {
    Upgraded counted;
    const std::string count = counted.top / "count";
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {"--restore", counted.dir}, counted.root,
                                                   {"KORVEL_FAULT_COUNT=" + count});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(count);
    trace.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<std::size_t> points = test::Points(trace, "nu");
  ASSERT_GE(points.size(), 8u) << trace;
  std::vector<std::string> broken;
  for (const std::size_t point : points) {
    Upgraded u;
    const Tree victims = Snap(u.victims);
    const Bytes general = test::ReadFile(u.keep + "/bk/k1");
    fs::create_symlink(u.victims, u.top / "swap");
    const std::string at = std::to_string(point);
    const test::ProgramResult r =
        test::RunProgram(test::FaultyBinary(), {"--restore", u.dir}, u.root,
                         {"KORVEL_FAULT=" + at + ":move=" + u.root + "msgs>" + u.root + "msgs.away," + at +
                          ":move=" + (u.top / "swap") + ">" + u.root + "msgs"});
    const std::string where = "swapped at " + at + ": status " + std::to_string(r.status);
    if (r.status != 0 && r.status != 2) broken.push_back(where + "\n" + r.out + r.err);
    if (const std::string diff = Differences(victims, Snap(u.victims)); !diff.empty()) {
      broken.push_back(where + ", a victim changed:" + diff + "\n" + r.out + r.err);
    }
    if (!fs::is_symlink(u.root + "msgs")) broken.push_back(where + ": the link at msgs was replaced");
    // Finished, the restore put general.scn back in the directory it held.
    if (r.status == 0 && test::ReadFile(u.root + "msgs.away/general.scn") != general) {
      broken.push_back(where + ": general.scn is not back in the held directory\n" + r.out);
    }
  }
  test::ReportBroken("swap sweep", std::to_string(points.size()) + " points of " + std::to_string(trace.size()) +
                                       " operations", broken);
}

// DIR below a directory that a third account can rename entries in is
// refused, for a restore as root and as the BBS account alike, and so is a
// run's --backup DIR there; a sticky directory of root's is no such place.
TEST(RestoreNames, DirBelowADirectoryAThirdAccountCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes files of three accounts";
  struct Place {
    const char* name;
    uid_t owner;  // of the keep directory above DIR
    mode_t mode;
    int status;
  };
  const Place places[] = {
      {"world-writable, not sticky", 0, 0777, 1},
      {"group-writable, not sticky", 0, 0775, 1},
      {"the third account's", kThird, 0755, 1},
      {"sticky, root's", 0, 01777, 0},
  };
  // The restore as the account: root runs it and takes on korvel.dat's owner.
  for (const bool account : {false, true}) {
    for (const Place& p : places) {
      const std::string name = std::string(account ? "as the account, " : "as root, ") + p.name;
      Upgraded u(account);
      ::lchown(u.keep.c_str(), p.owner, p.owner);
      ::chmod(u.keep.c_str(), p.mode);
      const Tree before = Snap(u.root);
      const test::ProgramResult checked = u.Run({"--check", "--restore", u.dir});
      const test::ProgramResult restored = u.Run({"--restore", u.dir});
      const std::string both = name + "\n" + checked.out + checked.err + restored.out + restored.err;
      EXPECT_EQ(restored.status, p.status) << both;
      EXPECT_EQ(checked.status, restored.status) << both;
      if (p.status == 1) {
        EXPECT_EQ(Differences(before, Snap(u.root)), "") << both;
        EXPECT_NE(restored.out.find("LIES WHERE ANOTHER ACCOUNT CAN RENAME IT"), std::string::npos) << both;
        // Nor does a run keep into such a place.
        const std::string other = u.keep + "/bk2";
        const test::ProgramResult check = u.Run({"--check", "--backup", other});
        const test::ProgramResult run = u.Run({"--backup", other});
        EXPECT_EQ(check.status, 1) << name << "\n" << check.out;
        EXPECT_EQ(run.status, 1) << name << "\n" << run.out;
        EXPECT_FALSE(fs::exists(other)) << name;
      }
    }
  }
}

// Where a rename or removal of the restore could not be made, --check
// --restore ends as the restore does: both refuse before anything changes.
TEST(RestoreNames, CheckRestoreAgreesWhereARenameCannotBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: sets the immutable flag, gives files away";
  struct Case {
    const char* name;
    bool account;
    std::string (*target)(const Upgraded&);  // the file or directory made so
    bool immutable;                          // else mode 0555
    const char* says;
  };
  const Case cases[] = {
      {"an immutable file", false, [](const Upgraded& u) { return u.root + "data/users.dat"; }, true,
       "IS IMMUTABLE"},
      {"an immutable directory", false, [](const Upgraded& u) { return u.msgs; }, true, "CANNOT BE PUT BACK"},
      {"an immutable kept file", false, [](const Upgraded& u) { return u.dir + "/k1"; }, true, "IS IMMUTABLE"},
      {"a directory the account may not write in", true,
       [](const Upgraded& u) { return u.root + "data"; }, false, "CANNOT BE PUT BACK"},
  };
  std::string skipped;
  for (const Case& k : cases) {
    Upgraded u(k.account);
    const std::string target = k.target(u);
    if (k.immutable && !Immutable(target, true)) {
      skipped += std::string(skipped.empty() ? "" : ", ") + k.name;
      continue;
    }
    if (!k.immutable) ::chmod(target.c_str(), 0555);
    const Tree before = Snap(u.top.Path());
    const test::ProgramResult checked = u.Run({"--check", "--restore", u.dir});
    const test::ProgramResult restored = u.Run({"--restore", u.dir});
    if (k.immutable) (void)Immutable(target, false);
    const std::string both = std::string(k.name) + "\n--- check:\n" + checked.out + checked.err + "--- restore:\n" +
                             restored.out + restored.err;
    EXPECT_EQ(restored.status, 1) << both;
    EXPECT_EQ(checked.status, restored.status) << both;
    EXPECT_EQ(Differences(before, Snap(u.top.Path())), "") << both;
    EXPECT_NE(checked.out.find(k.says), std::string::npos) << both;
    EXPECT_NE(restored.out.find(k.says), std::string::npos) << both;
    // Once mended, the restore goes through.
    if (!k.immutable) ::chmod(target.c_str(), 0755);
    EXPECT_EQ(u.Run({"--restore", u.dir}).status, 0) << k.name;
  }
  if (!skipped.empty()) GTEST_SKIP() << "the file system has no immutable flag: " << skipped;
}

// The installation on a disk of its own, DIR on another (so the backup holds
// copies), and that disk then filled: the copies cannot go back. --check
// --restore and the restore both refuse before anything changes; with room
// made, the restore goes through.
TEST(RestoreNames, CheckRestoreAgreesWhereTheCopiesDoNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs for the installation";
  bool mounted = false;
  Upgraded u(false, [&mounted](const Upgraded& u) {
    test::MakeDir(u.root);
    mounted = ::mount("tmpfs", u.root.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
  });
  struct Unmount {
    std::string at;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{u.root, mounted};
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const Bytes manifest = test::ReadFile(u.dir + "/manifest");
  ASSERT_NE(std::string(manifest.begin(), manifest.end()).find(" copy "), std::string::npos) << "no copies kept";
  const std::string filler = u.root + "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fd);
  }
  const Tree before = Snap(u.root);
  const test::ProgramResult checked = u.Run({"--check", "--restore", u.dir});
  const test::ProgramResult restored = u.Run({"--restore", u.dir});
  const std::string both = "--- check:\n" + checked.out + checked.err + "--- restore:\n" + restored.out + restored.err;
  EXPECT_EQ(restored.status, 1) << both;
  EXPECT_EQ(checked.status, restored.status) << both;
  EXPECT_NE(restored.out.find("HAS NO ROOM FOR THE COPY"), std::string::npos) << both;
  EXPECT_EQ(Differences(before, Snap(u.root)), "") << both;
  fs::remove(filler);
  const test::ProgramResult again = u.Run({"--restore", u.dir});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

}  // namespace
}  // namespace korvel
