// A real file system that fills up while the run works: the installation lies
// on a small tmpfs whose size leaves a little more room each time, from none
// at all to enough for the whole run, so the kernel's own ENOSPC meets the run
// wherever its files outgrow the room. Every run that fails says so (status
// 2, or 1 when refused before anything was converted; never "Complete!"), and
// once the disk is made larger the same command again gives the single-run
// result; with a backup, --restore then gives back the installation as it
// was. --check, asked first on the same full disk, names the missing space
// whenever the run then fails for it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_support.h"
#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Files;

// A tmpfs mounted over a directory while the object lives.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    test::MakeDir(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] const std::string& Error() const { return error_; }
  // Bytes in use, as the file system counts them (whole pages).
  [[nodiscard]] long long Used() const {
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) != 0) return -1;
    return static_cast<long long>(vfs.f_blocks - vfs.f_bfree) * static_cast<long long>(vfs.f_frsize);
  }
  // Makes the disk `bytes` large (never below what is in use).
  [[nodiscard]] bool Resize(long long bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The sample installation laid anew at `root` (ending in '/').
void LaySample(const std::string& root, const std::string& cwd) {
  std::error_code ec;
  fs::remove_all(root, ec);
  ASSERT_TRUE(test::LaySample(root, cwd, "1.10 A11", {"0", "7"}));
}

// The last line of the run log that ends an entry; empty when there is none.
std::string LastEnded(const std::string& root) {
  const test::Bytes bytes = test::FileExists(root + "data/korvel-upgrade.log")
                                ? test::ReadFile(root + "data/korvel-upgrade.log")
                                : test::Bytes{};
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t at = text.rfind("\nended ");
  return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

Files MaskedSnapshot(const std::string& root) {
  Files files = test::Snapshot(root);
  test::Mask(files);
  return files;
}

// With a backup on the same disk, the old files stay (as links) beside the
// new ones, and the backup's manifest grows with every file.
class FullDisk : public ::testing::TestWithParam<bool> {};

TEST_P(FullDisk, ARunThatFillsTheDiskLosesNothingAndTheNextRunCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const bool backup = GetParam();
  const test::TempDir tmp;
  SmallDisk disk(tmp / "disk");
  if (!disk.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << disk.Error();
  // The single-run result, on the same disk and at the same path (the
  // installation's own paths are among its bytes), with room to spare.
  const std::string root = tmp / "disk/inst/";
  const std::string kept = tmp / "disk/kept";
  const std::vector<std::string> args = backup ? std::vector<std::string>{"--backup", kept} : std::vector<std::string>{};
  std::vector<std::string> checkArgs = args;
  checkArgs.insert(checkArgs.begin(), "--check");
  std::error_code ec;
  ASSERT_NO_FATAL_FAILURE(LaySample(root, tmp.Path()));
  const test::ProgramResult large = test::RunProgram(test::UpgradeBinary(), args, root);
  ASSERT_EQ(large.status, 0) << large.out;
  const Files expected = MaskedSnapshot(root);
  constexpr long long kPage = 4096;
  constexpr int kMostSteps = 400;

  int failed = 0;
  bool completed = false;
  std::vector<std::string> broken;
  for (int step = 0; step < kMostSteps && !completed; ++step) {
    ASSERT_TRUE(disk.Resize(64LL << 20));
    fs::remove_all(kept, ec);
    ASSERT_NO_FATAL_FAILURE(LaySample(root, tmp.Path()));
    const Files original = test::Snapshot(root);
    const long long used = disk.Used();
    ASSERT_GT(used, 0);
    ASSERT_TRUE(disk.Resize(used + step * kPage)) << std::strerror(errno);
    const std::string where = "room for " + std::to_string(step) + " more pages: ";

    const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), checkArgs, root);
    const test::ProgramResult run = test::RunProgram(test::UpgradeBinary(), args, root);
    if (run.status == 0) {
      completed = true;
      const std::string diff = test::Describe(expected, MaskedSnapshot(root));
      if (!diff.empty()) broken.push_back(where + "the run succeeded with" + diff);
      if (run.out != large.out) broken.push_back(where + "the run said otherwise than on a large disk:\n" + run.out);
      // Pages are the file system's whole units: --check, counting in them,
      // lets the first size that suffices through. (The manifest's growth it
      // counts on the safe side.)
      if (!backup && check.out.find("not enough free disk space") != std::string::npos) {
        broken.push_back(where + "--check refused a disk the run fits on:\n" + check.out);
      }
      continue;
    }
    ++failed;
    // 1: refused before anything was converted (a backup's first manifest).
    const bool refused = run.status == 1 && run.out.find("nothing was converted") != std::string::npos;
    if (run.status != 2 && !refused) broken.push_back(where + "status " + std::to_string(run.status) + "\n" + run.out);
    if (run.out.find("Complete!") != std::string::npos || run.out.find(test::kUpToDate) != std::string::npos) {
      broken.push_back(where + "a failed run claims success:\n" + run.out);
    }
    // The run log's write never fails the run: one warning at most.
    const std::size_t logWarning = run.err.find("the run log was not written");
    if (logWarning != std::string::npos && run.err.find("the run log was not written", logWarning + 1) != std::string::npos) {
      broken.push_back(where + "more than one warning of the run log:\n" + run.err);
    }
    if (run.err.find("No space left on device") != std::string::npos &&
        check.out.find("not enough free disk space") == std::string::npos) {
      broken.push_back(where + "--check did not name the missing space:\n" + check.out + "--- the run:\n" + run.out + run.err);
    }
    // What stands on the disk is either an old file or a whole new one: the
    // next run on a larger disk completes from it.
    ASSERT_TRUE(disk.Resize(64LL << 20));
    const test::ProgramResult again = test::RunProgram(test::UpgradeBinary(), args, root);
    if (again.status != 0) {
      broken.push_back(where + "the run after the disk was made larger: status " + std::to_string(again.status) +
                       "\n--- full run:\n" + run.out + "--- next run:\n" + again.out + again.err);
      continue;
    }
    const std::string diff = test::Describe(expected, MaskedSnapshot(root));
    if (!diff.empty()) broken.push_back(where + "after the next run:" + diff + "\n--- full run:\n" + run.out);
    if (!LastEnded(root).ends_with("status 0: Complete!")) {
      broken.push_back(where + "the run log does not end with the next run's entry: " + LastEnded(root));
    }
    if (backup) {
      // The way back holds too: the installation as it was before the full run.
      const test::ProgramResult restore = test::RunProgram(test::UpgradeBinary(), {"--restore", kept}, root);
      const std::string back = test::Describe(original, test::Snapshot(root));
      if (restore.status != 0 || !back.empty()) {
        broken.push_back(where + "--restore: status " + std::to_string(restore.status) + back + "\n" + restore.out +
                         restore.err);
      }
    }
  }
  EXPECT_TRUE(completed) << "no room up to " << kMostSteps << " pages let the run complete";
  EXPECT_GT(failed, 0) << "no size was small enough to fail the run";
  test::ReportBroken(backup ? "full disk, with a backup" : "full disk", std::to_string(failed) + " sizes failed the run",
                     broken);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutBackup, FullDisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithABackup" : "WithoutABackup";
                         });

}  // namespace
}  // namespace korvel
