// A root run never acts as root on a name another account can change, and no
// run converts another installation's files. Run through the real executable
// on sample installations that root owns but for what each case hands to an
// account (a link at a data file, a directory, a base Path), with root-only
// victims outside that the account aims at: the run and --check refuse at the
// start with the same status, naming the first such name and its owner, and
// every victim keeps its bytes, mode and owner. Cases that the rule lets
// through go through, so the rule is not simply "refuse everything".
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/records/msg_base_record.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/ownership.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/sys.h"
#include "support/test_util.h"
#include "support/tree_snapshot.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr uid_t kAccount = 12345;  // the BBS account, with no account entry

using Tree = test::TreeSnapshot;
using test::Snap;

std::string Differences(const Tree& before, const Tree& after) { return test::TreeDifferences(before, after); }

// A root-owned sample installation at top/i/, and root-only victims in a
// directory beside it.
struct Install {
  test::TempDir top;
  test::TempDir outside;
  std::string root = top / "i/";
  std::string data = root + "data/";
  std::string msgs = root + "msgs/";
  std::string victims = outside.Path();

  explicit Install(const std::string& revision, const std::string& at = "i/") : root(top / at) {
    data = root + "data/";
    msgs = root + "msgs/";
    if (!test::LaySample(root, top.Path(), revision)) throw std::runtime_error("korvel-mksample failed");
    ::chmod(top.Path().c_str(), 0755);
    ::chmod(victims.c_str(), 0700);
    for (const char* name : {"victim", "victim.jlr", "victim.scn", "victim.dir"}) {
      test::WriteFile(victims + name, test::PatternRecord(2 * 121, static_cast<unsigned>(name[6])));
      ::chmod((victims + name).c_str(), 0600);
    }
  }

  // A symbolic link at `name` (below the top) made by `owner`.
  void Link(const std::string& name, const std::string& target, uid_t owner = kAccount) const {
    fs::remove(top / name);
    fs::create_symlink(target, top / name);
    ::lchown((top / name).c_str(), owner, owner);
  }
  void Give(const std::string& name, uid_t owner = kAccount) const { ::lchown((top / name).c_str(), owner, owner); }
  void Mode(const std::string& name, mode_t mode) const { ::chmod((top / name).c_str(), mode); }
  void Dir(const std::string& name, mode_t mode, uid_t owner = 0) const {
    test::MakeDir(top / name);
    ::chown((top / name).c_str(), owner, owner);
    ::chmod((top / name).c_str(), mode);
  }
  // Sets the Path of the first message base.
  void MsgBasePath(const std::string& path) const {
    namespace m = msg_base_record::old_layout;
    Bytes file = test::ReadFile(data + "mbases.dat");
    test::PutTextAt(file, m::kPath, path);
    test::WriteFile(data + "mbases.dat", file);
  }
};

struct Case {
  const char* name;
  const char* revision;
  std::function<void(const Install&)> plant;
  int status;               // of the run and of --check
  std::string named = {};   // the name the refusal gives, below the top ("" for none)
  std::string owner = {};   // the owner it says that name has
  std::string mode = {};    // the mode it says, for a name others can write
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  // The account replaces one file of each kind by a link to a root-only
  // file; the directories stay root's.
  const struct {
    const char* name;
    const char* revision;
    const char* file;
    const char* victim;
  } links[] = {
      {"LinkAtUsersDat", "1.12 A37", "i/data/users.dat", "victim"},
      {"LinkAtJlr", "1.10 A11", "i/msgs/general.jlr", "victim.jlr"},
      {"LinkAtScn", "1.12 A19", "i/msgs/general.scn", "victim.scn"},
      {"LinkAtFileBaseScn", "1.12 A19", "i/data/uploads.scn", "victim.scn"},
      {"LinkAtDfx", "1.10 A11", "i/data/uploads.dfx", "victim"},
      {"LinkAtDir", "1.10 A11", "i/data/uploads.dir", "victim.dir"},
      {"LinkAtThemeDat", "1.12 A3", "i/data/theme.dat", "victim"},
      {"LinkAtGroupsG", "1.10 A11", "i/data/groups_g.dat", "victim"},
      {"LinkAtGroupsF", "1.10 A11", "i/data/groups_f.dat", "victim"},
      {"LinkAtMbasesDat", "1.12 A37", "i/data/mbases.dat", "victim"},
      {"LinkAtFbasesDat", "1.10 A11", "i/data/fbases.dat", "victim"},
      {"LinkAtEventDat", "1.12 A37", "i/data/event.dat", "victim"},
      {"LinkAtServersDat", "1.12 A37", "i/data/servers.dat", "victim"},
      {"LinkAtUsersDatOfPasswordStage", "1.12 A39", "i/data/users.dat", "victim"},
      {"LinkAtJournal", "1.12 A37", "i/data/korvel-upgrade.journal", "victim"},
  };
  for (const auto& l : links) {
    const std::string file = l.file, victim = l.victim;
    c.push_back({l.name, l.revision, [=](const Install& in) { in.Link(file, in.victims + victim); }, 1, file,
                 "user 12345"});
  }
  // The account owns a directory, or only a file.
  c.push_back({"AccountsDataDirectory", "1.12 A37", [](const Install& in) {
                 in.Give("i/data");
                 in.Link("i/data/users.dat", in.victims + "victim");
               }, 1, "i/data", "user 12345"});
  c.push_back({"AccountsMsgsDirectory", "1.12 A19", [](const Install& in) {
                 in.Give("i/msgs");
                 in.Link("i/msgs/general.scn", in.victims + "victim.scn");
               }, 1, "i/msgs", "user 12345"});
  c.push_back({"AccountsUsersDat", "1.12 A37", [](const Install& in) { in.Give("i/data/users.dat"); }, 1,
               "i/data/users.dat", "user 12345"});
  c.push_back({"AccountsRootDirectory", "1.12 A37", [](const Install& in) { in.Give("i"); }, 1, "i",
               "user 12345"});
  // A link of root's that leads through the account's directory.
  c.push_back({"RootsLinkIntoAccountsDirectory", "1.12 A3", [](const Install& in) {
                 in.Dir("store", 0755, kAccount);
                 fs::rename(in.data + "theme.dat", in.top / "store/theme.dat");
                 in.Link("i/data/theme.dat", "../../store/theme.dat", 0);
               }, 1, "store", "user 12345"});
  // Base Paths: in mbases.dat of the account's, in the account's directory,
  // in a sticky directory anyone can write (existing or not).
  c.push_back({"AccountsMbasesDatNamesRootOnlyDirectory", "1.10 A11", [](const Install& in) {
                 in.MsgBasePath(in.victims);
                 in.Give("i/data/mbases.dat");
               }, 1, "i/data/mbases.dat", "user 12345"});
  c.push_back({"BasePathInAccountsDirectory", "1.12 A19", [](const Install& in) {
                 in.Dir("elsewhere", 0755, kAccount);
                 in.MsgBasePath(in.top / "elsewhere/");
               }, 1, "elsewhere", "user 12345"});
  c.push_back({"BasePathIsStickyDirectory", "1.10 A11", [](const Install& in) {
                 in.Dir("sticky", 01777);
                 fs::copy_file(in.msgs + "general.jlr", in.top / "sticky/general.jlr");
                 in.MsgBasePath(in.top / "sticky/");
               }, 1, "sticky", "root", "1777"});
  c.push_back({"BasePathMissingInStickyDirectory", "1.12 A19", [](const Install& in) {
                 in.Dir("sticky", 01777);
                 in.MsgBasePath(in.top / "sticky/not-yet/");
               }, 1, "sticky", "root", "1777"});
  // Directories and files of root's that others can write.
  c.push_back({"GroupWritableDataDirectory", "1.12 A37", [](const Install& in) { in.Mode("i/data", 0775); }, 1,
               "i/data", "root", "0775"});
  c.push_back({"StickyDataDirectory", "1.12 A37", [](const Install& in) { in.Mode("i/data", 01777); }, 1, "i/data",
               "root", "1777"});
  c.push_back({"GroupWritableMsgsDirectory", "1.10 A11", [](const Install& in) { in.Mode("i/msgs", 0770); }, 1,
               "i/msgs", "root", "0770"});
  c.push_back({"GroupWritableUsersDat", "1.12 A39", [](const Install& in) { in.Mode("i/data/users.dat", 0664); }, 1,
               "i/data/users.dat", "root", "0664"});
  c.push_back({"WorldWritableEventDat", "1.12 A37", [](const Install& in) { in.Mode("i/data/event.dat", 0646); },
               1, "i/data/event.dat", "root", "0646"});
  c.push_back({"GroupWritableDirectoryAbove", "1.12 A37", [](const Install& in) {
                 ::chmod(in.top.Path().c_str(), 0775);
               }, 1, "", "root", "0775"});
  // What the rule lets through: a sticky directory above root's names, a
  // link of root's to root's file, and a name only a stage already done
  // would have used.
  c.push_back({"InstallationInStickyDirectory", "1.12 A37", [](const Install& in) {
                 ::chmod(in.top.Path().c_str(), 01777);
               }, 0});
  c.push_back({"RootsLinkToRootsFile", "1.12 A37", [](const Install& in) {
                 in.Dir("store", 0755);
                 fs::rename(in.data + "users.dat", in.top / "store/users.dat");
                 in.Link("i/data/users.dat", "../../store/users.dat", 0);
               }, 0});
  c.push_back({"LinkAtFileOfAStageDone", "1.12 A39", [](const Install& in) {
                 in.Link("i/data/theme.dat", in.victims + "victim");
               }, 0});
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RootNames : public ::testing::TestWithParam<Case> {};

TEST_P(RootNames, RefusesNamesAnotherAccountCanChange) {
  const Case& k = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a run that stays root walks its names";
  Install in(k.revision);
  k.plant(in);
  const Tree before = Snap(in.top.Path());
  const Tree victims = Snap(in.victims);

  const test::ProgramResult checked = test::RunProgram(test::UpgradeBinary(), {"--check"}, in.root);
  EXPECT_EQ(Differences(before, Snap(in.top.Path())), "") << "--check changed the installation";
  const test::ProgramResult ran = test::RunProgram(test::UpgradeBinary(), {}, in.root);
  const std::string both = "--- check:\n" + checked.out + checked.err + "--- run:\n" + ran.out + ran.err;

  EXPECT_EQ(ran.status, k.status) << both;
  EXPECT_EQ(checked.status, ran.status) << both;
  EXPECT_EQ(Differences(victims, Snap(in.victims)), "") << both;
  if (k.status == 1) {
    EXPECT_EQ(Differences(before, Snap(in.top.Path())), "") << "a refused run changed the installation\n" << both;
    std::string named = in.top / k.named;
    if (named.back() == '/') named.pop_back();
    for (const test::ProgramResult* r : {&checked, &ran}) {
      const std::string& out = r->out;
      const std::size_t line = out.find("Error: " + named + " belongs to " + k.owner);
      EXPECT_NE(line, std::string::npos) << "does not name " << named << " and its owner " << k.owner << "\n"
                                         << both;
      EXPECT_NE(out.find("Give the whole installation to one account, or run korvel-upgrade as that account"),
                std::string::npos)
          << both;
      if (!k.mode.empty()) {
        EXPECT_NE(out.find("(mode " + k.mode), std::string::npos) << both;
      }
    }
    EXPECT_NE(checked.out.find("A run would be refused at the start."), std::string::npos) << both;
  }
}

INSTANTIATE_TEST_SUITE_P(MixedOwnership, RootNames, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A copy of an installation (cp -a) whose korvel.dat was mended still names
// the original in what it did not mend: the Paths in mbases.dat, or DataPath.
// Neither the run nor --check in the copy goes near the original.
TEST(AnotherInstallation, ACopyThatNamesTheOriginalIsRefused) {
  struct Copy {
    const char* name;
    bool mendDataPath;
    bool mendBasePaths;
    int status;
    const char* says;
  };
  const Copy copies[] = {
      {"base Paths unmended", true, false, 1, "Error in MBASES.DAT: message base general (record 1) has its files in "},
      {"DataPath unmended", false, false, 1, "Error in KORVEL.DAT: the data directory "},
      {"all mended", true, true, 0, "Complete!"},
  };
  for (const Copy& k : copies) {
    Install original("1.10 A11");
    const std::string copy = original.top / "copy/";
    ASSERT_EQ(test::RunProgram("/bin/cp", {"-a", original.root, copy}, original.top.Path()).status, 0);
    Bytes config = test::ReadFile(copy + kConfigFileName);
    test::PutTextAt(config, kRootPathOffset, copy);
    if (k.mendDataPath) test::PutTextAt(config, kDataPathOffset, copy + "data/");
    test::WriteFile(copy + kConfigFileName, config);
    if (k.mendBasePaths) {
      namespace m = msg_base_record::old_layout;
      Bytes bases = test::ReadFile(copy + "data/mbases.dat");
      for (std::size_t r = 0; r + m::kSize <= bases.size(); r += m::kSize) {
        test::PutTextAt(bases, r + m::kPath, copy + "msgs/");
      }
      test::WriteFile(copy + "data/mbases.dat", bases);
    }
    const Tree before = Snap(original.root);
    const test::ProgramResult checked = test::RunProgram(test::UpgradeBinary(), {"--check"}, copy);
    const test::ProgramResult ran = test::RunProgram(test::UpgradeBinary(), {}, copy);
    const std::string both = std::string(k.name) + "\n--- check:\n" + checked.out + "--- run:\n" + ran.out;
    EXPECT_EQ(ran.status, k.status) << both;
    EXPECT_EQ(checked.status, ran.status) << both;
    EXPECT_EQ(Differences(before, Snap(original.root)), "") << "the original changed: " << both;
    if (k.status == 1) {
      for (const std::string& out : {checked.out, ran.out}) {
        EXPECT_NE(out.find(k.says), std::string::npos) << both;
        EXPECT_NE(out.find("inside another installation, " + original.root + " "), std::string::npos) << both;
      }
    } else {
      EXPECT_NE(ran.out.find(k.says), std::string::npos) << both;
    }
  }
}

// A look that fails (EIO) where the run must know who can change a name, or
// whether a korvel.dat above a base directory is another installation's, is a
// refusal, never a pass: the run and --check both end with status 1, and
// nothing changes.

TEST(NamesThatCannotBeLookedAt, AreRefusals) {
  const struct {
    const char* name;
    bool asRoot;
    bool lstat;
    const char* ending;
    const char* says;
  } cases[] = {
      {"a data file on the way", true, true, "data/users.dat", "cannot be looked at to see who can change it"},
      {"a directory on the way", true, true, "/data", "cannot be looked at to see who can change it"},
      {"a korvel.dat above the data directory", false, false, "data/korvel.dat",
       "cannot be looked at to see whether it belongs to another installation"},
  };
  std::string skipped;
  for (const auto& k : cases) {
    if (k.asRoot && ::geteuid() != 0) {
      skipped += std::string(skipped.empty() ? "" : ", ") + k.name;
      continue;
    }
    test::InstalledDir in;
    in.WriteConfig("1.12 A37");
    const test::TempDir& dir = in.dir;
    test::WriteFile(dir / "data/users.dat", test::PatternRecord(1536));
    const auto before = test::Snapshot(dir.Path());
    for (const char* argument : {"--check", ""}) {
      test::ConsoleCapture console;
      int status = -1;
      {
        test::SeamFaults seam({test::Fault(k.lstat ? test::Call::Lstat : test::Call::Stat, EIO).On(k.ending)});
        std::vector<std::string> args;
        if (*argument != 0) args.emplace_back(argument);
        status = RunUpgrade(args, DefaultChain(), DefaultPasswordMode());
      }
      EXPECT_EQ(status, 1) << k.name << " " << argument << "\n" << console.Text();
      EXPECT_NE(console.Text().find(k.says), std::string::npos) << k.name << "\n" << console.Text();
      EXPECT_EQ(test::Snapshot(dir.Path()), before) << k.name << " " << argument;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "needs root, only a run that stays root walks its names: " << skipped;
}

// The walks of one check look at each directory and link on the way once for
// all the names (the same directory reached by the same name, or through a
// link to it), and still refuse the first name another account can change
// after many that passed: what was found at a name is never taken for a
// directory not yet walked.
TEST(RootWalk, LooksAtEachDirectoryOnceForAllNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a run that stays root walks its names";
  test::TempDir dir;
  const std::string d = fs::path(dir.Path()).lexically_normal().parent_path().string();
  test::MakeDir(d + "/a/b");
  test::MakeDir(d + "/a/open");
  for (const char* f : {"/a/b/one", "/a/b/two", "/a/b/three", "/a/open/four"}) test::WriteFile(d + f, Bytes{1});
  ASSERT_EQ(::chmod((d + "/a/open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("b", (d + "/a/link").c_str()), 0);
  const struct {
    const char* name;
    std::vector<std::string> names;
    const char* refused;  // the directory the refusal names, or "" for none
  } cases[] = {
      {"all pass", {d + "/a/b/one", d + "/a/link/two", d + "/a/b/three"}, ""},
      {"the last lies in a directory others can write",
       {d + "/a/b/one", d + "/a/link/two", d + "/a/open/four"}, "/a/open belongs"},
  };
  for (const auto& k : cases) {
    std::map<std::string, ReachedDirectory> reached;
    std::optional<NameRefusal> refusal;
    // The lstat and readlink calls, by name.
    std::map<std::string, int> looks, links;
    {
      test::SeamFaults seam;
      refusal = RootNamesRefusal(Config(), k.names, reached);
      looks = seam.Names(test::Call::Lstat);
      links = seam.Names(test::Call::Readlink);
    }
    for (const auto& [name, count] : looks) EXPECT_EQ(count, 1) << k.name << ": " << name;
    for (const auto& [name, count] : links) EXPECT_EQ(count, 1) << k.name << ": " << name << " (link)";
    EXPECT_EQ(links.count(d + "/a/link"), 1u) << k.name;
    if (*k.refused == 0) {
      EXPECT_FALSE(refusal.has_value()) << k.name << ": " << (refusal ? refusal->line : "");
      ASSERT_EQ(reached.size(), 2u) << k.name;
      EXPECT_TRUE(reached[d + "/a/b/"].exists && reached[d + "/a/link/"].exists) << k.name;
      EXPECT_EQ(reached[d + "/a/b/"].inode, reached[d + "/a/link/"].inode) << k.name;
    } else {
      ASSERT_TRUE(refusal.has_value()) << k.name;
      EXPECT_NE(refusal->line.find(d + std::string(k.refused)), std::string::npos) << k.name << ": " << refusal->line;
    }
  }
}

}  // namespace
}  // namespace korvel
