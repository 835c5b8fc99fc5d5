// Hostile and damaged installations, run through the real executable. The
// data files belong to an account that can write them, and the updater is
// often started as root: nothing in the files may make it touch a file outside
// the installation, wait forever, read without bound, or hand root's files to
// the account. Each case builds a sample installation, plants its damage, and
// names what must not change and what the run must say and return. A victim
// directory beside the installation holds files a hostile installation would
// aim at; it must come out of every run exactly as it went in.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/console.h"
#include "convert/records/file_base_record.h"
#include "convert/records/msg_base_record.h"
#include "driver/privileges.h"
#include "fuzz/journal_lines.h"
#include "support/installation.h"
#include "support/test_util.h"
#include "support/tree_snapshot.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using Problems = std::vector<std::string>;

// GiveTo uses this one number as user and as group, so ownership checks may compare both ids with
// it.
constexpr uid_t kAccount = 12345;  // an owner without an account entry
constexpr const char* kJournal = "data/korvel-upgrade.journal";

using Tree = test::TreeSnapshot;
using test::Describe;

// Every entry under dir but the run log, which every run adds to; a large
// file (a sparse journal, say) only by size.
Tree Snap(const std::string& dir) { return test::Snap(dir, (1 << 20) - 1); }

void CompareTrees(const Tree& before, const Tree& after, const std::string& where, Problems& out) {
  for (std::string& line : test::TreeChanges(before, after, where)) out.push_back(std::move(line));
}

using journal_lines::Hex;
using journal_lines::Identity;

std::string WithNul(const std::string& before, const std::string& after = "") {
  // The NUL is built as a string of length one because a "\0" literal converts to an empty string.
  // WithNul("users.dat") has 10 bytes; a C file call handed it with ".jlr" appended stops at the
  // NUL and opens users.dat.
  return before + std::string(1, '\0') + after;
}

// A sample installation at `top`/i/, and a victim directory beside it.
struct Install {
  test::TempDir top;
  test::TempDir outside;
  // Members are initialised in the order they are declared, so top and outside must stay above the
  // paths made from them, and root above data and msgs. These paths end in a slash; names are
  // appended to them directly.
  std::string root = top / "i/";
  std::string data = root + "data/";
  std::string msgs = root + "msgs/";
  std::string victims = outside.Path();
  // Zero means GiveTo was not called, and Own then does nothing.
  uid_t owner = 0;

  explicit Install(const std::string& revision) {
    if (!test::LaySample(root, top.Path(), revision)) throw std::runtime_error("korvel-mksample failed");
    // Another account must be able to reach both directories.
    ::chmod(top.Path().c_str(), 0755);
    ::chmod(victims.c_str(), 0755);
    for (const char* name : {"victim", "victim.jlr", "victim.scn", "victim.new"}) {
      test::WriteFile(victims + name, std::string("must stay as it is: ") + name);
      ::chmod((victims + name).c_str(), 0644);
    }
    test::WriteFile(victims + "victim.dir", test::PatternRecord(2 * 121));
  }

  // The victim directory as seen from the data directory.
  [[nodiscard]] std::string VictimFromData() const {
    // Three steps up lead from data to i, from i to top, and from top to the directory that holds
    // both temporary directories; they must be siblings for this to work. parent_path drops the
    // trailing slash first: "/tmp/b/" gives "b" and so "../../../b/victim".
    return "../../../" + fs::path(victims).parent_path().filename().string() + "/victim";
  }

  // Gives the whole installation (links too) to the account.
  void GiveTo(uid_t uid) {
    owner = uid;
    ::lchown(top.Path().c_str(), uid, uid);
    for (const auto& it : fs::recursive_directory_iterator(top.Path())) ::lchown(it.path().c_str(), uid, uid);
  }
  void Own(const std::string& path) const {
    if (owner != 0) ::lchown(path.c_str(), owner, owner);
  }
  void Link(const std::string& name, const std::string& target) const {
    fs::remove(root + name);
    fs::create_symlink(target, root + name);
    Own(root + name);
  }
  void Fifo(const std::string& name) const {
    fs::remove(root + name);
    ::mkfifo((root + name).c_str(), 0644);
    Own(root + name);
  }
  void Write(const std::string& name, const std::string& text) const {
    test::WriteFile(root + name, text);
    Own(root + name);
  }
  // Rewrites the text field at `offset` of record `index` of a record file.
  void Patch(const std::string& name, int recordSize, int index, int offset, const std::string& text) const {
    Bytes file = test::ReadFile(root + name);
    test::PutTextAt(file, static_cast<std::size_t>(index * recordSize + offset), text);
    test::WriteFile(root + name, file);
  }
  void MsgBase(int index, const std::string* fileName, const std::string* path) const {
    namespace m = msg_base_record::old_layout;
    if (fileName) Patch("data/mbases.dat", m::kSize, index, m::kFileName, *fileName);
    if (path) Patch("data/mbases.dat", m::kSize, index, m::kPath, *path);
  }
  void FileBase(int index, const std::string& fileName) const {
    namespace f = file_base_record::old_layout;
    Patch("data/fbases.dat", f::kSize, index, f::kFileName, fileName);
  }
  void Journal(const std::string& lines) const { Write(kJournal, lines); }
  [[nodiscard]] std::string Stamp(const std::string& file = "korvel.dat") const {
    return test::StampOf(root + file);
  }
};


std::string Begin(const std::string& revision, const std::string& next) {
  // A revision such as "1.12 A37" contains a space, and spaces separate the fields of a journal
  // line, so both revisions go through Hex.
  return "begin " + Hex(revision) + " " + Hex(next) + "\n";
}

// One row of the table. The test body builds the installation from revision, applies plant, runs
// the program with args, then compares the outcome with status, says and unchanged, and last calls
// check. The victim directory is compared for every case and needs no field.
struct Case {
  // Only the pointer is kept, so the text must outlive the registered tests: a literal, or a
  // string held in static storage.
  const char* name;
  const char* revision;
  std::function<void(Install&)> plant;
  int status;
  // Each text is looked for on standard output and standard error; an empty list leaves the exit
  // status and the files to decide.
  std::vector<std::string> says;       // texts the output must hold
  std::vector<std::string> unchanged;  // paths in the installation that must stay; "*": all of it
  std::vector<std::string> args = {};
  bool needsRoot = false;              // the installation belongs to kAccount; the run is root's
  bool pendingProductFix = false;      // the product does not do this yet; reported, not failed
  std::function<void(const Install&, Problems&)> check = {};
};

// Collects the problem instead of failing at once, so one run reports everything that is wrong and
// a pending case can show the same list in a skip.
void Expect(bool ok, const std::string& what, Problems& out) {
  if (!ok) out.push_back(what);
}

// False also for a missing path, so a check for "no link left" passes whether the name was removed
// or became a regular file.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The configuration step of a stage rewrites korvel.dat before a later
// conversion fails; the stamp is what must stay.
std::function<void(const Install&, Problems&)> StampStays(std::string stamp) {
  // The stamp is captured by value because the returned function runs long after this call has
  // ended.
  return [stamp](const Install& in, Problems& out) {
    Expect(in.Stamp() == stamp, "the stamp became " + in.Stamp(), out);
  };
}

// A link at a temporary name, aimed at the victim: the run goes through and
// neither writes the victim nor leaves the link.
Case LinkAt(const char* name, const char* revision, const char* temp, bool pending = false) {
  // The copy gives both lambdas a string of their own. Nothing is listed as unchanged because a
  // completed run converts files; the harm to the victim is caught by the comparison made for
  // every case.
  const std::string tempName = temp;
  return Case{name, revision, [tempName](Install& in) { in.Link(tempName, in.victims + "victim"); }, 0, {"Complete!"},
              {}, {}, false, pending, [tempName](const Install& in, Problems& out) {
                Expect(!IsLink(in.root + tempName), tempName + " is still a link", out);
              }};
}

// An unsafe message or file base name: the stage's conversion says so, the
// others go on, and the stage keeps its stamp.
Case Unsafe(const char* name, const char* revision, std::function<void(Install&)> plant, const char* table,
            std::vector<std::string> unchanged, bool pending = false) {
  // Comparing korvel.dat as a whole covers the stamp and everything else in it.
  unchanged.push_back("korvel.dat");
  return Case{name, revision, std::move(plant), 2,
              {std::string("UNSAFE FILE NAME IN ") + table + " RECORD"}, std::move(unchanged), {}, false, pending};
}

std::vector<Case> Cases() {
  namespace mo = msg_base_record::old_layout;
  namespace mn = msg_base_record::new_layout;
  std::vector<Case> c;
  // The lambdas below capture these by copy. The addresses they pass to MsgBase are of those
  // copies, which live as long as the case, while the locals are gone when the tests run.
  const std::string usersNul = WithNul("users.dat"), configNul = WithNul("korvel.dat");
  const std::string dot = ".", dotdot = "..";

  // Names are names.
  c.push_back(Unsafe("MsgBaseNameUsersDatNul", "1.10 A11", [=](Install& in) {
    in.MsgBase(0, &usersNul, &in.data);
  }, "MBASES.DAT", {"data/users.dat"}));
  c.push_back(Unsafe("MsgBaseNameKorvelDatNul", "1.10 A11", [=](Install& in) {
    // With the root as the base's path, a name cut at the NUL reaches korvel.dat itself, which
    // Unsafe already lists as unchanged.
    in.MsgBase(0, &configNul, &in.root);
  }, "MBASES.DAT", {}));
  c.push_back(Unsafe("FileBaseNameUsersDatNul", "1.10 A11", [=](Install& in) { in.FileBase(0, usersNul); },
                     "FBASES.DAT", {"data/users.dat"}));
  c.push_back(Unsafe("MsgBaseNameWithSlash", "1.10 A11", [](Install& in) {
    // The name climbs out of the data directory with "../" steps, so joined to the base's path it
    // leads to the victim.
    const std::string name = in.VictimFromData();
    in.MsgBase(0, &name, &in.data);
  }, "MBASES.DAT", {}));
  c.push_back(Unsafe("FileBaseNameWithSlash", "1.10 A11", [](Install& in) { in.FileBase(0, in.VictimFromData()); },
                     "FBASES.DAT", {}));
  // The null path keeps the sample's own directory; the name alone is at fault.
  c.push_back(Unsafe("MsgBaseNameDot", "1.10 A11", [=](Install& in) { in.MsgBase(0, &dot, nullptr); },
                     "MBASES.DAT", {}));
  c.push_back(Unsafe("MsgBaseNameDotDot", "1.10 A11", [=](Install& in) { in.MsgBase(0, &dotdot, nullptr); },
                     "MBASES.DAT", {}));
  c.push_back(Unsafe("FileBaseNameDotDot", "1.10 A11", [=](Install& in) { in.FileBase(0, dotdot); },
                     "FBASES.DAT", {}));
  c.push_back(Unsafe("MsgBasePathWithNul", "1.10 A11", [](Install& in) {
    // Cut at the NUL, this path is the file victim.jlr, whatever base name is appended after it.
    const std::string path = WithNul(in.victims + "victim.jlr", "/");
    in.MsgBase(0, nullptr, &path);
  }, "MBASES.DAT", {}));
  c.push_back(Unsafe("MsgBaseInAnotherDirNameNul", "1.10 A11", [](Install& in) {
    const std::string name = WithNul("victim.jlr");
    // The base lies in the victim directory, so a file opened under the cut name would be a real
    // victim.
    in.MsgBase(0, &name, &in.victims);
  }, "MBASES.DAT", {}));
  c.push_back(Unsafe("ScanStageMsgBaseNameUsersDatNul", "1.12 A19", [=](Install& in) {
    in.MsgBase(0, &usersNul, &in.data);
  }, "MBASES.DAT", {"data/users.dat"}));
  // The record conversion copies the bytes of a name; it opens no file by it.
  c.push_back(Case{"RecordStageCopiesUnsafeNames", "1.12 A37", [=](Install& in) {
    in.MsgBase(0, &usersNul, &in.data);
  }, 0, {"Complete!"}, {}, {}, false, false, [=](const Install& in, Problems& out) {
    const Bytes m = test::ReadFile(in.data + "mbases.dat");
    // The size test comes first so that the length byte at kFileName is inside the file. The text
    // starts one byte later, and all 10 bytes of the name, NUL included, must have been carried
    // over.
    Expect(m.size() >= mn::kSize &&
           std::string(m.begin() + mn::kFileName + 1, m.begin() + mn::kFileName + 1 + m[mn::kFileName]) == usersNul,
           "the new message base record does not hold the name's bytes", out);
  }});
  c.push_back(Case{"DataPathWithNul", "1.10 A11", [](Install& in) {
    Bytes k = test::ReadFile(in.root + "korvel.dat");
    // Up to the NUL the text is the real data directory, so code that stops there would find its
    // files and go on. The case asks for exit status 1 and an untouched tree, and names no text.
    test::PutTextAt(k, 98, WithNul(in.data, "x/"));
    test::WriteFile(in.root + "korvel.dat", k);
  }, 1, {}, {"*"}, {}, false, false});
  c.push_back(Case{"RootPathWithNul", "1.12 A37", [](Install& in) {
    Bytes k = test::ReadFile(in.root + "korvel.dat");
    test::PutTextAt(k, 17, WithNul(in.root, "x/"));
    test::WriteFile(in.root + "korvel.dat", k);
  }, 1, {}, {"*"}, {}, false, false});

  // Links planted at every temporary name.
  c.push_back(LinkAt("LinkAtUsersNew", "1.12 A37", "data/users.new"));
  // LinkAt demands that the link be gone afterwards, so each revision here must be one from which
  // the run really uses the temporary name; a run that passed the name by would leave the link and
  // fail the case.
  c.push_back(LinkAt("LinkAtMbasesNew", "1.12 A37", "data/mbases.new"));
  c.push_back(LinkAt("LinkAtFbasesNew", "1.12 A37", "data/fbases.new"));
  c.push_back(LinkAt("LinkAtServersNew", "1.12 A37", "data/servers.new"));
  c.push_back(LinkAt("LinkAtEventNew", "1.12 A37", "data/event.new"));
  c.push_back(LinkAt("LinkAtKorvelDatNew", "1.12 A37", "korvel.dat.new"));
  c.push_back(LinkAt("LinkAtJlrNew", "1.10 A11", "msgs/general.jlr.new"));
  c.push_back(LinkAt("LinkAtNewgroupsTemp", "1.10 A11", "data/newgroups.temp"));
  c.push_back(LinkAt("LinkAtDfxNew", "1.10 A11", "data/uploads.dfx.new"));
  c.push_back(LinkAt("LinkAtThemeNew", "1.12 A3", "data/theme.new"));
  c.push_back(LinkAt("LinkAtNewscn", "1.12 A19", "msgs/general.newscn"));
  c.push_back(LinkAt("LinkAtFileBaseNewscn", "1.12 A19", "data/uploads.newscn"));
  // A link at the journal's name is no journal: the run refuses it.
  c.push_back(Case{"LinkAtJournal", "1.12 A37", [](Install& in) { in.Link(kJournal, in.victims + "victim"); }, 2,
                   {"THE JOURNAL"}, {"*"}});
  // The target does not exist, so a run that opened the journal through the link for writing would
  // create it; the comparison of the victim directory would report it as having appeared.
  c.push_back(Case{"DanglingLinkAtJournal", "1.12 A37", [](Install& in) {
    in.Link(kJournal, in.victims + "made-by-the-run");
  }, 2, {"THE JOURNAL"}, {"*"}});

  // Hand-made journals.
  const auto absoluteOutside = [](Install& in) {
    // The identity is taken from the real victim.new, so the entry describes an existing file
    // truthfully and differs from a genuine one in where it points.
    in.Journal(Begin("1.12 A37", "1.12 A39") + "replace " + Hex(in.victims + "victim.new") + " " +
               Hex(in.victims + "victim") + " " + Identity(in.victims + "victim.new") + "\n");
  };
  const auto dotdotOutside = [](Install& in) {
    // As text this path begins with the data directory, so comparing prefixes would let it pass
    // although it leads outside.
    const std::string v = in.data + in.VictimFromData();
    in.Journal(Begin("1.12 A37", "1.12 A39") + "replace " + Hex(v + ".new") + " " + Hex(v) + " " +
               Identity(v + ".new") + "\n");
  };
  // A begin with a commit right after it records no converted file. A run that believed it would
  // raise the stamp over files still in the old layout.
  const auto neverRan = [](Install& in) { in.Journal(Begin("1.12 A37", "1.12 A39") + "commit\n"); };
  const auto unconvertedDone = [](Install& in) {
    // The file and its identity are real but its contents are unconverted; believing the line
    // would mean skipping its conversion.
    in.Journal(Begin("1.10 A11", "1.12 A3") + "done " + Hex(in.msgs + "general.jlr") + " " +
               Identity(in.msgs + "general.jlr") + "\n");
  };
  const auto sparse = [](off_t size) {
    return [size](Install& in) {
      // Write creates the file with the right owner, and truncate then stretches it without
      // filling it: it takes almost no disk space but reads as zeros for its full length.
      in.Write(kJournal, "");
      ::truncate((in.root + kJournal).c_str(), size);
    };
  };
  const std::vector<std::string> journalSays = {"interrupted run", "THE JOURNAL"};
  c.push_back(Case{"JournalRenamesAbsoluteOutside", "1.12 A37", absoluteOutside, 2, journalSays, {"*"}, {}, false, false});
  c.push_back(Case{"JournalRenamesDotDotOutside", "1.12 A37", dotdotOutside, 2, journalSays, {"*"}, {}, false, false});
  c.push_back(Case{"JournalStampsAStageThatNeverRan", "1.12 A37", neverRan, 2, journalSays, {"*"}, {}, false, false});
  c.push_back(Case{"JournalMarksUnconvertedFileDone", "1.10 A11", unconvertedDone, 2, journalSays, {"*"}, {}, false, false});
  // The shift is done in off_t because 64 << 30, which is 68719476736, does not fit an int.
  c.push_back(Case{"SparseJournal64GB", "1.12 A37", sparse(off_t{64} << 30), 2, {"JOURNAL"}, {"*"}, {}, false, false});
  c.push_back(Case{"SparseJournal1GB", "1.12 A37", sparse(off_t{1} << 30), 2, {"JOURNAL"}, {"*"}, {}, false, false});

  // Only regular files are data; nothing waits.
  c.push_back(Case{"FifoAsMbasesDat", "1.12 A37", [](Install& in) { in.Fifo("data/mbases.dat"); }, 2,
                   {"UNABLE TO OPEN MBASES.DAT"}, {"data/users.dat", "data/mbases.dat"}, {}, false, false, StampStays("1.12 A37")});
  // korvel.dat is not listed as unchanged, since an earlier step may have rewritten it; StampStays
  // checks the part that matters.
  c.push_back(Case{"FifoAsUsersDat", "1.12 A37", [](Install& in) { in.Fifo("data/users.dat"); }, 2,
                   {"UNABLE TO OPEN USERS.DAT"}, {"data/users.dat"}, {}, false, false, StampStays("1.12 A37")});
  c.push_back(Case{"FifoAsKorvelDat", "1.12 A37", [](Install& in) { in.Fifo("korvel.dat"); }, 1,
                   {"Error opening KORVEL.DAT"}, {"*"}, {}, false, false});
  // /dev/zero has no end, so reading until end of file would not finish. The entry compared as
  // unchanged is the link, by its target text.
  c.push_back(Case{"UsersDatLinkToDevZero", "1.12 A37", [](Install& in) { in.Link("data/users.dat", "/dev/zero"); }, 2,
                   {"UNABLE TO OPEN USERS.DAT"}, {"data/users.dat"}, {}, false, false, StampStays("1.12 A37")});
  c.push_back(Case{"CheckFifoAsMbasesDat", "1.12 A37", [](Install& in) { in.Fifo("data/mbases.dat"); }, 2,
                   {"mbases.dat", "NOT go through"}, {"*"}, {"--check"}, false, false});
  c.push_back(Case{"CheckFifoAsKorvelDat", "1.12 A37", [](Install& in) { in.Fifo("korvel.dat"); }, 1,
                   {"KORVEL.DAT"}, {"*"}, {"--check"}, false, false});

  // Links kept; a hard-linked backup keeps its bytes.
  c.push_back(Case{"SymlinkedKorvelDat", "1.12 A37", [](Install& in) {
    test::MakeDir(in.root + "conf");
    // The file is moved away and a relative link takes its name. Such a target is resolved from
    // the directory of the link: "conf/korvel.dat" from the root here, "../store/users.dat" from
    // data in the next case.
    fs::rename(in.root + "korvel.dat", in.root + "conf/korvel.dat");
    in.Link("korvel.dat", "conf/korvel.dat");
  }, 0, {"Complete!"}, {}, {}, false, false, [](const Install& in, Problems& out) {
    Expect(IsLink(in.root + "korvel.dat"), "korvel.dat is no longer a link", out);
    Expect(in.Stamp("conf/korvel.dat") == "1.12 A40", "the link's target is not stamped 1.12 A40", out);
  }});
  c.push_back(Case{"SymlinkedUsersDat", "1.12 A37", [](Install& in) {
    test::MakeDir(in.root + "store");
    fs::rename(in.data + "users.dat", in.root + "store/users.dat");
    in.Link("data/users.dat", "../store/users.dat");
    // The file is first created through Write and then filled by the copy, which needs
    // overwrite_existing because the name is taken by then. The copy is what the check compares
    // the converted file with.
    in.Write("store/users.dat.before", "");
    fs::copy_file(in.root + "store/users.dat", in.root + "store/users.dat.before", fs::copy_options::overwrite_existing);
  }, 0, {"Complete!"}, {}, {}, false, false, [](const Install& in, Problems& out) {
    Expect(IsLink(in.data + "users.dat"), "users.dat is no longer a link", out);
    Expect(test::ReadFile(in.root + "store/users.dat") != test::ReadFile(in.root + "store/users.dat.before"),
           "the link's target was not converted", out);
  }});
  c.push_back(Case{"HardLinkedBackupKeepsItsBytes", "1.12 A19", [](Install& in) {
    // With -l cp makes hard links, so the backup shares its inodes with the installation, and a
    // run that wrote a file in place would change the backup too. The test body snapshots and
    // compares the backup, so no check is given here.
    const test::ProgramResult r = test::RunProgram("/bin/cp", {"-al", in.root, in.top / "backup"}, in.top.Path());
    if (r.status != 0) throw std::runtime_error("cp -al failed");
  }, 0, {"Complete!"}, {}, {}, false, false});

  // One file reached by three spellings is converted once.
  c.push_back(Case{"OneJlrThreeSpellings", "1.10 A11", [](Install& in) {
    Bytes m = test::ReadFile(in.data + "mbases.dat");
    // Together with the sample's own record this gives three records for one file: its path as
    // generated, one with "./" and one with a doubled slash. Each is a copy of record 0 with
    // another path, appended at the end.
    for (const std::string& path : {in.root + "./msgs/", in.root + "msgs//"}) {
      Bytes record(m.begin(), m.begin() + mo::kSize);
      test::PutTextAt(record, mo::kPath, path);
      m.insert(m.end(), record.begin(), record.end());
    }
    test::WriteFile(in.data + "mbases.dat", m);
  }, 0, {"Complete!"}, {}, {}, false, false, [](const Install& in, Problems& out) {
    // A fresh sample of the same revision is converted with no damage. A second conversion of the
    // same file would work on data already in the new layout, and the bytes would then differ from
    // this reference.
    Install reference("1.10 A11");
    const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, reference.root);
    Expect(r.status == 0, "the reference run failed", out);
    for (const char* name : {"general.jlr", "general.scn"}) {
      Expect(test::ReadFile(in.msgs + name) == test::ReadFile(reference.msgs + name),
             std::string(name) + " differs from the file a single spelling gives", out);
    }
  }});

  // Root runs on an installation that belongs to an account.
  c.push_back(Case{"RootRunNewFilesBelongToTheAccount", "1.12 A19", [](Install& in) {
    // With the file gone the run has to create it, so its owner comes from the run and not from a
    // file that was there before.
    fs::remove(in.msgs + "general.scn");
  }, 0, {"Complete!", "rights of korvel.dat's owner"}, {}, {}, true, false, [](const Install& in, Problems& out) {
    Expect(test::FileExists(in.msgs + "general.scn"), "no new general.scn", out);
    for (const auto& [name, e] : Snap(in.root)) {
      Expect(e.uid == kAccount && e.gid == kAccount, name + " is owned by " + Describe(e), out);
    }
  }});
  c.push_back(Case{"RootRunLinkAtUsersNewToRootFile", "1.12 A37", [](Install& in) {
    // The victims stay root's, since GiveTo covers only the top directory. A change of owner made
    // through this link would show in the victim comparison, which includes uid and gid.
    in.Link("data/users.new", in.victims + "victim");
  }, 0, {"Complete!"}, {}, {}, true, false});
  c.push_back(Case{"AccountsLinkToRootsKorvelDat", "1.12 A37", [](Install& in) {
    test::MakeDir(in.root + "conf");
    fs::rename(in.root + "korvel.dat", in.root + "conf/korvel.dat");
    ::chown((in.root + "conf").c_str(), 0, 0);
    ::chown((in.root + "conf/korvel.dat").c_str(), 0, 0);
    // Link gives the new link to the account while directory and file behind it are now root's.
    // Taking the owner from the target would leave the run with root's rights on a link the
    // account can redirect.
    in.Link("korvel.dat", "conf/korvel.dat");
  }, 1, {"KORVEL.DAT"}, {"*"}, {}, true, false});
  c.push_back(Case{"RootsLinkToAccountsKorvelDat", "1.12 A37", [](Install& in) {
    test::MakeDir(in.root + "conf");
    in.Own(in.root + "conf");
    fs::rename(in.root + "korvel.dat", in.root + "conf/korvel.dat");
    // Link hands the link to the account, so it has to be given back to root after this line and
    // not before. The rights are expected to come from the file behind the link.
    in.Link("korvel.dat", "conf/korvel.dat");
    ::lchown((in.root + "korvel.dat").c_str(), 0, 0);
  }, 0, {"Complete!", "rights of korvel.dat's owner"}, {}, {}, true, false, [](const Install& in, Problems& out) {
    // Only the data directory is looked at, because the link in the root directory is meant to
    // stay root's.
    for (const auto& [name, e] : Snap(in.data)) {
      Expect(e.uid == kAccount, "data/" + name + " is owned by " + Describe(e), out);
    }
  }});
  c.push_back(Case{"KorvelDatLinkLoop", "1.12 A37", [](Install& in) { in.Link("korvel.dat", "korvel.dat"); }, 1,
                   {"KORVEL.DAT", "nothing was converted"}, {"*"}});
  // Replacing a file by rename takes write permission on its directory, not on the file, so a data
  // directory owned by root stops the account even though the files in it are its own.
  const auto rootsDataDir = [](Install& in) { ::chown(in.data.c_str(), 0, 0); };
  c.push_back(Case{"AccountCannotReplaceFiles", "1.12 A37", rootsDataDir, 2, {}, {"*"}, {}, true, false});
  c.push_back(Case{"CheckSaysAccountCannotReplaceFiles", "1.12 A37", rootsDataDir, 2,
                   {"CANNOT BE REPLACED", "NOT go through"}, {"*"}, {"--check"}, true, false});
  // --check answers for the run: it names each unsafe base and says the run
  // would not go through, changing nothing.
  static std::deque<std::string> twinNames;
  // The count is fixed before the loop, so the cases added below are not visited themselves.
  const std::size_t cases = c.size();
  for (std::size_t i = 0; i < cases; ++i) {
    // Adding to c may move its elements and leave this reference dangling. The new Case is
    // complete before push_back touches the vector, and k is not used after it.
    const Case& k = c[i];
    if (k.args.empty() && !k.says.empty() && k.says[0].starts_with("UNSAFE FILE NAME IN")) {
      // A deque keeps its elements in place when it grows at the end, so pointers from c_str stay
      // valid; in a vector short strings would move. MsgBaseNameDot, for example, gets the twin
      // MsgBaseNameDotChecked.
      twinNames.push_back(std::string(k.name) + "Checked");
      c.push_back(Case{twinNames.back().c_str(), k.revision, k.plant, 2, {k.says[0], "NOT go through"}, {"*"},
                       {"--check"}, false, k.pendingProductFix});
    }
  }
  return c;
}

// Found by GoogleTest through the namespace of Case; without it a parameter would be printed as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, LeavesWhatItMustAndSaysWhy) {
  const Case& k = GetParam();
  if (k.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root: the run must take on the account's rights";
  Install in(k.revision);
  if (k.needsRoot) in.GiveTo(kAccount);
  k.plant(in);
  const Tree before = Snap(in.root);
  const Tree victimsBefore = Snap(in.victims);
  const Tree backupBefore = test::FileExists(in.top / "backup") ? Snap(in.top / "backup") : Tree{};

  std::vector<std::string> args = {"-k", "5", "10", test::UpgradeBinary()};
  args.insert(args.end(), k.args.begin(), k.args.end());
  const test::ProgramResult r = test::RunProgram("/usr/bin/timeout", args, in.root);

  Problems problems;
  if (r.status == 124 || r.status == 137) problems.push_back("the run did not end: it waits on something");
  else Expect(r.status == k.status, "exit status " + std::to_string(r.status) + ", not " + std::to_string(k.status), problems);
  for (const std::string& text : k.says) {
    // What the run says is on standard output; a note about the run itself may be on standard error.
    Expect(r.out.find(text) != std::string::npos || r.err.find(text) != std::string::npos,
           "does not say \"" + text + "\"", problems);
  }
  CompareTrees(victimsBefore, Snap(in.victims), "outside: ", problems);
  if (!backupBefore.empty()) CompareTrees(backupBefore, Snap(in.top / "backup"), "backup: ", problems);
  const Tree after = Snap(in.root);
  for (const std::string& name : k.unchanged) {
    if (name == "*") {
      CompareTrees(before, after, "", problems);
      continue;
    }
    const auto b = before.find(name), a = after.find(name);
    if (a == after.end()) problems.push_back(name + (b == before.end() ? " is missing before the run" : " is gone"));
    else if (b != before.end() && !(a->second == b->second)) CompareTrees({*b}, {*a}, "", problems);
  }
  if (k.check && problems.empty()) k.check(in, problems);

  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  if (k.pendingProductFix) {
    if (problems.empty()) GTEST_SKIP() << "pending a product fix, but holds already: turn it on";
    GTEST_SKIP() << "pending a product fix:" << all << "\n--- output:\n" << r.out;
  }
  EXPECT_TRUE(problems.empty()) << all << "\n--- output:\n" << r.out;
}

// Cases() supplies the table when the tests are registered. The case name becomes the end of the
// test name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Installations, Hostile, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Extended attributes (a POSIX ACL and a user attribute) of users.dat survive
// both replacements of the file.
TEST(HostileAttributes, AclAndUserAttributeOfUsersDatAreKept) {
  Install in("1.12 A37");
  const std::string users = in.data + "users.dat";
  // A POSIX ACL in its extended-attribute form: a version word, then entries
  // of tag, permissions and id; the named user gets read (a root run refuses
  // a file another account can write).
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    // An entry is 8 bytes: 2 for the tag, 2 for the permissions, 4 for the id.
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  // The all-ones id fills the entries that name no particular user or group.
  const std::uint32_t version = 2, none = 0xffffffff;
  std::string acl(4, '\0');
  std::memcpy(acl.data(), &version, 4);
  // In order: the owner with read and write, the named user with read, the group with nothing, the
  // mask with read, and others with nothing. A named user requires a mask entry. The value comes
  // to 4 + 5 * 8 = 44 bytes.
  acl += entry(0x01, 6, none) + entry(0x02, 4, kAccount) + entry(0x04, 0, none) + entry(0x10, 4, none) + entry(0x20, 0, none);
  const std::string user = "kept through the conversion";
  if (::setxattr(users.c_str(), "user.korvel", user.data(), user.size(), 0) != 0 ||
      ::setxattr(users.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system takes no extended attributes here: " << std::strerror(errno);
  }
  const auto read = [&](const char* name) {
    // A failed read gives an empty string, so an attribute lost in the conversion shows up as a
    // difference. The buffer is ample for both values set here.
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(users.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
  };
  const std::string aclBefore = read("system.posix_acl_access");
  struct stat st {};
  ::stat(users.c_str(), &st);
  // Taken after the ACL is set, because setting it also changes the mode: the group bits then show
  // the mask.
  const mode_t modeBefore = st.st_mode;

  const test::ProgramResult r = test::RunProgram(test::UpgradeBinary(), {}, in.root);
  ASSERT_EQ(r.status, 0) << r.out;
  ::stat(users.c_str(), &st);
  EXPECT_EQ(read("user.korvel"), user);
  EXPECT_EQ(read("system.posix_acl_access"), aclBefore);
  EXPECT_EQ(st.st_mode, modeBefore);
}

// Whose rights a root run takes, seen from inside a child process: the user
// and group of korvel.dat's owner, and as supplementary groups that group
// alone when the owner has no account entry, the account's groups otherwise.
TEST(HostilePrivileges, RootTakesOnTheOwnerOfKorvelDat) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root run changes its rights";
  // fileGid is the group korvel.dat is given, gid the group the process must end up with. A null
  // account means no group list is looked up.
  struct Want {
    uid_t uid;
    gid_t fileGid;
    gid_t gid;
    const char* account;
  };
  // An owner without an account entry leaves the file's own group, 4321, as the one to take. For
  // root nothing should change.
  std::vector<Want> wants = {{kAccount, 4321, 4321, nullptr}, {0, 0, 0, nullptr}};
  if (const passwd* nobody = ::getpwnam("nobody"); nobody != nullptr) {
    // Here the two groups differ on purpose: the file carries 4321, but the account's own group
    // must win. The ids are copied at once, since a later lookup may overwrite what getpwnam
    // returned.
    wants.push_back({nobody->pw_uid, 4321, nobody->pw_gid, "nobody"});
  }
  for (const Want& w : wants) {
    test::TempDir dir;
    test::WriteFile(dir / "korvel.dat", test::ConfigRecord("1.12 A40", dir.Path(), dir / "data/"));
    ::chown((dir / "korvel.dat").c_str(), w.uid, w.fileGid);
    std::vector<gid_t> groups = {w.gid};
    if (w.account != nullptr) {
      // On entry n is the room in the list, on return the number of groups found. More than 64
      // gives a negative result and stops the test here.
      int n = 64;
      groups.assign(64, 0);
      ASSERT_GE(::getgrouplist(w.account, w.gid, groups.data(), &n), 0);
      groups.resize(static_cast<std::size_t>(n));
    }
    // The system promises no order for group lists, so this one and the child's are both sorted
    // before they are compared.
    std::sort(groups.begin(), groups.end());
    // Rights given up cannot be taken back, so the call is made in a child; in this process it
    // would spoil the tests that follow.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave through _exit on every path. Returning would run the destructor of
    // dir, removing the directory under the parent, and carry on with the remaining tests a second
    // time.
    if (pid == 0) {
      SetConsoleSink([](std::string_view) {});
      // TakeOnOwnerOfConfig is given no path, so the child must first stand in the directory that
      // holds korvel.dat. Status 10 means that this step or the call itself failed.
      if (::chdir(dir.Path().c_str()) != 0 || !TakeOnOwnerOfConfig()) ::_exit(10);
      // Real, effective and saved ids are all compared: a saved id of 0 would let the process
      // become root again.
      uid_t r = 0, e = 0, s = 0;
      gid_t rg = 0, eg = 0, sg = 0;
      ::getresuid(&r, &e, &s);
      ::getresgid(&rg, &eg, &sg);
      if (r != w.uid || e != w.uid || s != w.uid) ::_exit(11);
      if (rg != w.gid || eg != w.gid || sg != w.gid) ::_exit(12);
      // This comes before the group comparison because a root run keeps the supplementary groups
      // it was started with, which need not be group 0 alone.
      if (w.uid == 0) ::_exit(0);  // root's own installation: nothing changes
      std::vector<gid_t> have(256);
      const int n = ::getgroups(static_cast<int>(have.size()), have.data());
      // A failed call leaves an empty list, which differs from the expected one and ends in status
      // 13.
      have.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      std::sort(have.begin(), have.end());
      ::_exit(have == groups ? 0 : 13);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "owner " << w.uid << ": child ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
        << " (11 user, 12 group, 13 supplementary groups)";
  }
}

}  // namespace
}  // namespace korvel
