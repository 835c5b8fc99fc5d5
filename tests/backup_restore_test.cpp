// --backup DIR and --restore DIR: a run that keeps its old files, and the
// restore that puts the installation back exactly; the restore's refusals of
// tampered backups and of files that changed after the run; its interrupt and
// fault sweeps; the --check forms of both.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "driver/manifest.h"
#include "support/fault_support.h"
#include "support/installation.h"
#include "support/keep_files.h"
#include "support/shard.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAccount = 12345;  // an owner without an account entry

struct Node {
  char type = '?';
  test::Bytes bytes;     // a file's bytes, a link's target
  std::int64_t mtime = 0;  // of a file
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::map<std::string, std::string> xattrs;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Every name under root: its kind, bytes or link target, mode, owner,
// extended attributes and (for a file) its modification time; the run log,
// which a restore keeps as it stands and every run and restore adds to, is
// left out.
Tree State(const std::string& root) {
  Tree tree;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    const std::string path = it.path().string();
    if (test::IsRunLog(path)) continue;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    Node n;
    n.mode = st.st_mode & 07777;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      n.bytes = test::ReadFile(path);
      n.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      const std::string to = fs::read_symlink(it.path()).string();
      n.bytes.assign(to.begin(), to.end());
    } else if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    }
    char names[4096];
    const ssize_t len = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; len > 0 && at < len;) {
      const std::string name(names + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      char value[4096];
      const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
      if (v >= 0) n.xattrs[name] = std::string(value, static_cast<std::size_t>(v));
    }
    tree[fs::relative(it.path(), root).string()] = n;
  }
  return tree;
}

std::string Differences(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [name, n] : want) {
    const auto it = got.find(name);
    if (it == got.end()) {
      out += " missing:" + name;
    } else if (!(it->second == n)) {
      out += " differs:" + name + (it->second.bytes != n.bytes ? "(bytes)" : "") +
             (it->second.mode != n.mode ? "(mode)" : "") + (it->second.mtime != n.mtime ? "(time)" : "") +
             (it->second.uid != n.uid ? "(owner)" : "") + (it->second.gid != n.gid ? "(group)" : "") +
             (it->second.xattrs != n.xattrs ? "(xattrs)" : "");
    }
  }
  for (const auto& [name, n] : got) {
    if (!want.count(name)) out += " extra:" + name;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A sample installation under tmp/bbs/ with a data file that is a link, a
// private users.dat with an extended attribute; as root, owned by kAccount.
struct Sample : test::Sample {
  std::string keep = tmp / "keep";  // where backups go (writable by the installation's owner)
  bool owned = false;

  explicit Sample(const std::string& revision, bool giveAway = true) : test::Sample(revision) {
    test::MakeDir(root + "data/real");
    if (fs::exists(root + "data/theme.dat")) {
      fs::rename(root + "data/theme.dat", root + "data/real/theme.dat");
      fs::create_symlink("real/theme.dat", root + "data/theme.dat");
    }
    ::chmod((root + "data/users.dat").c_str(), 0640);
    const std::string value = "kept";
    ::setxattr((root + "data/users.dat").c_str(), "user.korvel", value.data(), value.size(), 0);
    test::MakeDir(keep);
    if (giveAway && ::geteuid() == 0) {
      owned = true;
      ::chmod(tmp.Path().c_str(), 0755);
      ::lchown(keep.c_str(), kAccount, kAccount);
      ::lchown(root.c_str(), kAccount, kAccount);
      for (const auto& it : fs::recursive_directory_iterator(root)) {
        ::lchown(it.path().c_str(), kAccount, kAccount);
      }
    }
  }
  [[nodiscard]] std::string Dir() const { return keep + "/bk"; }
};

const char* const kRevisions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"};

// From every revision (and PASSWORD mode on a current one): the run's output
// is that of a run without --backup but for one line, and the restore puts
// back every file, link and directory with its bytes, mode, owner, attributes
// and time; the files the run created are gone.
TEST(BackupRestore, RoundTripFromEveryRevision) {
  for (const char* revision : kRevisions) {
    SCOPED_TRACE(revision);
    const bool password = std::string(revision) == "1.12 A40";
    Sample plain(revision);
    Sample s(revision);
    const Tree before = State(s.root);
    std::vector<std::string> args = {"--backup", s.Dir()};
    if (password) args.insert(args.begin(), "PASSWORD");
    const test::ProgramResult up = s.Run(args);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const test::ProgramResult without = plain.Run(password ? std::vector<std::string>{"PASSWORD"}
                                                           : std::vector<std::string>{});
    std::vector<std::string> lines = Lines(up.out);
    const std::string note = "The old files are kept in " + fs::canonical(s.keep).string() +
                             "/bk; korvel-upgrade --restore " + fs::canonical(s.keep).string() + "/bk puts them back.";
    const auto at = std::find(lines.begin(), lines.end(), note);
    ASSERT_NE(at, lines.end()) << up.out;
    lines.erase(at);
    EXPECT_EQ(lines, Lines(without.out));
    EXPECT_NE(Differences(before, State(s.root)), "") << "the run changed nothing";
    struct stat st {};
    ASSERT_EQ(::lstat(s.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (s.owned) {
      EXPECT_EQ(st.st_uid, kAccount);
    }

    const test::ProgramResult check = s.Run({"--check", "--restore", s.Dir()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const test::ProgramResult back = s.Run({"--restore", s.Dir()});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(Differences(before, State(s.root)), "") << back.out;
    // Once more: nothing left to do.
    const test::ProgramResult again = s.Run({"--restore", s.Dir()});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("ALREADY DONE"), std::string::npos) << again.out;
    EXPECT_EQ(Differences(before, State(s.root)), "");
  }
}

// A run that failed midway: the restore brings back what it had changed, and
// the new files the failed stage left beside the old ones go.
TEST(BackupRestore, RestoresARunThatFailedMidway) {
  Sample s("1.10 A11");
  // A directory where stage 4 writes users.new stops that stage.
  test::MakeDir(s.root + "data/users.new");
  const Tree before = State(s.root);
  const test::ProgramResult up = s.Run({"--backup", s.Dir()});
  ASSERT_EQ(up.status, 2) << up.out;
  EXPECT_NE(up.out.find("The old files are kept in"), std::string::npos) << up.out;
  const test::ProgramResult back = s.Run({"--restore", s.Dir()});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(Differences(before, State(s.root)), "") << back.out;
}

// Round trips over damaged installations: whatever the run met (a data file
// that is a directory, files an older run left at the run's temporary names,
// a missing file, a stamp no revision has), the restore gives back every name
// with its bytes, mode, owner, attributes and time, and --check --restore
// says beforehand what the restore then does.
TEST(BackupRestore, RoundTripsOverDamagedInstallations) {
  struct Case {
    const char* name;
    const char* revision;
    std::vector<std::string> args;  // before --backup DIR
    std::function<void(const Sample&)> damage;
    int runStatus;
  };
  const auto stale = [](std::vector<std::string> names) {
    return [names](const Sample& s) {
      for (const std::string& n : names) test::WriteFile(s.root + n, std::string("left by an older run: ") + n);
    };
  };
  const Case cases[] = {
      {"mbases.dat a directory: stage 2 done, stage 3 fails", "1.12 A3", {},
       [](const Sample& s) {
         fs::remove(s.root + "data/mbases.dat");
         test::MakeDir(s.root + "data/mbases.dat");
       },
       2},
      {"stale new files of stage 1 and 2", "1.10 A11", {},
       stale({"data/newgroups.temp", "data/theme.new", "data/uploads.dfx.new", "msgs/general.jlr.new"}), 0},
      {"stale scan files", "1.12 A19", {}, stale({"msgs/general.newscn", "data/uploads.newscn"}), 0},
      {"stale new files of stage 4, which then fails", "1.12 A37", {},
       [stale](const Sample& s) {
         stale({"data/users.new", "data/event.new", "data/fbases.new", "data/mbases.new", "korvel.dat.new"})(s);
         // servers.new a directory: the stage writes users, file and message
         // bases first, then cannot make it.
         test::MakeDir(s.root + "data/servers.new");
       },
       2},
      {"stale new files of stage 4", "1.12 A37", {},
       stale({"data/users.new", "data/event.new", "data/fbases.new", "data/mbases.new", "data/servers.new"}), 0},
      {"a missing event.dat and theme.dat a directory", "1.12 A3", {},
       [](const Sample& s) {
         fs::remove(s.root + "data/event.dat");
         fs::remove(s.root + "data/real/theme.dat");
         test::MakeDir(s.root + "data/real/theme.dat");
       },
       2},
      {"PASSWORD mode with a stale users.new", "1.12 A40", {"PASSWORD"}, stale({"data/users.new"}), 0},
      {"the journal of an interrupted run without a backup", "1.10 A11", {},
       [](const Sample& s) {
         (void)test::RunProgram(test::FaultyBinary(), {}, s.root, {"KORVEL_FAULT=n4:kill"});
         ASSERT_TRUE(fs::exists(s.root + "data/korvel-upgrade.journal"));
       },
       0},
      {"a stamp no revision has", "1.12 A41", {}, stale({"data/users.new"}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s(std::string(c.revision) == "1.12 A41" ? "1.12 A39" : c.revision);
    if (std::string(c.revision) == "1.12 A41") {
      test::Bytes config = test::ReadFile(s.root + "korvel.dat");
      const std::string stamp = "1.12 A41";
      config[0] = static_cast<std::uint8_t>(stamp.size());
      std::copy(stamp.begin(), stamp.end(), config.begin() + 1);
      test::WriteFile(s.root + "korvel.dat", config);
    }
    c.damage(s);
    if (s.owned) {
      for (const auto& it : fs::recursive_directory_iterator(s.root)) ::lchown(it.path().c_str(), kAccount, kAccount);
    }
    const Tree before = State(s.root);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--backup", s.Dir()});
    const test::ProgramResult up = s.Run(args);
    EXPECT_EQ(up.status, c.runStatus) << up.out << up.err;
    if (std::string(c.revision) == "1.12 A41") {
      // A run that changes nothing makes no backup and says nothing of one.
      EXPECT_FALSE(fs::exists(s.Dir()));
      EXPECT_EQ(up.out.find("The old files are kept"), std::string::npos) << up.out;
      EXPECT_EQ(Differences(before, State(s.root)), "") << up.out;
      continue;
    }
    // The index names every kept file by its name in DIR, size, SHA-512 and
    // the path it came from.
    {
      const test::Bytes bytes = test::ReadFile(s.Dir() + "/manifest");
      Manifest m;
      std::string problem;
      ASSERT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
      const test::Bytes index = test::ReadFile(s.Dir() + "/index.txt");
      const std::string text(index.begin(), index.end());
      for (const ManifestEntry& e : m.entries) {
        if (e.created) continue;
        const std::string head = "\n" + e.kept + "\t" + std::to_string(e.original.size) + "\t";
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << e.kept << "\n" << text;
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(line.ends_with("\t" + e.sha512 + "\t" + e.path)) << line;
      }
    }
    const test::ProgramResult check = s.Run({"--check", "--restore", s.Dir()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const test::ProgramResult back = s.Run({"--restore", s.Dir()});
    EXPECT_EQ(back.status, 0) << up.out << back.out << back.err;
    EXPECT_EQ(Differences(before, State(s.root)), "") << up.out << up.err << back.out;
    if (c.runStatus == 0 && c.args.empty()) {
      // What came back is whole: a run on it converts each file once, as
      // the first one did.
      Sample plain(c.revision);
      c.damage(plain);
      const test::ProgramResult first = plain.Run({});
      const test::ProgramResult second = s.Run({});
      EXPECT_EQ(second.status, first.status) << second.out << second.err;
      for (const char* file : {"msgs/general.jlr", "msgs/local.jlr", "data/groups_g.dat", "data/theme.dat"}) {
        if (fs::exists(plain.root + file)) {
          EXPECT_EQ(test::ReadFile(s.root + file), test::ReadFile(plain.root + file)) << file;
        }
      }
    }
  }
}

// A run killed midway is resumed into the same DIR (with --backup DIR or
// without --backup, as its journal records DIR) and refuses another DIR.
TEST(BackupRestore, AResumedRunKeepsIntoTheSameDirectory) {
  std::string trace;
  {
    Sample counted("1.10 A11", false);
    const std::string count = counted.tmp / "count";
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {"--backup", counted.Dir()}, counted.root,
                                                   {"KORVEL_FAULT_COUNT=" + count});
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(count);
    trace.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(trace.size(), 100u);
  int resumed = 0, between = 0;
  for (std::size_t point = trace.size() / 3; point < trace.size() && (resumed < 2 || between < 1); point += 7) {
    Sample t("1.10 A11", false);
    const Tree start = State(t.root);
    const test::ProgramResult killed = test::RunProgram(test::FaultyBinary(), {"--backup", t.Dir()}, t.root,
                                                        {"KORVEL_FAULT=" + std::to_string(point) + ":kill"});
    ASSERT_NE(killed.status, 0);
    SCOPED_TRACE("killed at " + std::to_string(point));
    // Only a kill inside a stage leaves a journal that records DIR; after a
    // kill between two stages the run goes on with the same --backup DIR.
    if (!fs::exists(t.root + "data/korvel-upgrade.journal")) {
      if (between > 0 || !fs::exists(t.Dir())) continue;
      const test::ProgramResult again = t.Run({"--backup", t.Dir()});
      ASSERT_EQ(again.status, 0) << again.out << again.err;
      const test::ProgramResult back = t.Run({"--restore", t.Dir()});
      ASSERT_EQ(back.status, 0) << back.out << back.err;
      EXPECT_EQ(Differences(start, State(t.root)), "") << back.out;
      ++between;
      continue;
    }
    if (resumed >= 2) continue;
    if (resumed == 1) {
      // A manifest in the whole form, as every manifest was before the log,
      // is gone on with as well.
      const test::Bytes bytes = test::ReadFile(t.Dir() + "/manifest");
      Manifest m;
      std::string problem;
      ASSERT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
      test::WriteFile(t.Dir() + "/manifest", EncodeManifest(m));
    }
    const test::ProgramResult other = t.Run({"--backup", t.keep + "/other"});
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_FALSE(fs::exists(t.keep + "/other"));
    const test::ProgramResult again =
        resumed == 0 ? t.Run({"--backup", t.Dir()}) : t.Run(std::vector<std::string>{});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const test::ProgramResult back = t.Run({"--restore", t.Dir()});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(Differences(start, State(t.root)), "") << back.out;
    ++resumed;
  }
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(between, 1);
}

// A run again with the DIR of a finished one, after a file that run put in
// place changed: refused, naming that file, and nothing changes.
TEST(BackupRestore, ARunAgainAfterAFileChangedNamesThatFile) {
  Sample s("1.10 A11");
  ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
  std::ofstream(s.root + "data/users.dat", std::ios::app | std::ios::binary) << "new user";
  const Tree installation = State(s.root);
  const Tree keep = State(s.keep);
  const std::string users = fs::canonical(s.root + "data/users.dat").string();
  const test::ProgramResult again = s.Run({"--backup", s.Dir()});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("Error: the backup in " + s.Dir() + " no longer fits: " + users +
                           " changed since it was made; nothing was converted\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.err.find(users + ": not the file the earlier run left there"), std::string::npos) << again.err;
  EXPECT_EQ(Differences(installation, State(s.root)), "");
  EXPECT_EQ(Differences(keep, State(s.keep)), "");
}

// An old file that another process puts in place of a data file while the
// run goes, after the run's first looks at it and before its stage reads it:
// the run converts and keeps that file, the manifest's digest is of the bytes
// kept (the restore checks it), and the restore gives that file back.
TEST(BackupRestore, AFileSwappedInBeforeItsStageReadsItIsKeptWithItsOwnDigest) {
  Sample s("1.10 A11");
  const std::string target = s.root + "msgs/general.jlr";
  const std::string log = s.tmp / "log";
  ASSERT_EQ(test::RunProgram(test::FaultyBinary(), {"--backup", s.keep + "/counted"}, s.root,
                             {"KORVEL_FAULT_LOG=" + log})
                .status,
            0);
  // The stage's own open of the file: the last one before its new file's.
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  std::size_t read = 0, looks = 0;
  for (std::size_t i = 0; i < lines.size() && lines[i] != "o " + target + ".new"; ++i) {
    if (lines[i].ends_with(" " + target)) ++looks;
    if (lines[i] == "o " + target) read = i + 1;
  }
  ASSERT_NE(read, 0u);
  ASSERT_GT(looks, 2u);
  // Another run's sample, started over: the same operations in the same order.
  Sample t("1.10 A11");
  const std::string swapped = t.root + "msgs/general.jlr";
  test::Bytes other = test::ReadFile(swapped);
  ASSERT_GT(other.size(), 16u);
  other.resize(other.size() / 16 * 16 - 16);  // whole records, one fewer: other bytes, another size
  // Beside the installation's files, where the run's account may rename it.
  const std::string in2 = t.root + "other.jlr";
  test::WriteFile(in2, other);
  ::chmod(in2.c_str(), 0644);
  if (t.owned) ::lchown(in2.c_str(), kAccount, kAccount);
  const Tree before = State(t.root);
  const test::ProgramResult up =
      test::RunProgram(test::FaultyBinary(), {"--backup", t.Dir()}, t.root,
                       {"KORVEL_FAULT=" + std::to_string(read) + ":move=" + in2 + ">" + swapped});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const test::ProgramResult back = t.Run({"--restore", t.Dir()});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(test::ReadFile(swapped), other);
  // Everything else as it was before the run.
  Tree after = State(t.root);
  Tree expected = before;
  expected.erase("msgs/general.jlr");
  expected.erase("other.jlr");
  after.erase("msgs/general.jlr");
  EXPECT_EQ(Differences(expected, after), "");
}

// Tampered backups and files changed after the run: each refused, naming
// what is wrong, before anything changes in the installation or in DIR.
TEST(BackupRestore, RefusesTamperedBackupsAndChangedFilesBeforeChangingAnything) {
  struct Case {
    const char* name;
    void (*tamper)(const Sample& s, const std::string& dir);
    const char* says;
  };
  auto editManifest = [](const std::string& dir, auto edit) {
    const test::Bytes bytes = test::ReadFile(dir + "/manifest");
    Manifest m;
    std::string problem;
    ASSERT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
    edit(m);
    test::WriteFile(dir + "/manifest", EncodeManifest(m));
  };
  static decltype(editManifest)* edit = &editManifest;
  auto keptOf = [](const std::string& dir, const std::string& suffix) {
    const test::Bytes bytes = test::ReadFile(dir + "/manifest");
    Manifest m;
    std::string problem;
    EXPECT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem));
    for (const ManifestEntry& e : m.entries) {
      if (!e.created && e.path.ends_with(suffix)) return dir + "/" + e.kept;
    }
    return std::string();
  };
  static decltype(keptOf)* kept = &keptOf;
  const Case cases[] = {
      {"a flipped byte in the manifest",
       [](const Sample&, const std::string& dir) {
         test::Bytes b = test::ReadFile(dir + "/manifest");
         b[40] ^= 1;
         test::WriteFile(dir + "/manifest", b);
       },
       "CHECKSUM"},
      {"a manifest cut short",
       [](const Sample&, const std::string& dir) {
         test::Bytes b = test::ReadFile(dir + "/manifest");
         b.resize(b.size() / 2);
         test::WriteFile(dir + "/manifest", b);
       },
       "CANNOT BE USED"},
      {"a path outside the installation",
       [](const Sample& s, const std::string& dir) {
         test::WriteFile(s.tmp / "outside", std::string("precious"));
         (*edit)(dir, [&](Manifest& m) { m.entries[0].path = s.tmp / "outside"; });
       },
       "NO FILE OF THE INSTALLATION"},
      {"a created file outside the installation",
       [](const Sample& s, const std::string& dir) {
         test::WriteFile(s.tmp / "outside", std::string("precious"));
         (*edit)(dir, [&](Manifest& m) {
           ManifestEntry e;
           e.path = s.tmp / "outside";
           e.created = true;
           e.placed.push_back(IdentityOf(s.tmp / "outside"));
           m.entries.push_back(e);
         });
       },
       "NO FILE OF THE INSTALLATION"},
      {"another installation's backup",
       [](const Sample&, const std::string& dir) { (*edit)(dir, [](Manifest& m) { m.root = "/elsewhere"; }); },
       "NOT ONE OF THIS INSTALLATION"},
      {"a kept file that is a link",
       [](const Sample&, const std::string& dir) {
         const std::string k = (*kept)(dir, "users.dat");
         const std::string copy = dir + "/../copy";
         fs::copy_file(k, copy);
         fs::remove(k);
         fs::create_symlink(copy, k);
       },
       "CANNOT BE USED"},
      {"a kept file that is a FIFO",
       [](const Sample&, const std::string& dir) {
         const std::string k = (*kept)(dir, "users.dat");
         fs::remove(k);
         ::mkfifo(k.c_str(), 0600);
       },
       "CANNOT BE USED"},
      {"a kept file whose bytes changed",
       [](const Sample&, const std::string& dir) {
         const std::string k = (*kept)(dir, "users.dat");
         struct stat st {};
         ::stat(k.c_str(), &st);
         test::Bytes b = test::ReadFile(k);
         b[0] ^= 1;
         std::fstream f(k, std::ios::in | std::ios::out | std::ios::binary);
         f.write(reinterpret_cast<const char*>(b.data()), 1);
         f.close();
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, k.c_str(), times, 0);
       },
       "CANNOT BE USED"},
      {"a kept file that is another file with the same bytes",
       [](const Sample&, const std::string& dir) {
         const std::string k = (*kept)(dir, "users.dat");
         const test::Bytes b = test::ReadFile(k);
         fs::remove(k);
         test::WriteFile(k, b);
       },
       "CANNOT BE USED"},
      {"a kept file that is gone",
       [](const Sample&, const std::string& dir) { fs::remove((*kept)(dir, "users.dat")); }, "CANNOT BE USED"},
      {"users.dat written after the upgrade (the BBS ran again)",
       [](const Sample& s, const std::string&) {
         std::ofstream(s.root + "data/users.dat", std::ios::app | std::ios::binary) << "new user";
       },
       "data/users.dat CHANGED AFTER THE UPGRADE PUT IT IN PLACE (DID THE BBS RUN AGAIN?)"},
      {"korvel.dat written after the upgrade, named by its full path",
       [](const Sample& s, const std::string&) {
         std::ofstream(s.root + "korvel.dat", std::ios::app | std::ios::binary) << "more";
       },
       "/bbs/korvel.dat CHANGED AFTER THE UPGRADE PUT IT IN PLACE"},
      {"a new index written after the upgrade",
       [](const Sample& s, const std::string&) {
         std::ofstream(s.root + "data/uploads.dfx", std::ios::app | std::ios::binary) << "more";
       },
       "uploads.dfx CHANGED AFTER THE UPGRADE"},
      {"a replaced file that is gone",
       [](const Sample& s, const std::string&) { fs::remove(s.root + "data/event.dat"); }, "IS GONE"},
      {"DIR is a link to the backup",
       [](const Sample&, const std::string& dir) {
         fs::rename(dir, dir + ".real");
         fs::create_symlink(dir + ".real", dir);
       },
       "IS NOT A BACKUP DIRECTORY"},
      {"DIR that others may enter",
       [](const Sample&, const std::string& dir) { ::chmod(dir.c_str(), 0755); }, "IS NOT A BACKUP DIRECTORY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s("1.10 A11");
    const test::ProgramResult up = s.Run({"--backup", s.Dir()});
    ASSERT_EQ(up.status, 0) << up.out;
    c.tamper(s, s.Dir());
    const Tree installation = State(s.root);
    const Tree keep = State(s.keep);
    const test::ProgramResult check = s.Run({"--check", "--restore", s.Dir()});
    const test::ProgramResult back = s.Run({"--restore", s.Dir()});
    EXPECT_EQ(back.status, 1) << back.out << back.err;
    EXPECT_EQ(check.status, back.status) << check.out;
    EXPECT_NE(back.out.find(c.says), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("Nothing was changed."), std::string::npos) << back.out;
    EXPECT_EQ(Differences(installation, State(s.root)), "");
    EXPECT_EQ(Differences(keep, State(s.keep)), "");
  }
}

// A refusal that a restore meets at the start, as a run would, says that
// nothing was changed: a restore converts nothing.
TEST(BackupRestore, ARestoreRefusedAtTheStartSaysNothingWasChanged) {
  Sample s("1.12 A39");
  ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
  fs::rename(s.root + "data", s.root + "data.away");  // its disk is not mounted
  const Tree installation = State(s.root);
  for (const bool check : {true, false}) {
    const test::ProgramResult back =
        s.Run(check ? std::vector<std::string>{"--check", "--restore", s.Dir()}
                    : std::vector<std::string>{"--restore", s.Dir()});
    EXPECT_EQ(back.status, 1) << back.out;
    EXPECT_NE(back.out.find("does not exist (is its disk mounted?); nothing was changed\n"), std::string::npos)
        << back.out;
    EXPECT_EQ(back.out.find("converted"), std::string::npos) << back.out;
  }
  EXPECT_EQ(Differences(installation, State(s.root)), "");
}

// The log a run keeps its manifest in: cut anywhere (as an append the run did
// not finish leaves it), it reads as the records wholly before the cut; a
// changed byte anywhere but in the last line's end is refused.
TEST(BackupRestore, AManifestLogLeavesOutOnlyARecordItsRunDidNotFinish) {
  test::TempDir tmp;
  const std::string dir = tmp / "bk";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Manifest m;
  m.root = "/srv/bbs";
  m.dataPath = "data/";
  m.fromRevision = "1.10 A11";
  m.temporaries = {{"/srv/bbs/data/users.new", false}};
  FileIdentity id;
  id.exists = true;
  id.device = 2049;
  id.inode = 77;
  id.size = 1536;
  id.mtimeNs = 1700000000123456789LL;
  ManifestEntry created;
  created.path = "/srv/bbs/data/uploads.dfx";
  created.created = true;
  created.placed = {id};
  ManifestEntry kept;
  kept.path = "/srv/bbs/data/users.dat";
  kept.original = id;
  kept.mode = 0640;
  kept.uid = 12345;
  kept.gid = 12345;
  kept.sha512 = std::string(128, 'a');
  kept.xattrs = {{"user.korvel", "kept"}};
  kept.kept = "k1";
  kept.placed = {id};
  FileIdentity again = id;
  again.inode = 78;
  std::vector<std::size_t> ends;  // the log's size after its head and after each record
  auto size = [&] { return static_cast<std::size_t>(fs::file_size(dir + "/manifest")); };
  ManifestLog log;
  ASSERT_EQ(log.Start(dir, m), 0);
  ends.push_back(size());
  ASSERT_EQ(log.AddEntry(created), 0);
  ends.push_back(size());
  ASSERT_EQ(log.AddEntry(kept), 0);
  ends.push_back(size());
  ASSERT_EQ(log.AddPlaced(kept.path, again), 0);
  ends.push_back(size());
  const test::Bytes bytes = test::ReadFile(dir + "/manifest");
  const std::string text(bytes.begin(), bytes.end());

  Manifest whole = m;
  whole.entries = {created, kept};
  whole.entries[1].placed.push_back(again);
  Manifest read;
  std::string problem;
  ASSERT_TRUE(DecodeManifest(text, read, problem)) << problem;
  EXPECT_EQ(EncodeManifest(read), EncodeManifest(whole));
  // Resumed: written anew from what was read, it reads the same.
  ManifestLog resumed;
  ASSERT_EQ(resumed.Start(dir, read), 0);
  const test::Bytes anew = test::ReadFile(dir + "/manifest");
  Manifest reread;
  ASSERT_TRUE(DecodeManifest(std::string(anew.begin(), anew.end()), reread, problem)) << problem;
  EXPECT_EQ(EncodeManifest(reread), EncodeManifest(whole));

  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const bool ok = DecodeManifest(text.substr(0, cut), read, problem);
    ASSERT_EQ(ok, cut >= ends[0]) << problem;
    if (!ok) continue;
    std::size_t records = 0;
    while (records + 1 < ends.size() && ends[records + 1] <= cut) ++records;
    EXPECT_EQ(read.entries.size(), std::min<std::size_t>(records, 2));
    EXPECT_EQ(read.entries.size() == 2 ? read.entries[1].placed.size() : 0u, records == 3 ? 2u : records == 2 ? 1u : 0u);
  }
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    std::string changed = text;
    changed[at] ^= 1;
    EXPECT_FALSE(DecodeManifest(changed, read, problem)) << "a changed byte at " << at << " was taken";
  }
}

// --backup DIR needs a new directory, never one that exists or a link.
TEST(BackupRestore, BackupRefusesADirectoryThatExists) {
  Sample s("1.12 A39");
  const Tree before = State(s.root);
  test::MakeDir(s.Dir());
  fs::create_symlink(s.keep + "/elsewhere", s.keep + "/link");
  for (const std::string& dir : {s.Dir(), s.keep + "/link", s.tmp / "missing/bk"}) {
    SCOPED_TRACE(dir);
    const test::ProgramResult check = s.Run({"--check", "--backup", dir});
    const test::ProgramResult up = s.Run({"--backup", dir});
    EXPECT_EQ(up.status, 1) << up.out;
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(Differences(before, State(s.root)), "");
    EXPECT_FALSE(fs::exists(s.keep + "/elsewhere"));
    if (dir == s.tmp / "missing/bk") {
      // The run says what --check says.
      EXPECT_NE(check.out.find("cannot be made: its directory does not exist"), std::string::npos) << check.out;
      EXPECT_NE(up.out.find("cannot be made: its directory does not exist; nothing was converted"),
                std::string::npos)
          << up.out;
    }
  }
  const test::ProgramResult check = s.Run({"--check", "--backup", s.keep + "/new"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("need no space"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("as the disk space below counts"), std::string::npos) << check.out;
  EXPECT_FALSE(fs::exists(s.keep + "/new"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--backup"}, {"--restore"}, {"--backup", "--check"},
        {"--backup", "a", "--restore", "b"}, {"PASSWORD", "--restore", "a"}}) {
    EXPECT_EQ(s.Run(args).status, 1) << args[0];
  }
}

// A run that stays root (korvel.dat is root's) keeps nothing, and restores
// nothing, where another account could swap DIR for a link.
TEST(BackupRestore, ARootRunRefusesADirectoryOthersCanRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a run that stays root is refused so";
  Sample s("1.12 A39", false);
  const Tree before = State(s.root);
  ::chmod(s.keep.c_str(), 0777);
  const test::ProgramResult up = s.Run({"--backup", s.Dir()});
  EXPECT_EQ(up.status, 1) << up.out;
  EXPECT_EQ(s.Run({"--check", "--backup", s.Dir()}).status, 1);
  EXPECT_FALSE(fs::exists(s.Dir()));
  ::chmod(s.keep.c_str(), 0755);
  ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
  const Tree upgraded = State(s.root);
  ::chmod(s.keep.c_str(), 0777);
  const test::ProgramResult back = s.Run({"--restore", s.Dir()});
  EXPECT_EQ(back.status, 1) << back.out;
  EXPECT_EQ(Differences(upgraded, State(s.root)), "");
  ::chmod(s.keep.c_str(), 01777);  // sticky: others cannot rename DIR
  EXPECT_EQ(s.Run({"--restore", s.Dir()}).status, 0);
  EXPECT_EQ(Differences(before, State(s.root)), "");
}

// A DIR the restore will not take a backup from: the upper-case line is the
// same for every one, the cause says which condition failed.
TEST(BackupRestore, ARefusedBackupDirectorySaysWhy) {
  struct Case {
    const char* name;
    bool root;      // needs root (to give names away, or for a run that stays root)
    bool giveAway;  // the installation is kAccount's, so a root run takes on that account
    std::string (*dirOf)(const Sample& s);  // the DIR given, after changing what it needs
    const char* reason;
    const char* line = " IS NOT A BACKUP DIRECTORY OF THIS UPDATER\n";
  };
  constexpr const char* kRenamable = " LIES WHERE ANOTHER ACCOUNT CAN RENAME IT\n";
  const Case cases[] = {
      {"a link to the backup", false, true,
       [](const Sample& s) {
         fs::create_symlink(s.Dir(), s.keep + "/link");
         return s.keep + "/link";
       },
       "it is a symbolic link"},
      {"a regular file", false, true,
       [](const Sample& s) { return s.Dir() + "/manifest"; }, "it is not a directory"},
      {"nothing", false, true, [](const Sample& s) { return s.keep + "/missing"; }, "it does not exist"},
      {"a directory others may enter", false, true,
       [](const Sample& s) {
         ::chmod(s.Dir().c_str(), 0750);
         return s.Dir();
       },
       "others may enter it (its mode is 0750)"},
      {"another account's directory", true, true,
       [](const Sample& s) {
         ::lchown(s.Dir().c_str(), kAccount + 1, kAccount);
         return s.Dir();
       },
       "it is user 12346's, not this account's (user 12345)"},
      {"below a directory others may write in, for a run that stays root", true, false,
       [](const Sample& s) {
         ::chmod(s.keep.c_str(), 0777);
         return s.Dir();
       },
       "a directory above it is neither this account's nor root's, or others may write in it", kRenamable},
      {"below another account's directory, for a run that stays root", true, false,
       [](const Sample& s) {
         ::lchown(s.keep.c_str(), kAccount, kAccount);
         return s.Dir();
       },
       "a directory above it is neither this account's nor root's, or others may write in it", kRenamable},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) {
      ++skipped;
      continue;
    }
    Sample s("1.12 A39", c.giveAway);
    ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
    const std::string dir = c.dirOf(s);
    const Tree installation = State(s.root);
    for (const bool check : {true, false}) {
      const test::ProgramResult back =
          check ? s.Run({"--check", "--restore", dir}) : s.Run({"--restore", dir});
      EXPECT_EQ(back.status, 1) << back.out << back.err;
      EXPECT_NE(back.out.find(dir + c.line), std::string::npos) << back.out;
      EXPECT_NE(back.err.find("korvel-upgrade: " + dir + ": " + c.reason + "\n"), std::string::npos) << back.err;
    }
    EXPECT_EQ(Differences(installation, State(s.root)), "");
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " case(s) need root and were not run";
}

// Interrupted or failed at any file operation, the restore run again finishes
// it, and the installation is exactly as before the upgrade. Every operation
// that changes a name or flushes is tried with a kill, a failure and an interrupt
// (KORVEL_FAULT_SWEEP=full; otherwise an even sample of them).
TEST(BackupRestore, RestoreSurvivesAKillOrAFaultAtEveryPoint) {
  Sample model("1.10 A11", false);
  ASSERT_EQ(model.Run({"--backup", model.Dir()}).status, 0);
  const std::string count = model.tmp / "count";
  const test::ProgramResult counted = test::RunProgram(test::FaultyBinary(), {"--restore", model.Dir()}, model.root,
                                                       {"KORVEL_FAULT_COUNT=" + count});
  ASSERT_EQ(counted.status, 0) << counted.out;
  std::ifstream in(count);
  const std::string trace((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(trace.size(), 20u);
  std::vector<std::size_t> points = test::Points(trace, "nuyw");
  if (!test::EnvIs("KORVEL_FAULT_SWEEP", "full")) points = test::Spread(points, test::Sanitized() ? 6 : 24);
  const test::Shard shard;
  std::vector<std::string> broken;
  int tried = 0;
  std::size_t item = 0;
  for (const std::size_t point : points) {
    for (const char* kind : {"kill", "eio", "sigint"}) {
      if (!shard.Has(item++)) continue;
      Sample s("1.10 A11", false);
      const Tree before = State(s.root);
      ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
      const test::ProgramResult faulted =
          test::RunProgram(test::FaultyBinary(), {"--restore", s.Dir()}, s.root,
                           {"KORVEL_FAULT=" + std::to_string(point) + ":" + kind});
      const test::ProgramResult again = s.Run({"--restore", s.Dir()});
      ++tried;
      // An interrupt is said, and only where the restore then stopped.
      const bool stopped = faulted.out.find("the restore was interrupted") != std::string::npos;
      if (kind[0] == 's' && stopped != (faulted.status == 2)) {
        broken.push_back(std::string(kind) + " at " + std::to_string(point) + ": status " +
                         std::to_string(faulted.status) + " without its line\n" + faulted.out);
      }
      const std::string diff = Differences(before, State(s.root));
      if (again.status != 0 || !diff.empty()) {
        broken.push_back(std::string(kind) + " at " + std::to_string(point) + ": status " +
                         std::to_string(again.status) + diff + "\n" + faulted.out + again.out);
      }
    }
  }
  test::ReportBroken("restore sweep", std::to_string(tried) + " faults of " + std::to_string(trace.size()) +
                                          " operations", broken);
}

// The sweeps over the way back. Each fault kind is tried at the calls it
// applies to; a power cut (of either emulation, with the backup directory's
// tree cut as the installation is) at every flush and as the command ends.
constexpr const char* kEveryCall = "orwlcfsunatymhzkdxgevbijqp";
struct WayBackFault {
  const char* kind;
  const char* letters;
};
constexpr WayBackFault kWayBackFaults[] = {
    {"eio", kEveryCall}, {"enospc", "w"}, {"powercut", "y"}, {"powercut-names", "y"}};

bool IsCut(const char* kind) { return std::string(kind).starts_with("powercut"); }

// A counted run of the faulty updater: one letter and one line (the name it
// worked on) per call of the seam.
struct Counted {
  std::string trace;
  std::vector<std::string> names;

  // "`what` at N (the name call N worked on)", for a sweep's report; a point
  // past the last call is the command's end.
  std::string Where(const std::string& what, std::size_t point) const {
    const std::string name = point <= names.size() ? names[point - 1] : "the end";
    return what + " at " + std::to_string(point) + " (" + name + ")";
  }
};
Counted CountRun(const Sample& s, const std::vector<std::string>& args) {
  const std::string count = s.tmp / "count";
  const std::string log = s.tmp / "count.log";
  const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), args, s.root,
                                                 {"KORVEL_FAULT_COUNT=" + count, "KORVEL_FAULT_LOG=" + log});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Counted c;
  std::ifstream in(count);
  c.trace.assign(std::istreambuf_iterator<char>(in), {});
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    c.names.push_back(space == std::string::npos || space + 3 > line.size() ? "" : line.substr(space + 3));
  }
  return c;
}

// The points a sweep tries for `fault`. With `whole` (or
// KORVEL_FAULT_SWEEP=full) every call of its letters; otherwise every one of
// the backup's start (from its first look at the directory's name up to its
// first manifest), every one that works in the backup directory `keep` or is
// a call of the backup's own kinds (mkdir, link, listing, resolving a name),
// with the three calls before each (the looks at the new file and its target
// that decide what is kept), and an even spread of `others` among the rest: the conversions' own calls
// are swept without a backup elsewhere. A cut is also tried as the command
// ends. The sanitizer build tries an even spread of `others` alone.
std::vector<std::size_t> SweepPoints(const Counted& c, const WayBackFault& fault, const std::string& keep,
                                     std::size_t others, bool whole) {
  const std::vector<std::size_t> all = test::Points(c.trace, fault.letters);
  const bool full = test::EnvIs("KORVEL_FAULT_SWEEP", "full");
  const std::size_t start = c.trace.find('p') + 1;
  std::size_t end = start;
  while (start > 0 && end <= c.names.size() && c.names[end - 1].find(keep + "/manifest.new") == std::string::npos) ++end;
  // A call of the backup: of its own kinds, or in its directory; and the
  // calls just before one (the looks at the new file and its target).
  std::vector<bool> backup(c.trace.size() + 2, false);
  for (std::size_t point = c.trace.size(); point >= 1; --point) {
    const bool here = std::string("ijqp").find(c.trace[point - 1]) != std::string::npos ||
                      (point <= c.names.size() && c.names[point - 1].find(keep) != std::string::npos);
    for (std::size_t before = point; here && before + 4 > point && before >= 1; --before) backup[before] = true;
  }
  std::vector<std::size_t> chosen, rest;
  for (const std::size_t point : all) {
    const bool own = backup[point] || (start > 0 && point >= start && point <= end);
    (full || (!test::Sanitized() && (whole || own)) ? chosen : rest).push_back(point);
  }
  for (const std::size_t point : test::Spread(rest, others)) chosen.push_back(point);
  if (IsCut(fault.kind)) chosen.push_back(c.trace.size() + 1);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<std::string> FaultEnv(const Sample& s, const std::string& fault, const char* kind) {
  std::vector<std::string> env = {"KORVEL_FAULT=" + fault};
  if (IsCut(kind)) env.push_back("KORVEL_FAULT_TREES=" + s.keep);
  return env;
}

// A run with --backup hit by one fault or a power cut at any point: the same
// command run again finishes the upgrade (unless the faulted run had), and
// --restore DIR then gives back the installation exactly as it was.
TEST(BackupRestore, ARunWithABackupSurvivesAFaultOrAPowerCutAtEveryPoint) {
  Sample model("1.10 A11", false);
  const Counted counted = CountRun(model, {"--backup", model.Dir()});
  ASSERT_GT(counted.trace.size(), 100u);
  const std::size_t others = test::Sanitized() ? 6 : 24;
  const test::Shard shard;
  std::vector<std::string> broken;
  int tried = 0;
  std::size_t item = 0;
  for (const WayBackFault& fault : kWayBackFaults) {
    for (const std::size_t point : SweepPoints(counted, fault, "/keep/bk", others, false)) {
      if (!shard.Has(item++)) continue;
      ++tried;
      Sample s("1.10 A11", false);
      const Tree before = State(s.root);
      const std::string faultAt = std::to_string(point) + ":" + fault.kind;
      const std::string where = counted.Where(fault.kind, point);
      const test::ProgramResult faulted =
          test::RunProgram(test::FaultyBinary(), {"--backup", s.Dir()}, s.root, FaultEnv(s, faultAt, fault.kind));
      std::string out = "--- faulted run:\n" + faulted.out + faulted.err;
      const bool finished = faulted.status == 0 || point > counted.trace.size();
      if (!finished) {
        const test::ProgramResult again = s.Run({"--backup", s.Dir()});
        out += "--- run again:\n" + again.out + again.err;
        if (again.status != 0) {
          broken.push_back(where + ": the run again gave status " + std::to_string(again.status) + "\n" + out);
          continue;
        }
      }
      const test::ProgramResult back = s.Run({"--restore", s.Dir()});
      const std::string diff = Differences(before, State(s.root));
      if (back.status != 0 || !diff.empty()) {
        broken.push_back(where + ": the restore gave status " + std::to_string(back.status) + diff + "\n" + out +
                         "--- restore:\n" + back.out + back.err);
      }
    }
  }
  test::ReportBroken("backup run sweep", std::to_string(tried) + " points of " +
                                             std::to_string(counted.trace.size()) + " operations" + shard.Describe(),
                     broken);
}

// A run with --backup killed at any point and restored at once, without
// being run again: the restore removes what the killed run left (its new
// files beside the old ones, a half-written korvel.dat.new) and gives back
// the installation exactly as it was.
TEST(BackupRestore, ARunKilledAtAnyPointIsRestoredWithoutRunningItAgain) {
  Sample model("1.10 A11", false);
  const Counted counted = CountRun(model, {"--backup", model.Dir()});
  ASSERT_GT(counted.trace.size(), 100u);
  // Every rename (where a new file waits beside its old one) and a spread of the rest.
  std::vector<std::size_t> points = test::Points(counted.trace, "n");
  for (const std::size_t point : test::Spread(test::Points(counted.trace, "wy"), test::Sanitized() ? 6 : 24)) {
    points.push_back(point);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  const test::Shard shard;
  std::vector<std::string> broken;
  int tried = 0, leftBehind = 0;
  std::size_t item = 0;
  for (const std::size_t point : points) {
    if (!shard.Has(item++)) continue;
    ++tried;
    Sample s("1.10 A11", false);
    const Tree before = State(s.root);
    const std::string where = counted.Where("kill", point);
    const test::ProgramResult killed = test::RunProgram(test::FaultyBinary(), {"--backup", s.Dir()}, s.root,
                                                        {"KORVEL_FAULT=" + std::to_string(point) + ":kill"});
    if (Differences(before, State(s.root)).find(".new") != std::string::npos) ++leftBehind;
    const bool noManifest = !fs::exists(s.Dir() + "/manifest");  // killed before it kept anything
    const test::ProgramResult back = s.Run({"--restore", s.Dir()});
    const std::string diff = Differences(before, State(s.root));
    if ((back.status != 0 && !(noManifest && back.status == 1)) || !diff.empty()) {
      broken.push_back(where + ": the restore gave status " + std::to_string(back.status) + diff +
                       "\n--- killed run:\n" + killed.out + killed.err + "--- restore:\n" + back.out + back.err);
    }
  }
  test::ReportBroken("restore after a kill", std::to_string(tried) + " points, " + std::to_string(leftBehind) +
                                                 " with a new file left behind" + shard.Describe(),
                     broken);
}

// A backup directory left empty by a start that stopped, whose listing then
// fails: the run refuses with that reason (not as a directory that "already
// exists"), converts nothing, and goes on into it once it can be read.
TEST(BackupRestore, AnEmptyBackupDirectoryThatCannotBeListedIsSaidSo) {
  Sample model("1.10 A11", false);
  ASSERT_EQ(::mkdir(model.Dir().c_str(), 0700), 0);
  const Counted counted = CountRun(model, {"--backup", model.Dir()});
  int tried = 0;
  for (std::size_t point = 1; point <= counted.trace.size(); ++point) {
    if (counted.trace[point - 1] != 'q') continue;
    ++tried;
    Sample s("1.10 A11", false);
    ASSERT_EQ(::mkdir(s.Dir().c_str(), 0700), 0);
    const Tree before = State(s.root);
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {"--backup", s.Dir()}, s.root,
                                                   {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cannot be read to see whether it is empty"), std::string::npos) << r.out;
    EXPECT_EQ(Differences(before, State(s.root)), "") << "nothing was converted";
    EXPECT_EQ(s.Run({"--backup", s.Dir()}).status, 0) << "the run goes on into it once it can be read";
  }
  EXPECT_GT(tried, 0) << "the run lists the directory";
}

// EIO at each point of a restore of a 1.10 A11 sample that `chosen` picks:
// the restore never says `misleading`; where it refuses (at every point, with
// `alwaysRefused`) it ends with status 1 and changes nothing, and the same
// restore then goes through. The number of points tried.
int RestoreFaultsAt(const std::function<bool(const Counted&, std::size_t)>& chosen, const std::string& misleading,
                    bool alwaysRefused) {
  Sample model("1.10 A11", false);
  EXPECT_EQ(model.Run({"--backup", model.Dir()}).status, 0);
  const Counted counted = CountRun(model, {"--restore", model.Dir()});
  int tried = 0;
  for (std::size_t point = 1; point <= counted.names.size(); ++point) {
    if (!chosen(counted, point)) continue;
    ++tried;
    Sample s("1.10 A11", false);
    EXPECT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
    const Tree upgraded = State(s.root);
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {"--restore", s.Dir()}, s.root,
                                                   {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
    const std::string where = counted.Where("EIO", point);
    EXPECT_EQ(r.out.find(misleading), std::string::npos) << where << "\n" << r.out;
    if (alwaysRefused) {
      EXPECT_NE(r.status, 0) << where;
    }
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << where << "\n" << r.out << r.err;
      EXPECT_EQ(Differences(upgraded, State(s.root)), "") << where << ": a refused restore changes nothing";
      EXPECT_EQ(s.Run({"--restore", s.Dir()}).status, 0) << where << ": the restore goes through once it can";
    }
  }
  return tried;
}

// A restore whose working directory cannot be named (getcwd fails) refuses
// with that reason, changing nothing, and does not take the backup for
// another installation's.
TEST(BackupRestore, ARestoreThatCannotNameItsWorkingDirectorySaysSo) {
  const int tried = RestoreFaultsAt(
      [](const Counted& c, std::size_t point) { return c.names[point - 1] == "(working directory)"; },
      "NOT ONE OF THIS INSTALLATION", true);
  EXPECT_GT(tried, 0) << "the restore names its working directory";
}

// A name a restore cannot look up while it checks the manifest against the
// installation (EIO at each lstat and readlink before its first change)
// refuses with that reason, changing nothing, and is never taken for a name
// that is no file of the installation.
TEST(BackupRestore, ARestoreThatCannotLookUpANameSaysSo) {
  const int tried = RestoreFaultsAt(
      [](const Counted& c, std::size_t point) {
        const char op = c.trace[point - 1];
        return point <= c.trace.find_first_of("nuw") && (op == 'k' || op == 'd');
      },
      "NO FILE OF THE INSTALLATION", false);
  EXPECT_GT(tried, 0) << "the restore looks up the installation's names";
}

// A run of `revision` killed before its operation `killAt`, and the run after
// it counted: the take-up tests put their faults in that run, up to its first
// change (firstChange calls precede it).
struct KilledRun {
  std::string kill;  // the fault that kills the first run
  Counted next;
  std::size_t firstChange = std::string::npos;
};
KilledRun CountAfterKill(const std::string& revision, std::size_t killAt) {
  KilledRun k;
  k.kill = "KORVEL_FAULT=" + std::to_string(killAt) + ":kill";
  Sample counting(revision, false);
  (void)test::RunProgram(test::FaultyBinary(), {}, counting.root, {k.kill});
  k.next = CountRun(counting, {});
  k.firstChange = k.next.trace.find_first_of("nuw");
  return k;
}

// A run that takes up the journal of an interrupted stage and cannot look
// along a data file's link (EIO at each lstat and readlink of theme.dat, a
// link here, before the run's first change) stops with that reason: it never
// calls the journal one that does not match, and the next run finishes the
// upgrade.
TEST(BackupRestore, ATakeUpThatCannotLookAlongALinkSaysSo) {
  Sample model("1.12 A3", false);
  const Counted whole = CountRun(model, {});
  const std::size_t rename = whole.trace.find('n');
  ASSERT_NE(rename, std::string::npos);
  const KilledRun killed = CountAfterKill("1.12 A3", rename + 1);
  ASSERT_NE(killed.firstChange, std::string::npos);
  int tried = 0;
  for (std::size_t point = 1; point <= killed.firstChange; ++point) {
    const char op = killed.next.trace[point - 1];
    if ((op != 'k' && op != 'd') || killed.next.names[point - 1].find("theme.dat") == std::string::npos) continue;
    ++tried;
    Sample s("1.12 A3", false);
    (void)test::RunProgram(test::FaultyBinary(), {}, s.root, {killed.kill});
    const std::string where = killed.next.Where("EIO", point);
    const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {}, s.root,
                                                   {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
    EXPECT_EQ(r.out.find("DOES NOT MATCH"), std::string::npos) << where << "\n" << r.out;
    if (r.status != 0) {
      // Refused by the start's checks (status 1) or by the take-up (2); the
      // cause names the file either way.
      EXPECT_NE(r.err.find("theme.dat: Input/output error"), std::string::npos) << where << "\n" << r.err;
    }
    if (r.status == 2) {
      EXPECT_NE(r.out.find("UNABLE TO LOOK AT " + s.root + "data/theme.dat"), std::string::npos) << where << "\n" << r.out;
    }
    EXPECT_EQ(s.Run({}).status, 0) << where << ": the next run finishes the upgrade";
  }
  EXPECT_GT(tried, 0) << "the take-up looks along the link";
}

// A take-up that cannot read or replace a file the journal recorded, while it
// completes the interrupted run's replacements or checks them: the cause on
// standard error names that file, as the line on standard output does, not the
// journal. Interrupted at each of the run's first three renames, then EIO at
// every open and look of the next run from its read of the journal up to its
// first change.
TEST(BackupRestore, ATakeUpThatCannotReadARecordedFileNamesIt) {
  Sample model("1.12 A3", false);
  const Counted whole = CountRun(model, {});
  int tried = 0;
  std::size_t rename = 0;
  for (int renames = 0; renames < 3; ++renames, ++rename) {
    rename = whole.trace.find('n', rename);
    ASSERT_NE(rename, std::string::npos);
    const KilledRun killed = CountAfterKill("1.12 A3", rename + 1);
    ASSERT_NE(killed.firstChange, std::string::npos);
    // The take-up begins when it reads the journal; what comes before is the
    // start's.
    std::size_t journalAt = 0;
    while (journalAt < killed.firstChange &&
           (killed.next.trace[journalAt] != 'r' ||
            killed.next.names[journalAt].find("korvel-upgrade.journal") == std::string::npos)) {
      ++journalAt;
    }
    ASSERT_LT(journalAt, killed.firstChange) << "the take-up reads the journal";
    for (std::size_t point = journalAt + 1; point <= killed.firstChange; ++point) {
      if (std::string("ksdo").find(killed.next.trace[point - 1]) == std::string::npos) continue;
      Sample s("1.12 A3", false);
      (void)test::RunProgram(test::FaultyBinary(), {}, s.root, {killed.kill});
      const std::string where = killed.next.Where("EIO", point) + " after a kill at " + std::to_string(rename + 1);
      const test::ProgramResult r = test::RunProgram(test::FaultyBinary(), {}, s.root,
                                                     {"KORVEL_FAULT=" + std::to_string(point) + ":eio"});
      if (r.status != 2) continue;
      // "UNABLE TO READ X" or "UNABLE TO REPLACE X WITH Y": the cause names X.
      std::string named;
      for (const std::string unable : {"UNABLE TO READ ", "UNABLE TO REPLACE "}) {
        const std::size_t at = r.out.find(unable);
        if (at == std::string::npos) continue;
        const std::size_t from = at + unable.size();
        named = r.out.substr(from, r.out.find_first_of(" \n", from) - from);
      }
      if (named.empty()) continue;
      ++tried;
      EXPECT_NE(r.err.find(named + ": Input/output error"), std::string::npos) << where << "\n" << r.out << r.err;
      EXPECT_EQ(s.Run({}).status, 0) << where << ": the next run finishes the upgrade";
    }
  }
  EXPECT_GT(tried, 0) << "the take-up reads recorded files";
}

// A restore hit by one fault or a power cut at any point: a second restore
// finishes it, and the installation is exactly as before the upgrade.
TEST(BackupRestore, ARestoreSurvivesAFaultOrAPowerCutAtEveryPoint) {
  Sample model("1.10 A11", false);
  ASSERT_EQ(model.Run({"--backup", model.Dir()}).status, 0);
  const Counted counted = CountRun(model, {"--restore", model.Dir()});
  ASSERT_GT(counted.trace.size(), 20u);
  const std::size_t others = 6;  // in the sanitizer build; otherwise every point
  const test::Shard shard;
  std::vector<std::string> broken;
  int tried = 0;
  std::size_t item = 0;
  for (const WayBackFault& fault : kWayBackFaults) {
    for (const std::size_t point : SweepPoints(counted, fault, "/keep/bk", others, true)) {
      if (!shard.Has(item++)) continue;
      ++tried;
      Sample s("1.10 A11", false);
      const Tree before = State(s.root);
      ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
      const std::string faultAt = std::to_string(point) + ":" + fault.kind;
      const std::string where = counted.Where(fault.kind, point);
      const test::ProgramResult faulted =
          test::RunProgram(test::FaultyBinary(), {"--restore", s.Dir()}, s.root, FaultEnv(s, faultAt, fault.kind));
      const test::ProgramResult again = s.Run({"--restore", s.Dir()});
      const std::string diff = Differences(before, State(s.root));
      if (again.status != 0 || !diff.empty()) {
        broken.push_back(where + ": the second restore gave status " + std::to_string(again.status) + diff +
                         "\n--- faulted restore:\n" + faulted.out + faulted.err + "--- second restore:\n" +
                         again.out + again.err);
      }
    }
  }
  test::ReportBroken("restore fault and power cut sweep",
                     std::to_string(tried) + " points of " + std::to_string(counted.trace.size()) + " operations" +
                         shard.Describe(),
                     broken);
}

// A tmpfs over a sample's backup place, so that DIR lies on another file
// system; unmounted when it goes.
struct OtherFileSystem {
  std::string at;
  bool mounted = false;
  explicit OtherFileSystem(const std::string& where) : at(where) {
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
  }
  ~OtherFileSystem() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// --check --backup DIR ends with the status the run then ends with, also
// where DIR is a name the run itself makes or uses, lies on a bind mount of
// the installation's file system (the old files must be copied), or has too
// little room; a refused run changes nothing.
TEST(BackupRestore, CheckAgreesWithTheRunOnEveryBackupDirectory) {
  struct Case {
    const char* name;
    const char* revision;
    std::string dir;  // relative to the installation's root, or to the keep directory with "keep:"
    int mount;        // 0 none, 1 a bind mount of the keep directory, 2 a tmpfs too small for the copies
    int status;
  };
  const Case cases[] = {
      {"users.new", "1.12 A37", "data/users.new", 0, 1},
      {"the journal's name", "1.12 A37", "data/korvel-upgrade.journal", 0, 1},
      {"a scan file's new name", "1.12 A19", "msgs/general.newscn", 0, 1},
      {"an index the run creates", "1.10 A11", "data/uploads.dfx", 0, 1},
      {"korvel.dat.new", "1.12 A39", "korvel.dat.new", 0, 1},
      {"a bind mount of the same file system", "1.10 A11", "keep:bk", 1, 0},
      {"a disk too small for the copies", "1.10 A11", "keep:bk", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mount != 0 && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root to mount\n";
      continue;
    }
    Sample s(c.revision);
    const std::string other = s.tmp / "other";
    test::MakeDir(other);
    if (s.owned) ::lchown(other.c_str(), kAccount, kAccount);
    bool mounted = false;
    if (c.mount == 1) mounted = ::mount(other.c_str(), s.keep.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (c.mount == 2) mounted = ::mount("tmpfs", s.keep.c_str(), "tmpfs", 0, "size=8k,mode=0777") == 0;
    if (c.mount != 0 && !mounted) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot mount here: " << std::strerror(errno) << "\n";
      continue;
    }
    const std::string dir = c.dir.starts_with("keep:") ? s.keep + "/" + c.dir.substr(5) : s.root + c.dir;
    const Tree before = State(s.root);
    const test::ProgramResult check = s.Run({"--check", "--backup", dir});
    const test::ProgramResult run = s.Run({"--backup", dir});
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 1) {
      EXPECT_EQ(Differences(before, State(s.root)), "") << run.out;
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_NE(check.out.find("copied"), std::string::npos) << check.out;
      const test::ProgramResult back = s.Run({"--restore", dir});
      EXPECT_EQ(back.status, 0) << back.out << back.err;
      EXPECT_EQ(Differences(before, State(s.root)), "") << back.out;
    }
    if (mounted) ::umount2(s.keep.c_str(), MNT_DETACH);
  }
  // An unfinished backup that no longer fits: a run killed midway, then a
  // file it put in place changed.
  Sample s("1.10 A11");
  ASSERT_NE(test::RunProgram(test::FaultyBinary(), {"--backup", s.Dir()}, s.root, {"KORVEL_FAULT=n4:kill"}).status, 0);
  const test::Bytes bytes = test::ReadFile(s.Dir() + "/manifest");
  Manifest m;
  std::string problem;
  ASSERT_TRUE(DecodeManifest(std::string(bytes.begin(), bytes.end()), m, problem)) << problem;
  ASSERT_FALSE(m.entries.empty());
  test::WriteFile(m.entries.front().path, std::string("written after the run"));
  const Tree before = State(s.root);
  const test::ProgramResult check = s.Run({"--check", "--backup", s.Dir()});
  const test::ProgramResult run = s.Run({"--backup", s.Dir()});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.err.find(m.entries.front().path), std::string::npos) << run.err;
  EXPECT_EQ(Differences(before, State(s.root)), "") << run.out;
}

// A backup directory whose disk fills up midway (ENOSPC at each write into
// DIR of a copied backup): the run stops once, saying which file it could not
// keep, leaves none of the stage's new files beside the old ones, --check
// then agrees with the next run, which completes the upgrade, and --restore
// gives back the installation exactly.
TEST(BackupRestore, ABackupDiskThatFillsUpStopsTheRunOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs for the backup";
  Sample model("1.10 A11", false);
  const OtherFileSystem modelFs(model.keep);
  if (!modelFs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const Counted run = CountRun(model, {"--backup", model.Dir()});
  std::vector<std::size_t> points;
  for (const std::size_t point : test::Points(run.trace, "w")) {
    const std::string& name = run.names[point - 1];
    if (name.find("/keep/bk/k") != std::string::npos) points.push_back(point);
  }
  ASSERT_GT(points.size(), 10u);
  std::vector<std::string> broken;
  for (const std::size_t point : points) {
    Sample s("1.10 A11", false);
    const OtherFileSystem fs(s.keep);
    ASSERT_TRUE(fs.mounted);
    const Tree before = State(s.root);
    const std::string where = run.Where("enospc", point);
    const test::ProgramResult faulted = test::RunProgram(test::FaultyBinary(), {"--backup", s.Dir()}, s.root,
                                                         {"KORVEL_FAULT=" + std::to_string(point) + ":enospc"});
    std::string out = "--- faulted:\n" + faulted.out + faulted.err;
    std::size_t keeps = 0;
    for (std::size_t at = faulted.out.find("UNABLE TO KEEP "); at != std::string::npos;
         at = faulted.out.find("UNABLE TO KEEP ", at + 1)) {
      ++keeps;
    }
    if (faulted.status != 2 || keeps != 1 || faulted.out.find("UNABLE TO REPLACE") != std::string::npos) {
      broken.push_back(where + ": not one UNABLE TO KEEP line and status 2\n" + out);
      continue;
    }
    std::string left;
    for (const auto& it : fs::recursive_directory_iterator(s.root)) {
      const std::string name = it.path().filename().string();
      if (name.ends_with(".jlr.new") || name.ends_with(".newscn") || name.ends_with(".dfx.new") ||
          name == "newgroups.temp" || name == "theme.new") {
        left += " " + name;
      }
    }
    if (!left.empty()) broken.push_back(where + ": new files left:" + left + "\n" + out);
    const test::ProgramResult check = s.Run({"--check", "--backup", s.Dir()});
    const test::ProgramResult again = s.Run({"--backup", s.Dir()});
    out += "--- check:\n" + check.out + "--- again:\n" + again.out + again.err;
    if (again.status != 0 || check.status != again.status) {
      broken.push_back(where + ": --check " + std::to_string(check.status) + ", the next run " +
                       std::to_string(again.status) + "\n" + out);
      continue;
    }
    const test::ProgramResult back = s.Run({"--restore", s.Dir()});
    out += "--- restore:\n" + back.out + back.err;
    const std::string diff = Differences(before, State(s.root));
    if (back.status != 0 || !diff.empty()) broken.push_back(where + ": the restore:" + diff + "\n" + out);
  }
  test::ReportBroken("full backup disk", std::to_string(points.size()) + " points", broken);
}

// With DIR on another file system the old files are copied there, and copied
// back by the restore: a single fault or a power cut (which takes both file
// systems back to what each had flushed) at the points of the run and at every
// point of the restore, then the same command again (and a restore after the
// run), gives back the installation exactly.
TEST(BackupRestore, ACopiedBackupSurvivesAFaultAtEveryPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs for the backup";
  Sample model("1.10 A11", false);
  const OtherFileSystem modelFs(model.keep);
  if (!modelFs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const Counted run = CountRun(model, {"--backup", model.Dir()});
  const Counted restore = CountRun(model, {"--restore", model.Dir()});
  ASSERT_GT(run.trace.size(), 100u);
  ASSERT_GT(restore.trace.size(), 20u);
  const test::Shard shard;
  std::vector<std::string> broken;
  int tried = 0;
  std::size_t item = 0;
  for (const bool restoring : {false, true}) {
    const Counted& counted = restoring ? restore : run;
    for (const WayBackFault& fault : kWayBackFaults) {
      for (const std::size_t point : SweepPoints(counted, fault, "/keep/bk", 6, restoring)) {
        if (!shard.Has(item++)) continue;
        ++tried;
        Sample s("1.10 A11", false);
        const OtherFileSystem fs(s.keep);
        ASSERT_TRUE(fs.mounted);
        const Tree before = State(s.root);
        if (restoring) {
          ASSERT_EQ(s.Run({"--backup", s.Dir()}).status, 0);
        }
        const std::string where = counted.Where(std::string(restoring ? "restore: " : "run: ") + fault.kind, point);
        const std::vector<std::string> args = {restoring ? "--restore" : "--backup", s.Dir()};
        const test::ProgramResult faulted = test::RunProgram(
            test::FaultyBinary(), args, s.root, FaultEnv(s, std::to_string(point) + ":" + fault.kind, fault.kind));
        std::string out = "--- faulted:\n" + faulted.out + faulted.err;
        if (faulted.status != 0 || restoring) {
          const test::ProgramResult again = s.Run(args);
          out += "--- again:\n" + again.out + again.err;
          if (again.status != 0) {
            broken.push_back(where + ": the command again gave status " + std::to_string(again.status) + "\n" + out);
            continue;
          }
        }
        if (!restoring) {
          const test::ProgramResult back = s.Run({"--restore", s.Dir()});
          out += "--- restore:\n" + back.out + back.err;
          if (back.status != 0) {
            broken.push_back(where + ": the restore gave status " + std::to_string(back.status) + "\n" + out);
            continue;
          }
        }
        const std::string diff = Differences(before, State(s.root));
        if (!diff.empty()) broken.push_back(where + ":" + diff + "\n" + out);
      }
    }
  }
  test::ReportBroken("copied backup sweep",
                     std::to_string(tried) + " points of " + std::to_string(run.trace.size()) + " and " +
                         std::to_string(restore.trace.size()) + " operations" + shard.Describe(),
                     broken);
}

// DIR on another file system: each old file is copied there and flushed
// before its replacement, and the restore copies it back exactly.
TEST(BackupRestore, BackupOnAnotherFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs for the backup";
  Sample s("1.10 A11");
  const std::string mnt = s.tmp / "mnt";
  test::MakeDir(mnt);
  // Sticky, as /tmp is: the account may make DIR there, and no other
  // account may rename it.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=1777") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const Tree before = State(s.root);
  const test::ProgramResult check = s.Run({"--check", "--backup", mnt + "/bk"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("another file system"), std::string::npos) << check.out;
  const test::ProgramResult up = s.Run({"--backup", mnt + "/bk"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const test::Bytes bytes = test::ReadFile(mnt + "/bk/manifest");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(" copy "), std::string::npos);
  const test::ProgramResult back = s.Run({"--restore", mnt + "/bk"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(Differences(before, State(s.root)), "") << back.out;
}

// A copied backup restored by the account itself, not by root: each file put
// back gets its group again when the account is in that group (here its own,
// while the data directory hands new files another); a file whose group the
// account is not in is not put back so: the restore names it and ends with 2.
TEST(BackupRestore, ACopiedRestoreByTheAccountGivesBackEachGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the updater as another account, with files of other groups";
  constexpr gid_t kSharedGroup = kAccount + 100;  // the data directory's
  constexpr gid_t kOtherGroup = kAccount + 200;   // a group the account is not in
  for (const bool otherGroup : {false, true}) {
    SCOPED_TRACE(otherGroup ? "users.dat of a group the account is not in" : "every file of the account's group");
    Sample s("1.10 A11");
    if (const std::string why = test::CannotRunAs(kAccount, s.tmp.Path()); !why.empty()) GTEST_SKIP() << why;
    // DIR on another file system: a directory of the account's on /dev/shm.
    struct Elsewhere {
      std::string at;
      ~Elsewhere() {
        std::error_code ec;
        if (!at.empty()) fs::remove_all(at, ec);
      }
    } elsewhere;
    std::string pattern = "/dev/shm/korvel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      GTEST_SKIP() << "cannot make a directory on /dev/shm: " << std::strerror(errno);
    }
    elsewhere.at = pattern;
    if (SameFileSystem(elsewhere.at, s.root)) {
      GTEST_SKIP() << "/dev/shm and " << s.root << " lie on the same file system: the backup would not be copied";
    }
    ASSERT_EQ(::chown(elsewhere.at.c_str(), kAccount, kAccount), 0);
    const std::string dir = elsewhere.at + "/bk";
    const std::string data = s.root + "data";
    ASSERT_EQ(::chown(data.c_str(), kAccount, kSharedGroup), 0);
    ASSERT_EQ(::chmod(data.c_str(), 02775), 0);
    const std::string users = fs::canonical(data + "/users.dat").string();
    const Tree before = State(s.root);
    const test::ProgramResult up = test::RunProgram(test::UpgradeBinary(), {"--backup", dir}, s.root, {}, kAccount);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const test::Bytes manifest = test::ReadFile(dir + "/manifest");
    ASSERT_NE(std::string(manifest.begin(), manifest.end()).find(" copy "), std::string::npos);
    if (otherGroup) {
      // The run replaces no file whose group the account is not in (it
      // could not give the new file that group), so the kept users.dat is
      // recorded as of such a group afterwards, as root could have left it.
      Manifest m;
      std::string problem;
      ASSERT_TRUE(DecodeManifest(std::string(manifest.begin(), manifest.end()), m, problem)) << problem;
      for (ManifestEntry& e : m.entries) {
        if (e.path == users) e.gid = kOtherGroup;
      }
      test::WriteFile(dir + "/manifest", EncodeManifest(m));
      ASSERT_EQ(::lchown((dir + "/manifest").c_str(), kAccount, kAccount), 0);
    }
    const test::ProgramResult back = test::RunProgram(test::UpgradeBinary(), {"--restore", dir}, s.root, {}, kAccount);
    if (!otherGroup) {
      EXPECT_EQ(back.status, 0) << back.out << back.err;
      EXPECT_EQ(Differences(before, State(s.root)), "") << back.out;
      continue;
    }
    EXPECT_EQ(back.status, 2) << back.out << back.err;
    EXPECT_NE(back.out.find("UNABLE TO PUT BACK " + users + "\n"), std::string::npos) << back.out;
    EXPECT_NE(back.err.find("korvel-upgrade: " + users + ": " + std::strerror(EPERM) + "\n"), std::string::npos)
        << back.err;
    EXPECT_EQ(back.out.find("DONE"), std::string::npos) << back.out;
  }
}

}  // namespace
}  // namespace korvel
