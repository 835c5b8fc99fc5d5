// --check answers for the run: on sample installations of every revision, with
// faults of every kind the tests can make (files missing, read-only or
// unreadable, directories that do not let files be created, a directory or a
// FIFO where the run writes a new file or reads an old one, trailing bytes,
// stamps of no revision, a missing base directory, a run killed, failed or
// interrupted by a signal at a file operation), the status of
// --check equals the status of the run on an identical installation. Both run
// under an unprivileged account, so that permissions count.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr int kNobody = 65534;
// The first lines of every run and every --check, whatever follows.
constexpr const char* kBanner = "\nKorvel BBS Data File Updater v1.12 A43\n";

const char* const kRevisions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"};

// Files and directories of a sample installation, relative to its root.
const char* const kInputs[] = {"korvel.dat",       "data/users.dat",  "data/mbases.dat",  "data/fbases.dat",
                               "data/theme.dat",   "data/groups_g.dat", "data/servers.dat", "data/event.dat",
                               "msgs/general.jlr", "msgs/general.scn", "data/uploads.dir", "data/uploads.scn",
                               "data/korvel-upgrade.journal"};
const char* const kNewNames[] = {"data/users.new",       "data/mbases.new",   "data/fbases.new",
                                 "data/servers.new",     "data/event.new",    "data/theme.new",
                                 "data/newgroups.temp",  "korvel.dat.new",    "msgs/general.jlr.new",
                                 "msgs/general.newscn",  "data/uploads.newscn", "data/uploads.dfx.new",
                                 "data/korvel-upgrade.journal"};
const char* const kDirectories[] = {".", "data", "msgs"};

struct Fault {
  std::string name;
  std::function<void(const std::string& root)> apply;
};

bool Exists(const std::string& path) { return test::FileExists(path); }

std::vector<Fault> Faults() {
  std::vector<Fault> faults;
  for (const char* f : kInputs) {
    const std::string file = f;
    faults.push_back({"remove " + file, [file](const std::string& r) { fs::remove(r + file); }});
    faults.push_back({"read-only " + file, [file](const std::string& r) {
                        if (Exists(r + file)) fs::permissions(r + file, fs::perms(0444));
                      }});
    faults.push_back({"unreadable " + file, [file](const std::string& r) {
                        if (Exists(r + file)) fs::permissions(r + file, fs::perms(0));
                      }});
    faults.push_back({"directory in place of " + file, [file](const std::string& r) {
                        if (!Exists(r + file)) return;
                        fs::remove(r + file);
                        fs::create_directory(r + file);
                      }});
    faults.push_back({"FIFO in place of " + file, [file](const std::string& r) {
                        if (!Exists(r + file)) return;
                        fs::remove(r + file);
                        ::mkfifo((r + file).c_str(), 0644);
                      }});
    faults.push_back({"trailing bytes in " + file, [file](const std::string& r) {
                        if (!Exists(r + file) || file == "korvel.dat") return;
                        test::Bytes b = test::ReadFile(r + file);
                        b.insert(b.end(), {1, 2, 3});
                        test::WriteFile(r + file, b);
                      }});
  }
  for (const char* f : kNewNames) {
    const std::string file = f;
    faults.push_back({"directory at " + file, [file](const std::string& r) {
                        fs::remove(r + file);
                        fs::create_directory(r + file);
                      }});
    faults.push_back({"FIFO at " + file, [file](const std::string& r) {
                        fs::remove(r + file);
                        ::mkfifo((r + file).c_str(), 0644);
                      }});
    faults.push_back({"read-only left-over " + file, [file](const std::string& r) {
                        fs::remove_all(r + file);
                        test::WriteFile(r + file, "left over");
                        fs::permissions(r + file, fs::perms(0444));
                      }});
  }
  for (const char* d : kDirectories) {
    const std::string dir = d;
    faults.push_back({"read-only directory " + dir, [dir](const std::string& r) {
                        if (Exists(r + dir)) fs::permissions(r + dir, fs::perms(0555));
                      }});
  }
  faults.push_back({"no msgs directory", [](const std::string& r) { fs::remove_all(r + "msgs"); }});
  faults.push_back({"a file in place of the msgs directory", [](const std::string& r) {
                      fs::remove_all(r + "msgs");
                      test::WriteFile(r + "msgs", "not a directory");
                    }});
  faults.push_back({"directory at data/uploads.dfx", [](const std::string& r) {
                      fs::remove(r + "data/uploads.dfx");
                      fs::create_directory(r + "data/uploads.dfx");
                    }});
  for (const char* stamp : {"1.13 A02", "1.12 a40", "\x7f\x01garbage"}) {
    const std::string text = stamp;
    faults.push_back({"stamp of no revision (" + std::to_string(text.size()) + " bytes)",
                      [text](const std::string& r) {
                        test::Bytes config = test::ReadFile(r + "korvel.dat");
                        config[0] = static_cast<Byte>(text.size());
                        std::copy(text.begin(), text.end(), config.begin() + 1);
                        test::WriteFile(r + "korvel.dat", config);
                      }});
  }
  return faults;
}

void GiveTo(const std::string& root, int uid) {
  ::lchown(root.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ::lchown(e.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  }
}

// KORVEL_CHECK_CASES=N tries N installations instead.
int Cases() {
  if (const char* n = std::getenv("KORVEL_CHECK_CASES")) return std::atoi(n);
#ifdef KORVEL_SANITIZED
  return 40;
#else
  return 160;
#endif
}

TEST(CheckAgreement, CheckStatusEqualsTheRunsOnFaultyInstallations) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run both as an unprivileged account";
  const std::vector<Fault> faults = Faults();
  int disagreements = 0;
  for (int n = 0; n < Cases(); ++n) {
    std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u + 17u);
    const char* revision = kRevisions[rng() % 6];
    const bool interrupt = rng() % 3 == 0;
    const char* const kInterruptions[] = {":kill", ":eio", ":sigint"};
    const std::string interruption = std::to_string(1 + rng() % 300) + kInterruptions[rng() % 3];
    std::vector<const Fault*> picked;
    const int count = static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) picked.push_back(&faults[rng() % faults.size()]);

    test::TempDir tmp;
    fs::permissions(tmp.Path(), fs::perms(0755));
    if (const std::string why = test::CannotRunAs(kNobody, tmp.Path()); !why.empty()) GTEST_SKIP() << why;
    // Two installations made alike: --check looks at the first, the run works
    // on the second.
    std::string roots[2] = {tmp / "a/", tmp / "b/"};
    test::ProgramResult checked, ran;
    std::string description = std::string("case ") + std::to_string(n) + ": " + revision;
    if (interrupt) description += ", interrupted at " + interruption;
    for (const Fault* f : picked) description += ", " + f->name;
    for (int i = 0; i < 2; ++i) {
      const std::string& root = roots[i];
      ASSERT_TRUE(test::LaySample(root, tmp.Path(), revision, {"0", std::to_string(n)}));
      GiveTo(root, kNobody);
      if (interrupt) {
        (void)test::RunProgram(test::FaultyBinary(), {}, root, {"KORVEL_FAULT=" + interruption}, kNobody);
      }
      for (const Fault* f : picked) {
        try {
          f->apply(root);
        } catch (const std::exception&) {
          // A fault whose place does not exist in this installation (its
          // directory was removed by an earlier fault) is left out.
        }
      }
      GiveTo(root, kNobody);
    }
    const auto before = test::Snapshot(roots[0]);
    checked = test::RunProgram(test::UpgradeBinary(), {"--check"}, roots[0], {}, kNobody);
    ran = test::RunProgram(test::UpgradeBinary(), {}, roots[1], {}, kNobody);
    // Equal statuses of two runs that never got going would prove nothing.
    for (const test::ProgramResult* r : {&checked, &ran}) {
      ASSERT_TRUE(r->started && r->status >= 0 && r->status <= 2) << description << ": status " << r->status << "\n"
                                                                  << r->out << r->err;
      ASSERT_EQ(r->out.rfind(kBanner, 0), 0u) << description << "\n" << r->out << r->err;
    }
    EXPECT_EQ(test::Snapshot(roots[0]), before) << description << ": --check changed a file";
    if (checked.status != ran.status) ++disagreements;
    EXPECT_EQ(checked.status, ran.status) << description << "\n--- check:\n"
                                          << checked.out << checked.err << "--- run:\n"
                                          << ran.out << ran.err;
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace korvel
